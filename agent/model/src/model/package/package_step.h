#pragma once

// The steps of an install package as the backend sends them, with their JSON forms.
//
// A step is one unit of installation work: the files it downloads, the command it runs and how
// (`StepType`, `RunAsMode`), the exit codes that count as success, what a failure does
// (`ErrorMode`), optional conditions, and an optional parent id placing it under a nested step.
// Every key of a step may be absent (it then takes the default step's value).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/results/shared_command_structs.h"

namespace quarn::model::package {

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
  static json::Read<StepType> deserialize(json::Val v, const json::Ctx& c);
  void serialize(json::Writer& w) const { w.string(json_text()); }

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
json::Read<ErrorMode> deserialize_error_mode(json::Val v, const json::Ctx& c);
json::Read<RunAsMode> deserialize_run_as_mode(json::Val v, const json::Ctx& c);

struct PackageConditionTest {
  std::string test;  // PowerShell script; passes on exit code 0 and output ending in "true"
  std::string id;

  static std::vector<PackageConditionTest> clone_list(const std::vector<PackageConditionTest>& l) {
    return l;
  }
  static json::Read<PackageConditionTest> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const PackageConditionTest&, const PackageConditionTest&) = default;
};

struct PackageCondition {
  std::vector<PackageConditionTest> conditions;
  std::string conj;  // "and" / "or" (compared lower-cased by the runner); any text reads

  static json::Read<PackageCondition> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const PackageCondition&, const PackageCondition&) = default;
};

struct AdditionalFile {
  std::string file_name;
  std::string asset_url;
  std::string asset_hash;  // SHA-256, hexadecimal

  static json::Read<AdditionalFile> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const AdditionalFile&, const AdditionalFile&) = default;
};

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

  // Empty texts and lists, step type Ps1, StopAsError, LocalSystem.
  static PackageStep default_step() { return PackageStep{}; }
  // Copies in order.
  static std::vector<PackageStep> clone_list(const std::vector<PackageStep>& l) { return l; }

  // An object (absent keys from the default step) or an array of up to 17 values in declared
  // order.
  static json::Read<PackageStep> json_read(json::Val v, const json::Ctx& c);
  // All 17 keys; success codes as numbers.
  void json_write(json::Writer& w) const;

  friend bool operator==(const PackageStep&, const PackageStep&) = default;
};

// Reads "successCodes": a list of strings, each turned into a signed 32-bit integer (an optional
// sign, then digits only, in range; any other text gives 0). A value that is not a list of
// strings fails; that failure is also logged ("Deserialize success_codes failed: ...").
json::Read<std::vector<std::int32_t>> deserialize_success_codes(json::Val v, const json::Ctx& c);

// The progress record for one text captured from a step's run: none for an empty text,
// otherwise a ProgressEvent with the task id, the text as body, the step's id and `status_code`.
std::optional<results::TaskResult> progress_event_for_output(
    const std::string& task_id, const PackageStep& step, std::optional<std::int32_t> status_code,
    const std::string& text);

}  // namespace quarn::model::package
