#pragma once

// Asynchronous primitives the jobs share: a broadcast with a bounded backlog per receiver, an
// unbounded multi-producer multi-consumer queue that closes with its last sender, and a counting
// semaphore (which, with one permit, is the asynchronous lock with try-lock).
//
// All are safe to use from any thread; every wait honours cancellation, so they can lose a race
// (`||`) without leaking a waiter.

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "core/runtime.h"

namespace quarn::rt {

namespace detail {
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Broadcast: every receiver subscribed at the moment of a send gets the value. Each receiver
// keeps at most `capacity` values; when it lags further behind, its oldest values are lost.

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(Executor ex, std::size_t capacity)
      : core_(std::make_shared<Core>(std::move(ex), capacity)) {}

  // Sends to every current receiver; gives how many received it (0: nobody listened, the value
  // is lost).
  std::size_t send(const T& value) const {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::size_t delivered = 0;
    auto& subs = core_->subscribers;
    for (auto it = subs.begin(); it != subs.end();) {
      auto ch = it->lock();
      if (!ch) {
        it = subs.erase(it);
        continue;
      }
      if (!ch->try_send(boost::system::error_code{}, value)) {
        // Full: drop the oldest value, then take the new one into the room just made.
        ch->try_receive([](boost::system::error_code, T) {});
        ch->try_send(boost::system::error_code{}, value);
      }
      ++delivered;
      ++it;
    }
    return delivered;
  }

  // A new receiver, which gets the values sent from now on. Subscriptions of receivers already
  // dropped are pruned here too: the task runners subscribe once per pass, and with no value
  // sent for days a list pruned only by `send` would keep every dropped receiver's channel.
  BroadcastReceiver<T> subscribe() const;

  // Subscriptions held: the live receivers and the dropped ones not yet pruned.
  std::size_t subscriptions() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->subscribers.size();
  }

 private:
  friend class BroadcastReceiver<T>;
  struct Core {
    Core(Executor e, std::size_t c) : ex(std::move(e)), capacity(c) {}
    Executor ex;
    std::size_t capacity;
    std::mutex mu;
    std::vector<std::weak_ptr<detail::Channel<T>>> subscribers;
  };
  std::shared_ptr<Core> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  // Waits for the next value.
  Task<T> recv() {
    auto [ec, v] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    co_return v;
  }
  // The same, giving the error back instead of throwing it: for a wait that is often cancelled,
  // such as the losing side of a race. A cancelled wait gives operation_aborted, as every other
  // cancelled wait does (the channel itself reports its own channel_cancelled). Dropping the
  // sender does not close its receivers: a wait then lasts until it is cancelled.
  Task<std::tuple<boost::system::error_code, T>> recv_or_error() {
    auto [ec, v] = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled) ec = asio::error::operation_aborted;
    co_return std::tuple<boost::system::error_code, T>(ec, std::move(v));
  }
  std::optional<T> try_recv() {
    std::optional<T> out;
    ch_->try_receive([&out](boost::system::error_code ec, T v) {
      if (!ec) out.emplace(std::move(v));
    });
    return out;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  auto ch = std::make_shared<detail::Channel<T>>(core_->ex, core_->capacity);
  std::lock_guard<std::mutex> lock(core_->mu);
  std::erase_if(core_->subscribers, [](const auto& sub) { return sub.expired(); });
  core_->subscribers.push_back(ch);
  return BroadcastReceiver<T>(std::move(ch));
}

// ---------------------------------------------------------------------------------------------
// Unbounded queue with many producers and many consumers; each item goes to one consumer. The
// queue closes when its last sender or its last receiver is gone: receivers then get nothing
// more, and sends fail.

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(Executor ex);

