#pragma once

// Task results: what the agent reports to the backend about a task.
//
// A `TaskResult` is one of `CommandResult` (a PowerShell command, the self-destruct and the
// upgrade), `InstallResult` (a package, and any task that failed or was cancelled) and
// `ProgressEvent` (one message about a task's progress). It is stored as compact JSON text in
// notifications.result_body and sent as is, tagged by "resultType":
//
//   {"resultType":"CommandResult","id":..,"result":..,"error":..,"statusCode":..,
//    "timestamp":..,"idempotencyKey":..}
//
// The constructors (`create`) stamp the current UTC time and a new idempotency key. Long texts
// ("result", "error", "body", error texts of an `Outcome`) are cut by `truncate_output` each
// time a record is written; the record in memory keeps them whole. Time stamps are written with
// microseconds, so a record read back from its text carries its time cut to the microsecond.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/date_time.h"
#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quarn::model::results {

using core::UtcTime;

// The verdict of an install: success, or the list of error texts (possibly empty).
class Outcome {
 public:
  static Outcome success() { return Outcome(true, {}); }
  static Outcome errors(std::vector<std::string> texts) { return Outcome(false, std::move(texts)); }

  bool is_success() const { return success_; }
  // The error texts; empty for a success.
  const std::vector<std::string>& error_texts() const { return errors_; }

  // "success", or {"errors":[...]} with each text through truncate_output.
  void serialize(json::Writer& w) const;
  // "success" or {"success":null} / {"success":{}} give Success; {"errors":[texts]} gives Errors.
  static json::Read<Outcome> deserialize(json::Val v, const json::Ctx& c);
  std::string debug() const;

  friend bool operator==(const Outcome&, const Outcome&) = default;

 private:
  Outcome(bool success, std::vector<std::string> errors)
      : success_(success), errors_(std::move(errors)) {}
  bool success_ = true;
  std::vector<std::string> errors_;
};

struct CommandResult {
  std::string id;                           // the task id
  std::optional<std::string> result;        // standard output
  std::optional<std::string> error;         // error output or failure text
  std::optional<std::int32_t> status_code;  // exit code
  UtcTime timestamp{};
  std::string idempotency_key;

  static CommandResult create(std::string id, std::optional<std::string> result,
                              std::optional<std::string> error,
                              std::optional<std::int32_t> status_code);

  // Declared order: id, result, error, statusCode, timestamp, idempotencyKey. An absent result
  // or error is written as "".
  void json_write(json::Writer& w) const;
  std::string debug() const;
  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

struct InstallResult {
  std::string id;  // the task id
  Outcome result = Outcome::success();
  UtcTime timestamp{};
  bool pending_sync = false;  // further ordinary tasks were waiting when the result was made
  std::optional<std::string> failed_step_id;
  std::string idempotency_key;

  // `failed_step_id` starts absent.
  static InstallResult create(std::string id, Outcome result, bool pending_sync);
  // The same record with `failed_step_id` set (or cleared); time stamp and key unchanged.
  InstallResult with_failed_step_id(std::optional<std::string> step_id) &&;

  // Declared order: id, result, timestamp, pendingSync, failedStepId, idempotencyKey.
  void json_write(json::Writer& w) const;
  std::string debug() const;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};

struct ProgressEvent {
  std::string body;  // the progress message
  std::string id;    // the task id
  std::optional<std::string> package_step_id;
  std::optional<std::int32_t> status_code;
  UtcTime timestamp{};
  std::string idempotency_key;

  static ProgressEvent create(std::string id, std::string body,
                              std::optional<std::string> package_step_id,
                              std::optional<std::int32_t> status_code);

  // Declared order: body, id, packageStepId, statusCode, timestamp, idempotencyKey.
  void json_write(json::Writer& w) const;
  std::string debug() const;
  friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

class TaskResult {
 public:
  using Variant = std::variant<CommandResult, InstallResult, ProgressEvent>;

  TaskResult(CommandResult r) : v_(std::move(r)) {}
  TaskResult(InstallResult r) : v_(std::move(r)) {}
  TaskResult(ProgressEvent r) : v_(std::move(r)) {}

  const Variant& value() const { return v_; }
  Variant& value() { return v_; }
  // "CommandResult", "InstallResult" or "ProgressEvent".
  std::string_view kind_name() const;

  // The id of the task the result belongs to.
  const std::string& id() const;

  // The compact JSON text (what the store keeps in result_body). Writing a result cannot fail;
  // the Result is there for callers that treat every writer alike.
  core::Result<std::string> to_json() const;
  // Writes the result, "resultType" first, compact or pretty as the writer is set.
  void serialize(json::Writer& w) const;
  void json_write(json::Writer& w) const { serialize(w); }

  // Reads a stored result text: an object tagged by "resultType" (anywhere in it), or an array
  // of the kind name and the record's six values. The error's display is the reader's message
  // (with a place in the text for faults of the tag; faults of the record carry none).
  static core::Result<TaskResult> deserialize(std::string_view text);
  static json::Read<TaskResult> json_read(json::Val v, const json::Ctx& c);

  std::string debug() const;

  // Copies a list of (notifications row id, result) pairs in order.
  static std::vector<std::pair<std::uint64_t, TaskResult>> clone_list(
      const std::vector<std::pair<std::uint64_t, TaskResult>>& list) {
    return list;
  }

  friend bool operator==(const TaskResult&, const TaskResult&) = default;

 private:
  Variant v_;
};

}  // namespace quarn::model::results
