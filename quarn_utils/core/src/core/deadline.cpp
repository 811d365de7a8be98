/*
 * Implements Deadline around a shared State holding the mutex, the fired flag, the pending action
 * and the timer. The timer handler captures its own shared_ptr to State, so State outlives the
 * Deadline if the handler is still pending. The destructor drops the action and cancels the timer;
 * expired, watch and clear all return early when no time was given.
 */
#include "core/deadline.h"

#include <boost/system/error_code.hpp>
#include <utility>

namespace quarn::core {

Deadline::Deadline(boost::asio::any_io_executor strand, std::optional<Clock::time_point> at)
    : st_(std::make_shared<State>(std::move(strand))), at_(at) {
  if (!at_) return;
  st_->timer.expires_at(*at_);
  st_->timer.async_wait([st = st_](boost::system::error_code ec) {
    // A cancelled wait, as from the destructor, completes with an error and does nothing.
    if (ec) return;
    std::lock_guard<std::mutex> lock(st->mu);
    st->fired = true;
    if (st->on_expire) {
      // Moved out and cleared first, so the action runs at most once; it runs with mu held, so it
      // must not call back into this Deadline.
      auto action = std::move(st->on_expire);
      st->on_expire = nullptr;
      action();
    }
  });
}

Deadline::~Deadline() {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->on_expire = nullptr;
  st_->timer.cancel();
}

bool Deadline::expired() const {
  if (!at_) return false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->fired) return true;
  }
  // The clock is checked too, so a passed deadline reads as expired even before the handler has
  // run.
  return Clock::now() >= *at_;
}

void Deadline::watch(std::function<void()> on_expire) {
  if (!at_) return;
  std::unique_lock<std::mutex> lock(st_->mu);
  // When the time has already passed, the action runs now and outside the lock instead of being
  // stored.
  if (st_->fired || Clock::now() >= *at_) {
    st_->fired = true;
    lock.unlock();
    on_expire();
    return;
  }
  st_->on_expire = std::move(on_expire);
}

void Deadline::clear() {
  if (!at_) return;
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->on_expire = nullptr;
}

}  // namespace quarn::core
