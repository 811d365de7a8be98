#include "platform/unique_random.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

namespace quarn::platform {
namespace {

using Key = std::array<std::uint8_t, 16>;

// Over several blocks' worth of draws nothing comes back twice, and a request larger than a
// block is served as well.
TEST(UniqueRandomTest, BytesAreNeverHandedOutTwice) {
  std::set<Key> seen;
  for (int i = 0; i < 2000; ++i) {
    Key k{};
    ASSERT_TRUE(unique_random_bytes(k));
    EXPECT_TRUE(seen.insert(k).second) << i;
  }
  std::vector<std::uint8_t> big(100'000);
  ASSERT_TRUE(unique_random_bytes(big));
  std::set<Key> chunks;
  for (std::size_t at = 0; at + 16 <= big.size(); at += 16) {
    Key k{};
    std::copy(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + 16),
              k.begin());
    chunks.insert(k);
  }
  EXPECT_EQ(chunks.size(), big.size() / 16);
}

// A forked child starts from the same memory as its parent: it must still not hand out the bytes
// its parent hands out next from the thread's block.
TEST(UniqueRandomTest, AForkedChildDoesNotShareItsParentsBlock) {
  Key warm{};
  ASSERT_TRUE(unique_random_bytes(warm));  // the block is drawn and partly used
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Key k{};
    const bool ok = static_cast<bool>(unique_random_bytes(k));
    const bool written = ok && ::write(fds[1], k.data(), k.size()) == 16;
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Key parent{};
  ASSERT_TRUE(unique_random_bytes(parent));
  Key child{};
  std::size_t got = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (got < child.size() && ::poll(&p, 1, 10'000) == 1) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  if (got < child.size()) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(got, child.size());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child, parent);
}

}  // namespace
}  // namespace quarn::platform
