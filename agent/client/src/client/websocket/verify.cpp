/*
 * Implements the three-step check of a backend frame's signed body: signature first, then decoding
 * into the requested record type, then the device-id rule. Each `device_id_matches` overload
 * applies that rule to one record type. `verify_and_decode` chains the three steps and stops at
 * the first failure, returning a `MessageCheckError` whose kind names the step that failed. The
 * template is defined here and explicitly instantiated below for the eight body types the header
 * declares extern, so callers link against these instances.
 */
#include "client/websocket/verify.h"

#include "logger/logger.h"
#include "net/sign_kiv.h"

namespace quarn::client::websocket {

namespace {
constexpr std::string_view kLogTarget = "quarn::websockets";

// An absent id means the record is for every device; a present one must equal `device_id` exactly.
bool optional_matches(const std::optional<std::string>& id, std::string_view device_id) {
  return !id.has_value() || *id == device_id;
}
}  // namespace

bool device_id_matches(const model::Task& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const model::settings::UpdateInfo& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const model::scans::Scan& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const model::scans::ScanSchedule& body, std::string_view device_id) {
  // A schedule's device id lives on its embedded scan, so the schedule matches exactly when that
  // scan would.
  return optional_matches(body.scan.device_id, device_id);
}
bool device_id_matches(const model::scans::SmartScans& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const model::settings::GetSettings& body, std::string_view device_id) {
  // Settings requests carry a plain device id, so there is no absent case and the two ids must be
  // equal.
  return body.device_id == device_id;
}
bool device_id_matches(const model::settings::SetSettings& body, std::string_view device_id) {
  return body.device_id == device_id;
}
bool device_id_matches(const model::settings::MigrateDevice& body, std::string_view device_id) {
  // Defers to the record's own `is_for_device`, which holds the migration's rule.
  return body.is_for_device(device_id);
}

template <class Body>
core::Result<Body, MessageCheckError> verify_and_decode(const model::frames::SocketMessage& message,
                                                        std::string_view device_id) {
  const model::frames::SocketMessagePayload& payload = message.payload;
  // The body is not parsed before its signature is known to be good.
  if (auto verified = net::sigv4::verify_signature(payload.data, payload.signature); !verified) {
    // The reason is turned into a string once, so the same text goes to the log and into the
    // returned error.
    const std::string reason(net::sigv4::display(verified.error()));
    QLOG_ERROR("Failed to verify: {}", reason);
    return core::fail(MessageCheckError(MessageCheckError::Kind::Signature, reason));
  }
  // Reached only with a verified signature. A reading failure returns the reader's text and,
  // unlike the other two failures, is not logged.
  auto body = Body::deserialize(payload.data);
  if (!body) {
    return core::fail(MessageCheckError(MessageCheckError::Kind::Reading, body.error().display()));
  }
  // The id check runs on the decoded record, since the id is a field of the body.
  if (!device_id_matches(*body, device_id)) {
    QLOG_ERROR("Failed to verify: invalid deviceId");
    return core::fail(
        MessageCheckError(MessageCheckError::Kind::DeviceId, "Failed to verify: invalid deviceId"));
  }
  // Moves the record out of the result rather than copying it on return.
  return std::move(*body);
}

// One explicit instantiation per body type. A new body type needs a `device_id_matches` overload,
// a line here and an extern line in the header, or its callers fail to link.
template core::Result<model::Task, MessageCheckError> verify_and_decode<model::Task>(
    const model::frames::SocketMessage&, std::string_view);
template core::Result<model::settings::UpdateInfo, MessageCheckError>
verify_and_decode<model::settings::UpdateInfo>(const model::frames::SocketMessage&,
                                               std::string_view);
template core::Result<model::scans::Scan, MessageCheckError> verify_and_decode<model::scans::Scan>(
    const model::frames::SocketMessage&, std::string_view);
template core::Result<model::settings::GetSettings, MessageCheckError>
verify_and_decode<model::settings::GetSettings>(const model::frames::SocketMessage&,
                                                std::string_view);
template core::Result<model::settings::SetSettings, MessageCheckError>
verify_and_decode<model::settings::SetSettings>(const model::frames::SocketMessage&,
                                                std::string_view);
template core::Result<model::scans::ScanSchedule, MessageCheckError>
verify_and_decode<model::scans::ScanSchedule>(const model::frames::SocketMessage&,
                                              std::string_view);
template core::Result<model::settings::MigrateDevice, MessageCheckError>
verify_and_decode<model::settings::MigrateDevice>(const model::frames::SocketMessage&,
                                                  std::string_view);
template core::Result<model::scans::SmartScans, MessageCheckError>
verify_and_decode<model::scans::SmartScans>(const model::frames::SocketMessage&, std::string_view);

}  // namespace quarn::client::websocket
