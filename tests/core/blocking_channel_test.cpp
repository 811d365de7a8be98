#include "core/blocking_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarn::core {
namespace {

TEST(BlockingChannelTest, DeliversInOrderAndReportsEitherSideGone) {
  auto [tx, rx] = make_blocking_channel<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 100; ++i) {
    Result<int> got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, i);
  }
  producer.join();
  // The only sender is gone: receiving fails instead of blocking.
  Result<int> closed = rx.recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "receiving on a closed channel");

  auto [tx2, rx2] = make_blocking_channel<int>();
  BlockingSender<int> copy = tx2;
  { auto gone = std::move(rx2); }
  Status sent = copy.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), "sending on a closed channel");
}

TEST(BlockingChannelTest, ValueSentBeforeTheLastSenderGoesIsStillReceived) {
  auto [tx, rx] = make_blocking_channel<int>();
  ASSERT_TRUE(tx.send(7));
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 7);
  EXPECT_FALSE(rx.recv());
}

}  // namespace
}  // namespace quarn::core
