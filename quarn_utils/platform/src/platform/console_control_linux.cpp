#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console_control.h"
#include "platform/signal_relay_linux.h"

namespace quarn::platform {

namespace {

constexpr std::uint8_t kStopThread = 0xFF;

std::mutex g_mu;
// The console-signal thread lives as long as the process: it is never destroyed while joinable
// (which would end the process at exit), only joined by the tests' uninstall.
std::thread* g_thread = nullptr;
detail::SignalRelay* g_relay = nullptr;
bool g_installed = false;

}  // namespace

core::Status install_console_control_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_installed) return core::fail("Multiple handlers");
  auto relay = detail::SignalRelay::install({SIGINT, SIGTERM, SIGHUP});
  if (!relay) return core::fail(relay.error());
  detail::SignalRelay* r = *relay;
  g_thread = new std::thread([r, handler = std::move(handler)] {
    for (;;) {
      const std::uint8_t byte = r->next();
      if (byte == 0 || byte == kStopThread) return;
      handler();
    }
  });
  g_relay = r;
  g_installed = true;
  return {};
}

void show_message_box(std::string_view text, std::string_view title) {
  std::string line = std::string(title) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace testing {
void uninstall_console_control_handler() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_installed) return;
  // The relay's pipe is still open here, so the thread reads the stop byte and ends.
  g_relay->wake(kStopThread);
  g_thread->join();
  delete g_thread;
  g_thread = nullptr;
  detail::SignalRelay::uninstall();
  g_relay = nullptr;
  g_installed = false;
}
}  // namespace testing

}  // namespace quarn::platform
