#include "threads/sockets.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <variant>

#include "actions/migrate_device.h"
#include "command/metric.h"
#include "core/panic.h"
#include "crypto/utf8.h"
#include "db/settings_db.h"
#include "db/telemetry_db.h"
#include "dorvale_client/dorvale_client.h"
#include "logger/logger.h"
#include "net/connect.h"
#include "net/deadline.h"
#include "platform/service_control.h"
#include "utils/retry_timing.h"
#include "websockets/channel_frame.h"

namespace quarn::threads::sockets {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

using websockets::channel_frame;

std::string optional_url(const std::optional<boost::urls::url>& url) {
  if (!url) return "None";
  return "Some(\"" + net::redact_url(*url) + "\")";
}

// What the four activities of a session share. They all run on the session's strand.
struct SessionState {
  SessionState(websockets::WebSocket& socket, websockets::OutgoingReceiver& queue, rt::Executor ex)
      : ws(socket), outgoing(queue), flush_timer(ex, asio::steady_timer::time_point::max()) {}

  websockets::WebSocket& ws;
  websockets::OutgoingReceiver& outgoing;
  // The first activity to end, and the receiver's error text.
  std::optional<SessionEnding> first;
  std::optional<std::string> receiver_error;
  // Set by the sender when it reaches the flush marker of a renewal.
  bool flushed = false;
  asio::steady_timer flush_timer;

  bool ended() const { return first.has_value(); }

  // Records the ending (the first call wins) and drops the connection at once, so that every
  // activity still waiting on it completes now, whatever its operation does with cancellation.
  void finish(SessionEnding ending) {
    if (first) return;
    first = ending;
    ws.next_layer().close();
  }
};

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

// Waits until the sender has written every frame queued before this call.
rt::Task<void> flush_outgoing(SessionState& st, const websockets::OutgoingSender& sender) {
  Status put = co_await sender.put_flush_marker();
  if (!put.ok() || st.flushed) co_return;
  auto [ec] = co_await st.flush_timer.async_wait(kNothrow);
  (void)ec;  // cancelled by the sender at the marker, or by the end of the session
}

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

// Ping and pong frames of the session. Beast answers pings itself and reports both kinds through
// the control callback, in the middle of a read that goes on afterwards; they wait here and are
// handed on, in arrival order, before the message that ends that read.
struct ControlFrames {
  // Bounded against a flood during one long read: past this the oldest go.
  static constexpr std::size_t kMaxQueued = 256;

  std::deque<std::string> payloads;
  std::chrono::steady_clock::time_point last_traffic = std::chrono::steady_clock::now();

  void push(std::string payload) {
    if (payloads.size() >= kMaxQueued) payloads.pop_front();
    payloads.push_back(std::move(payload));
    last_traffic = std::chrono::steady_clock::now();
  }
};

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

rt::Task<void> life_line_task(SessionState& st, std::chrono::nanoseconds max_open) {
  asio::steady_timer timer(co_await asio::this_coro::executor, max_open);
  auto [ec] = co_await timer.async_wait(kNothrow);
  (void)ec;
  st.finish(SessionEnding::MaxOpenDuration);
}

// Writes the join frame within `limit`.
rt::Task<error_code> write_join(websockets::WebSocket& ws, std::string frame,
                                std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  net::Deadline deadline(ex, std::chrono::steady_clock::now() + limit);
  deadline.watch([&ws] { ws.next_layer().close(); });
  ws.text(true);
  auto [ec, written] = co_await ws.async_write(asio::buffer(frame), kNothrow);
  deadline.clear();
  if (ec && deadline.expired()) co_return error_code(asio::error::timed_out);
  co_return ec;
}

void log_session_ending(const SessionOutcome& outcome) {
  switch (outcome.ending) {
    case SessionEnding::MaxOpenDuration:
      QLOG_DEBUG("Socket reached max open duration");
      break;
    case SessionEnding::Heartbeat:
      QLOG_DEBUG("Heartbeat task ended");
      break;
    case SessionEnding::Sender:
      QLOG_DEBUG("Sender task ended");
      break;
    case SessionEnding::Receiver:
      QLOG_DEBUG("Message receiver task ended: {}", outcome.receiver_debug());
      break;
  }
}

}  // namespace

