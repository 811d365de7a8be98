#pragma once

// The steps of an install package as the backend sends them, with their JSON forms.
//
// A step is one unit of installation work: the files it downloads, the command it runs and how
// (`StepType`, `RunAsMode`), the exit codes that count as success, what a failure does
// (`ErrorMode`), optional conditions, and an optional parent id placing it under a nested step.
// Every key of a step may be absent (it then takes the default step's value).
//
// Each step carries a download lock: one asynchronous lock shared by every copy of the step, so
// the background downloader and the package run never prepare the same step's files at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/shared_command_structs.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "net/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace quarn::dorvale_client {
class DorvaleClient;
}

namespace quarn::install {

struct PackageStep;

// What running one step gave: the records describing it (not yet stored) and, when its command
// ran to an end, its exit code. `completed` is false when the step stopped before its command
// (its assets failed, or the command could not be started); `results` then holds the one record
// saying why. `conditions_failed` is set when the step's own conditions failed (naming at least
// one failed test): nothing of the step ran and `results` holds the one record saying so.
struct StepRun {
  std::vector<command::TaskResult> results;
  std::optional<std::int32_t> exit_code;
  bool completed = true;
  bool conditions_failed = false;
};

// How a step's command is run. Any text outside the fifteen known names is kept as Unknown.
class StepType {
 public:
  enum class Kind {
    Ps1,
    Cmd,
    Msi,
    Msu,
    Msp,
    Exe,
    Msix,
    Reboot,
    Nested,
    Copy,
    Sh,
    Zsh,
    Bat,
    Pkg,
    Dmg,
    Unknown
  };

  StepType(Kind kind = Kind::Ps1) : kind_(kind) {}
  static StepType unknown(std::string text) {
    StepType t(Kind::Unknown);
    t.text_ = std::move(text);
    return t;
  }

  Kind kind() const { return kind_; }
  // The JSON text: "ps1", "cmd", ... or, for Unknown, the text kept exactly.
  std::string_view json_text() const;
  // "Ps1", "Cmd", ... or Unknown("text") with the text quoted and escaped.
  std::string debug() const;

  // A string naming a known kind, or a one-key object {"<name>": null}, gives that kind; any
  // other string gives Unknown; anything else fails with "data did not match any variant of
  // untagged enum __StepTypeDeUntagged".
  static utils::json::Read<StepType> deserialize(utils::json::Val v, const utils::json::Ctx& c);
  void serialize(utils::json::Writer& w) const { w.string(json_text()); }

  friend bool operator==(const StepType&, const StepType&) = default;

 private:
  Kind kind_;
  std::string text_;
};

enum class ErrorMode { StopAsError, Continue, StopAsSuccess };
enum class RunAsMode { LocalSystem, LoggedOnUser };

// "StopAsError", "Continue", "StopAsSuccess" (also the debug text).
std::string_view error_mode_name(ErrorMode m);
// "LocalSystem", "LoggedOnUser".
std::string_view run_as_mode_name(RunAsMode m);
utils::json::Read<ErrorMode> deserialize_error_mode(utils::json::Val v, const utils::json::Ctx& c);
utils::json::Read<RunAsMode> deserialize_run_as_mode(utils::json::Val v, const utils::json::Ctx& c);

struct PackageConditionTest {
  std::string test;  // PowerShell script; passes on exit code 0 and output ending in "true"
  std::string id;

  static std::vector<PackageConditionTest> clone_list(const std::vector<PackageConditionTest>& l) {
    return l;
  }
  static utils::json::Read<PackageConditionTest> json_read(utils::json::Val v,
                                                           const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const PackageConditionTest&, const PackageConditionTest&) = default;
};

struct PackageCondition {
  std::vector<PackageConditionTest> conditions;
  std::string conj;  // "and" / "or" (compared lower-cased by the runner); any text reads

  static utils::json::Read<PackageCondition> json_read(utils::json::Val v,
                                                       const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const PackageCondition&, const PackageCondition&) = default;
};

struct AdditionalFile {
  std::string file_name;
  std::string asset_url;
  std::string asset_hash;  // SHA-256, hexadecimal