template <class T>
class QueueSender {
 public:
  // False when the queue is closed (no receiver left); the value is dropped.
  bool send(T value) const {
    if (!core_->ch.is_open() || core_->receivers.load() == 0) return false;
    return core_->ch.try_send(boost::system::error_code{}, std::move(value));
  }
  bool is_closed() const { return !core_->ch.is_open() || core_->receivers.load() == 0; }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(Executor);
  struct Core;
  struct Token;
  QueueSender(std::shared_ptr<Core> core, std::shared_ptr<Token> token)
      : core_(std::move(core)), token_(std::move(token)) {}
  std::shared_ptr<Core> core_;
  std::shared_ptr<Token> token_;
  friend class QueueReceiver<T>;
};

template <class T>
struct QueueSender<T>::Core {
  explicit Core(Executor ex) : ch(std::move(ex), std::numeric_limits<std::size_t>::max()) {}
  detail::Channel<T> ch;
  std::atomic<std::size_t> receivers{0};
};

// Closes the channel when the last sender copy is gone.
template <class T>
struct QueueSender<T>::Token {
  std::shared_ptr<Core> core;
  ~Token() { core->ch.close(); }
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(const QueueReceiver& o) : core_(o.core_) { ++core_->receivers; }
  QueueReceiver(QueueReceiver&& o) noexcept : core_(std::move(o.core_)) {}
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver() {
    if (core_) --core_->receivers;
  }

  // The next item, or nothing once the queue is closed.
  Task<std::optional<T>> recv() {
    auto [ec, v] = co_await core_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }

 private:
  using Core = typename QueueSender<T>::Core;
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(Executor);
  explicit QueueReceiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
    ++core_->receivers;
  }
  std::shared_ptr<Core> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(Executor ex) {
  auto core = std::make_shared<typename QueueSender<T>::Core>(std::move(ex));
  auto token = std::make_shared<typename QueueSender<T>::Token>();
  token->core = core;
  return {QueueSender<T>(core, token), QueueReceiver<T>(core)};
}

// ---------------------------------------------------------------------------------------------
// Counting semaphore. A permit is returned when its `Permit` is destroyed.

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
    Permit& operator=(Permit&& o) noexcept {
      release();
      sem_ = std::move(o.sem_);
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return sem_ != nullptr; }
    void release() {
      if (sem_) {
        sem_->release_one();
        sem_.reset();
      }
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> s) : sem_(std::move(s)) {}
    std::shared_ptr<Semaphore> sem_;
  };

  static std::shared_ptr<Semaphore> create(Executor ex, std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(std::move(ex), permits));
  }

  // Waits for a permit.
  Task<Permit> acquire() {
    // Counted until the wait ends, however it ends (a dropped waiter included).
    struct Waiting {
      std::atomic<std::size_t>& count;
      explicit Waiting(std::atomic<std::size_t>& c) : count(c) { ++count; }
      ~Waiting() { --count; }
      Waiting(const Waiting&) = delete;
      Waiting& operator=(const Waiting&) = delete;
    };
    {
      Waiting waiting(waiting_);
      co_await ch_.async_send(boost::system::error_code{}, asio::use_awaitable);
    }
    --available_;
    co_return Permit(shared_from_this());
  }
  // A permit when one is free now.
  std::optional<Permit> try_acquire() {
    if (!ch_.try_send(boost::system::error_code{})) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }
  std::size_t available() const {
    auto a = available_.load();
    return a < 0 ? 0 : static_cast<std::size_t>(a);
  }
  std::size_t capacity() const { return capacity_; }
  // The callers of `acquire` that have not got their permit yet (some may get one at once).
  std::size_t waiting() const { return waiting_.load(); }

 private:
  Semaphore(Executor ex, std::size_t permits)
      : ch_(std::move(ex), permits),
        capacity_(permits),
        available_(static_cast<long long>(
            std::min<std::size_t>(permits, std::numeric_limits<long long>::max()))) {}
  void release_one() {
    ++available_;
    ch_.try_receive([](boost::system::error_code) {});
  }

  detail::Signal ch_;
  std::size_t capacity_;
  std::atomic<long long> available_;
  std::atomic<std::size_t> waiting_{0};
};

// A one-permit lock; `try_lock` never waits.
using AsyncMutex = Semaphore;

}  // namespace quarn::rt