// ---- frames ----

std::string join_frame(std::string_view device_id) {
  return channel_frame("phx_join", "", "device1", device_id);
}

std::string heartbeat_frame(std::string_view device_id) {
  return channel_frame("heartbeat", nlohmann::json::object(), nullptr, device_id);
}

rt::Task<HandlerOutcome> log_socket_message(std::string text, MessageContext& ctx) {
  QLOG_DEBUG("Socket message (no handler installed): {}", websockets::mask_credentials(text));
  co_return HandlerOutcome::go_on();
}

// ---- session ----

std::chrono::seconds max_open_duration(std::optional<std::uint64_t> life_line_seconds,
                                       RandomSource& rng) {
  const std::uint64_t seconds = life_line_seconds ? *life_line_seconds : 3600 + rng.below(3600);
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 120, 14'400));
}

bool SessionOutcome::clean() const {
  switch (ending) {
    case SessionEnding::MaxOpenDuration:
      return true;
    case SessionEnding::Receiver:
      return !receiver_error.has_value();
    case SessionEnding::Heartbeat:
    case SessionEnding::Sender:
      return false;
  }
  return false;
}

std::string SessionOutcome::receiver_debug() const {
  if (!receiver_error) return "Ok(())";
  return "Err(\"" + websockets::mask_credentials(*receiver_error) + "\")";
}

rt::Task<SessionOutcome> socket_session_loop(SessionInputs in) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  SessionState st(*in.ws, in.outgoing, ex);

  auto heartbeat =
      heartbeat_task(st, in.context.sender, in.device_id, in.timing.heartbeat_interval);
  auto sender = sender_task(st);
  auto receiver = receiver_task(st, in);
  auto life_line = life_line_task(st, in.max_open);
  auto session =
      std::move(heartbeat) || std::move(sender) || std::move(receiver) || std::move(life_line);
  std::exception_ptr failure;
  try {
    co_await std::move(session);
  } catch (...) {
    failure = std::current_exception();
  }
  // The queue closes with the session: producers that outlive it (scans) see it closed.
  in.outgoing.close();
  if (failure) std::rethrow_exception(failure);

  SessionOutcome outcome;
  outcome.ending = st.first.value_or(SessionEnding::Receiver);
  if (outcome.ending == SessionEnding::Receiver) outcome.receiver_error = st.receiver_error;
  co_return outcome;
}

void commit_new_connection_config(DorvaleClient& client) {
  const auto config = client.new_connection_config();
  if (!config) return;
  if (config->dorvale_url) {
    auto stored = db::settings_db::set("dorvale_url", config->dorvale_url->buffer());
    if (!stored.ok()) QLOG_ERROR("Unable to set dorvale_url: {}", stored.error().display());
  }
  if (config->sockets_url) {
    auto stored = db::settings_db::set("sockets_url", config->sockets_url->buffer());
    if (!stored.ok()) QLOG_ERROR("Unable to set sockets_url: {}", stored.error().display());
  }
  clear_new_connection_config(client);
}

void clear_new_connection_config(DorvaleClient& client) {
  if (auto removed = db::settings_db::remove("new_connection_config"); !removed.ok()) {
    QLOG_ERROR("Unable to clear new_connection_config: {}", removed.error().display());
  }
  if (auto reloaded = client.reload_settings(false); !reloaded.ok()) {
    QLOG_ERROR("{}", reloaded.error().display());
  }
}

std::string describe_connection_config(const websockets::ConnectionConfig& config) {
  return "ConnectionConfig { dorvale_url: " + optional_url(config.dorvale_url) +
         ", sockets_url: " + optional_url(config.sockets_url) + " }";
}

// ---- reconnect policy ----

ReconnectPolicy::ReconnectPolicy(RandomSource& rng, std::chrono::steady_clock::time_point start)
    : rng_(rng), start_(start), delay_(utils::add_jitter(60s, std::nullopt, rng)) {}

