/*
 * Reads a wait in milliseconds from an environment variable, telling apart a missing or empty
 * variable, a value that is not a plain number in range, and a usable value.
 */
#include "model/timing/env_duration.h"

#include <charconv>
#include <cstdlib>
#include <string>

namespace quarn::model::timing {

EnvMillis env_millis(std::string_view name, std::uint64_t min_ms, std::uint64_t max_ms) {
  const std::string variable(name);
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr || *text == '\0') return {};
  const std::string_view value(text);
  std::uint64_t ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // from_chars takes only digits here: no sign or spaces, and the end check refuses a suffix. With
  // the range [0, 1000], "250" is Set to 250 ms, while "250ms" and "2000" are Invalid.
  if (ec != std::errc() || end != value.data() + value.size() || ms < min_ms || ms > max_ms) {
    return {EnvMillis::State::Invalid, {}};
  }
  return {EnvMillis::State::Set, std::chrono::milliseconds(ms)};
}

}  // namespace quarn::model::timing
