/*
 * Gives the backend API bodies their wire forms: the registration body as URL-form pairs with a
 * masked debug line, the delivery, event and telemetry bodies as JSON written key by key, and the
 * four small answers read and written through field records. Each answer's deserialize hands its
 * text and its own json_read to json::read_text. Its json_read and json_write both go through one
 * record built on first use, so the keys a reader accepts and the keys a writer emits come from a
 * single list. Compact text comes from write_compact; only receiver_body_to_json picks the pretty
 * style.
 */
#include "model/api/bodies.h"

#include <fmt/format.h>

#include "json/rules.h"
#include "net/http_types.h"

namespace quarn::model::api {

namespace {

// A function-local static, so it is built once on first use and then shared by ErrorBody's reader
// and writer. Unlike "tasks" below, no default is given for "error".
const json::Record<ErrorBody>& error_body_record() {
  static const json::Record<ErrorBody> r("ErrorBody", {json::field("error", &ErrorBody::error)});
  return r;
}
const json::Record<GetTasksResponse>& get_tasks_record() {
  // With defaulted, a missing "tasks" key reads as an empty vector rather than failing.
  static const json::Record<GetTasksResponse> r(
      "GetTasksResponse",
      {json::field("tasks", &GetTasksResponse::tasks).defaulted(std::vector<model::Task>{})});
  return r;
}
const json::Record<AuthChallenge>& auth_challenge_record() {
  static const json::Record<AuthChallenge> r(
      "AuthChallenge", {json::field("challenge", &AuthChallenge::challenge),
                        json::field("challengeToken", &AuthChallenge::challenge_token)});
  return r;
}
const json::Record<JwtToken>& jwt_record() {
  static const json::Record<JwtToken> r("JwtToken", {json::field("token", &JwtToken::token)});
  return r;
}

// Runs a body's own json_write into a fresh string with the writer's default style. The serialize
// methods use it, so the compact text and the pretty trace text share one json_write.
template <class T>
std::string write_compact(const T& x) {
  std::string out;
  json::Writer w(out);
  x.json_write(w);
  return out;
}

}  // namespace

// ---- RegisterBody ----

std::vector<std::pair<std::string, std::string>> RegisterBody::form_pairs() const {
  // to_form encodes the pairs in this order. Every pair is returned even when its value is empty,
  // so the form always carries all 13 keys.
  return {
      {"token", token},
      {"deviceId", device_id},
      {"machineId", machine_id},
      {"manufacturer", manufacturer},
      {"model", model},
      {"name", name},
      {"os", os},
      {"osVersion", os_version},
      {"osProductType", os_product_type},
      {"serialNumber", serial_number},
      {"timezone", timezone},
      {"devicePubkey", device_pubkey},
      {"biosAssetTag", bios_asset_tag},
  };
}

std::string RegisterBody::to_form() const { return net::form_urlencode(form_pairs()); }

// Every field other than the token goes through json::debug_quote.
std::string RegisterBody::debug() const {
  // The mask has a fixed length so the log does not even tell how long the token is.
  return fmt::format(
      "RegisterBody {{ token: \"***\", device_id: {}, machine_id: {}, manufacturer: {}, model: {}, "
      "name: {}, os: {}, os_version: {}, os_product_type: {}, serial_number: {}, timezone: {}, "
      "device_pubkey: {}, bios_asset_tag: {} }}",
      json::debug_quote(device_id), json::debug_quote(machine_id), json::debug_quote(manufacturer),
      json::debug_quote(model), json::debug_quote(name), json::debug_quote(os),
      json::debug_quote(os_version), json::debug_quote(os_product_type),
      json::debug_quote(serial_number), json::debug_quote(timezone),
      json::debug_quote(device_pubkey), json::debug_quote(bios_asset_tag));
}

// ---- ReceiverBody ----

void ReceiverBody::json_write(json::Writer& w) const {
  // Each result writes itself with its own serialize(w), one element per task in list order. An
  // empty list gives "tasks":[].
  w.begin_object();
  w.key("deviceId");
  w.string(device_id);
  w.key("tasks");
  w.begin_array();
  for (const auto& t : tasks) t.serialize(w);
  w.end_array();
  w.end_object();
}

std::string ReceiverBody::serialize() const { return write_compact(*this); }

// Same json_write as serialize but with the Pretty style. The text sent to the backend never
// depends on this function.
std::string receiver_body_to_json(const ReceiverBody& body) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  body.json_write(w);
  return out;
}

// ---- EventsBody ----

void EventsBody::json_write(json::Writer& w) const {
  // Each event uses its own json_write, so the time stamp form is the event's, not this body's.
  w.begin_object();
  w.key("deviceId");
  w.string(device_id);
  w.key("events");
  w.begin_array();
  for (const auto& e : events) e.json_write(w);
  w.end_array();
  w.end_object();
}

std::string EventsBody::serialize() const { return write_compact(*this); }

// ---- MetricsMessage ----

void MetricsMessage::json_write(json::Writer& w) const {
  // The key is snake_case, unlike deviceId in the other bodies. format_auto_z is also used by
  // debug, so the log line shows the same time text as the wire.
  w.begin_object();
  w.key("current_quarn_time");
  w.string(core::format_auto_z(current_quarn_time));
  w.key("events");
  w.begin_array();
  for (const auto& e : events) e.json_write(w);
  w.end_array();
  w.end_object();
}

std::string MetricsMessage::serialize() const { return write_compact(*this); }

// Joins each event's debug text with ", "; with no events the list reads "events: []".
std::string MetricsMessage::debug() const {
  std::string list;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) list += ", ";
    list += events[i].debug();
  }
  return fmt::format("MetricsMessage {{ current_quarn_time: {}, events: [{}] }}",
                     core::format_auto_z(current_quarn_time), list);
}

// ---- answers ----

core::Result<ErrorBody> ErrorBody::deserialize(std::string_view text) {
  // read_text parses the whole text and calls json_read on its root. Any syntax or field error
  // comes back as the single error of the Result.
  return json::read_text(text, json_read);
}
json::Read<ErrorBody> ErrorBody::json_read(json::Val v, const json::Ctx& c) {
  return error_body_record().read(v, c);
}
void ErrorBody::json_write(json::Writer& w) const { error_body_record().write(w, *this); }

core::Result<GetTasksResponse> GetTasksResponse::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}
json::Read<GetTasksResponse> GetTasksResponse::json_read(json::Val v, const json::Ctx& c) {
  return get_tasks_record().read(v, c);
}
void GetTasksResponse::json_write(json::Writer& w) const { get_tasks_record().write(w, *this); }

core::Result<AuthChallenge> AuthChallenge::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}
json::Read<AuthChallenge> AuthChallenge::json_read(json::Val v, const json::Ctx& c) {
  return auth_challenge_record().read(v, c);
}
void AuthChallenge::json_write(json::Writer& w) const { auth_challenge_record().write(w, *this); }

core::Result<JwtToken> JwtToken::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}
json::Read<JwtToken> JwtToken::json_read(json::Val v, const json::Ctx& c) {
  return jwt_record().read(v, c);
}
void JwtToken::json_write(json::Writer& w) const { jwt_record().write(w, *this); }

}  // namespace quarn::model::api
