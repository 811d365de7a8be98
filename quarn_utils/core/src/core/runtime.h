#pragma once

// The asynchronous runtime: one Asio io_context run by one worker thread per logical processor,
// and a blocking pool (at most 512 threads, started on demand) for file-system work and other
// calls that block.
//
// Jobs are C++20 coroutines (`asio::awaitable<T>`). g++ 12 rules for coroutine code (see the
// README): never put a braced initializer list, a `?:` temporary or a capturing lambda inside a
// `co_await` expression; name the value first. No `co_await` inside `catch`.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace quarn::core {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// A pool of threads for blocking calls. Threads start on demand up to `max_threads` and end
// after `idle_timeout` without work; the next post joins them.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Shuts the pool down and joins its threads: every thread outside a call is waited for, however
  // long, and calls still running get 200 ms; a thread still in a call after that is left to end
  // on its own.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work` for a thread of the pool; once the pool is shut down, `work` is dropped. Every
  // job, run or dropped, is destroyed outside the pool's lock, so what it captured may post to the
  // pool as it goes.
  void post(std::function<void()> work);
  // The threads started and not yet out of their loop (idle ones included).
  std::size_t thread_count() const;
  // Marks the pool as shut down: queued work is dropped, and calls still running learn (through
  // `stopped_flag`) that the event loop waiting for them is going away.
  void shutdown();
  std::shared_ptr<const std::atomic<bool>> stopped_flag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's runtime. `main` builds one; `Runtime::current()` reaches it from anywhere.
class Runtime {
 public:
  // workers == 0 means one per logical processor.
  explicit Runtime(unsigned workers = 0, std::size_t max_blocking_threads = 512);
  ~Runtime();  // stops the workers and joins them; jobs still running are dropped
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return ioc_; }
  Executor executor() { return ioc_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // The runtime built by main (or by a test); null before one exists.
  static Runtime* current();
  // Makes `runtime` the one `current()` gives (and so the target of `spawn`, `spawn_blocking`
  // and `executor()`), and gives the previous one. For a second runtime that takes over while it
  // runs, such as the service's; restore the previous one before dropping it.
  static Runtime* exchange_current(Runtime* runtime);

  // Runs `task` on the calling thread (with its own io_context, so the caller is the thread that
  // polls it) until it ends; its jobs spawned with `spawn` go to the workers. Rethrows what the
  // task threw.
  template <class T>
  T block_on(Task<T> task);

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
};

// The executor of the current runtime's workers.
Executor executor();

// Starts `job` as an independent task on a strand of `ex` (so a job's own coroutines, the branches
// of a `||` race included, never run concurrently) and returns at once. A job that throws (a
// `Panic` included) ends alone: the exception is logged at ERROR with the job's name, never
// silently dropped and never taking the process down.
void spawn(Executor ex, std::string name, Task<void> job);
void spawn(std::string name, Task<void> job);

// Runs `fn` on the blocking pool of the current runtime and resumes with its result on the
// caller's executor; exceptions thrown by `fn` are rethrown in the caller. Cancelling the await
// (for example by losing a race) completes it at once with `operation_aborted`; `fn` itself goes
// on to its end unseen.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>>;

// Runs `fn(args...)` on the blocking pool of the current runtime and resumes with its result on
// the caller's executor, so a short call that blocks (a store operation, which may wait for a
// pooled connection) never holds an event-loop thread. Unlike `spawn_blocking` the caller always
// waits for the call's end, also when it is dropped meanwhile: the call is one step that the
// caller sees done or not started, never half-way, and a dropped caller ends at its next wait.
// Exceptions thrown by `fn` are rethrown in the caller. The arguments are moved into the job and
// from there into the call; since the caller waits for the call's end, a named function object
// may also refer to the caller's own locals.
template <class F, class... Args>
auto run_blocking(F fn, Args... args) -> Task<std::invoke_result_t<F, Args...>>;

