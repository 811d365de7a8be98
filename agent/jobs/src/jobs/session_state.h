#pragma once

// What a socket session is given and what its four activities share while it runs
// (jobs/socket_session.h runs them: jobs/socket_activities.h, jobs/socket_receiver.h).

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/websocket/connection.h"
#include "client/websocket/outgoing_queue.h"
#include "core/random.h"
#include "core/runtime.h"
#include "jobs/socket_handler.h"
#include "jobs/socket_messages.h"

namespace quarn::jobs {

// Time bounds of a session; the defaults are the agent's.
struct SessionTiming {
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(45);
  std::chrono::nanoseconds receive_timeout = std::chrono::seconds(92);
};

struct SessionInputs {
  std::unique_ptr<client::websocket::WebSocket> ws;  // joined already
  client::websocket::OutgoingReceiver outgoing;  // the consuming end; closed when the session ends
  std::string device_id;                         // for the heartbeats
  MessageContext context;                        // lent to the handler per frame
  bool new_connection_config = false;            // the connection used the stored configuration
  std::chrono::nanoseconds max_open{std::chrono::seconds(3600)};
  MessageHandler handler = handle_socket_message;
  SessionTiming timing;
  // Picks the activity started first; null: the thread's generator.
  core::RandomSource* rng = nullptr;
};

enum class SessionEnding { MaxOpenDuration, Heartbeat, Sender, Receiver };

// What the four activities of a session share. They all run on the session's strand.
struct SessionState {
  SessionState(client::websocket::WebSocket& socket, client::websocket::OutgoingReceiver& queue,
               core::Executor ex)
      : ws(socket),
        outgoing(queue),
        flush_timer(ex, boost::asio::steady_timer::time_point::max()) {}

  client::websocket::WebSocket& ws;
  client::websocket::OutgoingReceiver& outgoing;
  // The first activity to end, and the receiver's error text.
  std::optional<SessionEnding> first;
  std::optional<std::string> receiver_error;
  // Set by the sender when it reaches the flush marker of a renewal.
  bool flushed = false;
  boost::asio::steady_timer flush_timer;

  bool ended() const { return first.has_value(); }

  // Records the ending (the first call wins) and drops the connection at once, so that every
  // activity still waiting on it completes now, whatever its operation does with cancellation.
  void finish(SessionEnding ending) {
    if (first) return;
    first = ending;
    ws.next_layer().close();
  }
};

}  // namespace quarn::jobs
