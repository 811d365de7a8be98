#include "platform/memory_tuning.h"

#include <sqlite3.h>

namespace quarn::platform {

void tune_memory_for_few_threads() {
  detail::tune_allocator_for_few_threads();
  // No buffer and no bulk: each page is allocated when first cached. Refused (SQLITE_MISUSE) once
  // SQLite has started, which leaves its default.
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

}  // namespace quarn::platform
