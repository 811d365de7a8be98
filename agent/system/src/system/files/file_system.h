#pragma once

// The small file-system operations the package, download and clean-up code share. Each hands
// its blocking system call to the runtime's blocking pool and suspends until it has finished;
// a job handed over runs to its end even when its caller is dropped. Failures are the system's
// error ("Permission denied (13)"), or "background task failed" (what stopped it as the cause)
// when the blocking job could not run to its end. Nothing retries; only `delete_dirs_older_than`
// logs.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/folder_handle.h"

namespace quarn::file_system {

// `base` joined with `name` when `name` is one plain path component (not empty, not "." or
// "..", no "/" or "\\", no control character) that stays a direct child of `base` under the
// platform's path rules; none otherwise. Ids from the backend become folder names only so.
std::optional<std::filesystem::path> plain_child(const std::filesystem::path& base,
                                                 std::string_view name);

// Runs `job` (a blocking call giving a Status or a Result, R) on the runtime's blocking pool and
// gives its result. A job that throws, or that the runtime drops, gives "background task failed"
// with what was thrown as its cause.
template <class R, class F>
rt::Task<R> on_blocking_pool(F job) {
  std::optional<R> result;
  std::string thrown;
  try {
    result.emplace(co_await rt::spawn_blocking(std::move(job)));
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  if (!result) co_return fail(Error("background task failed", Error(std::move(thrown))));
  co_return std::move(*result);
}

// Creates `folder` with every missing parent (an existing folder is no error) and gives
// `folder` joined with `file_name` by the platform's path rules; the file is not touched. New
// folders are private to the agent's account.
rt::Task<Result<std::filesystem::path>> create_dir_all(std::string file_name,
                                                       std::filesystem::path folder);

// Creates exactly one folder, private to the agent's account; an existing folder or a missing
// parent is an error.
rt::Task<Status> create_dir(std::filesystem::path folder);

// The name of the mark the agent writes into every task download folder it makes; its content
// is the folder's own name.
inline constexpr std::string_view kTaskFolderMark = ".kiv-lumo-agent-task";

// Opens the task download folder `folder` (a download location, held open as `location`, joined
// with a task id) as the agent's own, making it when missing: private to the agent's account and
// marked as the agent's own so the clean-up may delete it later (`is_task_folder`). A folder
// already there is taken only when it is the agent's own (platform/owned_folders.h); anything
// else in its place (another account's folder, a folder without the mark, a link, a file) is an
// error and is left as it is: "Task download folder '<folder>' cannot be used: <why>". Blocks:
// run it on the blocking pool. The jobs of the agent open task folders one at a time.
Result<platform::Folder> open_task_folder(const platform::Folder& location,
                                          const std::filesystem::path& folder);

// Opens the step folder `folder` (a task folder, held open as `task`, joined with a step id),
// making it private to the agent's account when missing; a link in its place is not followed.
// Errors: "Step folder '<folder>' cannot be used: <why>". Blocks.
Result<platform::Folder> open_step_folder(const platform::Folder& task,
                                          const std::filesystem::path& folder);

// The task download folder `folder` made or opened as `open_task_folder` does, its parent (the
// caller's own path) made first when missing. Errors as there.
rt::Task<Status> create_task_folder(std::filesystem::path folder);

// The same for a step folder (task folder joined with a step id): its task folder as above, then
// the step folder itself, private to the agent's account.
rt::Task<Status> create_step_folder(std::filesystem::path folder);

// True when `folder` is a task download folder this agent made: a folder of the agent's account
// holding the agent's mark, which names the folder. Anything else in a download location (a
// folder someone else made or renamed, a link) is not. Blocks briefly (metadata and one small
// read); runs on the calling worker like the clean-up's listing.
bool is_task_folder(const std::filesystem::path& folder);

// Creates the file (private to the agent's account) or empties an existing one, writes
// `content` and closes it; a failure while the data is completed counts as a write failure. Not
// synchronised to the disk beyond that.
rt::Task<Status> write_file(std::filesystem::path path, std::string content);

// Deletes the file if it exists (success when its metadata cannot be read).
rt::Task<Status> remove_file(std::filesystem::path path);

// Deletes the folder with everything in it if it exists (success when its metadata cannot be
// read). A symbolic link is removed itself; what it points to is left alone.
rt::Task<Status> remove_dir_all(std::filesystem::path path);

// Deletes every direct subfolder of `folder` (a link to a folder counts as one) whose own last
// modification lies at least `age` before `now` (the current system time when not given),
// one at a time in listing order. Subfolders stamped in the future, files and unreadable
// entries are left alone; an unreadable `folder` is no error. A failed deletion is logged at
// ERROR and the walk goes on. The listing and metadata reads run on the calling worker.
rt::Task<void> delete_dirs_older_than(
    std::filesystem::path folder, std::chrono::nanoseconds age,
    std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Decides, for a subfolder old enough to go, whether it may be deleted.
using MayDelete = std::function<bool(const std::filesystem::path& folder)>;

// The same, deleting an old enough subfolder only when `may_delete` says so.
rt::Task<void> delete_dirs_older_than(std::filesystem::path folder, std::chrono::nanoseconds age,
                                      MayDelete may_delete,
                                      std::optional<std::chrono::system_clock::time_point> now);

}  // namespace quarn::file_system
