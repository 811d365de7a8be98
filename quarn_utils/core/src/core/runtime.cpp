#include "core/runtime.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>
#include <list>

#include "core/failure_report.h"
#include "core/panic.h"

namespace quarn::core {

namespace {
constexpr std::string_view kLogTarget = "quarn::runtime";
std::atomic<Runtime*> g_current{nullptr};

template <class... Args>
void report_job_failure(fmt::format_string<Args...> format, Args&&... args) {
  report_failure(kLogTarget, fmt::format(format, std::forward<Args>(args)...));
}
}  // namespace

// ---- blocking pool ----

struct BlockingPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  std::size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  std::size_t threads = 0;  // started and not yet out of their loop
  std::size_t idle = 0;
  std::size_t in_call = 0;  // inside a job
  bool stopping = false;
  std::condition_variable all_done;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // The pool's threads not yet joined: those in their loop, and those out of it. A thread is done
  // only once joined: after its loop it still runs the clean-up of its thread-local state
  // (OpenSSL's random generator among it), which must not overlap the end of the process.
  std::list<std::thread> running;
  std::list<std::thread> ended;

  static void start_thread(const std::shared_ptr<State>& state);
};

namespace {
// Joins its threads when it goes: declared before a lock, after the lock is released.
struct JoinOnExit {
  std::list<std::thread> threads;
  JoinOnExit() = default;
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
  ~JoinOnExit() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->stopped->store(true);
    dropped.swap(state_->work);
    state_->cv.notify_all();
  }
  // The dropped jobs go only now, with the lock released: what they captured may post to the pool
  // (or take its lock otherwise) as it is destroyed, and such a post is refused, not deadlocked.
  dropped.clear();
}

std::shared_ptr<const std::atomic<bool>> BlockingPool::stopped_flag() const {
  return state_->stopped;
}

BlockingPool::~BlockingPool() {
  shutdown();
  JoinOnExit ended;
  std::unique_lock<std::mutex> lock(state_->mu);
  // A thread outside a call only has to leave its loop, however long a loaded machine takes to
  // let it run; a call gets a moment to end.
  state_->all_done.wait(lock, [&] { return state_->threads == state_->in_call; });
  state_->all_done.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return state_->threads == 0; });
  ended.threads.splice(ended.threads.end(), state_->ended);
  // Threads still inside a call are left to finish on their own (they hold the state).
  for (auto& thread : state_->running) thread.detach();
}

void BlockingPool::post(std::function<void()> work) {
  // Threads that ended for want of work are joined here, once the lock is released.
  JoinOnExit ended;
  std::lock_guard<std::mutex> lock(state_->mu);
  ended.threads.splice(ended.threads.end(), state_->ended);
  // Refused work is destroyed with the parameter, after the lock is released.
  if (state_->stopping) return;
  state_->work.push_back(std::move(work));
  if (state_->idle > 0) {
    state_->cv.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // a busy thread will take it
  State::start_thread(state_);
}

// Called with `mu` held.
void BlockingPool::State::start_thread(const std::shared_ptr<State>& state) {
  // The thread's place in `running` is made first, so that once started nothing is left to fail.
  auto place = state->running.emplace(state->running.end());
  try {
    *place = std::thread([s = state, place] {
      std::unique_lock<std::mutex> lk(s->mu);
      for (;;) {
        while (s->work.empty() && !s->stopping) {
          ++s->idle;
          bool woke =
              s->cv.wait_for(lk, s->idle_timeout, [&] { return !s->work.empty() || s->stopping; });
          --s->idle;
          if (!woke) break;
        }
        if (s->work.empty() || s->stopping) break;
        {
          auto job = std::move(s->work.front());
          s->work.pop_front();
          ++s->in_call;
          lk.unlock();
          // spawn_blocking catches what its jobs throw; whatever else a job throws is reported
          // here.
          try {
            job();
          } catch (const std::exception& e) {
            report_job_failure("A blocking job ended with an error: {}", e.what());
          } catch (...) {
            report_job_failure("A blocking job ended with an unknown error");
          }
          // The job is destroyed here, before the lock is taken again, since what it captured
          // may post to the pool as it goes; the thread counts as in a call until then.
        }
        lk.lock();
        --s->in_call;
      }
      --s->threads;
      s->ended.splice(s->ended.end(), s->running, place);
      s->all_done.notify_all();
    });
  } catch (...) {
    state->running.erase(place);
    throw;
  }
  // Counted once it exists (it waits for `mu` before anything else).
  ++state->threads;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

// ---- runtime ----

Runtime::Runtime(unsigned workers, std::size_t max_blocking_threads)
    : ioc_(workers == 0 ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                        : static_cast<int>(workers)),
      pool_(max_blocking_threads) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  guard_.emplace(ioc_.get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { ioc_.run(); });
  }
  Runtime* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

Runtime::~Runtime() {
  // First, so a blocking call that ends from now on never posts into this event loop.
  pool_.shutdown();
  guard_.reset();
  ioc_.stop();
  for (auto& t : workers_) t.join();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime* Runtime::current() { return g_current.load(); }

Runtime* Runtime::exchange_current(Runtime* runtime) { return g_current.exchange(runtime); }

Executor executor() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) panic("no runtime has been built");
  return rt->executor();
}

namespace detail {
void post_blocking(std::function<void()> work) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) panic("no runtime has been built");
  rt->blocking_pool().post(std::move(work));
}
std::shared_ptr<const std::atomic<bool>> blocking_stopped_flag() {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) panic("no runtime has been built");
  return rt->blocking_pool().stopped_flag();
}
}  // namespace detail

void spawn(Executor ex, std::string name, Task<void> job) {
  // Each job runs on a strand of its own: the branches of a race inside the job (`||`), and the
  // cancellation one branch sends the other, then never run on two threads at once.
  auto strand = asio::make_strand(std::move(ex));
  asio::co_spawn(strand, std::move(job), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const Panic& p) {
      report_job_failure("Job {} panicked: {}", name, p.message());
    } catch (const std::exception& e) {
      report_job_failure("Job {} ended with an error: {}", name, e.what());
    } catch (...) {
      report_job_failure("Job {} ended with an unknown error", name);
    }
  });
}

void spawn(std::string name, Task<void> job) { spawn(executor(), std::move(name), std::move(job)); }

Task<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> throw_if_dropped() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "run dropped");
  }
}

}  // namespace quarn::core
