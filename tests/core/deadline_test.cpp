#include "core/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "core/runtime.h"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The deadline side of a race ends quietly when the work wins, reports an expiry as the race's
// outcome, and turns a cancellation of the whole race back into `operation_aborted`.
TEST(DeadlineTest, DeadlineSideOfARace) {
  Runtime runtime(2);
  auto race = [](std::chrono::milliseconds work_takes,
                 std::chrono::milliseconds limit) -> Task<std::string> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto work = sleep(work_takes);
    auto deadline = core::deadline(timer);
    auto raced = co_await (std::move(work) || std::move(deadline));
    if (raced.index() == 0) co_return "work";
    check_expired(std::get<1>(raced));
    co_return "expired";
  };
  EXPECT_EQ(runtime.block_on(race(1ms, 10s)), "work");
  EXPECT_EQ(runtime.block_on(race(10s, 20ms)), "expired");

  // Cancelled from outside: the work's sleep fails, the deadline's wait ends with an error, and
  // the race ends as the throwing wait made it end.
  std::string inner_outcome = "not ended";
  auto cancelled = [&race](std::string* outcome) -> Task<void> {
    boost::asio::steady_timer outer(co_await boost::asio::this_coro::executor, 20ms);
    auto inner = [&race](std::string* out) -> Task<void> {
      try {
        *out = co_await race(10s, 10s);
      } catch (const boost::system::system_error& e) {
        *out = e.code() == boost::asio::error::operation_aborted ? "aborted" : e.what();
      }
    };
    auto run = inner(outcome);
    auto wait = outer.async_wait(boost::asio::use_awaitable);
    auto raced = co_await (std::move(run) || std::move(wait));
    EXPECT_EQ(raced.index(), 1u);
  };
  runtime.block_on(cancelled(&inner_outcome));
  EXPECT_EQ(inner_outcome, "aborted");
}

// The whole-operation deadline runs the action it watches with once its time has passed, at
// once when it has passed already, and never after `clear` or for a deadline without a time.
TEST(DeadlineTest, RunsTheWatchedActionOnceTheTimeHasPassed) {
  boost::asio::io_context ioc;
  auto strand = boost::asio::make_strand(ioc);
  using Clock = Deadline::Clock;

  int fired = 0;
  Deadline soon(strand, Clock::now() + 20ms);
  soon.watch([&] { ++fired; });
  EXPECT_FALSE(soon.expired());
  ioc.run_for(2s);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(soon.expired());
  // Watched again after it passed: the action runs on the spot.
  soon.watch([&] { fired += 10; });
  EXPECT_EQ(fired, 11);

  ioc.restart();
  int cleared = 0;
  Deadline disarmed(strand, Clock::now() + 20ms);
  disarmed.watch([&] { ++cleared; });
  disarmed.clear();
  ioc.run_for(2s);
  EXPECT_EQ(cleared, 0);
  EXPECT_TRUE(disarmed.expired());

  ioc.restart();
  int never = 0;
  Deadline none(strand, std::nullopt);
  none.watch([&] { ++never; });
  ioc.run_for(50ms);
  EXPECT_EQ(never, 0);
  EXPECT_FALSE(none.expired());
  EXPECT_FALSE(none.at().has_value());
}

// Dropped before its time: the timer is cancelled and the action never runs.
TEST(DeadlineTest, ADroppedDeadlineRunsNothing) {
  boost::asio::io_context ioc;
  int fired = 0;
  {
    Deadline d(boost::asio::make_strand(ioc), Deadline::Clock::now() + 20ms);
    d.watch([&] { ++fired; });
  }
  ioc.run_for(2s);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace quarn::core
