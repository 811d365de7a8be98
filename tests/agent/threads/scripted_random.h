#pragma once

// A random source for the websocket job's tests: every draw gives the same value.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/random.h"

namespace quarn::testing {

// Returns `value` (capped below the bound) and records every bound asked for.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::uint64_t value) : value_(value) {}
  std::uint64_t below(std::uint64_t bound) override {
    bounds.push_back(bound);
    return std::min(value_, bound - 1);
  }
  std::vector<std::uint64_t> bounds;

 private:
  std::uint64_t value_;
};

}  // namespace quarn::testing
