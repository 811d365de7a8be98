#include "core/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarn::data_dir {

namespace fs = std::filesystem;

fs::path root() {
  const char* env = std::getenv("KIV_DATA_DIR");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return fs::path("/var/lib/KIV/KIVLumoAgent");
}

Status ensure_exists() {
  const fs::path dir = root();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail("Unable to create data folder " + dir.string() + ": " + ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Unable to create data folder " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

fs::path database_file() { return root() / "KIVLumoAgent.db"; }
fs::path token_file() { return root() / "token"; }
fs::path updates_dir() { return root() / "Updates"; }
fs::path downloads_dir() { return root() / "Downloads"; }
fs::path log_dir() { return root(); }

}  // namespace quarn::data_dir