  static utils::json::Read<AdditionalFile> json_read(utils::json::Val v, const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const AdditionalFile&, const AdditionalFile&) = default;
};

// A new download lock (an asynchronous lock with a single permit).
std::shared_ptr<rt::AsyncMutex> new_download_lock();

struct PackageStep {
  std::string args;
  std::string asset_hash;
  std::string asset_url;  // empty: no main asset
  std::string command;
  std::optional<std::string> embedded_file_name;
  std::optional<std::string> embedded_file;
  std::vector<AdditionalFile> additional_files;
  std::string file_name;
  std::string id;
  std::optional<std::string> parent_id;  // absent or empty: a top-level step
  StepType step_type;
  std::optional<PackageCondition> conditions;
  std::optional<bool> stop_on_condition_failure;
  std::vector<std::int32_t> success_codes;  // an empty list accepts no exit code
  std::string title;
  ErrorMode error_mode = ErrorMode::StopAsError;
  RunAsMode run_as_mode = RunAsMode::LocalSystem;
  // Shared by every copy of this step; never read or written as JSON.
  std::shared_ptr<rt::AsyncMutex> download_lock = new_download_lock();

  // Empty texts and lists, step type Ps1, StopAsError, LocalSystem, a new download lock.
  static PackageStep default_step() { return PackageStep{}; }
  // Copies in order; the copies share their download locks with the originals.
  static std::vector<PackageStep> clone_list(const std::vector<PackageStep>& l) { return l; }

  // An object (absent keys from the default step) or an array of up to 17 values in declared
  // order; either way with a new download lock.
  static utils::json::Read<PackageStep> json_read(utils::json::Val v, const utils::json::Ctx& c);
  // All 17 keys; success codes as numbers.
  void json_write(utils::json::Writer& w) const;

  // Compares the JSON fields (not the download lock).
  friend bool operator==(const PackageStep& a, const PackageStep& b);

  // Puts the step's files into its step folder (download location / task id / step id): the
  // main asset, the additional files (a ".zip" among them unpacked beside itself unless the step
  // copies files) and the embedded file. Every file name stays inside the step folder (folder
  // parts of either separator become subfolders; a drive, root or share prefix is dropped; ".."
  // that climbs out is refused) and nothing is written through a link. The folders of an embedded
  // file are made only when its name had such a prefix; a relative folder part must exist. With
  // `report_progress` one progress record is stored before each download, extraction and embedded
  // file. The caller holds the step's download lock for the whole call. The first failure ends the
  // call and is its error; what was written before stays.
  static rt::Task<Status> prepare_assets(std::string task_id, std::string label,
                                         const PackageStep& step,
                                         std::shared_ptr<dorvale_client::DorvaleClient> client,
                                         net::HttpClient download_client, bool report_progress);

  // Runs one step: its conditions, its assets (under its download lock), its command as the
  // agent or as the logged-on user, and its "output.log". Stores progress records as it goes
  // and gives the rest (see StepRun) to the walk, which stores them. `time_limit_ms` bounds a
  // run as the logged-on user. `step` must outlive the call.
  static rt::Task<StepRun> execute(std::string task_id, const PackageStep& step,
                                   std::shared_ptr<dorvale_client::DorvaleClient> client,
                                   net::HttpClient download_client, std::uint32_t time_limit_ms);
};

// The folder of one step: `download_location` / task id / step id, when both ids are one plain
// path component each. An error naming the id otherwise.
Result<std::filesystem::path> step_folder(const std::filesystem::path& download_location,
                                          std::string_view task_id, std::string_view step_id);

// A file name of a step (an asset, an additional file, the embedded file) as a path relative to
// the step folder: a backslash and "/" both separate folders, a drive ("C:"), root or share
// (\\server\share) prefix is dropped, "." parts are dropped and ".." removes the part before
// it. Errors: a NUL character, ".." climbing above the step folder, or nothing left.
Result<std::filesystem::path> step_file_path(std::string_view name);

// The text of a step's log file, which is then deleted. Empty when the file is missing, not a
// plain file (a link is not followed) or unreadable. UTF-16 with a byte-order mark (kept as the
// first character) or UTF-8 (invalid bytes replaced, then trimmed of Unicode white space).
std::string read_log_file(const std::filesystem::path& path);

// Reads "successCodes": a list of strings, each turned into a signed 32-bit integer (an optional
// sign, then digits only, in range; any other text gives 0). A value that is not a list of
// strings fails; that failure is also logged ("Deserialize success_codes failed: ...").
utils::json::Read<std::vector<std::int32_t>> deserialize_success_codes(utils::json::Val v,
                                                                       const utils::json::Ctx& c);

// The progress record for one text captured from a step's run: none for an empty text,
// otherwise a ProgressEvent with the task id, the text as body, the step's id and `status_code`.
std::optional<command::TaskResult> progress_event_for_output(
    const std::string& task_id, const PackageStep& step, std::optional<std::int32_t> status_code,
    const std::string& text);

}  // namespace quarn::install
