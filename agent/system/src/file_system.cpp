/*
 * Wraps blocking file operations (make, write and remove folders and files, prune old folders) as
 * tasks for the async runtime. Each one puts its system calls in a job that on_blocking_pool runs
 * off the caller's thread, and every failure becomes an Error carrying the OS text for its errno.
 * remove_file and remove_dir_all succeed without doing anything when the path's metadata cannot be
 * read. delete_dirs_older_than scans one folder level and hands each stale folder to
 * remove_dir_all.
 */
#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "logger/logger.h"
#include "platform/os_error.h"
#include "utils/retry_timing.h"

namespace quarn::file_system {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "quarn::file_system";

Error os_error(int err) { return Error(platform::os_error_text(err)); }
// Generic and system categories carry an errno value, so they get the same text as a raw errno;
// any other category keeps its own message.
Error os_error(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error(ec.value());
  }
  return Error(ec.message());
}

// Runs `job` (giving a Status or a Result) on the blocking pool. A job that throws, or that the
// runtime drops, gives "background task failed".
template <class R, class F>
rt::Task<R> on_blocking_pool(F job) {
  // Stays empty when the awaited job throws, and the check below turns that into the failure.
  std::optional<R> result;
  try {
    result.emplace(co_await rt::spawn_blocking(std::move(job)));
  } catch (...) {
    result.reset();
  }
  if (!result) co_return fail("background task failed");
  co_return std::move(*result);
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop resumes at `done`; an EINTR is retried
  // without advancing.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::chrono::system_clock::time_point modification_time(const struct stat& st) {
  using namespace std::chrono;
  // Whole seconds plus nanoseconds, cut to the clock's resolution: tv_sec 10 with tv_nsec
  // 500000000 gives 10.5 s after the epoch.
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Accepts exactly one path component, so "a/b", "a\\b", ".." and a name holding a control
// character are all rejected.
bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> plain_child(const fs::path& base_folder, std::string_view name) {
  if (!is_plain_component(name)) return std::nullopt;
  // "Downloads/" and "Downloads" name the same folder.
  fs::path base = base_folder;
  // "Downloads/" has an empty filename, so its parent_path "Downloads" becomes the base; "/" has
  // no relative path and is kept as it is.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  fs::path folder = base / fs::path(std::string(name));
  // Whatever the platform's path rules make of the name (a drive-relative "C:x" on Windows
  // replaces the base), the result must be a direct child of the base.
  if (folder.parent_path() != base) return std::nullopt;
  return folder;
}

// Only `folder` is created; `file_name` is appended as given, so any folders it names itself are
// not made here.
rt::Task<Result<fs::path>> create_dir_all(std::string file_name, fs::path folder) {
  auto job = [folder]() -> Status {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error(ec));
    return {};
  };
  Status created = co_await on_blocking_pool<Status>(std::move(job));
  if (!created) co_return fail(created.error());
  co_return folder / file_name;
}

rt::Task<Status> create_dir(fs::path folder) {
  auto job = [folder]() -> Status {
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(os_error(errno));
    return {};
  };
  co_return co_await on_blocking_pool<Status>(std::move(job));
}

rt::Task<Status> write_file(fs::path path, std::string content) {
  QLOG_DEBUG("Writing embedded file to '{}'", path.string());
  auto job = [path, content = std::move(content)]() -> Status {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error(errno));
    Status written = write_all(fd, content);
    // close() can report a failure of data still in flight (NFS, quota): a write failure too.
    if (::close(fd) != 0 && written.ok()) return fail(os_error(errno));
    return written;
  };
  co_return co_await on_blocking_pool<Status>(std::move(job));
}

rt::Task<Status> remove_file(fs::path path) {
  // A missing or unreadable path counts as nothing to remove and is reported as success.
  if (!metadata_readable(path)) co_return Status{};
  auto job = [path]() -> Status {
    if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
    return {};
  };
  co_return co_await on_blocking_pool<Status>(std::move(job));
}

rt::Task<Status> remove_dir_all(fs::path path) {
  if (!metadata_readable(path)) co_return Status{};
  auto job = [path]() -> Status {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error(errno));
    // A link is unlinked itself, so the folder it points to is never emptied.
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(path.c_str()) != 0) return fail(os_error(errno));
      return {};
    }
    // Anything that is neither a link nor a folder is refused with ENOTDIR rather than deleted.
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return fail(os_error(ec));
    return {};
  };
  co_return co_await on_blocking_pool<Status>(std::move(job));
}

rt::Task<void> delete_dirs_older_than(fs::path folder, std::chrono::nanoseconds age,
                                      std::optional<std::chrono::system_clock::time_point> now) {
  std::set<std::string> none;
  co_await delete_dirs_older_than(std::move(folder), age, std::move(none), now);
}

rt::Task<void> delete_dirs_older_than(fs::path folder, std::chrono::nanoseconds age,
                                      std::set<std::string> spare,
                                      std::optional<std::chrono::system_clock::time_point> now) {
  QLOG_DEBUG("Deleting dirs older than {}", utils::format_duration(age));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder ends the task quietly; this task reports nothing to its caller.
  if (ec) co_return;
  const auto current = now.value_or(std::chrono::system_clock::now());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the scan, and the entries already handled stay handled.
    if (ec) break;
    const fs::path path = it->path();
    if (spare.count(path.filename().string()) != 0) continue;
    // stat follows links, so a link to a folder is judged by the folder it leads to.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const auto modified = modification_time(st);
    // A modification time later than `current` is kept, so the difference below is never negative.
    if (modified > current) continue;
    // With an age of 7 days, a folder modified 3 days ago is kept and one modified 8 days ago is
    // removed.
    if (current - modified < age) continue;
    // remove_dir_all re-checks with lstat, so a link that stat followed here is unlinked instead
    // of its target being deleted.
    Status removed = co_await remove_dir_all(path);
    // A failure is only logged, and the scan goes on to the next entry.
    if (!removed) QLOG_ERROR("Couldn't delete '{}': {}", path.string(), removed.error().message());
  }
}

}  // namespace quarn::file_system
