/*
 * Checks the service-control layer by playing the service manager itself: a datagram socket bound
 * at the path NOTIFY_SOCKET names, which collects the status messages the code sends. The
 * dispatcher runs the service main on a thread of its own. That main registers the control
 * handler, signals its own process and reports status, and the handler records each control it is
 * handed. Other tests check refusal without a usable socket, how the variable decides whether a
 * manager is present, and the exit code that a restart request ends the process with.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/core/temp_dir.h"

namespace quarn::platform::service {
namespace {

// Plays the service manager: a bound datagram socket named by NOTIFY_SOCKET.
class ServiceManager {
 public:
  ServiceManager() : env_("NOTIFY_SOCKET", (dir_ / "notify").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most sizeof(sun_path) - 1 bytes into the zeroed address, so the path stays
    // terminated; a longer temporary path would be cut short and bind a different name.
    std::strncpy(addr.sun_path, (dir_ / "notify").c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~ServiceManager() { ::close(fd_); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    char buffer[512];
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes the drain non-blocking: it stops as soon as no datagram waits, and each
    // recv takes one whole datagram, cut at 512 bytes.
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Declared before env_ so the directory exists when env_'s initializer takes the socket path
  // from it.
  quarn::testing::TempDir dir_;
  quarn::testing::ScopedEnv env_;
  int fd_ = -1;
};

// The controls the handler saw (a power event as 13 * 100 + its type). The handler runs on the
// dispatcher's thread, the service polls from its own.
struct Seen {
  std::mutex mu;
  std::vector<std::uint32_t> controls;
  std::atomic<std::size_t> count{0};
};

// The mutex guards the vector against the other thread; count is atomic so the service main can
// spin on it without taking the lock.
std::uint32_t record(std::uint32_t control, std::uint32_t event_type, const void*, void* context) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard<std::mutex> lock(seen->mu);
  seen->controls.push_back(control == 13 ? control * 100 + event_type : control);
  ++seen->count;
  return kNoError;
}

TEST(ServiceControlTest, RunsTheServiceAndHandsItsControlsToTheHandler) {
  ServiceManager manager;
  Seen seen;
  std::thread::id main_thread;
  auto result = start_dispatcher("KIVLumoAgent", [&](std::vector<std::string> args) {
    main_thread = std::this_thread::get_id();
    EXPECT_EQ(args, (std::vector<std::string>{"KIVLumoAgent"}));
    // Signals sent before the handler exists are delivered once it is registered.
    ::kill(::getpid(), SIGHUP);
    EXPECT_FALSE(register_control_handler("OtherService", record, &seen));
    auto handle = register_control_handler("KIVLumoAgent", record, &seen);
    ASSERT_TRUE(handle);
    ServiceStatus running;
    running.current_state = kStateRunning;
    ASSERT_TRUE(set_service_status(*handle, running));
    for (int sig : {SIGUSR1, SIGPWR, SIGTERM}) ::kill(::getpid(), sig);
    // Spins until the handler has seen all four signals, the SIGHUP sent before registration
    // included, and only then reports stopped.
    while (seen.count < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ServiceStatus stopped;
    ASSERT_TRUE(set_service_status(*handle, stopped));
  });
  ASSERT_TRUE(result) << result.error().os_error();
  EXPECT_TRUE(main_thread != std::this_thread::get_id());
  // Signals pending together arrive in no fixed order.
  std::sort(seen.controls.begin(), seen.controls.end());
  // 13 * 100 + 10 gives 1310: one of the four controls arrived as a power event of type 10.
  EXPECT_EQ(seen.controls, (std::vector<std::uint32_t>{1, 6, 128, 1310}));
  // One datagram per status report: the running state sends READY=1, and a default-constructed
  // status sends STOPPING=1.
  EXPECT_EQ(manager.messages(), (std::vector<std::string>{"READY=1\nSTATUS=Running\n",
                                                          "STOPPING=1\nSTATUS=Stopped\n"}));
}

TEST(ServiceControlTest, OutsideAServiceManagerTheDispatcherFails) {
  quarn::testing::ScopedEnv unset("NOTIFY_SOCKET", "");
  bool ran = false;
  auto result = start_dispatcher("KIVLumoAgent", [&](std::vector<std::string>) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "IO error in winapi call");
  EXPECT_FALSE(ran);
  quarn::testing::ScopedEnv missing("NOTIFY_SOCKET", "/nonexistent/notify");
  EXPECT_FALSE(start_dispatcher("KIVLumoAgent", [&](std::vector<std::string>) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ServiceControlTest, OnlyAServiceManagerHasAServiceToRestart) {
  struct Case {
    const char* notify_socket;
    bool managed;
  } cases[] = {{"", false}, {"/run/systemd/notify", true}, {"@abstract-notify", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notify_socket);
    quarn::testing::ScopedEnv env("NOTIFY_SOCKET", c.notify_socket);
    EXPECT_EQ(runs_under_service_manager(), c.managed);
  }
  // restart_own_service ends the process with kRestartExitCode; the threadsafe style runs it in a
  // freshly started copy of the test program, so this process survives.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(restart_own_service(), ::testing::ExitedWithCode(kRestartExitCode), "");
}

}  // namespace
}  // namespace quarn::platform::service
