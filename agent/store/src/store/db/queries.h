#pragma once

// The two statement shapes the tables share: a write with text parameters, and a count.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::store::db::queries {

// One statement on a write connection with `texts` bound in order; gives the rows changed. Errors
// are returned, not logged.
core::Result<std::uint64_t> write(std::string_view sql,
                                  std::initializer_list<std::string_view> texts);

// The number that a "SELECT COUNT(...) ..." gives, on a read connection with `texts` bound in
// order. Errors (and a count that gives no row) are returned, not logged.
core::Result<std::uint64_t> count(std::string_view sql,
                                  std::initializer_list<std::string_view> texts);

}  // namespace quarn::store::db::queries
