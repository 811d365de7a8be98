/*
 * Builds the JSON form and debug text of the three task-result records and of the tagged
 * TaskResult that holds one of them. Each record's keys are listed once in a function-local static
 * json::Record, built on first use, which both writes and reads that record. kind_table ties each
 * alternative of TaskResult's variant to its "resultType" name and record, so writing and reading
 * a TaskResult both pass through the tag table to one record. Outcome writes and reads itself by
 * hand.
 */
#include "model/results/shared_command_structs.h"

#include <fmt/format.h>

#include <chrono>

#include "core/date_time.h"
#include "json/rules.h"
#include "model/text/format_utils.h"

namespace quarn::command {

namespace json = utils::json;

namespace {

// The position in this list is the variant number read_enum returns, 0 for "success" and 1 for
// "errors"; kOutcomeHasData marks that only "errors" carries a value.
constexpr std::string_view kOutcomeVariants[] = {"success", "errors"};
constexpr bool kOutcomeHasData[] = {false, true};
const json::EnumSpec kOutcomeSpec{"Outcome", kOutcomeVariants, kOutcomeHasData};

void write_timestamp(json::Writer& w, const UtcTime& t) { utils::serialize_timestamp(t, w); }

// An absent command output is written as the empty text, never null.
void write_output(json::Writer& w, const std::optional<std::string>& s) {
  // An absent output and an empty output both write "", so the two cannot be told apart in the
  // JSON.
  utils::serialize_truncated_output(s ? std::string_view(*s) : std::string_view(), w);
}

const json::Record<CommandResult>& command_record() {
  // The order of the fields in this list is the order their keys are written in.
  static const json::Record<CommandResult> r(
      "CommandResult",
      {
          json::field("id", &CommandResult::id),
          json::field("result", &CommandResult::result).write_with(write_output),
          json::field("error", &CommandResult::error).write_with(write_output),
          json::field("statusCode", &CommandResult::status_code),
          json::field("timestamp", &CommandResult::timestamp).write_with(write_timestamp),
          json::field("idempotencyKey", &CommandResult::idempotency_key),
      });
  return r;
}

const json::Record<InstallResult>& install_record() {
  // The result field is read and written through Outcome's own deserialize and serialize rather
  // than a generic codec.
  static const json::Record<InstallResult> r(
      "InstallResult",
      {
          json::field("id", &InstallResult::id),
          json::field("result", &InstallResult::result)
              .read_with(Outcome::deserialize)
              .write_with([](json::Writer& w, const Outcome& o) { o.serialize(w); }),
          json::field("timestamp", &InstallResult::timestamp).write_with(write_timestamp),
          json::field("pendingSync", &InstallResult::pending_sync),
          json::field("failedStepId", &InstallResult::failed_step_id),
          json::field("idempotencyKey", &InstallResult::idempotency_key),
      });
  return r;
}

const json::Record<ProgressEvent>& progress_record() {
  static const json::Record<ProgressEvent> r(
      "ProgressEvent",
      {
          json::field("body", &ProgressEvent::body)
              .write_with([](json::Writer& w, const std::string& s) {
                utils::serialize_truncated_output(s, w);
              }),
          json::field("id", &ProgressEvent::id),
          json::field("packageStepId", &ProgressEvent::package_step_id),
          json::field("statusCode", &ProgressEvent::status_code),
          json::field("timestamp", &ProgressEvent::timestamp).write_with(write_timestamp),
          json::field("idempotencyKey", &ProgressEvent::idempotency_key),
      });
  return r;
}

// The kinds, each with its "resultType" name and its record, in the variant's order.
const json::TagTable<TaskResult::Variant>& kind_table() {
  // The first text, "resultType", is the tag key that is written before each record's own keys and
  // looked for when reading.
  static const json::TagTable<TaskResult::Variant> t(
      "resultType", "TaskResult", json::alternative("CommandResult", command_record()),
      json::alternative("InstallResult", install_record()),
      json::alternative("ProgressEvent", progress_record()));
  return t;
}

std::string debug_opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + json::debug_quote(*s) + ")" : "None";
}
std::string debug_opt_int(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// ---- Outcome ----

void Outcome::serialize(json::Writer& w) const {
  // A success writes the bare string "success", with no object around it.
  if (success_) {
    w.string("success");
    return;
  }
  // Errors always become an object, even with no texts: Outcome::errors({}) writes {"errors":[]},
  // which reads back as Errors, not Success.
  w.begin_object();
  w.key("errors");
  w.begin_array();
  for (const auto& e : errors_) utils::serialize_truncated_output(e, w);
  w.end_array();
  w.end_object();
}

json::Read<Outcome> Outcome::deserialize(json::Val v, const json::Ctx& c) {
  std::vector<std::string> errors;
  auto variant = json::read_enum(
      v, c, kOutcomeSpec, [&](std::size_t, json::Val d, const json::Ctx& dc) -> json::ReadStatus {
        auto list = json::Codec<std::vector<std::string>>::read(d, dc);
        if (!list) return fail(std::move(list).error());
        errors = std::move(*list);
        return {};
      });
  if (!variant) return fail(std::move(variant).error());
  // Variant 0 is "success"; any other index is "errors" with the texts collected above.
  return *variant == 0 ? Outcome::success() : Outcome::errors(std::move(errors));
}

std::string Outcome::debug() const {
  if (success_) return "Success";
  std::string out = "Errors([";
  // Texts are quoted one by one and joined by ", ", so no errors give Errors([]).
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quote(errors_[i]);
  }
  return out + "])";
}

// ---- records ----

CommandResult CommandResult::create(std::string id, std::optional<std::string> result,
                                    std::optional<std::string> error,
                                    std::optional<std::int32_t> status_code) {
  // The braces follow the field order: id, result, error, status_code, then the current time and a
  // fresh key, so each call yields a record with its own key.
  return CommandResult{std::move(id),
                       std::move(result),
                       std::move(error),
                       status_code,
                       std::chrono::system_clock::now(),
                       utils::new_idempotency_key()};
}

void CommandResult::json_write(json::Writer& w) const { command_record().write(w, *this); }

std::string CommandResult::debug() const {
  return fmt::format(
      "CommandResult {{ id: {}, result: {}, error: {}, status_code: {}, timestamp: {}, "
      "idempotency_key: {} }}",
      json::debug_quote(id), debug_opt_text(result), debug_opt_text(error),
      debug_opt_int(status_code), utils::format_auto_z(timestamp),
      json::debug_quote(idempotency_key));
}

InstallResult InstallResult::create(std::string id, Outcome result, bool pending_sync) {
  return InstallResult{std::move(id), std::move(result), std::chrono::system_clock::now(),
                       pending_sync,  std::nullopt,      utils::new_idempotency_key()};
}

// Callable only on an rvalue, such as InstallResult::create(...).with_failed_step_id(step), and
// moves the whole record out, so the object it was called on must not be used afterwards.
InstallResult InstallResult::with_failed_step_id(std::optional<std::string> step_id) && {
  failed_step_id = std::move(step_id);
  return std::move(*this);
}

void InstallResult::json_write(json::Writer& w) const { install_record().write(w, *this); }

std::string InstallResult::debug() const {
  return fmt::format(
      "InstallResult {{ id: {}, result: {}, timestamp: {}, pending_sync: {}, failed_step_id: {}, "
      "idempotency_key: {} }}",
      json::debug_quote(id), result.debug(), utils::format_auto_z(timestamp), pending_sync,
      debug_opt_text(failed_step_id), json::debug_quote(idempotency_key));
}

ProgressEvent ProgressEvent::create(std::string id, std::string body,
                                    std::optional<std::string> package_step_id,
                                    std::optional<std::int32_t> status_code) {
  // body comes first here although id is the first parameter, because the braces follow the
  // struct's field order, body before id; swapping them would put the message in the id.
  return ProgressEvent{std::move(body),
                       std::move(id),
                       std::move(package_step_id),
                       status_code,
                       std::chrono::system_clock::now(),
                       utils::new_idempotency_key()};
}

void ProgressEvent::json_write(json::Writer& w) const { progress_record().write(w, *this); }

std::string ProgressEvent::debug() const {
  return fmt::format(
      "ProgressEvent {{ body: {}, id: {}, package_step_id: {}, status_code: {}, timestamp: {}, "
      "idempotency_key: {} }}",
      json::debug_quote(body), json::debug_quote(id), debug_opt_text(package_step_id),
      debug_opt_int(status_code), utils::format_auto_z(timestamp),
      json::debug_quote(idempotency_key));
}

// ---- TaskResult ----

std::string_view TaskResult::kind_name() const { return kind_table().name_of(v_); }

const std::string& TaskResult::id() const {
  // Every alternative has an `id` member, so one generic lambda serves all three.
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, v_);
}

void TaskResult::serialize(json::Writer& w) const {
  w.begin_object();
  // write_members puts the "resultType" tag and then the active record's keys inside this single
  // object.
  kind_table().write_members(w, v_);
  w.end_object();
}

Result<std::string> TaskResult::to_json() const {
  std::string out;
  // Room for a usual result at once instead of growing the text step by step.
  out.reserve(256);
  json::Writer w(out);
  serialize(w);
  return out;
}

json::Read<TaskResult> TaskResult::json_read(json::Val v, const json::Ctx& c) {
  // Two steps: read_tagged finds the "resultType" value and yields the body, then the tag table
  // builds the matching alternative from it, so a fault in the tag stops before any record is
  // read.
  auto body = json::read_tagged(v, c, kind_table().spec());
  if (!body) return fail(std::move(body).error());
  return kind_table().read<TaskResult>(*body);
}

Result<TaskResult> TaskResult::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

std::string TaskResult::debug() const {
  // The kind name wraps the record's own debug text, so a command result shows as
  // CommandResult(CommandResult { id: ..., ... }).
  return fmt::format("{}({})", kind_name(),
                     std::visit([](const auto& r) { return r.debug(); }, v_));
}

}  // namespace quarn::command
