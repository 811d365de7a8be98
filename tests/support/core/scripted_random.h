#pragma once

// A random source for tests: every draw gives the same value.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/random.h"

namespace quarn::testing {

// Returns `value` (capped below the bound) and records every bound asked for.
class ScriptedRandom final : public core::RandomSource {
 public:
  explicit ScriptedRandom(std::uint64_t value) : value_(value) {}
  std::uint64_t below(std::uint64_t bound) override {
    bounds.push_back(bound);
    if (bound == 0) throw std::invalid_argument("cannot sample empty range");
    return std::min(value_, bound - 1);
  }
  // The bound of the last draw, 0 before any.
  std::uint64_t last_bound() const { return bounds.empty() ? 0 : bounds.back(); }
  std::vector<std::uint64_t> bounds;

 private:
  std::uint64_t value_;
};

}  // namespace quarn::testing
