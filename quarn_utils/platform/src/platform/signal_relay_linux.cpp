#include "platform/signal_relay_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/os_error.h"

namespace quarn::platform::detail {

namespace {

std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
std::mutex g_mu;
SignalRelay* g_relay = nullptr;
std::vector<std::pair<int, struct sigaction>> g_previous;

extern "C" void relay_signal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    if (::write(fd, &byte, 1) != 1) {
      // Only a relay taken down meanwhile (its pipe closed) refuses it: the signal has nobody to
      // go to then, and nothing more is safe inside a signal handler.
    }
  }
  errno = saved;
}

}  // namespace

Result<SignalRelay*> SignalRelay::install(const std::vector<int>& signals) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_relay != nullptr) return fail("a signal handler is already installed");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  g_read_fd = fds[0];
  g_write_fd.store(fds[1]);
  for (int sig : signals) {
    struct sigaction action {};
    action.sa_handler = relay_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    if (::sigaction(sig, &action, &previous) != 0) {
      const int err = errno;
      for (auto& [s, p] : g_previous) ::sigaction(s, &p, nullptr);
      g_previous.clear();
      ::close(fds[0]);
      ::close(fds[1]);
      g_read_fd = -1;
      g_write_fd.store(-1);
      return fail(os_error_text(err));
    }
    g_previous.emplace_back(sig, previous);
  }
  g_relay = new SignalRelay();
  return g_relay;
}

void SignalRelay::uninstall() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_relay == nullptr) return;
  for (auto& [s, p] : g_previous) ::sigaction(s, &p, nullptr);
  g_previous.clear();
  const int wfd = g_write_fd.exchange(-1);
  if (wfd >= 0) ::close(wfd);
  if (g_read_fd >= 0) ::close(g_read_fd);
  g_read_fd = -1;
  delete g_relay;
  g_relay = nullptr;
}

std::uint8_t SignalRelay::next() {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t n = ::read(g_read_fd, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return 0;  // the pipe is gone
  }
}

void SignalRelay::wake(std::uint8_t byte) {
  const int fd = g_write_fd.load();
  if (fd >= 0 && ::write(fd, &byte, 1) != 1) {
    // Only a relay taken down meanwhile (its pipe closed) refuses it: nobody waits to be woken.
  }
}

}  // namespace quarn::platform::detail
