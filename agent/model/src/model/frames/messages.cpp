/*
 * Reads and writes the backend's websocket frames. Each record type has one static field record
 * shared by its json_read and json_write. SocketMessageEnum first reads the "event" tag, whose
 * index in kEventNames is the kind. It then reads the rest of the frame as a PhxReplyMessage for
 * phx_reply and as a SocketMessage for every other kind. Writing mirrors this: the tag first, then
 * the record's members inside the same object.
 */
#include "model/frames/messages.h"

#include <array>
#include <stdexcept>

#include "json/rules.h"

namespace quarn::websockets {

namespace {

namespace json = utils::json;

// The events' names by their index, the order the unknown-variant message lists them in.
constexpr auto kEventNames = [] {
  // Filled at compile time from event_name, so index i always holds the name of kind i. That is
  // what lets the tag's variant index be cast straight back to SocketEvent when reading.
  std::array<std::string_view, kSocketEventCount> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = event_name(static_cast<SocketEvent>(i));
  return names;
}();
// Ties together the key "event", the type name used in error messages and the name table.
const json::TagSpec kEventTag{"event", "SocketMessageEnum", kEventNames};

const json::Record<SocketMessagePayload>& payload_record() {
  static const json::Record<SocketMessagePayload> r(
      "SocketMessagePayload", {
                                  json::field("data", &SocketMessagePayload::data),
                                  json::field("signature", &SocketMessagePayload::signature),
                              });
  return r;
}

const json::Record<SocketMessage>& message_record() {
  static const json::Record<SocketMessage> r("SocketMessage",
                                             {
                                                 json::field("payload", &SocketMessage::payload),
                                                 json::field("topic", &SocketMessage::topic),
                                                 json::field("ref", &SocketMessage::ref),
                                             });
  return r;
}

const json::Record<PhxReployResponsePayload>& reply_payload_record() {
  static const json::Record<PhxReployResponsePayload> r(
      "PhxReployResponsePayload", {json::field("status", &PhxReployResponsePayload::status)});
  return r;
}

const json::Record<PhxReplyMessage>& reply_record() {
  static const json::Record<PhxReplyMessage> r(
      "PhxReplyMessage", {
                             json::field("topic", &PhxReplyMessage::topic),
                             json::field("ref", &PhxReplyMessage::ref),
                             json::field("payload", &PhxReplyMessage::payload),
                         });
  return r;
}

}  // namespace

json::Read<SocketMessagePayload> SocketMessagePayload::json_read(json::Val v, const json::Ctx& c) {
  return payload_record().read(v, c);
}
void SocketMessagePayload::json_write(json::Writer& w) const { payload_record().write(w, *this); }

json::Read<SocketMessage> SocketMessage::json_read(json::Val v, const json::Ctx& c) {
  return message_record().read(v, c);
}
void SocketMessage::json_write(json::Writer& w) const { message_record().write(w, *this); }

json::Read<PhxReployResponsePayload> PhxReployResponsePayload::json_read(json::Val v,
                                                                         const json::Ctx& c) {
  return reply_payload_record().read(v, c);
}
void PhxReployResponsePayload::json_write(json::Writer& w) const {
  reply_payload_record().write(w, *this);
}

json::Read<PhxReplyMessage> PhxReplyMessage::json_read(json::Val v, const json::Ctx& c) {
  return reply_record().read(v, c);
}
void PhxReplyMessage::json_write(json::Writer& w) const { reply_record().write(w, *this); }

SocketMessageEnum::SocketMessageEnum(SocketEvent event, SocketMessage message)
    : event_(event), record_(std::move(message)) {
  // Keeps the variant's alternative in step with the kind: message(), reply() and json_write all
  // depend on PhxReply holding a PhxReplyMessage and every other kind a SocketMessage.
  if (event_ == SocketEvent::PhxReply) {
    throw std::invalid_argument("a phx_reply frame holds a PhxReplyMessage, not a SocketMessage");
  }
}

SocketMessageEnum::SocketMessageEnum(PhxReplyMessage reply)
    : event_(SocketEvent::PhxReply), record_(std::move(reply)) {}

json::Read<SocketMessageEnum> SocketMessageEnum::json_read(json::Val v, const json::Ctx& c) {
  // Yields the index of the kind named by "event" and the rest of the frame, still to be read as
  // that kind's record.
  auto body = json::read_tagged(v, c, kEventTag);
  if (!body) return fail(std::move(body).error());
  const auto event = static_cast<SocketEvent>(body->variant);
  // phx_reply is handled here, so the two-argument constructor below never sees PhxReply and
  // cannot throw on this path.
  if (event == SocketEvent::PhxReply) return body->read_into<SocketMessageEnum>(reply_record());
  auto message = body->read_as(message_record());
  // A fault in the record is passed on unchanged.
  if (!message) return fail(std::move(message).error());
  return SocketMessageEnum(event, std::move(*message));
}

Result<SocketMessageEnum> SocketMessageEnum::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

void SocketMessageEnum::json_write(json::Writer& w) const {
  w.begin_object();
  // The tag is written before any record member. write_members adds the record's keys without
  // opening a new object, so they share the tag's object.
  json::write_tag(w, kEventTag, static_cast<std::size_t>(event_));
  if (const auto* m = message()) {
    message_record().write_members(w, *m);
  } else {
    // std::get cannot throw here: a null message() means the variant holds a PhxReplyMessage.
    reply_record().write_members(w, std::get<PhxReplyMessage>(record_));
  }
  w.end_object();
}

std::string SocketMessageEnum::serialize() const { return json::to_json(*this); }

}  // namespace quarn::websockets
