#include "jobs/socket_activities.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "model/frames/channel_frame.h"

namespace quarn::threads::sockets {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

rt::Task<void> heartbeat_task(SessionState& st, websockets::OutgoingSender sender,
                              std::string device_id, std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::string frame = heartbeat_frame(device_id);
    Status put = co_await sender.put(std::move(frame));
    if (!put.ok()) {
      if (!st.ended()) QLOG_ERROR("Unable to send heartbeat to delivery buffer");
      break;
    }
    // The interval runs from the moment the queue took the heartbeat.
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kNothrow);
    if (ec) break;
  }
  st.finish(SessionEnding::Heartbeat);
}

rt::Task<void> sender_task(SessionState& st) {
  for (;;) {
    auto item = co_await st.outgoing.take();
    if (!item) break;
    if (item->flush_marker) {
      st.flushed = true;
      st.flush_timer.cancel();
      continue;
    }
    QLOG_DEBUG("Sending socket message: {}", websockets::mask_credentials(item->text));
    st.ws.text(true);
    auto [ec, written] = co_await st.ws.async_write(asio::buffer(item->text), kNothrow);
    if (ec) {
      if (!st.ended()) QLOG_ERROR("Failure to send socket message: {}", ec.message());
      break;
    }
  }
  st.finish(SessionEnding::Sender);
}

rt::Task<void> flush_outgoing(SessionState& st, const websockets::OutgoingSender& sender) {
  Status put = co_await sender.put_flush_marker();
  if (!put.ok() || st.flushed) co_return;
  // Every ending of the wait is the same news: cancelled by the sender at the marker, or by the
  // end of the session.
  co_await st.flush_timer.async_wait(kNothrow);
}

rt::Task<void> life_line_task(SessionState& st, std::chrono::nanoseconds max_open) {
  asio::steady_timer timer(co_await asio::this_coro::executor, max_open);
  // Expired or cancelled (the session ends otherwise), the life line ends the session.
  co_await timer.async_wait(kNothrow);
  st.finish(SessionEnding::MaxOpenDuration);
}

}  // namespace quarn::threads::sockets
