#pragma once

// The hand-over of rendered events from the event-log source's thread to the event-log job: a
// queue bounded both in texts and in bytes, whose sender blocks its (plain) thread while the
// queue is full, and whose receiver is a coroutine. Holding the source back rather than
// dropping keeps every event (its file stays where it is) and bounds memory in an event storm,
// whether the events are many or large.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/runtime.h"

namespace quarn::events {

class RenderedEventChannel {
 public:
  // At most `capacity` texts, and no more than `byte_budget` bytes of them unless a single
  // text is larger (it then waits for the queue to be empty).
  RenderedEventChannel(rt::Executor ex, std::size_t capacity, std::size_t byte_budget)
      : capacity_(capacity), byte_budget_(byte_budget), ready_(ex, 1) {}

  // From any thread but a runtime worker: queues the text, first waiting while the queue is
  // full. Fails with "channel closed" once `close` was called (also while waiting).
  Status send(std::string text) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      room_.wait(lock, [&] {
        return closed_ || items_.empty() ||
               (items_.size() < capacity_ && bytes_ + text.size() <= byte_budget_);
      });
      if (closed_) return fail("channel closed");
      bytes_ += text.size();
      items_.push_back(std::move(text));
    }
    // Refused only when the signal channel is full: it holds a wake-up already, one is enough.
    ready_.try_send(boost::system::error_code{});
    return {};
  }

  // The oldest queued text, if any; never waits.
  std::optional<std::string> try_receive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    bytes_ -= text.size();
    room_.notify_all();
    return text;
  }

  // Completes when a text may have been queued since the last call. Safe to lose a race: a
  // wake-up lost that way only means the caller looks with `try_receive` before waiting again.
  // A cancelled receive ends the wait as a wake-up does.
  rt::Task<void> wait() {
    co_await ready_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Refuses every later send, releases senders waiting for room, and gives the texts still
  // queued.
  std::deque<std::string> close() {
    std::deque<std::string> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      left.swap(items_);
      bytes_ = 0;
    }
    room_.notify_all();
    return left;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  const std::size_t byte_budget_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> items_;
  std::size_t bytes_ = 0;  // the sizes of `items_` added up
  bool closed_ = false;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ready_;
};

}  // namespace quarn::events
