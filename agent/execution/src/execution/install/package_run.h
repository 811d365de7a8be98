#pragma once

// Running an install package: the whole package (`run`), the walk of its steps tree
// (`execute_steps`), one step (`execute`) and the preparation of a step's files
// (`prepare_assets`), with the step folder and file rules they share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "model/package/package.h"
#include "model/package/package_step.h"
#include "net/http_client.h"
#include "platform/folder_handle.h"
#include "store/db/settings_view.h"

namespace quarn::execution::install {

// What stops a walk of the steps tree: the records of the step that stopped it, and whether a
// failed step condition (with stopOnConditionFailure) stopped it rather than a failed step.
struct StepsStop {
  std::vector<model::results::TaskResult> results;
  bool condition_stop = false;
};

// The answer of a package run: the task's success list, or its failure list.
using PackageRunResult =
    core::Result<std::vector<model::results::TaskResult>, std::vector<model::results::TaskResult>>;

// What running one step gave: the records describing it (not yet stored) and, when its command
// ran to an end, its exit code. `completed` is false when the step stopped before its command
// (its assets failed, or the command could not be started); `results` then holds the one record
// saying why. `conditions_failed` is set when the step's own conditions failed (naming at least
// one failed test): nothing of the step ran and `results` holds the one record saying so.
struct StepRun {
  std::vector<model::results::TaskResult> results;
  std::optional<std::int32_t> exit_code;
  bool completed = true;
  bool conditions_failed = false;
};

// Runs the package for the Install task `task_id`: checks the package's conditions, opens the
// task download folder under the `download_location` of `settings` (`open_task_download_folder`; a
// refusal fails the package with its reason before any step), builds the steps tree (resuming after
// the task's last executed step) and walks it. Success: one InstallResult (Success, or Errors when
// the package conditions failed). Failure: the records of the step that failed, or one
// ProgressEvent saying why the package could not run. May be dropped at any wait.
core::Task<PackageRunResult> run(model::package::Package package, store::db::SettingsView settings,
                                 net::HttpClient download_client, std::string task_id,
                                 std::uint32_t time_limit_ms);

// Walks `node`: a group walks its children (applying each failed child's error mode), an
// empty nested step is skipped with a record, a marked step is skipped, any other step runs.
// None: carry on. `node` must outlive the call.
core::Task<std::optional<StepsStop>> execute_steps(const model::package::StepNode& node,
                                                   store::db::SettingsView settings,
                                                   net::HttpClient download_client,
                                                   std::string task_id,
                                                   std::uint32_t time_limit_ms);

// Puts the step's files into its step folder (download location / task id / step id): the
// main asset, the additional files (a ".zip" among them unpacked beside itself unless the step
// copies files) and the embedded file. Every file name stays inside the step folder (folder
// parts of either separator become subfolders; a drive, root or share prefix is dropped; ".."
// that climbs out is refused) and nothing is written through a link. The folders of an embedded
// file are made only when its name had such a prefix; a relative folder part must exist. With
// `report_progress` one progress record is stored before each download, extraction and embedded
// file. The caller holds the step's download lock (step_download_lock) for the whole call. The
// first failure ends the call and is its error; what was written before stays.
//
// The step folder is opened for the call as `open_step_download_folder` opens it (not at all for
// a step with nothing to put there), so a download location that is no longer the agent's to work
// in fails the call with its reason and nothing is made.
core::Task<core::Status> prepare_assets(std::string task_id, std::string label,
                                        const model::package::PackageStep& step,
                                        store::db::SettingsView settings,
                                        net::HttpClient download_client, bool report_progress);

// The same into the step folder held open as `folder`: every file, folder and archive of the
// step is reached beneath it, never through a link, whatever its path leads to meanwhile.
core::Task<core::Status> prepare_assets_in(std::string task_id, std::string label,
                                           const model::package::PackageStep& step,
                                           platform::HeldFolder folder,
                                           net::HttpClient download_client, bool report_progress);

// Opens the task download folder of `task_id` (`location` joined with the task id) for the work
// of the task, each time it is used: `location` must pass the download location's rule
// (settings_db::open_download_location; missing folders at its end are made), and the task
// folder is opened beneath it as the agent's own (system::files::open_task_folder), made and
// marked when missing. Any refusal is logged at ERROR and is the error; nothing is made then.
core::Task<core::Result<platform::HeldFolder>> open_task_download_folder(
    std::string task_id, std::filesystem::path location);

// The same, then the step folder `step_id` beneath the task folder
// (system::files::open_step_folder).
core::Task<core::Result<platform::HeldFolder>> open_step_download_folder(
    std::string task_id, std::string step_id, std::filesystem::path location);

// Runs one step: its conditions, its assets (under its download lock), its command as the
// agent or as the logged-on user, and its "output.log". Stores progress records as it goes
// and gives the rest (see StepRun) to the walk, which stores them. `time_limit_ms` bounds a
// run as the logged-on user. Of each output, as of the log file, the step keeps the last
// `command::kKeptOutputBytes`, as a Command task does; its DEBUG record "Command: ..." shows the
// last 64 KiB of each output escaped, with "(first N bytes not shown)" after a longer one. `step`
// must outlive the call.
core::Task<StepRun> execute(std::string task_id, const model::package::PackageStep& step,
                            store::db::SettingsView settings, net::HttpClient download_client,
                            std::uint32_t time_limit_ms);

// The folder of one step: `download_location` / task id / step id, when both ids are one plain
// path component each. An error naming the id otherwise.
core::Result<std::filesystem::path> step_folder(const std::filesystem::path& download_location,
                                                std::string_view task_id, std::string_view step_id);

// A file name of a step (an asset, an additional file, the embedded file) as a path relative to
// the step folder: a backslash and "/" both separate folders, a drive ("C:"), root or share
// (\\server\share) prefix is dropped, "." parts are dropped and ".." removes the part before
// it. Errors: a NUL character, ".." climbing above the step folder, or nothing left.
core::Result<std::filesystem::path> step_file_path(std::string_view name);

// The text of a step's log file, which is then deleted. Empty when the file is missing, not a
// plain file (a link is not followed) or unreadable. UTF-16 with a byte-order mark (kept as the
// first character) or UTF-8 (invalid bytes replaced, then trimmed of Unicode white space). Of a
// longer file only the end of that text which its last 4 MiB make is held and given
// (model::text::LogTextTail), however long the file: a record written from it carries the
// truncation notice, and the same last 1,000,000 columns as the whole text's when they lie in it.
std::string read_log_file(const std::filesystem::path& path);

// The same for the file `name` in the open folder `folder` (the step folder): read and deleted
// beneath that folder, whatever its path leads to by now.
std::string read_log_file(const platform::Folder& folder, const std::string& name);

}  // namespace quarn::execution::install