void ReconnectPolicy::session_ended(bool clean) {
  delay_ = clean ? utils::add_jitter(5s, std::nullopt, rng_) : utils::add_jitter(60s, 80'000, rng_);
}

void ReconnectPolicy::join_failed() { delay_ = utils::add_jitter(60s, 80'000, rng_); }

void ReconnectPolicy::client_error() { delay_ = utils::add_jitter(5s, 20'000, rng_); }

void ReconnectPolicy::device_offline() { delay_ = utils::add_jitter(60s, 30'000, rng_); }

bool ReconnectPolicy::count_failure(std::chrono::steady_clock::time_point now) {
  ++failures_;  // 8 bits: wraps from 255 to 0
  const auto running = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  return failures_ >= 5 && running.count() >= 1201;
}

void ReconnectPolicy::back_off() { delay_ = utils::next_backoff(delay_, std::nullopt, rng_); }

// ---- keep-alive loop ----

rt::Task<Status> restart_agent_service() {
  if (!platform::service::runs_under_service_manager()) {
    co_return fail("no service manager runs the agent (console mode); it keeps running");
  }
  platform::service::restart_own_service();
}

namespace {

// A RandomSource that draws from the calling thread's generator at each call, so a job that
// moves between worker threads never shares one thread's generator with another.
class ThreadRandom final : public RandomSource {
 public:
  std::uint64_t below(std::uint64_t bound) override { return thread_rng().below(bound); }
};

}  // namespace

rt::Task<void> keep_socket_alive(std::shared_ptr<DorvaleClient> client,
                                 rt::BroadcastSender<std::string> cancel_tx,
                                 rt::QueueSender<std::vector<quarn::task_model::Task>> downloads_tx,
                                 std::shared_ptr<rt::Semaphore> scan_semaphore) {
  co_await keep_socket_alive_with(std::move(client), std::move(cancel_tx), std::move(downloads_tx),
                                  std::move(scan_semaphore), KeepAliveOptions{});
}

namespace {

// What the loop keeps from one attempt to the next, and what every attempt uses.
struct LoopState {
  LoopState(std::shared_ptr<DorvaleClient> c, MessageContext shares, KeepAliveOptions o,
            RandomSource& r, std::chrono::steady_clock::time_point start)
      : client(std::move(c)),
        context(std::move(shares)),
        options(std::move(o)),
        rng(r),
        policy(r, start) {}

  std::chrono::steady_clock::time_point now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }

  std::shared_ptr<DorvaleClient> client;
  MessageContext context;  // the shares every session passes on (its sender is replaced)
  KeepAliveOptions options;
  RandomSource& rng;
  ReconnectPolicy policy;
  bool new_config_flag = false;
};

// A failed connection: the wait by the error's kind, the rollback of a pending migration, the
// failure count and the self-restart.
rt::Task<void> on_connect_failure(LoopState& loop, const websockets::ConnectError& error) {
  const auto kind = error.kind.value_or(dorvale_client::BackendErrorKind::ServerError);
  if (kind == dorvale_client::BackendErrorKind::ClientError) {
    QLOG_WARN("Error connecting: {}", error.display());
    loop.policy.client_error();
    co_return;
  }
  if (kind == dorvale_client::BackendErrorKind::DeviceOffline) {
    QLOG_DEBUG("Error connecting: {}", error.display());
    loop.policy.device_offline();
    co_return;
  }
  // A new device id that the backend does not take is given up; the delay stays as it was.
  if (actions::migrate_device::rollback_migration(*loop.client)) co_return;
  QLOG_ERROR("Error connecting: {}", error.display());
  if (loop.policy.count_failure(loop.now())) {
    QLOG_ERROR("Connection issues, agent will restart");
    auto restarting = loop.options.restart();
    Status restarted = co_await std::move(restarting);
    if (!restarted.ok()) QLOG_ERROR("Restart failed: {}", restarted.error().display());
  }
  loop.policy.back_off();
}

// One attempt: connect, join, run a session; sets the next delay.
rt::Task<void> attempt_once(LoopState& loop) {
  auto ex = co_await asio::this_coro::executor;
  DorvaleClient& client = *loop.client;
  db::telemetry_db::insert(command::MetricKind::Socket, std::string("attempt"));
  QLOG_TRACE("[polling::keep_socket_alive] Attempting to connect to websocket");

  boost::urls::url base_url = client.dorvale_url();
  boost::urls::url websocket_url = client.sockets_url();
  if (const auto config = client.new_connection_config()) {
    if (loop.new_config_flag) {
      // It had its one chance: the connection made with it did not get as far as a handled
      // message.
      loop.new_config_flag = false;
      QLOG_ERROR("New connection config could not be used: {}",
                 describe_connection_config(*config));
      clear_new_connection_config(client);
    } else {
      QLOG_INFO("Using new connection config: {}", describe_connection_config(*config));
      loop.new_config_flag = true;
      if (config->dorvale_url) base_url = *config->dorvale_url;
      if (config->sockets_url) websocket_url = *config->sockets_url;
    }
  }
  std::optional<std::string> proxy = db::settings_db::get("proxy");

  auto connecting = websockets::connect_websocket(base_url, websocket_url, std::move(proxy),
                                                  loop.client, loop.options.connect);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    auto failing = on_connect_failure(loop, connection.error());
    co_await std::move(failing);
    co_return;
  }

  loop.policy.connected();
  std::unique_ptr<websockets::WebSocket> ws = std::move(connection->ws);
  std::string join = join_frame(client.device_id());
  auto joining = write_join(*ws, std::move(join), loop.options.connect.handshake_timeout);
  const error_code join_error = co_await std::move(joining);
  if (join_error) QLOG_ERROR("Couldn't send join message to server: {}", join_error.message());
  db::telemetry_db::insert(command::MetricKind::Socket, std::string("established"));
  if (join_error) {
    loop.policy.join_failed();
    co_return;
  }

  QLOG_TRACE("[polling::listen_for_messages] Listening for messages on websocket");
  auto queue = websockets::OutgoingQueue::make(ex);
  MessageContext context = loop.context;
  context.sender = queue.sender;
  SessionInputs inputs{
      std::move(ws),        std::move(queue.receiver),
      client.device_id(),   std::move(context),
      loop.new_config_flag, max_open_duration(client.socket_life_line_seconds(), loop.rng),
      loop.options.handler, loop.options.session,
  };
  auto session = socket_session_loop(std::move(inputs));
  const SessionOutcome outcome = co_await std::move(session);
  log_session_ending(outcome);
  loop.policy.session_ended(outcome.clean());
}

}  // namespace

rt::Task<void> keep_socket_alive_with(
    std::shared_ptr<DorvaleClient> client, rt::BroadcastSender<std::string> cancel_tx,
    rt::QueueSender<std::vector<quarn::task_model::Task>> downloads_tx,
    std::shared_ptr<rt::Semaphore> scan_semaphore, KeepAliveOptions options) {
  auto ex = co_await asio::this_coro::executor;
  ThreadRandom thread_random;
  RandomSource& rng = options.rng ? *options.rng : thread_random;
  if (!options.restart) options.restart = restart_agent_service;
  const auto start = options.now ? options.now() : std::chrono::steady_clock::now();
  // The sending end in this context is a placeholder: each session gets its own queue.
  MessageContext shares{client, websockets::OutgoingQueue::make(ex, 1).sender, std::move(cancel_tx),
                        std::move(downloads_tx), std::move(scan_semaphore)};
  LoopState loop(std::move(client), std::move(shares), std::move(options), rng, start);

  for (std::uint64_t attempt = 0;
       !loop.options.max_attempts || attempt < *loop.options.max_attempts; ++attempt) {
    std::optional<std::string> fault;
    try {
      auto attempting = attempt_once(loop);
      co_await std::move(attempting);
    } catch (const Panic&) {
      throw;  // a poisoned lock or a broken precondition ends the job, as everywhere
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;  // the job itself is being dropped
      fault = e.what();
    } catch (const std::exception& e) {
      fault = e.what();
    }
    if (fault) {
      // The job never ends on a fault of one attempt: it waits as after a failed session.
      QLOG_ERROR("Unexpected error in keep_socket_alive. Error: {}", *fault);
      loop.policy.session_ended(false);
    }

    const auto delay = loop.policy.delay();
    QLOG_INFO("Reconnect in {}", utils::format_duration(delay));
    if (loop.options.sleep) {
      auto sleeping = loop.options.sleep(delay);
      co_await std::move(sleeping);
    } else {
      co_await rt::sleep(delay);
    }
  }
}

}  // namespace quarn::threads::sockets
