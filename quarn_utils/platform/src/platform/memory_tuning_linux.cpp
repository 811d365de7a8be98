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
  // Explicit settings in the environment (a diagnosis) still win.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  // Setting it also stops glibc from raising it (and the trim threshold with it).
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace detail

}  // namespace quarn::platform
