#pragma once

// The bodies the agent exchanges with the backend's HTTPS API, apart from the task and result
// records themselves:
//
//   registration   token=..&deviceId=..&...&biosAssetTag=..      (URL-form, 13 pairs)
//   result delivery {"deviceId":..,"tasks":[TaskResult,..]}
//   event push      {"deviceId":..,"events":[SystemEvent,..]}
//   telemetry       {"current_quarn_time":"2025-01-31T23:59:59Z","events":[MetricEvent,..]}
//
// and the small answers: {"error":..}, {"tasks":[..]}, {"challenge":..,"challengeToken":..},
// {"token":..}. Writers give compact JSON (no white space) unless said otherwise and cannot fail;
// readers return the whole record or one error (message and place), and also accept the array
// of the record's values in declared order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/date_time.h"
#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "model/events/system_event.h"
#include "model/results/metric.h"
#include "model/results/shared_command_structs.h"
#include "model/task_model.h"

namespace quarn::model::api {

// ---- records the agent writes ----

// The registration form. Every pair is written, even with an empty value. The token is the
// one-time registration secret: it is never shown by `debug`.
struct RegisterBody {
  std::string token;
  std::string device_id;
  std::string machine_id;
  std::string manufacturer;
  std::string model;
  std::string name;
  std::string os;
  std::string os_version;
  std::string os_product_type;
  std::string serial_number;
  std::string timezone;
  std::string device_pubkey;
  std::string bios_asset_tag;

  // The 13 (key, value) pairs in form order: token, deviceId, machineId, manufacturer, model,
  // name, os, osVersion, osProductType, serialNumber, timezone, devicePubkey, biosAssetTag.
  std::vector<std::pair<std::string, std::string>> form_pairs() const;
  // application/x-www-form-urlencoded text of the pairs (space as "+", everything but letters,
  // digits and "*-._" as %XX).
  std::string to_form() const;
  // RegisterBody { token: "***", device_id: "..", ... } with the token masked.
  std::string debug() const;

  friend bool operator==(const RegisterBody&, const RegisterBody&) = default;
};

// The result delivery body.
struct ReceiverBody {
  std::string device_id;
  std::vector<results::TaskResult> tasks;

  // Compact JSON, each result in its own tagged form.
  std::string serialize() const;
  void json_write(json::Writer& w) const;
};

// The same body as pretty JSON (two-space indentation), for the delivery's trace lines only.
std::string receiver_body_to_json(const ReceiverBody& body);

// The event push body; each event as its own writer gives it (time stamp without offset).
struct EventsBody {
  std::string device_id;
  std::vector<events::SystemEvent> events;

  std::string serialize() const;
  void json_write(json::Writer& w) const;
};

// The telemetry body.
struct MetricsMessage {
  core::UtcTime current_quarn_time{};  // when the post is made
  std::vector<results::MetricEvent> events;

  // The time written like the events' (shortest exact fraction, "Z").
  std::string serialize() const;
  void json_write(json::Writer& w) const;
  // MetricsMessage { current_quarn_time: .., events: [MetricEvent { .. }, ..] }
  std::string debug() const;

  friend bool operator==(const MetricsMessage&, const MetricsMessage&) = default;
};

// ---- answers the agent reads ----

// The body of a refused request.
struct ErrorBody {
  std::string error;

  static core::Result<ErrorBody> deserialize(std::string_view text);
  static json::Read<ErrorBody> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The task fetch's answer; an absent "tasks" is an empty list (null is refused).
struct GetTasksResponse {
  std::vector<model::Task> tasks;

  static core::Result<GetTasksResponse> deserialize(std::string_view text);
  static json::Read<GetTasksResponse> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const GetTasksResponse&, const GetTasksResponse&) = default;
};

// The authentication challenge: the text to sign and the token that names it.
struct AuthChallenge {
  std::string challenge;
  std::string challenge_token;

  static core::Result<AuthChallenge> deserialize(std::string_view text);
  static json::Read<AuthChallenge> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

// The websocket bearer token.
struct JwtToken {
  std::string token;

  static core::Result<JwtToken> deserialize(std::string_view text);
  static json::Read<JwtToken> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const JwtToken&, const JwtToken&) = default;
};

}  // namespace quarn::model::api
