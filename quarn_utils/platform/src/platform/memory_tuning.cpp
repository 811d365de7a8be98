#include "platform/memory_tuning.h"

#include <sqlite3.h>

namespace quarn::platform {

void tune_memory_for_few_threads() {
  detail::tune_allocator_for_few_threads();
  // No buffer and no bulk: each page is allocated when first cached.
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK) {
    // Refused (SQLITE_MISUSE) once SQLite has started: its default stays, which only costs the
    // memory this saves.
  }
}

}  // namespace quarn::platform
