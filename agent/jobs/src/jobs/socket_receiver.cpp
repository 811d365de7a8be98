#include "jobs/socket_receiver.h"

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
#include <optional>
#include <variant>

#include "client/socket_actions/migrate_device.h"
#include "core/crypto/utf8.h"
#include "core/panic.h"
#include "core/shown_text.h"
#include "jobs/new_connection_config.h"
#include "logger/logger.h"

namespace quarn::jobs {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

struct HandledFrame {
  HandlerOutcome outcome;
  std::optional<std::string> failure;  // the text of the exception that ended the handling
};

// Runs the handler on one frame. An exception other than a panic is logged and counts as a frame
// handled (the job must not end on a fault in one frame's handling).
core::Task<HandledFrame> run_handler(MessageHandler& handler, std::string text,
                                     MessageContext& ctx) {
  HandledFrame out;
  try {
    auto handling = handler(std::move(text), ctx);
    out.outcome = co_await std::move(handling);
  } catch (const core::Panic&) {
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
  client::websocket::WebSocket& ws;
  ~ControlCallbackGuard() { ws.control_callback(); }
};

// A wake-up between two coroutines of the session's strand: `notify` ends the pending `wait`, if
// any. The waiter checks its condition before it waits, so no notification is missed.
class Signal {
 public:
  explicit Signal(core::Executor ex) : timer_(std::move(ex), Clock::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // Until notified or `deadline`, whichever comes first.
  core::Task<void> wait_until(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    // Notified (cancelled) or at the deadline: either ends the wait alike.
    co_await timer_.async_wait(kNothrow);
  }
  core::Task<void> wait() { return wait_until(Clock::time_point::max()); }

 private:
  asio::steady_timer timer_;
};

// What a read ended with: a data frame, a close frame (`ec` closed, `text` its reason) or a
// failure.
struct ReadEnd {
  boost::system::error_code ec;
  std::string text;
  bool binary = false;
};

// The frames waiting to be handed on, in arrival order. Pings and pongs arrive during a read
// (through the control callback), the frame that ends the read at its end; the next read starts
// only once that frame has been handled, so a control frame never overtakes the frame before it
// and a slow handler holds the backend up as before.
struct Inbox {
  explicit Inbox(const core::Executor& ex) : arrived(ex), handled(ex) {}

  ControlFrames control;
  std::optional<ReadEnd> read_end;  // until handled
  Signal arrived;                   // something was put in
  Signal handled;                   // `read_end` was handled: the reader may read on

  bool empty() const { return control.payloads.empty() && !read_end; }
};

enum class Handled { GoOn, Stop };

// Hands one frame's text to the handler and applies the outcome.
core::Task<Handled> hand_on(SessionState& st, SessionInputs& in, std::string text) {
  QLOG_TRACE("Socket message received: {}",
             core::shown_escaped(client::websocket::mask_credentials(text)));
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
    QLOG_ERROR("Message receiver, {}",
               client::websocket::mask_credentials(handled.outcome.error_text));
    if (!st.ended()) st.receiver_error = std::move(handled.outcome.error_text);
    co_return Handled::Stop;
  }
  co_await client::socket_actions::complete_migration(*in.context.client, in.context.sender);
  if (in.new_connection_config) {
    co_await core::run_blocking(&commit_new_connection_config, in.context.client->settings());
  }
  co_return Handled::GoOn;
}

// The frame that ended a read; Stop when the receiver ends with it.
core::Task<Handled> hand_on_read_end(SessionState& st, SessionInputs& in, ReadEnd end,
                                     bool& close_frame_seen) {
  if (end.ec == websocket::error::closed) {
    close_frame_seen = true;
  } else if (end.ec) {
    if (!st.ended()) QLOG_ERROR("Message receiver, read next: {}", end.ec.message());
    co_return Handled::Stop;
  } else if (end.binary && !core::crypto::is_valid_utf8(end.text)) {
    QLOG_ERROR("Message receiver, into_text: {}", "invalid UTF-8 sequence in a binary frame");
    co_return Handled::Stop;
  }
  co_return co_await hand_on(st, in, std::move(end.text));
}

// Hands the frames on in arrival order until one of the receiver's endings.
core::Task<void> hand_on_frames(SessionState& st, SessionInputs& in, Inbox& inbox) {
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
    // No frame of any kind for the receive time-out ends the receiver; the time spent handling
    // a frame does not count.
    const auto wait_start = Clock::now();
    while (inbox.empty()) {
      const auto deadline = std::max(wait_start, inbox.control.last_traffic) +
                            std::chrono::duration_cast<Clock::duration>(in.timing.receive_timeout);
      if (Clock::now() >= deadline) {
        QLOG_WARN("Message receiver, timeout elapsed");
        co_return;
      }
      co_await inbox.arrived.wait_until(deadline);
    }
    if (!inbox.control.payloads.empty()) {
      std::string payload = std::move(inbox.control.payloads.front());
      inbox.control.payloads.pop_front();
      if (!core::crypto::is_valid_utf8(payload)) {
        QLOG_ERROR("Message receiver, into_text: {}", "invalid UTF-8 sequence in a control frame");
        co_return;
      }
      auto handing = hand_on(st, in, std::move(payload));
      if (co_await std::move(handing) == Handled::Stop) co_return;
      continue;
    }
    ReadEnd end = std::move(*inbox.read_end);
    auto handing = hand_on_read_end(st, in, std::move(end), close_frame_seen);
    if (co_await std::move(handing) == Handled::Stop) co_return;
    inbox.read_end.reset();
    inbox.handled.notify();
  }
}

// The receiver's handing on; it ends the session with the receiver's ending, at once (the read
// still waiting on the connection then completes). A fault is kept for the caller, so that the
// reader never outlives it.
core::Task<void> dispatch_frames(SessionState& st, SessionInputs& in, Inbox& inbox,
                                 std::exception_ptr& fault) {
  try {
    auto handing = hand_on_frames(st, in, inbox);
    co_await std::move(handing);
  } catch (...) {
    fault = std::current_exception();
    co_return;
  }
  st.finish(SessionEnding::Receiver);
}

// Reads frame after frame into the inbox; the pings and pongs of a read go in through the control
// callback while it lasts. After the stream's end or a failure it waits to be cancelled.
core::Task<void> read_frames(SessionState& st, Inbox& inbox) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await st.ws.async_read(buffer, kNothrow);
    ReadEnd end{ec, {}, false};
    if (ec == websocket::error::closed) {
      end.text = std::string(st.ws.reason().reason.c_str());
    } else if (!ec) {
      end.text = beast::buffers_to_string(buffer.data());
      end.binary = st.ws.got_binary();
    }
    // The text is copied out: the buffer (as large as the frame) is not kept while it is handled.
    buffer.consume(buffer.size());
    buffer.shrink_to_fit();
    inbox.control.last_traffic = Clock::now();
    inbox.read_end = std::move(end);
    inbox.arrived.notify();
    if (ec) break;
    while (inbox.read_end) co_await inbox.handled.wait();
  }
  auto ex = co_await asio::this_coro::executor;
  Signal never(ex);
  co_await never.wait();
}

}  // namespace

core::Task<void> receiver_task(SessionState& st, SessionInputs& in) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  Inbox inbox(ex);
  ControlCallbackGuard guard{st.ws};
  // A close frame ends the read, which carries its reason.
  st.ws.control_callback([&inbox](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    inbox.control.push(std::string(payload));
    inbox.arrived.notify();
  });
  std::exception_ptr fault;
  auto dispatching = dispatch_frames(st, in, inbox, fault);
  // Ending the read this way breaks the stream: safe only because the receiver's ending drops the
  // connection anyway.
  auto reading = read_frames(st, inbox);
  auto receiving = std::move(dispatching) || std::move(reading);
  co_await std::move(receiving);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace quarn::jobs
