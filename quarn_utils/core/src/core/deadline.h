#pragma once

// The two ways a wait is bounded in time.
//
// The deadline side of a race, for work that takes cancellation:
// `co_await (std::move(work) || core::deadline(timer))`. A throwing wait would unwind an exception
// through the race every time the work wins (a walk of the unwind tables, whose pages stay
// resident afterwards); this wait ends quietly instead, and the caller checks the outcome with
// `check_expired` when the deadline side won.
//
// `Deadline`, a whole-operation deadline for connection code that runs on one strand and spans
// several steps. The timer runs on the strand; when it fires it calls the current "on expire"
// action (closing the socket the operation is waiting on), so the pending operation completes at
// once with an error and the code then asks `expired()` to report a time-out. Closing from the
// timer is safe because the timer handler and the operation's code run on the same strand;
// `watch` and `clear` also lock, so an owner on another thread can disarm it before dropping the
// socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

namespace quarn::core {

using DeadlineWait = std::tuple<boost::system::error_code>;

inline auto deadline(boost::asio::steady_timer& timer) {
  return timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// For a race the deadline side won: returns when the time ran out. A wait cancelled from outside
// the race (the whole race was cancelled, the work side having failed) is thrown on as
// `operation_aborted`, as a throwing wait would have.
inline void check_expired(const DeadlineWait& waited) {
  if (const auto& [ec] = waited; ec) throw boost::system::system_error(ec, "deadline wait");
}

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `at` empty: never expires.
  Deadline(boost::asio::any_io_executor strand, std::optional<Clock::time_point> at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // True once the deadline has passed (whether or not the timer has run yet).
  bool expired() const;
  // Sets what to do when the deadline passes (replacing the previous action). When it has
  // already passed, runs the action now.
  void watch(std::function<void()> on_expire);
  // Drops the action (the object it closes is about to go away or to be reused).
  void clear();
  std::optional<Clock::time_point> at() const { return at_; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::mutex mu;
    bool fired = false;
    std::function<void()> on_expire;
    boost::asio::steady_timer timer;
  };
  std::shared_ptr<State> st_;
  std::optional<Clock::time_point> at_;
};

}  // namespace quarn::core
