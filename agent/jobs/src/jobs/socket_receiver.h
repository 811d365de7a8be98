#pragma once

// The message receiver task of a socket session: reads the frames (pings and pongs included),
// hands each text in arrival order to the session's `MessageHandler` and applies its outcome.

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

#include "core/runtime.h"
#include "jobs/session_state.h"
#include "jobs/socket_activities.h"

namespace quarn::jobs {

// Ping and pong frames of the session. Beast answers pings itself and reports both kinds through
// the control callback, in the middle of a read that goes on afterwards; they wait here until
// the receiver hands them on, which it does while that read goes on.
struct ControlFrames {
  // Bounded against a flood faster than the handler: past this the oldest go.
  static constexpr std::size_t kMaxQueued = 256;

  std::deque<std::string> payloads;
  std::chrono::steady_clock::time_point last_traffic = std::chrono::steady_clock::now();

  void push(std::string payload) {
    if (payloads.size() >= kMaxQueued) payloads.pop_front();
    payloads.push_back(std::move(payload));
    last_traffic = std::chrono::steady_clock::now();
  }
};

// Reads and hands on frames until the stream ends, fails, times out (no frame of any kind for
// the receive time-out), a frame is not valid UTF-8 text, or the handler's outcome ends the
// session (Error: its text is kept as the receiver's error; Renewal: after the queued frames are
// written). Each ping and pong is handed on when it arrives, in arrival order with the other
// frames. After each frame handled with Continue it completes a pending device migration and,
// with a new connection configuration, commits it.
core::Task<void> receiver_task(SessionState& st, SessionInputs& in);

}  // namespace quarn::jobs
