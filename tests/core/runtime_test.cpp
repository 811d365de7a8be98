#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/crash_reporter.h"
#include "core/failure_report.h"
#include "core/panic.h"
#include "core/sync.h"

namespace quarn::core {
namespace {

// What the core handed to its failure report (the logger installs itself there in the agent).
std::mutex reported_mu;
std::vector<std::string> reported;

void keep_report(std::string_view target, std::string_view message) {
  std::lock_guard lock(reported_mu);
  reported.push_back(std::string(target) + ": " + std::string(message));
}

bool was_reported(const std::string& text) {
  std::lock_guard lock(reported_mu);
  for (const auto& r : reported) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(RuntimeTest, SpawnedFailureEndsOnlyThatJobAndIsLogged) {
  set_failure_report(&keep_report);
  Runtime runtime(2);
  std::atomic<bool> other_ran{false};
  auto failing = []() -> Task<void> {
    co_await sleep(1ms);
    panic("job broke");
  };
  auto other = [](std::atomic<bool>* flag) -> Task<void> {
    co_await sleep(20ms);
    flag->store(true);
  };
  spawn("failing", failing());
  spawn("other", other(&other_ran));
  auto wait = []() -> Task<void> { co_await sleep(200ms); };
  runtime.block_on(wait());
  EXPECT_TRUE(other_ran.load());
  EXPECT_TRUE(was_reported("Job failing panicked: job broke"));
  set_failure_report(nullptr);
}

// Work posted to the blocking pool that throws is reported with what it threw, and the pool's
// thread goes on with the next work.
TEST(RuntimeTest, PostedBlockingWorkThatThrowsIsReported) {
  set_failure_report(&keep_report);
  BlockingPool pool(1);
  std::atomic<bool> next_ran{false};
  pool.post([] { throw std::runtime_error("posted work broke"); });
  pool.post([&next_ran] { next_ran.store(true); });
  for (int i = 0; i < 500 && !next_ran.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(next_ran.load());
  EXPECT_TRUE(
      was_reported("quarn::runtime: A blocking job ended with an error: posted work broke"));
  set_failure_report(nullptr);
  pool.shutdown();
}

// ---- the blocking pool's life ----

// How long a step that should come at once may take on a loaded machine.
constexpr std::chrono::milliseconds kBound = 10s;

// Polls `done` until it holds or `limit` passes; gives whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kBound) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `scenario` on a thread of its own and gives whether it ended within `limit`, so that a pool
// that deadlocks fails the test instead of hanging it. A stuck scenario is left behind with what
// it holds: it keeps its pool on the heap and its state in shared pointers.
bool ends_within(std::chrono::milliseconds limit, std::function<void()> scenario) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  std::thread runner([ended, scenario = std::move(scenario)] {
    scenario();
    ended->set_value();
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

// Raises `flag` as the calling thread ends, `delay` into its thread-local clean-up: a thread whose
// flag is not up yet has not been joined.
void flag_thread_end(std::shared_ptr<std::atomic<bool>> flag, std::chrono::milliseconds delay) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> flag;
    std::chrono::milliseconds delay{0};
    ~Mark() {
      if (!flag) return;
      std::this_thread::sleep_for(delay);
      flag->store(true);
    }
  };
  thread_local Mark mark;
  mark.flag = std::move(flag);
  mark.delay = delay;
}

// What the tests of a pool's jobs watch, shared with the jobs.
struct Watch {
  std::atomic<bool> call_started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> call_ended{false};
  std::atomic<bool> call_thread_ended{false};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> poster_gone{false};  // its post has returned
  std::atomic<bool> posted_ran{false};
  // Taken by the scenario at the moments the test asserts on.
  std::atomic<bool> poster_gone_then{false};
  std::atomic<bool> call_ended_then{false};
  std::atomic<bool> call_thread_ended_then{false};
};

// A call that holds its thread until the test releases it.
std::function<void()> held_call(std::shared_ptr<Watch> watch) {
  return [watch] {
    flag_thread_end(std::shared_ptr<std::atomic<bool>>(watch, &watch->call_thread_ended), 0ms);
    watch->call_started = true;
    eventually([&] { return watch->release.load(); });
    watch->call_ended = true;
  };
}

// State captured by a job that, as it is destroyed, posts one more job to the pool.
class PostsWhenDestroyed {
 public:
  PostsWhenDestroyed(BlockingPool* pool, std::shared_ptr<Watch> watch)
      : pool_(pool), watch_(std::move(watch)) {}
  PostsWhenDestroyed(const PostsWhenDestroyed&) = delete;
  PostsWhenDestroyed& operator=(const PostsWhenDestroyed&) = delete;
  ~PostsWhenDestroyed() {
    auto watch = watch_;
    pool_->post([watch] { watch->posted_ran = true; });
    watch_->poster_gone = true;
  }

 private:
  BlockingPool* pool_;
  std::shared_ptr<Watch> watch_;
};

std::function<void()> posting_job(BlockingPool* pool, std::shared_ptr<Watch> watch) {
  return [poster = std::make_shared<PostsWhenDestroyed>(pool, watch), watch] {
    watch->queued_ran = true;
  };
}

// Threads left without work end after the idle time-out, and the next post joins them: their
// thread-local clean-up is over before it returns.
TEST(BlockingPoolTest, IdleThreadsEndAndTheNextPostJoinsThem) {
  BlockingPool pool(2, 50ms);
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;
  for (int i = 0; i < 2; ++i) {
    ended.push_back(std::make_shared<std::atomic<bool>>(false));
    // Each job waits for the other, so that both threads start.
    pool.post([started, flag = ended.back()] {
      flag_thread_end(flag, 300ms);
      ++*started;
      eventually([&] { return started->load() == 2; });
    });
  }
  ASSERT_TRUE(eventually([&] { return started->load() == 2; }));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  pool.post([ran] { ran->store(true); });
  EXPECT_TRUE(ended[0]->load());
  EXPECT_TRUE(ended[1]->load());
  EXPECT_TRUE(eventually([&] { return ran->load(); }));
}

// The destructor waits for the threads outside a call to leave their loop, whatever their idle
// time-out, and joins them.
TEST(BlockingPoolTest, DestroyingThePoolJoinsItsIdleThreads) {
  auto* pool = new BlockingPool(1, std::chrono::hours(1));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  pool->post([ended, ran] {
    flag_thread_end(ended, 300ms);
    ran->store(true);
  });
  ASSERT_TRUE(eventually([&] { return ran->load(); }));
  auto joined = std::make_shared<std::atomic<bool>>(false);
  auto destroy = [pool, ended, joined] {
    delete pool;
    joined->store(ended->load());
  };
  EXPECT_TRUE(ends_within(kBound, destroy)) << "the pool's destructor did not return";
  EXPECT_TRUE(joined->load());
}

// A job whose captured state posts to the pool as the job is destroyed: after running, the post is
// taken and its job runs.
TEST(BlockingPoolTest, ARunJobMayPostAsItIsDestroyed) {
  auto watch = std::make_shared<Watch>();
  auto scenario = [watch] {
    auto* pool = new BlockingPool(1);
    pool->post(posting_job(pool, watch));
    if (!eventually([&] { return watch->posted_ran.load(); })) return;  // the pool is stuck
    delete pool;
  };
  EXPECT_TRUE(ends_within(2 * kBound, scenario)) << "the pool deadlocked";
  EXPECT_TRUE(watch->queued_ran.load());
  EXPECT_TRUE(watch->poster_gone.load());
  EXPECT_TRUE(watch->posted_ran.load());
}

// Shutting down drops the queued jobs, outside the pool's lock: a job whose captured state posts as
// it goes is destroyed by the time shutdown returns, and its post is refused.
TEST(BlockingPoolTest, AJobDroppedByShutdownMayPostAsItIsDestroyed) {
  auto watch = std::make_shared<Watch>();
  auto stopped = std::make_shared<std::shared_ptr<const std::atomic<bool>>>();
  auto scenario = [watch, stopped] {
    auto* pool = new BlockingPool(1);
    *stopped = pool->stopped_flag();
    pool->post(held_call(watch));
    pool->post(posting_job(pool, watch));
    if (!eventually([&] { return watch->call_started.load(); })) return;
    pool->shutdown();
    watch->poster_gone_then = watch->poster_gone.load();
    watch->release = true;
    eventually([&] { return watch->call_ended.load(); });
    delete pool;
    watch->call_thread_ended_then = watch->call_thread_ended.load();
  };
  EXPECT_TRUE(ends_within(2 * kBound, scenario)) << "the pool deadlocked";
  EXPECT_TRUE(watch->poster_gone_then.load());
  EXPECT_TRUE(watch->call_ended.load());
  EXPECT_TRUE(watch->call_thread_ended_then.load());
  EXPECT_FALSE(watch->queued_ran.load());
  EXPECT_FALSE(watch->posted_ran.load());
  ASSERT_TRUE(*stopped);
  EXPECT_TRUE((*stopped)->load());
}

// The destructor drops the queued jobs outside the pool's lock (a job whose captured state posts as
// it goes is refused, not deadlocked), gives a running call 200 ms and then leaves it to end on its
// own: it ends later without touching anything the pool freed (the sanitizer build checks that).
TEST(BlockingPoolTest, DestroyingThePoolDropsQueuedJobsAndLeavesALongCall) {
  auto watch = std::make_shared<Watch>();
  auto scenario = [watch] {
    auto* pool = new BlockingPool(1);
    pool->post(held_call(watch));
    pool->post(posting_job(pool, watch));
    if (!eventually([&] { return watch->call_started.load(); })) return;
    delete pool;
    watch->poster_gone_then = watch->poster_gone.load();
    watch->call_ended_then = watch->call_ended.load();
    watch->release = true;
    eventually([&] { return watch->call_thread_ended.load(); });
  };
  EXPECT_TRUE(ends_within(2 * kBound, scenario)) << "the pool deadlocked";
  EXPECT_TRUE(watch->poster_gone_then.load());
  EXPECT_FALSE(watch->call_ended_then.load());
  EXPECT_TRUE(watch->call_ended.load());
  // Its thread has left its loop, through the pool's state, and ended.
  EXPECT_TRUE(watch->call_thread_ended.load());
  EXPECT_FALSE(watch->queued_ran.load());
  EXPECT_FALSE(watch->posted_ran.load());
}

TEST(RuntimeTest, SpawnBlockingReturnsValuesAndExceptions) {
  Runtime runtime(2);
  auto body = []() -> Task<int> {
    int a = co_await spawn_blocking([] { return 20; });
    int b = 0;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      b = std::string(e.what()) == "boom" ? 22 : -1;
    }
    co_return a + b;
  };
  EXPECT_EQ(runtime.block_on(body()), 42);
}

TEST(RuntimeTest, SpawnBlockingLosesARaceWithoutWaitingForTheCall) {
  Runtime runtime(2);
  auto body = []() -> Task<std::chrono::milliseconds> {
    auto start = std::chrono::steady_clock::now();
    auto slow = spawn_blocking([] {
      std::this_thread::sleep_for(2s);
      return 1;
    });
    auto fast = sleep(20ms);
    auto result = co_await (std::move(slow) || std::move(fast));
    EXPECT_EQ(result.index(), 1u);
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  };
  EXPECT_LT(runtime.block_on(body()), 1s);
}

// A blocking call that outlives its runtime (the process is ending while a file is still being
// read) must finish without touching the event loop that is gone.
TEST(RuntimeTest, ABlockingCallEndingAfterItsRuntimeIsDroppedTouchesNothing) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime runtime(2);
    auto job = [](std::shared_ptr<std::atomic<bool>> begun,
                  std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      co_await spawn_blocking([begun, done] {
        begun->store(true);
        std::this_thread::sleep_for(300ms);
        done->store(true);
      });
    };
    spawn("slow blocking call", job(started, finished));
    // The call is under way (on a loaded machine its thread may take a while to get there).
    auto wait = [](std::shared_ptr<std::atomic<bool>> begun) -> Task<void> {
      for (int i = 0; i < 1000 && !begun->load(); ++i) co_await sleep(10ms);
    };
    runtime.block_on(wait(started));
    ASSERT_TRUE(started->load());
  }
  // The runtime is destroyed; the call is still sleeping and completes afterwards.
  for (int i = 0; i < 1000 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  std::this_thread::sleep_for(50ms);
  // A new runtime works as usual afterwards.
  Runtime again(1);
  auto body = []() -> Task<int> { co_return co_await spawn_blocking([] { return 7; }); };
  EXPECT_EQ(again.block_on(body()), 7);
}
TEST(BroadcastTest, EveryReceiverGetsValuesAndALaggingOneLosesTheOldest) {
  Runtime runtime(2);
  BroadcastSender<std::string> tx(runtime.executor(), 4);
  EXPECT_EQ(tx.send("nobody"), 0u);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(tx.send(std::to_string(i)), 2u);
  // Both lag by 6 with room for 4: 0 and 1 are gone.
  for (auto* r : {&a, &b}) {
    for (int i = 2; i < 6; ++i) {
      auto v = r->try_recv();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, std::to_string(i));
    }
    EXPECT_FALSE(r->try_recv());
  }
  auto wait = [](BroadcastReceiver<std::string> r) -> Task<std::string> {
    co_return co_await r.recv();
  };
  tx.send("later");
  EXPECT_EQ(runtime.block_on(wait(a)), "later");
}

// A runner subscribes once per pass and drops the receiver at the pass's end; with nothing ever
// sent, the dropped subscriptions must not pile up.
TEST(BroadcastTest, DroppedReceiversAreNotKeptWhenNothingIsSent) {
  Runtime runtime(1);
  BroadcastSender<std::string> tx(runtime.executor(), 4);
  auto kept = tx.subscribe();
  for (int pass = 0; pass < 1000; ++pass) {
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.try_recv());
  }
  EXPECT_LE(tx.subscriptions(), 2u);
  EXPECT_EQ(tx.send("cancel"), 1u);
  EXPECT_EQ(kept.try_recv(), "cancel");
}

