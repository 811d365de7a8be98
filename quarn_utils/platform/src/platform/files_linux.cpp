#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/descriptors_linux.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace quarn::platform::files {

namespace fs = std::filesystem;

namespace {

core::Unexpected<core::Error> os_fail(int err) { return core::fail(os_error_text(err)); }

// The standard library's errors carry the system's number; other categories say their own text.
core::Unexpected<core::Error> os_fail(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_fail(ec.value());
  }
  return core::fail(ec.message());
}

}  // namespace

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::Status create_folders(const fs::path& folder) {
  // The missing tail of the path, deepest first; the walk up stops at the first part there.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return os_fail(missing.empty() ? EEXIST : ENOTDIR);
    }
    if (errno != ENOENT) return os_fail(errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another creator may win the race for a part; a folder there is all that matters.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_fail(errno);
  }
  return {};
}

core::Status create_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return os_fail(errno);
  return {};
}

core::Status write_file(const fs::path& path, std::string_view content) {
  const int err = descriptors::write_new_file(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600, content);
  if (err != 0) return os_fail(err);
  return {};
}

core::Status remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_fail(errno);
  return {};
}

core::Status remove_folder_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
  if (S_ISLNK(st.st_mode)) return remove_file(path);
  if (!S_ISDIR(st.st_mode)) return os_fail(ENOTDIR);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return os_fail(ec);
  return {};
}

std::optional<std::chrono::system_clock::time_point> folder_modified(const fs::path& path) {
  // stat follows links, so a link to a folder is judged by the folder it leads to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  using namespace std::chrono;
  // A time stamp beyond what the clock counts (before 1678 or after 2262, which a file system
  // can hold) is taken as the nearest it can count, not wrapped around.
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const auto secs = std::clamp<std::int64_t>(st.st_mtim.tv_sec, kMin, kMax);
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(st.st_mtim.tv_nsec)));
}

bool seek_stream(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::optional<std::uint64_t> stream_size(std::FILE* file) {
  if (::fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
  const off_t size = ::ftello(file);
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace quarn::platform::files
