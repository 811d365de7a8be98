#pragma once

// A standard blocking, unbounded channel: senders never wait, a receiver blocks its thread until a
// value arrives. Sending fails once every receiver is gone ("sending on a closed channel");
// receiving fails once every sender is gone and nothing is left ("receiving on a closed
// channel"). For hand-overs between plain threads (a signal thread, the service manager's
// control thread) and a flow that blocks its own thread on purpose; asynchronous jobs use
// core/sync.h instead.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/error.h"

namespace quarn::core {

template <class T>
class BlockingSender;
template <class T>
class BlockingReceiver;

namespace detail {
template <class T>
struct BlockingCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel();

template <class T>
class BlockingSender {
 public:
  BlockingSender(const BlockingSender& o) : core_(o.core_) { add(); }
  BlockingSender(BlockingSender&& o) noexcept : core_(std::move(o.core_)) {}
  BlockingSender& operator=(const BlockingSender&) = delete;
  BlockingSender& operator=(BlockingSender&&) = delete;
  ~BlockingSender() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    if (--core_->senders == 0) core_->cv.notify_all();
  }

  // Queues the value; fails when the receiver is gone (the value is dropped).
  Status send(T value) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->receiver_alive) return fail("sending on a closed channel");
    core_->items.push_back(std::move(value));
    core_->cv.notify_one();
    return {};
  }

 private:
  friend std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel<T>();
  explicit BlockingSender(std::shared_ptr<detail::BlockingCore<T>> core) : core_(std::move(core)) {
    add();
  }
  void add() {
    std::lock_guard<std::mutex> lock(core_->mu);
    ++core_->senders;
  }
  std::shared_ptr<detail::BlockingCore<T>> core_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver(BlockingReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(BlockingReceiver&&) = delete;
  ~BlockingReceiver() {
    if (!core_) return;
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->receiver_alive = false;
    core_->items.clear();
  }

  // Blocks the calling thread until a value arrives; fails when every sender is gone and no
  // value is left.
  Result<T> recv() {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (core_->items.empty()) return fail("receiving on a closed channel");
    T value = std::move(core_->items.front());
    core_->items.pop_front();
    return value;
  }

 private:
  friend std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel<T>();
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingCore<T>> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::BlockingCore<T>> core_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel() {
  auto core = std::make_shared<detail::BlockingCore<T>>();
  return {BlockingSender<T>(core), BlockingReceiver<T>(core)};
}

}  // namespace quarn::core
