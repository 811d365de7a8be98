#pragma once

// The one shape of every frame the agent sends on its channel:
// {"event":E,"payload":P,"ref":R,"topic":"device:<id>"}, compact, keys in that order, and the
// payloads the agent writes in it. Frames are written with the model's JSON writer: bytes that
// are not UTF-8 (in an id from the backend, say) are replaced rather than failing the frame.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace quarn::model::frames {

// Writes a frame's payload value.
using WritePayload = std::function<void(json::Writer&)>;

// The frame text; no `ref` writes null.
std::string channel_frame_text(std::string_view event, const WritePayload& payload,
                               std::optional<std::string_view> ref, std::string_view device_id);

// The frame of a payload record (anything with `json_write`), ref null.
template <class Payload>
requires requires(const Payload& p, json::Writer& w) { p.json_write(w); }
std::string channel_frame(std::string_view event, const Payload& payload,
                          std::string_view device_id) {
  const WritePayload write = [&payload](json::Writer& w) { payload.json_write(w); };
  return channel_frame_text(event, write, std::nullopt, device_id);
}

// "task_ack": {"task_id": id}.
struct TaskAckPayload {
  std::string task_id;

  void json_write(json::Writer& w) const;
};

// A signed reply: the data text, its SHA-512 and the signature's prefix and value, keys in byte
// order.
struct SignedReplyPayload {
  std::string data;
  std::string hash;
  std::string prefix;
  std::string signature;

  void json_write(json::Writer& w) const;
};

}  // namespace quarn::model::frames
