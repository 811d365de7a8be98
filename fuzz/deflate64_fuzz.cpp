// libFuzzer target for the Deflate64 decoder alone: any input decodes or fails with an error,
// never crashes or reads outside its window. The source hands the input out in uneven pieces
// (the first byte picks the piece size) so the refills at every bit position are exercised.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/archive/deflate64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 61;
  ++data;
  --size;
  std::size_t pos = 0;
  quarn::platform::archive::ByteSource source =
      [&](std::uint8_t* out, std::size_t cap) -> quarn::core::Result<std::size_t> {
    const std::size_t n = std::min({cap, piece, size - pos});
    std::copy_n(data + pos, n, out);
    pos += n;
    return n;
  };
  std::uint64_t total = 0;
  quarn::platform::archive::ByteSink sink = [&](const std::uint8_t* bytes,
                                                std::size_t n) -> quarn::core::Status {
    // Read both ends so the sanitizer checks every piece handed out lies in the buffer.
    if (n > 0) {
      volatile std::uint8_t ends = bytes[0] ^ bytes[n - 1];
      (void)ends;
    }
    total += n;
    if (total > (std::uint64_t{64} << 20)) return quarn::core::fail("output cap");
    return {};
  };
  auto r = quarn::platform::archive::inflate64(source, sink);
  if (r.ok() && *r != total) std::abort();
  return 0;
}
