#include <malloc.h>

#include <cstdlib>

#include "platform/memory_tuning.h"

namespace quarn::platform {

void release_idle_memory() {
  // The free pages of every arena, not only the top of the main heap.
  ::malloc_trim(0);
}

namespace detail {

void tune_allocator_for_few_threads() {
  // An explicit MALLOC_ARENA_MAX in the environment (a diagnosis) still wins.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace detail

}  // namespace quarn::platform
