#pragma once

// The frames the backend sends on the device websocket (Phoenix-channel shape):
//
//   {"topic":"device:<id>","event":"task","payload":{"data":"<body JSON text>",
//    "signature":"<128 hex digits>"},"ref":null}
//   {"topic":..,"event":"phx_reply","payload":{"status":"ok",..},"ref":..}
//
// "event" names the kind of frame and may stand anywhere in the object; every other key belongs
// to the kind's record. A frame may also be an array: the event name, then the record's values
// in declared order. Only the form is checked here: the payload's data stays a text until its
// signature has been verified and it is read as the body record the kind names (the
// verification step). Any event name outside the nine kinds fails the frame as a whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quarn::websockets {

// The signed body of a frame: `data` is the body's JSON text (the frame's string escapes
// resolved: its UTF-8 bytes are exactly what was signed) and `signature` the backend's Ed25519
// signature of those bytes as hexadecimal text (unchecked here).
struct SocketMessagePayload {
  std::string data;
  std::string signature;

  static utils::json::Read<SocketMessagePayload> json_read(utils::json::Val v,
                                                           const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const SocketMessagePayload&, const SocketMessagePayload&) = default;
};

// A frame that carries a signed body. The topic and ref are read but not used.
struct SocketMessage {
  SocketMessagePayload payload;
  std::string topic;
  std::optional<std::string> ref;

  static utils::json::Read<SocketMessage> json_read(utils::json::Val v, const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const SocketMessage&, const SocketMessage&) = default;
};

// The outcome in a channel reply; only "error" means anything to the agent. Other keys are
// skipped.
struct PhxReployResponsePayload {
  std::string status;

  static utils::json::Read<PhxReployResponsePayload> json_read(utils::json::Val v,
                                                               const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const PhxReployResponsePayload&,
                         const PhxReployResponsePayload&) = default;
};

// The channel's reply to a frame the agent sent.
struct PhxReplyMessage {
  std::string topic;
  std::optional<std::string> ref;
  std::optional<PhxReployResponsePayload> payload;  // none: absent or null

  static utils::json::Read<PhxReplyMessage> json_read(utils::json::Val v,
                                                      const utils::json::Ctx& c);
  void json_write(utils::json::Writer& w) const;
  friend bool operator==(const PhxReplyMessage&, const PhxReplyMessage&) = default;
};

// The kinds of frame, in the backend's index order.
enum class SocketEvent {
  Task,                // body: task_model::Task
  Update,              // body: UpdateInfo
  SocketScan,          // body: scans::Scan
  GetSettings,         // body: GetSettings
  SetSettings,         // body: SetSettings
  PhxReply,            // no signed body: PhxReplyMessage
  SocketScanSchedule,  // body: scans::ScanSchedule
  MigrateDevice,       // body: MigrateDevice
  SmartScans,          // body: scans::SmartScans
};

// "task", "update", "socket_scan", "get_settings", "set_settings", "phx_reply",
// "socket_scan_schedule", "migrate_device" or "smart_scans": the one table of the events' names.
// A case for every kind and no default: a kind added without its name does not compile.
constexpr std::string_view event_name(SocketEvent e) {
  switch (e) {
    case SocketEvent::Task:
      return "task";
    case SocketEvent::Update:
      return "update";
    case SocketEvent::SocketScan:
      return "socket_scan";
    case SocketEvent::GetSettings:
      return "get_settings";
    case SocketEvent::SetSettings:
      return "set_settings";
    case SocketEvent::PhxReply:
      return "phx_reply";
    case SocketEvent::SocketScanSchedule:
      return "socket_scan_schedule";
    case SocketEvent::MigrateDevice:
      return "migrate_device";
    case SocketEvent::SmartScans:
      return "smart_scans";
  }
  return {};  // not a kind
}

// How many kinds there are: the kinds are numbered from 0 without gaps, each with its name.
inline constexpr std::size_t kSocketEventCount = [] {
  std::size_t n = 0;
  while (!event_name(static_cast<SocketEvent>(n)).empty()) ++n;
  return n;
}();

// One frame: its kind and record (`PhxReplyMessage` for "phx_reply", `SocketMessage` otherwise).
class SocketMessageEnum {
 public:
  // `event` must not be PhxReply (std::invalid_argument).
  SocketMessageEnum(SocketEvent event, SocketMessage message);
  explicit SocketMessageEnum(PhxReplyMessage reply);

  SocketEvent event() const { return event_; }
  // The record of a signed kind; null for "phx_reply".
  const SocketMessage* message() const { return std::get_if<SocketMessage>(&record_); }
  // The record of "phx_reply"; null for the other kinds.
  const PhxReplyMessage* reply() const { return std::get_if<PhxReplyMessage>(&record_); }

  // Reads one frame's whole text. Faults of the frame itself (not JSON, no or a repeated or an
  // unknown "event", trailing text) carry the place " at line L column C"; faults in the kind's
  // record ("missing field `signature`", ...) carry none.
  static Result<SocketMessageEnum> deserialize(std::string_view text);
  static utils::json::Read<SocketMessageEnum> json_read(utils::json::Val v,
                                                        const utils::json::Ctx& c);
  // "event" first, then the record's keys in declared order, none as null (for tests and tools:
  // the agent builds the frames it sends itself).
  void json_write(utils::json::Writer& w) const;
  std::string serialize() const;

  friend bool operator==(const SocketMessageEnum&, const SocketMessageEnum&) = default;

 private:
  SocketEvent event_;
  std::variant<SocketMessage, PhxReplyMessage> record_;
};

}  // namespace quarn::websockets
