/*
 * Builds every data path from one root, KIV_DATA_DIR when it is set and non-empty and the fixed
 * default otherwise; each path function reads the environment again on every call.
 */
#include "core/data_dir.h"

#include <cstdlib>

namespace quarn::core::data_dir {

namespace fs = std::filesystem;

fs::path root() {
  const char* env = std::getenv("KIV_DATA_DIR");
  // A variable that is set but empty counts as unset.
  if (env != nullptr && *env != '\0') return fs::path(env);
  return fs::path("/var/lib/KIV/KIVLumoAgent");
}

fs::path database_file() { return root() / "KIVLumoAgent.db"; }
fs::path token_file() { return root() / "token"; }
fs::path updates_dir() { return root() / "Updates"; }
fs::path downloads_dir() { return root() / "Downloads"; }
fs::path log_dir() { return root(); }

}  // namespace quarn::core::data_dir
