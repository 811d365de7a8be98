/*
 * Writes every outgoing channel frame as one compact object with the keys event, payload, ref and
 * topic in that fixed order. The caller's callback writes the payload value in place. The two
 * payload records write their fields through function-local static field records.
 */
#include "model/frames/channel_frame.h"

#include "json/rules.h"

namespace quarn::model::frames {

std::string channel_frame_text(std::string_view event, const WritePayload& payload,
                               std::optional<std::string_view> ref, std::string_view device_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("event");
  w.string(event);
  w.key("payload");
  // The callback writes the value right after the "payload" key, inside the same object.
  payload(w);
  w.key("ref");
  if (ref) {
    w.string(*ref);
  } else {
    w.null();
  }
  w.key("topic");
  // The topic is the prefix and the id joined, so the device id "abc" gives "device:abc".
  w.string("device:", device_id);
  w.end_object();
  return out;
}

void TaskAckPayload::json_write(json::Writer& w) const {
  static const json::Record<TaskAckPayload> record(
      "TaskAckPayload", {json::field("task_id", &TaskAckPayload::task_id)});
  record.write(w, *this);
}

void SignedReplyPayload::json_write(json::Writer& w) const {
  static const json::Record<SignedReplyPayload> record(
      "SignedReplyPayload", {
                                json::field("data", &SignedReplyPayload::data),
                                json::field("hash", &SignedReplyPayload::hash),
                                json::field("prefix", &SignedReplyPayload::prefix),
                                json::field("signature", &SignedReplyPayload::signature),
                            });
  record.write(w, *this);
}

}  // namespace quarn::model::frames
