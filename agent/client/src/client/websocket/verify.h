#pragma once

// Verification and decoding of the signed body of a backend frame.
//
// Every frame kind but "phx_reply" carries its body as a JSON text with the backend's Ed25519
// signature of exactly that text. Before the agent acts on a body it proves, in this order, that
// the backend's key signed the text (the text is not even parsed before that), that the text is
// a well-formed record of the kind, and that the record is meant for this device. Nothing else in
// the agent reads a frame's body.

#include <string>
#include <string_view>

#include "core/error.h"
#include "model/frames/messages.h"
#include "model/scans/scan_messages.h"
#include "model/settings/settings_messages.h"
#include "model/task_model.h"

namespace quarn::client::websocket {

// Why a body was refused. The display text is what the handler logs after its own prefix:
// the signature failure's text ("signature is not valid for the message", "credentials'
// signature is not valid"), the reader's message, or "Failed to verify: invalid deviceId".
class MessageCheckError {
 public:
  enum class Kind { Signature, Reading, DeviceId };

  MessageCheckError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The device-id rule of each body record: a record without a device id (absent or null) is meant
// for every device; one with a device id only for the device with exactly that id (same bytes:
// no case folding, no trimming). Settings and migration bodies always carry one.
bool device_id_matches(const model::Task& body, std::string_view device_id);
bool device_id_matches(const model::settings::UpdateInfo& body, std::string_view device_id);
bool device_id_matches(const model::scans::Scan& body, std::string_view device_id);
bool device_id_matches(const model::scans::ScanSchedule& body, std::string_view device_id);
bool device_id_matches(const model::scans::SmartScans& body, std::string_view device_id);
bool device_id_matches(const model::settings::GetSettings& body, std::string_view device_id);
bool device_id_matches(const model::settings::SetSettings& body, std::string_view device_id);
bool device_id_matches(const model::settings::MigrateDevice& body, std::string_view device_id);

// Checks the payload's signature over the data text's UTF-8 bytes with the backend's public key,
// reads the data as a `Body`, and applies the device-id rule with `device_id` (the agent's id,
// read by the caller just before the call). Only the payload's data and signature are used.
// Logs (target quarn::websockets) at ERROR "Failed to verify: " + the reason for a signature or
// device-id failure; a reading failure is returned without a log. Synchronous and stateless;
// the first use in the process reads the backend key from the settings (see sigv4).
// `Body` is one of model::Task, UpdateInfo, model::scans::Scan, GetSettings, SetSettings,
// model::scans::ScanSchedule, MigrateDevice, model::scans::SmartScans.
template <class Body>
core::Result<Body, MessageCheckError> verify_and_decode(const model::frames::SocketMessage& message,
                                                        std::string_view device_id);

extern template core::Result<model::Task, MessageCheckError> verify_and_decode<model::Task>(
    const model::frames::SocketMessage&, std::string_view);
extern template core::Result<model::settings::UpdateInfo, MessageCheckError>
verify_and_decode<model::settings::UpdateInfo>(const model::frames::SocketMessage&,
                                               std::string_view);
extern template core::Result<model::scans::Scan, MessageCheckError>
verify_and_decode<model::scans::Scan>(const model::frames::SocketMessage&, std::string_view);
extern template core::Result<model::settings::GetSettings, MessageCheckError>
verify_and_decode<model::settings::GetSettings>(const model::frames::SocketMessage&,
                                                std::string_view);
extern template core::Result<model::settings::SetSettings, MessageCheckError>
verify_and_decode<model::settings::SetSettings>(const model::frames::SocketMessage&,
                                                std::string_view);
extern template core::Result<model::scans::ScanSchedule, MessageCheckError>
verify_and_decode<model::scans::ScanSchedule>(const model::frames::SocketMessage&,
                                              std::string_view);
extern template core::Result<model::settings::MigrateDevice, MessageCheckError>
verify_and_decode<model::settings::MigrateDevice>(const model::frames::SocketMessage&,
                                                  std::string_view);
extern template core::Result<model::scans::SmartScans, MessageCheckError>
verify_and_decode<model::scans::SmartScans>(const model::frames::SocketMessage&, std::string_view);

}  // namespace quarn::client::websocket
