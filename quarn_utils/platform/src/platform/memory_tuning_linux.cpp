#include <malloc.h>

#include <cstdlib>

#include "platform/memory_tuning.h"

namespace quarn::platform::detail {

void tune_allocator_for_few_threads() {
  // An explicit MALLOC_ARENA_MAX in the environment (a diagnosis) still wins.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace quarn::platform::detail
