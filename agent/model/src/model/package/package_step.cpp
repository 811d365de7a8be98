/*
 * Maps install-package steps and their parts to and from JSON through one json::Record per type.
 * Each record is a static local, built on first use and then shared. The types' json_read and
 * json_write only forward to these records. The step record adds its own readers for the step
 * type, the error and run-as modes and the success codes, and its own writers for the three enums.
 * A step type is either a known name or any other string kept as Unknown; success codes arrive as
 * strings and are parsed to 32-bit integers, with text that does not parse becoming 0.
 */
#include "model/package/package_step.h"

#include <charconv>
#include <limits>

#include "json/rules.h"
#include "logger/logger.h"

namespace quarn::model::package {

namespace {
constexpr std::string_view kLogTarget = "quarn::install::package_step";

// Indexed by StepType::Kind, so the order must stay that of the enum; Unknown, the last kind, has
// no entry and is handled before any lookup.
constexpr std::string_view kStepTypeNames[] = {"ps1", "cmd",  "msi",    "msu",    "msp",
                                               "exe", "msix", "reboot", "nested", "copy",
                                               "sh",  "zsh",  "bat",    "pkg",    "dmg"};
// Same order as kStepTypeNames; debug() returns these for known kinds.
constexpr std::string_view kStepTypeDebug[] = {"Ps1", "Cmd",  "Msi",    "Msu",    "Msp",
                                               "Exe", "Msix", "Reboot", "Nested", "Copy",
                                               "Sh",  "Zsh",  "Bat",    "Pkg",    "Dmg"};
// A one-key object names a known step type only with a null value.
const json::EnumSpec kStepTypeSpec{"StepType", kStepTypeNames, {}, false};

// Entry i names ErrorMode value i, both when reading through kErrorModeSpec and in
// error_mode_name.
constexpr std::string_view kErrorModeNames[] = {"StopAsError", "Continue", "StopAsSuccess"};
const json::EnumSpec kErrorModeSpec{"ErrorMode", kErrorModeNames};
// Entry i names RunAsMode value i, for reading and for run_as_mode_name alike.
constexpr std::string_view kRunAsModeNames[] = {"LocalSystem", "LoggedOnUser"};
const json::EnumSpec kRunAsModeSpec{"RunAsMode", kRunAsModeNames};

// The decimal rule for an exit code: an optional sign, then one or more ASCII digits and nothing
// else, within the signed 32-bit range. Anything else counts as 0.
std::int32_t parse_exit_code(std::string_view s) {
  // std::from_chars accepts a leading '-' but not '+', so one '+' is stripped here; "+-5" is then
  // refused rather than read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text ("12a"), an empty or sign-only string, leading spaces and out-of-range values
  // such as "2147483648" all end here with 0; "+3010" gives 3010 and "-1" gives -1.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// Built once on the first call, then shared by every read and write of a condition test.
const json::Record<PackageConditionTest>& condition_test_record() {
  static const json::Record<PackageConditionTest> r(
      "PackageConditionTest", {
                                  json::field("test", &PackageConditionTest::test),
                                  json::field("id", &PackageConditionTest::id),
                              });
  return r;
}

const json::Record<PackageCondition>& condition_record() {
  static const json::Record<PackageCondition> r(
      "PackageCondition", {
                              json::field("conditions", &PackageCondition::conditions),
                              json::field("conj", &PackageCondition::conj),
                          });
  return r;
}

const json::Record<AdditionalFile>& additional_file_record() {
  static const json::Record<AdditionalFile> r(
      "AdditionalFile", {
                            json::field("fileName", &AdditionalFile::file_name),
                            json::field("assetUrl", &AdditionalFile::asset_url),
                            json::field("assetHash", &AdditionalFile::asset_hash),
                        });
  return r;
}

// Keys are listed in the same order as PackageStep's members, which the header gives as the order
// of an array-form step, so moving an entry changes what an array means. successCodes has only a
// custom reader, so its integers are written by the default writer.
const json::Record<PackageStep>& step_record() {
  static const json::Record<PackageStep> r(
      "PackageStep",
      {
          json::field("args", &PackageStep::args),
          json::field("assetHash", &PackageStep::asset_hash),
          json::field("assetUrl", &PackageStep::asset_url),
          json::field("command", &PackageStep::command),
          json::field("embeddedFileName", &PackageStep::embedded_file_name),
          json::field("embeddedFile", &PackageStep::embedded_file),
          json::field("additionalFiles", &PackageStep::additional_files),
          json::field("fileName", &PackageStep::file_name),
          json::field("id", &PackageStep::id),
          json::field("parentId", &PackageStep::parent_id),
          json::field("stepType", &PackageStep::step_type)
              .read_with(StepType::deserialize)
              .write_with([](json::Writer& w, const StepType& t) { t.serialize(w); }),
          json::field("conditions", &PackageStep::conditions),
          json::field("stopOnConditionFailure", &PackageStep::stop_on_condition_failure),
          json::field("successCodes", &PackageStep::success_codes)
              .read_with(deserialize_success_codes),
          json::field("title", &PackageStep::title),
          json::field("errorMode", &PackageStep::error_mode)
              .read_with(deserialize_error_mode)
              .write_with([](json::Writer& w, ErrorMode m) { w.string(error_mode_name(m)); }),
          json::field("runAsMode", &PackageStep::run_as_mode)
              .read_with(deserialize_run_as_mode)
              .write_with([](json::Writer& w, RunAsMode m) { w.string(run_as_mode_name(m)); }),
      },
      /*defaulted_whole=*/true);
  return r;
}

}  // namespace

// ---- enumerations ----

std::string_view StepType::json_text() const {
  // Unknown keeps its input text, so writing it back reproduces the original string.
  if (kind_ == Kind::Unknown) return text_;
  return kStepTypeNames[static_cast<std::size_t>(kind_)];
}

std::string StepType::debug() const {
  if (kind_ == Kind::Unknown) return "Unknown(" + json::debug_quote(text_) + ")";
  return std::string(kStepTypeDebug[static_cast<std::size_t>(kind_)]);
}

json::Read<StepType> StepType::deserialize(json::Val v, const json::Ctx& c) {
  // The alternatives are tried in order. The known-name reading comes first, so "msi" becomes
  // Kind::Msi, and only when it fails does a string become Unknown. Swapping them would turn every
  // name into Unknown, and Unknown("msi") does not compare equal to Msi. A number or an array
  // fails both, and the untagged error is returned.
  return json::read_untagged<StepType>(
      v, c, "__StepTypeDeUntagged",
      {
          [](json::Val x, const json::Ctx& xc) -> json::Read<StepType> {
            auto kind = json::read_enum_as<Kind>(x, xc, kStepTypeSpec);
            if (!kind) return core::fail(std::move(kind).error());
            return StepType(*kind);
          },
          [](json::Val x, const json::Ctx& xc) -> json::Read<StepType> {
            auto s = json::read_string(x, xc);
            if (!s) return core::fail(std::move(s).error());
            // Reached by strings outside the fifteen names, such as "appx"; the text is kept
            // verbatim.
            return StepType::unknown(std::move(*s));
          },
      });
}

std::string_view error_mode_name(ErrorMode m) {
  // The enum value indexes kErrorModeNames directly.
  return kErrorModeNames[static_cast<std::size_t>(m)];
}
std::string_view run_as_mode_name(RunAsMode m) {
  return kRunAsModeNames[static_cast<std::size_t>(m)];
}

json::Read<ErrorMode> deserialize_error_mode(json::Val v, const json::Ctx& c) {
  return json::read_enum_as<ErrorMode>(v, c, kErrorModeSpec);
}

json::Read<RunAsMode> deserialize_run_as_mode(json::Val v, const json::Ctx& c) {
  return json::read_enum_as<RunAsMode>(v, c, kRunAsModeSpec);
}

// ---- records ----

json::Read<PackageConditionTest> PackageConditionTest::json_read(json::Val v, const json::Ctx& c) {
  return condition_test_record().read(v, c);
}
void PackageConditionTest::json_write(json::Writer& w) const {
  condition_test_record().write(w, *this);
}

json::Read<PackageCondition> PackageCondition::json_read(json::Val v, const json::Ctx& c) {
  return condition_record().read(v, c);
}
void PackageCondition::json_write(json::Writer& w) const { condition_record().write(w, *this); }

json::Read<AdditionalFile> AdditionalFile::json_read(json::Val v, const json::Ctx& c) {
  return additional_file_record().read(v, c);
}
void AdditionalFile::json_write(json::Writer& w) const { additional_file_record().write(w, *this); }

json::Read<PackageStep> PackageStep::json_read(json::Val v, const json::Ctx& c) {
  return step_record().read(v, c);
}
void PackageStep::json_write(json::Writer& w) const { step_record().write(w, *this); }

json::Read<std::vector<std::int32_t>> deserialize_success_codes(json::Val v, const json::Ctx& c) {
  // Read first as plain strings, so a list of JSON numbers fails here rather than being converted.
  auto texts = json::Codec<std::vector<std::string>>::read(v, c);
  if (!texts) {
    QLOG_ERROR("Deserialize success_codes failed: {}", texts.error().message);
    return core::fail(std::move(texts).error());
  }
  std::vector<std::int32_t> codes;
  codes.reserve(texts->size());
  // Each text is parsed on its own: ["0", "3010", "x"] gives {0, 3010, 0}, keeping the list's
  // length and order.
  for (const auto& t : *texts) codes.push_back(parse_exit_code(t));
  return codes;
}

std::optional<results::TaskResult> progress_event_for_output(
    const std::string& task_id, const PackageStep& step, std::optional<std::int32_t> status_code,
    const std::string& text) {
  // An empty capture yields no event, so callers may pass every chunk without checking it first.
  if (text.empty()) return std::nullopt;
  return results::TaskResult(results::ProgressEvent::create(task_id, text, step.id, status_code));
}

}  // namespace quarn::model::package