// The losing side of a race waits on a receiver and is cancelled when the other side wins: that
// wait ends with operation_aborted, not with an exception or a value.
TEST(BroadcastTest, AWaitCancelledByALostRaceEndsAsAborted) {
  Runtime runtime(1);
  BroadcastSender<std::string> tx(runtime.executor(), 4);
  auto subscribed = tx.subscribe();
  auto race = [&]() -> Task<std::tuple<boost::system::error_code, std::string>> {
    std::tuple<boost::system::error_code, std::string> seen;
    auto wait = [&seen](BroadcastReceiver<std::string> rx) -> Task<void> {
      seen = co_await rx.recv_or_error();
    };
    co_await (sleep(1ms) || wait(subscribed));
    co_return seen;
  };
  const auto [ec, value] = runtime.block_on(race());
  EXPECT_EQ(ec, boost::asio::error::operation_aborted);
  EXPECT_EQ(value, "");
}

TEST(QueueTest, EachItemGoesToOneConsumerAndTheQueueClosesWithItsSenders) {
  Runtime runtime(2);
  auto [tx, rx] = make_queue<int>(runtime.executor());
  auto rx2 = rx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  auto take = [](QueueReceiver<int> r) -> Task<std::optional<int>> { co_return co_await r.recv(); };
  auto first = runtime.block_on(take(rx));
  auto second = runtime.block_on(take(rx2));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first + *second, 3);
  { auto moved = std::move(tx); }  // the last sender is gone
  EXPECT_FALSE(runtime.block_on(take(rx)).has_value());
}

