/*
 * Formats system error numbers from strerror, either with the number or without it.
 */
#include <fmt/format.h>

#include <cstring>

#include "platform/os_error.h"

namespace quarn::platform {

std::string os_error_text(int err) { return fmt::format("{} ({})", std::strerror(err), err); }

std::string os_error_message(int err) { return std::strerror(err); }

}  // namespace quarn::platform
