#include "jobs/socket_messages.h"

#include "core/shown_text.h"
#include "logger/logger.h"
#include "model/frames/channel_frame.h"

namespace quarn::jobs {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
}  // namespace

// The join carries an empty text payload and the ref "device1"; the heartbeat an empty object
// and no ref.
std::string join_frame(std::string_view device_id) {
  const model::frames::WritePayload empty_text = [](json::Writer& w) { w.string(""); };
  return model::frames::channel_frame_text("phx_join", empty_text, kJoinRef, device_id);
}

std::string heartbeat_frame(std::string_view device_id) {
  const model::frames::WritePayload empty_object = [](json::Writer& w) {
    w.begin_object();
    w.end_object();
  };
  return model::frames::channel_frame_text("heartbeat", empty_object, std::nullopt, device_id);
}

core::Task<HandlerOutcome> log_socket_message(std::string text, MessageContext& ctx) {
  QLOG_DEBUG("Socket message (no handler installed): {}",
             core::shown_escaped(client::websocket::mask_credentials(text)));
  co_return HandlerOutcome::go_on();
}

}  // namespace quarn::jobs
