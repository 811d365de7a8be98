#pragma once

// The test seams' waits from the environment (KIV_..._MS): a whole number of milliseconds.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quarn::model::timing {

struct EnvMillis {
  enum class State { Unset, Invalid, Set };
  State state = State::Unset;
  std::chrono::milliseconds value{0};  // when Set
};

// `name` read as a whole number of milliseconds from `min_ms` to `max_ms`: Unset when the variable
// is missing or empty, Invalid when it is anything else than such a number. The caller says what
// it does with an invalid value.
EnvMillis env_millis(std::string_view name, std::uint64_t min_ms, std::uint64_t max_ms);

}  // namespace quarn::model::timing
