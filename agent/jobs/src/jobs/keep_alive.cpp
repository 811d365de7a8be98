#include "jobs/keep_alive.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "client/backend/dorvale_client.h"
#include "client/socket_actions/migrate_device.h"
#include "core/deadline.h"
#include "core/panic.h"
#include "jobs/new_connection_config.h"
#include "jobs/reconnect_policy.h"
#include "logger/logger.h"
#include "model/results/metric.h"
#include "model/timing/retry_timing.h"
#include "net/url.h"
#include "store/db/settings_table.h"
#include "store/db/telemetry_db.h"

namespace quarn::jobs {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::sockets";
constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

std::string optional_url(const std::optional<core::Url>& url) {
  if (!url) return "None";
  return "Some(\"" + net::redact_url(*url) + "\")";
}

// Writes the join frame within `limit`.
core::Task<error_code> write_join(client::websocket::WebSocket& ws, std::string frame,
                                  std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  core::Deadline deadline(ex, std::chrono::steady_clock::now() + limit);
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

std::string describe_connection_config(const model::settings::ConnectionConfig& config) {
  return "ConnectionConfig { dorvale_url: " + optional_url(config.dorvale_url) +
         ", sockets_url: " + optional_url(config.sockets_url) + " }";
}

namespace {

// A RandomSource that draws from the calling thread's generator at each call, so a job that
// moves between worker threads never shares one thread's generator with another.
class ThreadRandom final : public core::RandomSource {
 public:
  std::uint64_t below(std::uint64_t bound) override { return core::thread_rng().below(bound); }
};

}  // namespace

core::Task<void> keep_socket_alive(std::shared_ptr<DorvaleClient> client,
                                   core::BroadcastSender<std::string> cancel_tx,
                                   core::QueueSender<std::vector<quarn::model::Task>> downloads_tx,
                                   std::shared_ptr<core::Semaphore> scan_semaphore) {
  co_await keep_socket_alive_with(std::move(client), std::move(cancel_tx), std::move(downloads_tx),
                                  std::move(scan_semaphore), KeepAliveOptions{});
}

namespace {

// What the loop keeps from one attempt to the next, and what every attempt uses.
struct LoopState {
  LoopState(std::shared_ptr<DorvaleClient> c, MessageContext shares, KeepAliveOptions o,
            core::RandomSource& r, std::chrono::steady_clock::time_point start)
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
  core::RandomSource& rng;
  ReconnectPolicy policy;
  bool new_config_flag = false;
};

// A failed connection: the wait by the error's kind, the rollback of a pending migration, the
// failure count and the self-restart.
core::Task<void> on_connect_failure(LoopState& loop, const client::websocket::ConnectError& error) {
  const auto kind = error.kind.value_or(client::backend::BackendErrorKind::ServerError);
  if (kind == client::backend::BackendErrorKind::ClientError) {
    QLOG_WARN("Error connecting: {}", error.display());
    loop.policy.client_error();
    co_return;
  }
  if (kind == client::backend::BackendErrorKind::DeviceOffline) {
    QLOG_DEBUG("Error connecting: {}", error.display());
    loop.policy.device_offline();
    co_return;
  }
  // A new device id that the backend does not take is given up; the delay stays as it was.
  const bool rolled_back = co_await core::run_blocking(&client::socket_actions::rollback_migration,
                                                       loop.client->settings());
  if (rolled_back) co_return;
  QLOG_ERROR("Error connecting: {}", error.display());
  if (loop.policy.count_failure(loop.now())) {
    QLOG_ERROR("Connection issues, agent will restart");
    auto restarting = loop.options.restart();
    core::Status restarted = co_await std::move(restarting);
    if (!restarted.ok()) QLOG_ERROR("Restart failed: {}", restarted.error().display());
  }
  loop.policy.back_off();
}

// One telemetry row of kind Socket.
core::Task<void> record_socket_metric(std::string value) {
  std::optional<std::string> stored = std::move(value);
  co_await core::run_blocking(&store::db::telemetry_db::insert, model::results::MetricKind::Socket,
                              std::move(stored));
}

// The URLs of one attempt.
struct Endpoints {
  core::Url base;
  core::Url websocket;
};

// The client's URLs, or those of a stored new connection configuration on its one try.
core::Task<Endpoints> endpoints_for_attempt(LoopState& loop) {
  const auto settings = loop.client->settings().current();
  Endpoints endpoints{settings->get(store::db::setting::dorvale_url),
                      settings->get(store::db::setting::sockets_url)};
  const auto config = settings->get(store::db::setting::new_connection_config);
  if (!config) co_return endpoints;
  if (loop.new_config_flag) {
    // It had its one chance: the connection made with it did not get as far as a handled
    // message.
    loop.new_config_flag = false;
    QLOG_ERROR("New connection config could not be used: {}", describe_connection_config(*config));
    co_await core::run_blocking(&clear_new_connection_config, loop.client->settings());
    co_return endpoints;
  }
  QLOG_INFO("Using new connection config: {}", describe_connection_config(*config));
  loop.new_config_flag = true;
  if (config->dorvale_url) endpoints.base = *config->dorvale_url;
  if (config->sockets_url) endpoints.websocket = *config->sockets_url;
  co_return endpoints;
}

// Joins the channel on a new connection and runs one session on it; sets the next delay.
core::Task<void> join_and_run_session(LoopState& loop,
                                      std::unique_ptr<client::websocket::WebSocket> ws) {
  auto ex = co_await asio::this_coro::executor;
  DorvaleClient& client = *loop.client;
  std::string join = join_frame(client.device_id());
  auto joining = write_join(*ws, std::move(join), loop.options.connect.handshake_timeout);
  const error_code join_error = co_await std::move(joining);
  if (join_error) QLOG_ERROR("Couldn't send join message to server: {}", join_error.message());
  co_await record_socket_metric("established");
  if (join_error) {
    loop.policy.join_failed();
    co_return;
  }

  QLOG_TRACE("[polling::listen_for_messages] Listening for messages on websocket");
  auto queue = client::websocket::OutgoingQueue::make(ex);
  MessageContext context = loop.context;
  context.sender = queue.sender;
  SessionInputs inputs{
      std::move(ws),
      std::move(queue.receiver),
      client.device_id(),
      std::move(context),
      loop.new_config_flag,
      max_open_duration(client.settings().get(store::db::setting::socket_life_line_seconds),
                        loop.rng),
      loop.options.handler,
      loop.options.session,
      &loop.rng,
  };
  auto session = socket_session_loop(std::move(inputs));
  const SessionOutcome outcome = co_await std::move(session);
  log_session_ending(outcome);
  loop.policy.session_ended(outcome.clean());
}

// One attempt: connect, join, run a session; sets the next delay.
core::Task<void> attempt_once(LoopState& loop) {
  co_await record_socket_metric("attempt");
  QLOG_TRACE("[polling::keep_socket_alive] Attempting to connect to websocket");
  const Endpoints endpoints = co_await endpoints_for_attempt(loop);
  // Read from the table at every attempt: a proxy removed with the command line is left at the
  // next one.
  std::optional<std::string> proxy = co_await core::run_blocking(
      &store::db::settings_db::read_setting<std::optional<std::string>>, store::db::setting::proxy);

  auto connecting = client::websocket::connect_websocket(
      endpoints.base, endpoints.websocket, std::move(proxy), loop.client, loop.options.connect);
  auto connection = co_await std::move(connecting);
  if (!connection) {
    auto failing = on_connect_failure(loop, connection.error());
    co_await std::move(failing);
    co_return;
  }
  loop.policy.connected();
  auto running = join_and_run_session(loop, std::move(connection->ws));
  co_await std::move(running);
}

}  // namespace

core::Task<void> keep_socket_alive_with(
    std::shared_ptr<DorvaleClient> client, core::BroadcastSender<std::string> cancel_tx,
    core::QueueSender<std::vector<quarn::model::Task>> downloads_tx,
    std::shared_ptr<core::Semaphore> scan_semaphore, KeepAliveOptions options) {
  auto ex = co_await asio::this_coro::executor;
  ThreadRandom thread_random;
  core::RandomSource& rng = options.rng ? *options.rng : thread_random;
  if (!options.restart) options.restart = restart_agent_service;
  const auto start = options.now ? options.now() : std::chrono::steady_clock::now();
  // The sending end in this context is a placeholder: each session gets its own queue.
  MessageContext shares{client, client::websocket::OutgoingQueue::make(ex, 1).sender,
                        std::move(cancel_tx), std::move(downloads_tx), std::move(scan_semaphore)};
  LoopState loop(std::move(client), std::move(shares), std::move(options), rng, start);

  for (std::uint64_t attempt = 0;
       !loop.options.max_attempts || attempt < *loop.options.max_attempts; ++attempt) {
    std::optional<std::string> fault;
    try {
      auto attempting = attempt_once(loop);
      co_await std::move(attempting);
    } catch (const core::Panic&) {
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
    QLOG_INFO("Reconnect in {}", model::timing::format_duration(delay));
    if (loop.options.sleep) {
      auto sleeping = loop.options.sleep(delay);
      co_await std::move(sleeping);
    } else {
      co_await core::sleep(delay);
    }
  }
}

}  // namespace quarn::jobs
