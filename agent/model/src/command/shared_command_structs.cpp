#include "command/shared_command_structs.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "json_text.h"
#include "utils/date_time.h"
#include "utils/format_utils.h"
#include "utils/json_rules.h"

namespace quarn::command {

namespace json = utils::json;

namespace {

constexpr std::string_view kResultKinds[] = {"CommandResult", "InstallResult", "ProgressEvent"};
const json::TagSpec kResultTag{"resultType", "TaskResult", kResultKinds};

constexpr std::string_view kOutcomeVariants[] = {"success", "errors"};
constexpr bool kOutcomeHasData[] = {false, true};
const json::EnumSpec kOutcomeSpec{"Outcome", kOutcomeVariants, kOutcomeHasData};

void write_timestamp(json::Writer& w, const UtcTime& t) { utils::serialize_timestamp(t, w); }

// An absent command output is written as the empty text, never null.
void write_output(json::Writer& w, const std::optional<std::string>& s) {
  utils::serialize_truncated_output(s ? std::string_view(*s) : std::string_view(), w);
}

const json::Record<CommandResult>& command_record() {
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

std::string debug_opt_text(const std::optional<std::string>& s) {
  return s ? "Some(" + json::debug_quote(*s) + ")" : "None";
}
std::string debug_opt_int(const std::optional<std::int32_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

// ---- Outcome ----

void Outcome::serialize(json::Writer& w) const {
  if (success_) {
    w.string("success");
    return;
  }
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
  return *variant == 0 ? Outcome::success() : Outcome::errors(std::move(errors));
}

std::string Outcome::debug() const {
  if (success_) return "Success";
  std::string out = "Errors([";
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

std::string_view TaskResult::kind_name() const { return kResultKinds[v_.index()]; }

const std::string& TaskResult::id() const {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, v_);
}

void TaskResult::serialize(json::Writer& w) const {
  w.begin_object();
  json::write_tag(w, kResultTag, v_.index());
  switch (v_.index()) {
    case 0:
      command_record().write_members(w, std::get<0>(v_));
      break;
    case 1:
      install_record().write_members(w, std::get<1>(v_));
      break;
    default:
      progress_record().write_members(w, std::get<2>(v_));
      break;
  }
  w.end_object();
}

namespace {

// Writes the stored form (see StoredForm) straight into a text, for records whose texts are all
// plain ASCII and short enough to be kept whole: the general writer then writes the very same
// bytes, which tests check. Gives false for any other record, leaving a part written.
class StoredWriter {
 public:
  explicit StoredWriter(std::string& out) : out_(out) {}

  bool raw(std::string_view s) {
    out_.append(s);
    return true;
  }
  bool string(std::string_view s) {
    const char* end = s.data() + s.size();
    if (json_text::skip_plain(s.data(), end) != end) return false;  // something to escape
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
    return true;
  }
  // A command's output, as write_output writes it: absent as "", a text too long cut (left to
  // the general writer).
  bool output(const std::optional<std::string>& s) {
    return output_text(s ? std::string_view(*s) : std::string_view());
  }
  bool output_text(std::string_view s) { return s.size() <= utils::kMaxOutputBytes && string(s); }
  bool optional_string(const std::optional<std::string>& s) {
    if (!s) return raw("null");
    return string(*s);
  }
  bool optional_i32(std::optional<std::int32_t> v) {
    if (!v) return raw("null");
    char buf[16];
    const auto written = std::to_chars(buf, buf + sizeof buf, *v);
    out_.append(buf, written.ptr);
    return true;
  }
  bool time(UtcTime t) {
    utils::MicrosZBuffer buf;
    return string(utils::format_micros_z(t, buf));
  }

 private:
  std::string& out_;
};

template <class R>
bool write_stored_tail(StoredWriter& w, const R& r) {
  return w.raw(",\"statusCode\":") && w.optional_i32(r.status_code) && w.raw(",\"timestamp\":") &&
         w.time(r.timestamp) && w.raw(",\"idempotencyKey\":") && w.string(r.idempotency_key) &&
         w.raw("}");
}

bool write_stored_form(std::string& out, const TaskResult::Variant& v) {
  StoredWriter w(out);
  if (const auto* r = std::get_if<CommandResult>(&v)) {
    return w.raw("{\"resultType\":\"CommandResult\",\"id\":") && w.string(r->id) &&
           w.raw(",\"result\":") && w.output(r->result) && w.raw(",\"error\":") &&
           w.output(r->error) && write_stored_tail(w, *r);
  }
  if (const auto* r = std::get_if<ProgressEvent>(&v)) {
    return w.raw("{\"resultType\":\"ProgressEvent\",\"body\":") && w.output_text(r->body) &&
           w.raw(",\"id\":") && w.string(r->id) && w.raw(",\"packageStepId\":") &&
           w.optional_string(r->package_step_id) && write_stored_tail(w, *r);
  }
  return false;
}

}  // namespace

Result<std::string> TaskResult::to_json() const {
  std::string out;
  // Room for a usual result at once instead of growing the text step by step.
  out.reserve(256);
  if (write_stored_form(out, v_)) return out;
  out.clear();
  json::Writer w(out);
  serialize(w);
  return out;
}

json::Read<TaskResult> TaskResult::json_read(json::Val v, const json::Ctx& c) {
  auto body = json::read_tagged(v, c, kResultTag);
  if (!body) return fail(std::move(body).error());
  switch (body->variant) {
    case 0:
      return body->read_into<TaskResult>(command_record());
    case 1:
      return body->read_into<TaskResult>(install_record());
    default:
      return body->read_into<TaskResult>(progress_record());
  }
}

namespace {

// The form the agent stores its results in, read in one pass without building a document.
//
// Every stored result is read back once per delivery pass, and what was stored is this file's
// writer's output: the tag, then each key in declared order, no white space, whole numbers
// without leading zeros. Such a text whose strings are plain ASCII (nothing escaped) is read
// here. Any other text, and any text this reader does not take to its very end, goes to the
// general reader, which alone reports faults; for every text taken here the general reader gives
// the same result (tests and the model fuzz target compare the two).
class StoredForm {
 public:
  explicit StoredForm(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool literal(std::string_view s) {
    if (static_cast<std::size_t>(end_ - p_) < s.size() ||
        std::memcmp(p_, s.data(), s.size()) != 0) {
      return false;
    }
    p_ += s.size();
    return true;
  }
  bool string(std::string& out) {
    if (p_ == end_ || *p_ != '"') return false;
    const char* first = p_ + 1;
    const char* last = json_text::skip_plain(first, end_);
    if (last == end_ || *last != '"') return false;  // an escape, a control or non-ASCII byte
    out.assign(first, last);
    p_ = last + 1;
    return true;
  }
  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }
  // As the writer writes a 32-bit whole number: no leading zero, no "-0".
  bool optional_i32(std::optional<std::int32_t>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    const char* first = p_;
    const char* digits = p_ != end_ && *p_ == '-' ? p_ + 1 : p_;
    if (digits == end_ || *digits < '0' || *digits > '9') return false;
    if (*digits == '0' &&
        (digits != first || (digits + 1 != end_ && digits[1] >= '0' && digits[1] <= '9'))) {
      return false;
    }
    std::int32_t v = 0;
    const auto read = std::from_chars(first, end_, v);
    if (read.ec != std::errc()) return false;  // out of range: the general reader says so
    p_ = read.ptr;
    out = v;
    return true;
  }
  bool time(UtcTime& out) {
    std::string text;
    if (!string(text)) return false;
    auto t = utils::parse_rfc3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }
  bool at_end() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// The keys both records end with: "statusCode", "timestamp", "idempotencyKey", then the end of
// the text.
template <class R>
bool read_stored_tail(StoredForm& in, R& r) {
  return in.literal(",\"statusCode\":") && in.optional_i32(r.status_code) &&
         in.literal(",\"timestamp\":") && in.time(r.timestamp) &&
         in.literal(",\"idempotencyKey\":") && in.string(r.idempotency_key) && in.literal("}") &&
         in.at_end();
}

std::optional<TaskResult> read_stored_command(StoredForm& in) {
  CommandResult r;
  if (in.string(r.id) && in.literal(",\"result\":") && in.optional_string(r.result) &&
      in.literal(",\"error\":") && in.optional_string(r.error) && read_stored_tail(in, r)) {
    return TaskResult(std::move(r));
  }
  return std::nullopt;
}

std::optional<TaskResult> read_stored_progress(StoredForm& in) {
  ProgressEvent r;
  if (in.string(r.body) && in.literal(",\"id\":") && in.string(r.id) &&
      in.literal(",\"packageStepId\":") && in.optional_string(r.package_step_id) &&
      read_stored_tail(in, r)) {
    return TaskResult(std::move(r));
  }
  return std::nullopt;
}

// A command result or a progress event in the stored form; none for any other text (install
// results, whose outcome takes more than this, always go to the general reader).
std::optional<TaskResult> read_stored_form(std::string_view text) {
  if (text.size() >= json::kNoPos) return std::nullopt;  // the general reader refuses it
  StoredForm in(text);
  if (in.literal("{\"resultType\":\"CommandResult\",\"id\":")) return read_stored_command(in);
  if (in.literal("{\"resultType\":\"ProgressEvent\",\"body\":")) {
    return read_stored_progress(in);
  }
  return std::nullopt;
}

}  // namespace

Result<TaskResult> TaskResult::deserialize(std::string_view text) {
  if (auto stored = read_stored_form(text)) return std::move(*stored);
  return json::read_text(text, json_read);
}

namespace testing {
std::optional<TaskResult> read_stored_form(std::string_view text) {
  return command::read_stored_form(text);
}
}  // namespace testing

std::string TaskResult::debug() const {
  return fmt::format("{}({})", kind_name(),
                     std::visit([](const auto& r) { return r.debug(); }, v_));
}

}  // namespace quarn::command
