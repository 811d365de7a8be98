// Running one install step: its folder, its assets and its command.

#include <fmt/format.h>

#include <system_error>

#include "core/data_dir.h"
#include "core/shown_text.h"
#include "execution/command/command.h"
#include "execution/install/conditions.h"
#include "execution/install/package_run.h"
#include "execution/install/step_download_lock.h"
#include "execution/install/windows_command_utils.h"
#include "logger/logger.h"
#include "model/text/format_utils.h"
#include "model/text/log_text.h"
#include "platform/archive/zip.h"
#include "platform/folder_handle.h"
#include "platform/no_follow_files.h"
#include "store/db/notify_db.h"
#include "store/db/settings_rules.h"
#include "store/db/task_life.h"
#include "system/files/file_downloader.h"
#include "system/files/file_system.h"
#include "system/shell/powershell.h"

namespace quarn::execution::install {

namespace {
constexpr std::string_view kLogTarget = "quarn::install::package_step";
namespace fs = std::filesystem;
using model::results::ProgressEvent;
using model::results::TaskResult;

constexpr std::string_view kLogFileName = "output.log";
constexpr std::string_view kStopConditionsText =
    "Stopping execution of package due to failed conditions";
constexpr std::string_view kSkipConditionsText = "Skipping step due to failed conditions";

// What a step keeps of each output and of its log file, as a Command task keeps of its outputs:
// the end of a longer one, so that what a step prints (a LoggedOnUser step's user decides it)
// costs the agent no more than this. A cut text is still longer than a written record keeps
// whole (a cut UTF-16 log file gives at least half as many bytes of UTF-8), so its record carries
// the truncation notice, then the same last 1,000,000 columns as the whole text's record would;
// only a kept end holding fewer columns (zero-width characters) is written whole after it.
constexpr std::size_t kKeptBytes = command::kKeptOutputBytes;
static_assert(kKeptBytes / 2 - 2 > model::text::kMaxOutputBytes);

// How much of the end of each output the step's DEBUG record shows: escaping makes a text up to
// four times longer (an ESC becomes "\x1b", a NEL "\u{85}"), so what is escaped is bounded, not
// only what is kept.
constexpr std::size_t kLoggedBytes = 64 * 1024;

// The end of an output as the step's DEBUG record shows it: quoted, escaped, and followed by the
// count of the bytes before it that are left out, those the run did not keep (`dropped`)
// included.
std::string logged_output(std::string_view text, std::uint64_t dropped) {
  std::size_t from = text.size() > kLoggedBytes ? text.size() - kLoggedBytes : 0;
  for (int i = 0; i < 3 && from > 0 && from < text.size() &&
                  (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80;
       ++i) {
    ++from;
  }
  std::string shown = "'" + core::shown_escaped(text.substr(from)) + "'";
  if (const std::uint64_t left_out = dropped + from; left_out > 0) {
    shown += fmt::format(" (first {} bytes not shown)", left_out);
  }
  return shown;
}

// On the blocking pool: a store that waits for a connection must not hold the event loop.
core::Task<void> store_progress(std::string task_id, const model::package::PackageStep& step,
                                std::string body) {
  // A record that cannot be stored is logged by the store; the step goes on.
  std::optional<std::string> step_id = step.id;
  co_await core::run_blocking(&store::db::task_life::store_progress, std::move(task_id),
                              std::move(step_id), std::move(body));
}

StepRun not_run(const std::string& task_id, const model::package::PackageStep& step,
                std::string body) {
  StepRun run;
  run.completed = false;
  run.results.emplace_back(ProgressEvent::create(task_id, std::move(body), step.id, std::nullopt));
  return run;
}

// A file of the step: the folder that holds it (opened beneath the step folder one part at a
// time, never through a link; made when `make_folders`, else each must exist) and its name there.
struct StepFile {
  std::shared_ptr<const platform::Folder> folder;
  std::string name;
};

core::Result<StepFile> step_file_place(const platform::HeldFolder& step_folder,
                                       const fs::path& relative, bool make_folders) {
  StepFile place{step_folder.folder, relative.filename().string()};
  for (const auto& part : relative.parent_path()) {
    const std::string name = part.string();
    auto next = make_folders ? platform::open_or_create_child_folder(*place.folder, name)
                             : platform::open_child_folder(*place.folder, name);
    if (!next) return core::fail(std::move(next).error());
    place.folder = std::make_shared<const platform::Folder>(std::move(*next));
  }
  return place;
}

// Writes the embedded file `relative` with `content` beneath the step folder. Blocks.
core::Status write_step_file(const platform::HeldFolder& step_folder, const fs::path& relative,
                             bool make_folders, const std::string& content) {
  auto place = step_file_place(step_folder, relative, make_folders);
  if (!place) return core::fail(std::move(place).error());
  auto file = platform::create_or_empty_file(*place->folder, place->name, false);
  if (!file) return core::fail(std::move(file).error());
  if (auto written = file->write(content.data(), content.size()); !written) return written;
  return file->close();
}

// A name with a drive ("C:"), root or share prefix, which step_file_path drops.
bool names_a_root(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Unpacks a downloaded archive beside itself, on the blocking pool: a large archive must not
// hold a runtime worker for the length of its extraction.
core::Task<core::Status> extract_archive(system::files::PlacedFile archive) {
  auto job = [archive = std::move(archive)]() -> core::Status {
    return platform::archive::extract_zip(*archive.folder, archive.name);
  };
  co_return co_await system::files::on_blocking_pool<core::Status>(std::move(job));
}

// The command text goes on the command line of the console user's PowerShell: each double
// quote reaches it with a backslash in front. The run cannot be cancelled: dropping the wait
// leaves the user's process to finish on its own.
core::Task<core::Result<system::shell::Output>> run_as_logged_on_user(
    const std::string& command, platform::HeldFolder folder,
    std::vector<system::shell::OwnFolder> own_above, std::uint32_t wait_ms,
    system::shell::OutputLimits limits) {
  std::string escaped;
  escaped.reserve(command.size() + 8);
  for (const char c : command) {
    if (c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::optional<core::Result<system::shell::Output>> result;
  std::string thrown;
  try {
    auto run = system::shell::run_script_as_logged_on_user(std::move(escaped), std::move(folder),
                                                           std::move(own_above), wait_ms, limits);
    result.emplace(co_await std::move(run));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    thrown = e.what();
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  // The step reports the error's own text alone, so what was thrown goes into it.
  if (!result) co_return core::fail("background task failed: " + thrown);
  co_return std::move(*result);
}

// A task or step folder held open, and the agent's own folders it lies in: the task folder, the
// download location, and the data folder and its Downloads (where the location is, by default).
struct DownloadFolders {
  platform::HeldFolder folder;
  std::vector<system::shell::OwnFolder> own_above;
};

// The data folder and its Downloads, those of the agent's own folders that only it works in.
// One that cannot be opened is not among them. Blocks.
void add_data_folders(std::vector<system::shell::OwnFolder>& own) {
  auto data = platform::open_folder(core::data_dir::root());
  if (!data) return;
  auto downloads = platform::open_child_folder(*data, core::data_dir::downloads_dir().filename());
  own.push_back({std::make_shared<const platform::Folder>(std::move(*data)), true, true});
  if (downloads)
    own.push_back({std::make_shared<const platform::Folder>(std::move(*downloads)), true, true});
}

// The download location, the task folder and (given a step id) the step folder, each opened
// beneath the one before: the location as its setting is checked (made when missing), the task
// folder as the agent's own. With `for_grant`, also the agent's own folders above the step
// folder, for a grant to the console user. Blocks.
core::Result<DownloadFolders> open_download_folders(const fs::path& location,
                                                    const std::string& task_id,
                                                    const std::optional<std::string>& step_id,
                                                    bool for_grant) {
  auto task_path = system::files::plain_child(location, task_id);
  if (!task_path)
    return core::fail(fmt::format("Task id '{}' is not a plain folder name", task_id));
  std::optional<fs::path> step_path;
  if (step_id) {
    step_path = system::files::plain_child(*task_path, *step_id);
    if (!step_path)
      return core::fail(fmt::format("Step id '{}' is not a plain folder name", *step_id));
  }
  auto held =
      store::db::settings_db::open_download_location(location, platform::MissingFolders::Create);
  if (!held) return core::fail(std::move(held).error());
  auto opened_task = system::files::open_task_folder(*held, *task_path);
  if (!opened_task) return core::fail(std::move(opened_task).error());
  auto task = std::make_shared<const platform::Folder>(std::move(*opened_task));
  if (!step_path) return DownloadFolders{platform::HeldFolder{*task_path, std::move(task)}, {}};
  auto step = system::files::open_step_folder(*task, *step_path);
  if (!step) return core::fail(std::move(step).error());
  DownloadFolders out{
      platform::HeldFolder{*step_path, std::make_shared<const platform::Folder>(std::move(*step))},
      {}};
  if (!for_grant) return out;
  // The location is an operator's folder unless it is the data folder's Downloads.
  out.own_above.push_back({std::move(task), true});
  out.own_above.push_back({std::make_shared<const platform::Folder>(std::move(*held)), false});
  add_data_folders(out.own_above);
  return out;
}

core::Task<core::Result<DownloadFolders>> open_folders_for(std::string task_id,
                                                           std::optional<std::string> step_id,
                                                           fs::path location,
                                                           bool for_grant = false) {
  auto job = [location, task_id, step_id, for_grant]() {
    return open_download_folders(location, task_id, step_id, for_grant);
  };
  auto opened =
      co_await system::files::on_blocking_pool<core::Result<DownloadFolders>>(std::move(job));
  if (!opened) {
    QLOG_ERROR("Nothing of task {} is put in its download folder: {}", task_id,
               opened.error().display());
  }
  co_return opened;
}

core::Result<platform::HeldFolder> folder_of(core::Result<DownloadFolders> opened) {
  if (!opened) return core::fail(std::move(opened).error());
  return std::move(opened->folder);
}

}  // namespace

core::Task<core::Result<platform::HeldFolder>> open_task_download_folder(std::string task_id,
                                                                         fs::path location) {
  auto opened = co_await open_folders_for(std::move(task_id), std::nullopt, std::move(location));
  co_return folder_of(std::move(opened));
}

core::Task<core::Result<platform::HeldFolder>> open_step_download_folder(std::string task_id,
                                                                         std::string step_id,
                                                                         fs::path location) {
  std::optional<std::string> step(std::move(step_id));
  auto opened = co_await open_folders_for(std::move(task_id), std::move(step), std::move(location));
  co_return folder_of(std::move(opened));
}

core::Result<fs::path> step_folder(const fs::path& download_location, std::string_view task_id,
                                   std::string_view step_id) {
  auto task_folder = system::files::plain_child(download_location, task_id);
  if (!task_folder)
    return core::fail(fmt::format("Task id '{}' is not a plain folder name", task_id));
  auto folder = system::files::plain_child(*task_folder, step_id);
  if (!folder) return core::fail(fmt::format("Step id '{}' is not a plain folder name", step_id));
  return *folder;
}

core::Result<fs::path> step_file_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return core::fail(fmt::format("'{}': a file name may not hold a NUL character", name));
  }
  std::string text(name);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = text;
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    // A share (//server/share/...) or device (//?/C:/...) prefix: its first two parts go.
    rest.remove_prefix(2);
    for (int part = 0; part < 2; ++part) {
      const std::size_t slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest.remove_prefix(2);
  }
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty())
        return core::fail(fmt::format("'{}': the file name leaves the step folder", name));
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return core::fail(fmt::format("'{}': the file name names no file", name));
  fs::path out;
  for (const auto part : parts) out /= fs::path(std::string(part));
  return out;
}

std::string read_log_file(const platform::Folder& folder, const std::string& name) {
  // A link, a folder or anything but a plain file is neither read nor deleted.
  auto reader = platform::open_child_file(folder, name);
  if (!reader) return {};
  model::text::LogTextTail tail(kKeptBytes);
  bool failed = false;
  char buf[64 * 1024];
  for (;;) {
    auto n = reader->read(buf, sizeof buf);
    if (!n) {
      failed = true;  // a read failure counts as an empty file
      break;
    }
    if (*n == 0) break;
    tail.append(std::string_view(buf, *n));
  }
  reader = platform::NoFollowReader();
  std::string text = failed ? std::string() : tail.finish();

  // The name in the step folder itself goes, never a file a link there would lead to.
  if (auto removed = platform::remove_child_file(folder, name); !removed) {
    QLOG_AT(logger::Level::Error, "quarn::utils", "Failed to delete the log file: {}",
            removed.error().display());
  }
  return text;
}

std::string read_log_file(const fs::path& path) {
  auto folder = platform::open_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!folder) return {};
  return read_log_file(*folder, path.filename().string());
}

core::Task<core::Status> prepare_assets_in(std::string task_id, std::string label,
                                           const model::package::PackageStep& step,
                                           platform::HeldFolder folder,
                                           net::HttpClient download_client, bool report_progress) {
  if (!step.asset_url.empty()) {
    if (report_progress)
      co_await store_progress(task_id, step, fmt::format("Downloading from: {}", step.asset_url));
    auto target = step_file_path(step.file_name);
    if (!target) co_return core::fail(std::move(target).error());
    std::string name = target->generic_string();
    auto downloaded = co_await system::files::download_asset_in(
        download_client, step.asset_url, std::move(name), folder, step.asset_hash, label);
    if (!downloaded) co_return core::fail(std::move(downloaded).error());
  }

  for (const auto& file : step.additional_files) {
    if (report_progress) {
      co_await store_progress(task_id, step,
                              fmt::format("Downloading additional file: {}", file.file_name));
    }
    auto target = step_file_path(file.file_name);
    if (!target) co_return core::fail(std::move(target).error());
    std::string name = target->generic_string();
    auto downloaded = co_await system::files::download_asset_in(
        download_client, file.asset_url, std::move(name), folder, file.asset_hash, label);
    if (!downloaded) co_return core::fail(std::move(downloaded).error());
    // Archives of a copy step are the files to copy, and stay packed.
    if (step.step_type.kind() != model::package::StepType::Kind::Copy &&
        file.file_name.ends_with(".zip")) {
      if (report_progress)
        co_await store_progress(task_id, step, fmt::format("Extracting file: {}", file.file_name));
      core::Status extracted = co_await extract_archive(std::move(*downloaded));
      if (!extracted) co_return core::fail(std::move(extracted).error());
    }
  }

  if (step.embedded_file_name) {
    const std::string& name = *step.embedded_file_name;
    if (report_progress)
      co_await store_progress(task_id, step, fmt::format("Writing embedded file: {}", name));
    auto target = step_file_path(name);
    if (!target) co_return core::fail(std::move(target).error());
    // A name with a root prefix is placed inside the step folder as an asset or an archive
    // entry of that name would be, the folders it named outside made there; a relative folder
    // part must exist.
    const bool make_folders = names_a_root(name);
    auto write = [folder, relative = std::move(*target), make_folders,
                  content = step.embedded_file.value_or(std::string())]() {
      return write_step_file(folder, relative, make_folders, content);
    };
    core::Status written = co_await system::files::on_blocking_pool<core::Status>(std::move(write));
    if (!written) co_return core::fail(std::move(written).error());
  }
  co_return core::Status{};
}

core::Task<core::Status> prepare_assets(std::string task_id, std::string label,
                                        const model::package::PackageStep& step,
                                        store::db::SettingsView settings,
                                        net::HttpClient download_client, bool report_progress) {
  const fs::path location = settings.get(store::db::setting::download_location);
  if (auto folder = step_folder(location, task_id, step.id); !folder) {
    co_return core::fail(std::move(folder).error());
  }
  // A step with nothing to put in its folder leaves it to the step's run.
  if (step.asset_url.empty() && step.additional_files.empty() && !step.embedded_file_name) {
    co_return core::Status{};
  }
  // The folders are opened (made private from the start, the task folder marked as the agent's
  // own for the clean-up) and checked here, at every use: the location may have changed since.
  auto folder = co_await open_step_download_folder(task_id, step.id, location);
  if (!folder) co_return core::fail(std::move(folder).error());
  core::Status done =
      co_await prepare_assets_in(std::move(task_id), std::move(label), step, std::move(*folder),
                                 std::move(download_client), report_progress);
  co_return done;
}

core::Task<StepRun> execute(std::string task_id, const model::package::PackageStep& step,
                            store::db::SettingsView settings, net::HttpClient download_client,
                            std::uint32_t time_limit_ms) {
  // 1. Conditions, before anything touches the disk.
  if (step.conditions && !step.conditions->conditions.empty()) {
    std::optional<model::package::PackageCondition> conditions = step.conditions;
    ScriptRunner runner;  // the PowerShell runner
    ConditionCheck check = co_await check_conditions(std::move(conditions), std::move(runner));
    if (check.failed_with_tests()) {
      const bool stop = step.stop_on_condition_failure.value_or(false);
      const std::string_view message = stop ? kStopConditionsText : kSkipConditionsText;
      StepRun run;
      run.conditions_failed = true;
      run.results.emplace_back(ProgressEvent::create(
          task_id, fmt::format("{}: {}", message, fmt::join(*check.failed, ", ")), step.id,
          std::nullopt));
      co_return run;
    }
  }

  // 2. The step folder, held open for everything the agent does in it; an id that is no plain
  // folder name, or a download location or task folder that is not the agent's to work in,
  // touches nothing.
  fs::path location = settings.get(store::db::setting::download_location);
  std::optional<std::string> step_id(step.id);
  const bool for_grant = step.run_as_mode == model::package::RunAsMode::LoggedOnUser;
  auto opened =
      co_await open_folders_for(task_id, std::move(step_id), std::move(location), for_grant);
  if (!opened)
    co_return not_run(task_id, step, fmt::format("Download failed: {}", opened.error().display()));
  const platform::HeldFolder folder = std::move(opened->folder);

  // 3-5. Assets, under the step's download lock.
  core::Status assets;
  {
    // Keyed by task and step id: a copy of the task held by a background download (or a body
    // fetched again) takes the same lock, so two writers never meet on one asset file.
    std::shared_ptr<core::AsyncMutex> lock = step_download_lock(task_id, step.id);
    core::AsyncMutex::Permit permit = co_await lock->acquire();
    std::string label = task_id + "/" + step.id;
    assets =
        co_await prepare_assets_in(task_id, std::move(label), step, folder, download_client, true);
  }
  if (!assets) {
    co_return not_run(task_id, step, fmt::format("Download failed: {}", assets.error().display()));
  }
  co_await store_progress(task_id, step, "Assets for step are ready");

  // 7-9. The command.
  const std::string command = install::build_step_command(step, folder.path.string());
  co_await store_progress(task_id, step,
                          fmt::format("Running command: {} with args: {}", command, step.args));

  system::shell::OutputLimits limits;
  limits.stdout_bytes = kKeptBytes;
  limits.stderr_bytes = kKeptBytes;
  core::Result<system::shell::Output> output = core::fail("not run");
  if (step.run_as_mode == model::package::RunAsMode::LoggedOnUser) {
    output = co_await run_as_logged_on_user(command, folder, std::move(opened->own_above),
                                            time_limit_ms, limits);
  } else {
    std::string script = command;
    output = co_await system::shell::run_script_with_limits(std::move(script), limits);
  }
  if (!output) {
    co_return not_run(task_id, step,
                      fmt::format("Command couldn't be run: {}", output.error().message()));
  }

  // 11-13. The outcome and what the command left.
  const std::string out_text = std::move(output->stdout_text).value_or(std::string());
  const std::string err_text = std::move(output->stderr_text).value_or(std::string());
  const std::optional<std::int32_t> code = output->exit_code;
  if (logger::level_enabled(logger::Level::Debug)) {
    bool successful = false;
    for (const auto c : step.success_codes) successful = successful || (code && *code == c);
    // What the command printed is no text of the signed task (a step run as the console user
    // prints what that user makes it print): escaped, it stays inside this one record.
    QLOG_DEBUG("Command: {}, successful: {}, status code: {}, stdout: {}, stderr: {}", command,
               successful, system::shell::debug_string(code),
               logged_output(out_text, output->stdout_dropped),
               logged_output(err_text, output->stderr_dropped));
  }
  const std::string log_text = read_log_file(*folder.folder, std::string(kLogFileName));

  StepRun run;
  run.exit_code = code;
  for (const std::string* text : {&out_text, &err_text, &log_text}) {
    if (auto record = model::package::progress_event_for_output(task_id, step, code, *text)) {
      run.results.push_back(std::move(*record));
    }
  }
  co_return run;
}

}  // namespace quarn::execution::install
