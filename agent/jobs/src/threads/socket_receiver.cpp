#include "threads/socket_receiver.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <variant>

#include "actions/migrate_device.h"
#include "core/panic.h"
#include "crypto/utf8.h"
#include "logger/logger.h"

namespace quarn::threads::sockets {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

struct HandledFrame {
  HandlerOutcome outcome;
  std::optional<std::string> failure;  // the text of the exception that ended the handling
};

// Runs the handler on one frame. An exception other than a panic is logged and counts as a frame
// handled (the job must not end on a fault in one frame's handling).
rt::Task<HandledFrame> run_handler(MessageHandler& handler, std::string text, MessageContext& ctx) {
  HandledFrame out;
  try {
    auto handling = handler(std::move(text), ctx);
    out.outcome = co_await std::move(handling);
  } catch (const Panic&) {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the session is ending
    out.failure = e.what();
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

// Removes the control callback when the receiver goes, whatever way it goes.
struct ControlCallbackGuard {
  websockets::WebSocket& ws;
  ~ControlCallbackGuard() { ws.control_callback(); }
};

// Ends when no frame of any kind (a ping counts) has come for `timeout`.
rt::Task<void> receive_watchdog(const ControlFrames& control, std::chrono::nanoseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto wait_start = std::chrono::steady_clock::now();
  for (;;) {
    const auto deadline = std::max(wait_start, control.last_traffic) + timeout;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(kNothrow);
    if (ec) co_return;  // the read won the race
  }
}

enum class Handled { GoOn, Stop };

// Hands one frame's text to the handler and applies the outcome.
rt::Task<Handled> hand_on(SessionState& st, SessionInputs& in, std::string text) {
  QLOG_TRACE("Socket message received: {}", websockets::mask_credentials(text));
  auto handling = run_handler(in.handler, std::move(text), in.context);
  HandledFrame handled = co_await std::move(handling);
  if (handled.failure) {
    QLOG_ERROR("Unexpected error in handle_socket_message. Error: {}", *handled.failure);
    co_return Handled::GoOn;
  }
  if (handled.outcome.kind == HandlerOutcome::Kind::Renewal) {
    co_await flush_outgoing(st, in.context.sender);
    co_return Handled::Stop;
  }
  if (handled.outcome.kind == HandlerOutcome::Kind::Error) {
    QLOG_ERROR("Message receiver, {}", websockets::mask_credentials(handled.outcome.error_text));
    if (!st.ended()) st.receiver_error = std::move(handled.outcome.error_text);
    co_return Handled::Stop;
  }
  co_await actions::migrate_device::complete_migration(*in.context.client, in.context.sender);
  if (in.new_connection_config) commit_new_connection_config(*in.context.client);
  co_return Handled::GoOn;
}

rt::Task<void> receive_frames(SessionState& st, SessionInputs& in, ControlFrames& control) {
  using namespace asio::experimental::awaitable_operators;
  bool close_frame_seen = false;
  for (;;) {
    if (in.context.sender.is_closed()) {
      QLOG_TRACE("Task ack channel is closed, try to reconnect");
      co_return;
    }
    // After a close frame (handed on as its reason text) the stream has nothing more.
    if (close_frame_seen) {
      QLOG_WARN("Message receiver, nothing in the stream");
      co_return;
    }
    beast::flat_buffer buffer;
    // Racing the read is safe only because a time-out drops the connection anyway.
    auto read = st.ws.async_read(buffer, kNothrow);
    auto watchdog = receive_watchdog(control, in.timing.receive_timeout);
    auto first = co_await (std::move(read) || std::move(watchdog));
    if (first.index() == 1) {
      QLOG_WARN("Message receiver, timeout elapsed");
      co_return;
    }
    // The pings and pongs that came during the read, then the frame that ended it.
    while (!control.payloads.empty()) {
      std::string payload = std::move(control.payloads.front());
      control.payloads.pop_front();
      if (!crypto::is_valid_utf8(payload)) {
        QLOG_ERROR("Message receiver, into_text: {}", "invalid UTF-8 sequence in a control frame");
        co_return;
      }
      auto handing = hand_on(st, in, std::move(payload));
      if (co_await std::move(handing) == Handled::Stop) co_return;
    }
    auto [ec, size] = std::get<0>(first);
    control.last_traffic = std::chrono::steady_clock::now();
    std::string text;
    if (ec == websocket::error::closed) {
      text = std::string(st.ws.reason().reason.c_str());
      close_frame_seen = true;
    } else if (ec) {
      if (!st.ended()) QLOG_ERROR("Message receiver, read next: {}", ec.message());
      co_return;
    } else {
      text = beast::buffers_to_string(buffer.data());
      if (st.ws.got_binary() && !crypto::is_valid_utf8(text)) {
        QLOG_ERROR("Message receiver, into_text: {}", "invalid UTF-8 sequence in a binary frame");
        co_return;
      }
    }
    auto handing = hand_on(st, in, std::move(text));
    if (co_await std::move(handing) == Handled::Stop) co_return;
  }
}

}  // namespace

rt::Task<void> receiver_task(SessionState& st, SessionInputs& in) {
  ControlFrames control;
  ControlCallbackGuard guard{st.ws};
  // A close frame ends the read, which carries its reason.
  st.ws.control_callback([&control](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::close) control.push(std::string(payload));
  });
  auto receiving = receive_frames(st, in, control);
  co_await std::move(receiving);
  st.finish(SessionEnding::Receiver);
}

}  // namespace quarn::threads::sockets
