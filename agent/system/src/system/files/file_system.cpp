/*
 * Carries out the shared file-system helpers: checks that a backend id is a plain folder name,
 * makes and removes folders and files, opens task and step folders, and deletes old subfolders.
 * Each coroutine copies its path into a job and awaits `on_blocking_pool`, which gives the job's
 * Status or Result. Task folders are opened one at a time under a single mutex. Step folders are
 * opened through a task folder already held open. The clean-up walk lists folders and reads their
 * metadata on the calling worker; only the deletions go to the pool.
 */
#include "system/files/file_system.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "logger/logger.h"
#include "model/timing/retry_timing.h"
#include "platform/files.h"
#include "platform/owned_folders.h"

namespace quarn::system::files {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "quarn::file_system";

// Rejects any name that could be more than one component or hide characters. For example, "a/b",
// "..", "x\y", a tab (0x09) and DEL (0x7F) all fail, while bytes from 0x80 up pass.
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
  // A trailing separator leaves an empty filename, so "Downloads/" is trimmed to "Downloads" and
  // the parent comparison below still matches. A root such as "/" has no relative path and is kept
  // as it is.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  fs::path folder = base / fs::path(std::string(name));
  // Whatever the platform's path rules make of the name (a drive-relative "C:x" on Windows
  // replaces the base), the result must be a direct child of the base.
  if (folder.parent_path() != base) return std::nullopt;
  return folder;
}

core::Task<core::Result<fs::path>> create_dir_all(std::string file_name, fs::path folder) {
  // The job captures the path by copy, because a job handed to the pool runs to its end even after
  // this coroutine's caller is dropped.
  auto job = [folder]() { return platform::files::create_folders(folder); };
  core::Status created = co_await on_blocking_pool<core::Status>(std::move(job));
  if (!created) co_return core::fail(created.error());
  // The folders are made before the name is joined. `file_name` itself is neither checked nor
  // created.
  co_return folder / file_name;
}

core::Task<core::Status> create_dir(fs::path folder) {
  auto job = [folder]() { return platform::files::create_folder(folder); };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

namespace {

// The step run and a background download of one task may make its folder at the same moment: one
// at a time, neither finds the other's folder half made (no mark yet) and refuses it.
std::mutex task_folders_mutex;

// Blocking: the task folder's parent (the caller's path, made when missing), then the folder.
core::Result<platform::Folder> make_task_folder(const fs::path& folder) {
  // A bare name has no parent, so the current directory stands in as the download location.
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (auto made = platform::files::create_folders(parent); !made) return core::fail(made.error());
  auto location = platform::open_folder(parent);
  if (!location) return core::fail(std::move(location).error());
  // Making the parent is not serialised; only the open-or-create in `open_task_folder` takes the
  // lock.
  return open_task_folder(*location, folder);
}

}  // namespace

core::Result<platform::Folder> open_task_folder(const platform::Folder& location,
                                                const fs::path& folder) {
  // The lock is held across the whole open-or-create, including writing the mark. Without it, a
  // concurrent caller could see the folder before its mark exists and refuse it.
  std::lock_guard<std::mutex> one_at_a_time(task_folders_mutex);
  const std::string name = folder.filename().string();
  // The name serves both as the folder to open and as the mark's expected content, which
  // `is_task_folder` later compares against the folder's name.
  auto opened = platform::open_or_create_owned_folder(location, name, kTaskFolderMark, name);
  if (!opened) {
    return core::fail(fmt::format("Task download folder '{}' cannot be used: {}", folder.string(),
                                  opened.error().display()));
  }
  return std::move(*opened);
}

core::Result<platform::Folder> open_step_folder(const platform::Folder& task,
                                                const fs::path& folder) {
  auto opened = platform::open_or_create_private_folder(task, folder.filename().string());
  if (!opened) {
    return core::fail(fmt::format("Step folder '{}' cannot be used: {}", folder.string(),
                                  opened.error().display()));
  }
  return std::move(*opened);
}

core::Task<core::Status> create_task_folder(fs::path folder) {
  auto job = [folder]() -> core::Status {
    auto made = make_task_folder(folder);
    if (!made) return core::fail(std::move(made).error());
    return {};
  };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

core::Task<core::Status> create_step_folder(fs::path folder) {
  auto job = [folder]() -> core::Status {
    // Both folders are opened in one job, so the step folder is made through the task folder
    // handle rather than by path.
    auto task = make_task_folder(folder.parent_path());
    if (!task) return core::fail(std::move(task).error());
    auto step = open_step_folder(*task, folder);
    if (!step) return core::fail(std::move(step).error());
    return {};
  };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

bool is_task_folder(const fs::path& folder) {
  return platform::is_owned_folder(folder, kTaskFolderMark, folder.filename().string());
}

core::Task<core::Status> write_file(fs::path path, std::string content) {
  QLOG_DEBUG("Writing embedded file to '{}'", path.string());
  auto job = [path, content = std::move(content)]() {
    return platform::files::write_file(path, content);
  };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

core::Task<core::Status> remove_file(fs::path path) {
  // The existence check runs on the calling worker. A missing path succeeds at once without a pool
  // job.
  if (!platform::files::exists(path)) co_return core::Status{};
  auto job = [path]() { return platform::files::remove_file(path); };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

core::Task<core::Status> remove_dir_all(fs::path path) {
  if (!platform::files::exists(path)) co_return core::Status{};
  auto job = [path]() { return platform::files::remove_folder_tree(path); };
  co_return co_await on_blocking_pool<core::Status>(std::move(job));
}

core::Task<void> delete_dirs_older_than(fs::path folder, std::chrono::nanoseconds age,
                                        std::optional<std::chrono::system_clock::time_point> now) {
  MayDelete any = [](const fs::path&) { return true; };
  co_await delete_dirs_older_than(std::move(folder), age, std::move(any), now);
}

core::Task<void> delete_dirs_older_than(fs::path folder, std::chrono::nanoseconds age,
                                        MayDelete may_delete,
                                        std::optional<std::chrono::system_clock::time_point> now) {
  QLOG_DEBUG("Deleting dirs older than {}", model::timing::format_duration(age));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // An unreadable folder ends the walk quietly, with nothing deleted.
  if (ec) co_return;
  const auto current = now.value_or(std::chrono::system_clock::now());
  // An error while advancing stops the walk. Subfolders deleted before it stay deleted.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    // A link to a folder is judged by the folder it leads to.
    const auto modified = platform::files::folder_modified(path);
    if (!modified) continue;
    // Skipping stamps later than `current` also guarantees that the subtraction below never goes
    // negative.
    if (*modified > current) continue;
    // The time since the change, counted without overflow: the two may lie centuries apart.
    const std::uint64_t since = static_cast<std::uint64_t>(current.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(modified->time_since_epoch().count());
    // The cast truncates toward zero. A zero or negative age makes every folder that is not
    // stamped in the future old enough.
    const auto wanted = std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    if (wanted.count() > 0 && since < static_cast<std::uint64_t>(wanted.count())) continue;
    // The predicate is consulted only for folders that already passed the age check.
    if (!may_delete(path)) continue;
    core::Status removed = co_await remove_dir_all(path);
    if (!removed) QLOG_ERROR("Couldn't delete '{}': {}", path.string(), removed.error().message());
  }
}

}  // namespace quarn::system::files