// Sleeps on the caller's executor.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Throws operation_aborted when the calling coroutine was dropped from outside (it lost a race,
// its task was cancelled). A wait that answers cancellation with an error value (the process
// runner does) is checked here before that value is turned into a result or stored.
Task<void> throw_if_dropped();

// ---- implementation ----

namespace detail {
void post_blocking(std::function<void()> work);
// The stopped flag of the current runtime's blocking pool.
std::shared_ptr<const std::atomic<bool>> blocking_stopped_flag();

template <class R>
struct BlockingState {
  std::mutex mu;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

// What a blocking call that ends while the process ends leaves behind on purpose: the leak
// checker of the sanitizer build is told so (and still follows what it holds).
inline void leave_behind([[maybe_unused]] const void* object) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(object);
#endif
}

template <class F, class Token>
auto blocking_call(F fn, Token token) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, char, R>;
  using Signature = void(std::exception_ptr, std::optional<Stored>);

  auto init = [](auto handler, F fn) {
    using Handler = decltype(handler);
    struct Shared {
      std::mutex mu;
      std::optional<Handler> handler;
      // Keeps the handler's executor from running out of work while the pool works.
      Executor work;
    };
    auto shared = std::make_shared<Shared>();
    auto slot = asio::get_associated_cancellation_slot(shared->handler.emplace(std::move(handler)));
    shared->work = asio::prefer(Executor(asio::get_associated_executor(*shared->handler)),
                                asio::execution::outstanding_work.tracked);
    auto complete = [shared, stopped = detail::blocking_stopped_flag()](std::exception_ptr ep,
                                                                        std::optional<Stored> v) {
      std::optional<Handler> h;
      Executor work;
      {
        std::lock_guard<std::mutex> lock(shared->mu);
        if (!shared->handler) return;
        if (stopped->load()) {
          // The runtime that awaits this call is gone or going: its event loop may no longer
          // exist, so neither the handler nor the work guard may be touched again, not even
          // destroyed. They are left behind on purpose; this happens only while the process ends.
          leave_behind(new std::optional<Handler>(std::move(shared->handler)));
          leave_behind(new Executor(std::move(shared->work)));
          return;
        }
        h.emplace(std::move(*shared->handler));
        shared->handler.reset();
        work = std::move(shared->work);
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h = std::move(*h), ep, v = std::move(v), work]() mutable {
        std::move(h)(ep, std::move(v));
      });
    };
    if (slot.is_connected()) {
      slot.assign([complete](asio::cancellation_type) {
        complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted,
                                                                     "blocking task cancelled")),
                 std::nullopt);
      });
    }
    detail::post_blocking([fn = std::move(fn), complete]() mutable {
      std::exception_ptr ep;
      std::optional<Stored> v;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          v.emplace('\0');
        } else {
          v.emplace(fn());
        }
      } catch (...) {
        ep = std::current_exception();
      }
      complete(ep, std::move(v));
    });
  };

  std::optional<Stored> out =
      co_await asio::async_initiate<Token, Signature>(std::move(init), token, std::move(fn));
  if constexpr (!std::is_void_v<R>) {
    co_return std::move(*out);
  }
}
}  // namespace detail

template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  return detail::blocking_call(std::move(fn), asio::use_awaitable);
}

template <class F, class... Args>
auto run_blocking(F fn, Args... args) -> Task<std::invoke_result_t<F, Args...>> {
  auto call = [fn = std::move(fn), ... args = std::move(args)]() mutable {
    return std::invoke(std::move(fn), std::move(args)...);
  };
  // No cancellation slot: the wait ends with the call alone.
  auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  return detail::blocking_call(std::move(call), unstoppable);
}

template <class T>
T Runtime::block_on(Task<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, char, T>;
  asio::io_context local;
  std::exception_ptr error;
  std::optional<Stored> out;
  auto wrapper = [](Task<T> t, std::optional<Stored>* slot) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      slot->emplace('\0');
    } else {
      slot->emplace(co_await std::move(t));
    }
  };
  asio::co_spawn(local, wrapper(std::move(task), &out),
                 [&error](std::exception_ptr ep) { error = ep; });
  local.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace quarn::core
