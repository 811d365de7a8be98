#pragma once

// Byte containers used by the crypto wrappers. Inputs are views; owned results are vectors or
// fixed-size arrays.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::string to_string(ByteView bytes) { return std::string(as_text(bytes)); }

}  // namespace quarn::core::crypto
