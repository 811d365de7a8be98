#pragma once

// Random sources. `RandomSource` is the seam for tests: production code draws from the calling
// thread's generator; tests pass a seeded or scripted source.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace quarn::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform whole number in [0, bound); bound must be at least 1.
  virtual std::uint64_t below(std::uint64_t bound) = 0;
};

// The calling thread's general-purpose generator (seeded once per thread from the system).
RandomSource& thread_rng();

// Cryptographically secure bytes from the system (OpenSSL's RAND_bytes). Fails rather than ever
// giving predictable bytes.
Result<std::vector<std::uint8_t>> secure_random_bytes(std::size_t n);
// The same into `out`, without allocating. On a failure `out` holds nothing usable.
Status secure_random_fill(std::span<std::uint8_t> out);

}  // namespace quarn::core
