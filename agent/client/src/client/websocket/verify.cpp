#include "client/websocket/verify.h"

#include "logger/logger.h"
#include "net/sign_kiv.h"

namespace quarn::websockets {

namespace {
constexpr std::string_view kLogTarget = "quarn::websockets";

bool optional_matches(const std::optional<std::string>& id, std::string_view device_id) {
  return !id.has_value() || *id == device_id;
}
}  // namespace

bool device_id_matches(const task_model::Task& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const UpdateInfo& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const scans::Scan& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const scans::ScanSchedule& body, std::string_view device_id) {
  return optional_matches(body.scan.device_id, device_id);
}
bool device_id_matches(const scans::SmartScans& body, std::string_view device_id) {
  return optional_matches(body.device_id, device_id);
}
bool device_id_matches(const GetSettings& body, std::string_view device_id) {
  return body.device_id == device_id;
}
bool device_id_matches(const SetSettings& body, std::string_view device_id) {
  return body.device_id == device_id;
}
bool device_id_matches(const MigrateDevice& body, std::string_view device_id) {
  return body.is_for_device(device_id);
}

template <class Body>
Result<Body, MessageCheckError> verify_and_decode(const SocketMessage& message,
                                                  std::string_view device_id) {
  const SocketMessagePayload& payload = message.payload;
  // The body is not parsed before its signature is known to be good.
  if (auto verified = sigv4::verify_signature(payload.data, payload.signature); !verified) {
    const std::string reason(sigv4::display(verified.error()));
    QLOG_ERROR("Failed to verify: {}", reason);
    return fail(MessageCheckError(MessageCheckError::Kind::Signature, reason));
  }
  auto body = Body::deserialize(payload.data);
  if (!body) {
    return fail(MessageCheckError(MessageCheckError::Kind::Reading, body.error().display()));
  }
  if (!device_id_matches(*body, device_id)) {
    QLOG_ERROR("Failed to verify: invalid deviceId");
    return fail(
        MessageCheckError(MessageCheckError::Kind::DeviceId, "Failed to verify: invalid deviceId"));
  }
  return std::move(*body);
}

template Result<task_model::Task, MessageCheckError> verify_and_decode<task_model::Task>(
    const SocketMessage&, std::string_view);
template Result<UpdateInfo, MessageCheckError> verify_and_decode<UpdateInfo>(const SocketMessage&,
                                                                             std::string_view);
template Result<scans::Scan, MessageCheckError> verify_and_decode<scans::Scan>(const SocketMessage&,
                                                                               std::string_view);
template Result<GetSettings, MessageCheckError> verify_and_decode<GetSettings>(const SocketMessage&,
                                                                               std::string_view);
template Result<SetSettings, MessageCheckError> verify_and_decode<SetSettings>(const SocketMessage&,
                                                                               std::string_view);
template Result<scans::ScanSchedule, MessageCheckError> verify_and_decode<scans::ScanSchedule>(
    const SocketMessage&, std::string_view);
template Result<MigrateDevice, MessageCheckError> verify_and_decode<MigrateDevice>(
    const SocketMessage&, std::string_view);
template Result<scans::SmartScans, MessageCheckError> verify_and_decode<scans::SmartScans>(
    const SocketMessage&, std::string_view);

}  // namespace quarn::websockets
