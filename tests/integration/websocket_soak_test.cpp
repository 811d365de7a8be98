// Resource use of the websocket job over many connections: 1,000 attempts of the keep-alive loop
// against the local test backend (challenge, upgrade over TLS, join, a session that the silent
// backend lets time out, drop), with open file descriptors and resident memory sampled after a
// warm-up and at the end. Long: disabled in the default run; scripts/websocket_soak.sh runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/backend/auth.h"
#include "core/runtime.h"
#include "jobs/keep_alive.h"
#include "support/client/backend_device.h"
#include "support/net/test_backend.h"

namespace quarn::jobs {
namespace {

using namespace std::chrono_literals;

// Counts the entries in /proc/self/fd; the directory handle the iterator holds open is among them,
// but it is there for every sample, so comparisons are unaffected.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  // statm's second field is resident pages, so for example 3000 pages × 4096 bytes / 1024 gives
  // 12000 KiB; an unreadable file leaves it at 0.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

struct Sample {
  std::size_t fds = 0;
  std::size_t rss_kib = 0;
};

// The DISABLED_ prefix keeps gtest from running this unless disabled tests are requested.
TEST(WebsocketSoak, DISABLED_ThousandConnectDisconnectCyclesHoldNoDescriptorsOrMemory) {
  constexpr std::uint64_t kCycles = 1000;
  constexpr std::uint64_t kWarmUp = 100;
  quarn::testing::TestBackend backend;
  // With a silent backend each session ends by timing out after the upgrade.
  backend.configure({{"silent", true}});
  quarn::testing::BackendDevice device(backend, "dvc_5050505050505050505050505050505a");
  core::Runtime rt(2);

  client::backend::JwtTokenCache cache;
  std::uint64_t attempts = 0;
  Sample warm, end;
  KeepAliveOptions options;
  options.max_attempts = kCycles;
  // Short session timings keep a thousand cycles fast.
  options.session = {20ms, 60ms};
  options.connect.token_cache = &cache;
  // The injected sleep returns at once, and each call counts one attempt and takes samples.
  options.sleep = [&](std::chrono::nanoseconds) -> core::Task<void> {
    ++attempts;
    // Sampling after 100 attempts rather than at the start keeps one-time allocations from early
    // cycles out of the measured growth.
    if (attempts == kWarmUp) warm = {open_fds(), resident_kib()};
    if (attempts == kCycles) end = {open_fds(), resident_kib()};
    co_return;
  };
  const auto start = std::chrono::steady_clock::now();
  // The coroutine takes the client and options as parameters, so its frame holds them for the
  // whole loop.
  rt.block_on([](std::shared_ptr<DorvaleClient> c, KeepAliveOptions o) -> core::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto downloads = core::make_queue<std::vector<quarn::model::Task>>(ex);
    core::BroadcastSender<std::string> cancel(ex, 64);
    auto scans = core::Semaphore::create(ex, 1);
    // Nothing is sent on cancel, so the run is bounded by max_attempts.
    auto loop = keep_socket_alive_with(c, cancel, downloads.first, scans, std::move(o));
    co_await std::move(loop);
  }(device.client(), std::move(options)));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const auto connections = backend.connections();
  std::size_t accepted = 0;
  // An entry without an "accepted" field counts as not accepted.
  for (const auto& c : connections) accepted += c.value("accepted", false) ? 1 : 0;
  std::printf(
      "websocket soak: %llu cycles in %.1f s, %zu upgrades accepted; fds %zu -> %zu; "
      "RSS %zu KiB -> %zu KiB (after %llu cycles -> after %llu)\n",
      static_cast<unsigned long long>(attempts), seconds, accepted, warm.fds, end.fds, warm.rss_kib,
      end.rss_kib, static_cast<unsigned long long>(kWarmUp),
      static_cast<unsigned long long>(kCycles));
  EXPECT_EQ(attempts, kCycles);
  // Every attempt must have reached an accepted upgrade, not merely been tried.
  EXPECT_EQ(accepted, kCycles);
  EXPECT_LE(end.fds, warm.fds) << "open file descriptors grew";
  // Allows 2 MiB of slack for allocator noise in resident memory.
  EXPECT_LE(end.rss_kib, warm.rss_kib + 2048) << "resident memory grew by more than 2 MiB";
}

}  // namespace
}  // namespace quarn::jobs
