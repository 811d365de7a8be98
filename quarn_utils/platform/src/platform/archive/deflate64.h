#pragma once

// A decoder of Deflate64 ("enhanced deflate", ZIP method 9), which no system library decodes:
// deflate with a 64 KiB window, length code 285 meaning 3 plus 16 extra bits, and distance codes
// 30 and 31 (32769 and 49153 plus 14 extra bits).

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"

namespace quarn::platform::archive {

// Fills `data` with up to `size` compressed bytes and returns how many it gave; 0 means the input
// has ended.
using ByteSource = std::function<core::Result<std::size_t>(std::uint8_t* data, std::size_t size)>;
// Takes decoded bytes.
using ByteSink = std::function<core::Status(const std::uint8_t* data, std::size_t size)>;

// Decodes one Deflate64 stream, up to its final block, and returns the number of bytes decoded.
// Errors: "invalid Deflate64 data: {reason}" (damaged or truncated input), or the source's or the
// sink's own error. Memory use is fixed (about 300 KiB), whatever the input.
core::Result<std::uint64_t> inflate64(const ByteSource& source, const ByteSink& sink);

}  // namespace quarn::platform::archive