TEST(QueueTest, SendFailsWithoutReceivers) {
  Runtime runtime(1);
  auto pair = make_queue<int>(runtime.executor());
  auto tx = pair.first;
  { auto gone = std::move(pair.second); }
  EXPECT_FALSE(tx.send(1));
}

TEST(SemaphoreTest, PermitsAreCountedReturnedAndWaitsCanBeCancelled) {
  Runtime runtime(2);
  auto sem = Semaphore::create(runtime.executor(), 2);
  auto p1 = sem->try_acquire();
  auto p2 = sem->try_acquire();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(sem->available(), 0u);
  EXPECT_FALSE(sem->try_acquire());
  // A wait that loses a race is withdrawn and does not swallow a permit.
  auto race = [](std::shared_ptr<Semaphore> s) -> Task<std::size_t> {
    auto acquire = s->acquire();
    auto timeout = sleep(20ms);
    auto r = co_await (std::move(acquire) || std::move(timeout));
    co_return r.index();
  };
  EXPECT_EQ(runtime.block_on(race(sem)), 1u);
  p1->release();
  EXPECT_EQ(sem->available(), 1u);
  auto p3 = sem->try_acquire();
  EXPECT_TRUE(p3);
  // A waiter is woken by a release.
  auto waiter = [](std::shared_ptr<Semaphore> s) -> Task<bool> {
    auto p = co_await s->acquire();
    co_return static_cast<bool>(p);
  };
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    p2->release();
  });
  EXPECT_TRUE(runtime.block_on(waiter(sem)));
  releaser.join();
}

TEST(CrashReporterTest, OffWithoutEndpointAndPostsFatalErrorsWhenOn) {
  std::vector<std::pair<std::string, crash::Report>> sent;
  crash::set_transport([&](const std::string& endpoint, const crash::Report& report) {
    sent.emplace_back(endpoint, report);
  });
  {
    auto off = crash::start("", "quarn@5.11.9");
    EXPECT_FALSE(off.active());
    crash::report_fatal("ignored", "here", "");
  }
  EXPECT_TRUE(sent.empty());
  {
    auto on = crash::start("https://crash.example/report", "quarn@5.11.9");
    EXPECT_TRUE(on.active());
    EXPECT_THROW(panic("it broke"), Panic);
  }
  crash::report_fatal("after close", "here", "");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "https://crash.example/report");
  const crash::Report& body = sent[0].second;
  EXPECT_EQ(body.release, "quarn@5.11.9");
  EXPECT_EQ(body.message, "it broke");
  EXPECT_NE(body.location.find("runtime_test.cpp"), std::string::npos);
  EXPECT_FALSE(body.stacktrace.empty());
  crash::set_transport(nullptr);
}

}  // namespace
}  // namespace quarn::core
