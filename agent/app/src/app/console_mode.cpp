#include "app/console_mode.h"

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <variant>

#include "app/polling.h"
#include "app/single_instance.h"
#include "core/blocking_channel.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "platform/console_control.h"
#include "store/db/init.h"
#include "system/shell/powershell.h"

namespace quarn::app {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "quarn";
constexpr std::string_view kUtilsLogTarget = "quarn::utils::machine_utils::windows_utils";
constexpr std::string_view kDisplayName = "KIV Lumo Agent";
constexpr std::string_view kMessageBoxText =
    "There's currently another instance of the agent running";
constexpr auto kWatchdogDelay = std::chrono::seconds(10);

using CtrlC = std::monostate;

// The Ctrl-C channel's sender, owned by the handler for the rest of the process.
std::mutex g_ctrl_c_mu;
std::optional<core::BlockingSender<CtrlC>> g_ctrl_c_tx;

// Ends the process with exit code 1 at `deadline`. The time limit around the sleep of the design
// changes nothing here: the sleep began with the watchdog and ends at the same instant.
core::Task<void> exit_watchdog_task(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  core::exit_process(1);
}

// With the default log kind everything the agent says goes to the system log, and a console
// start would show nothing of its progress: say once where to look.
void show_log_destination() {
  std::string text;
  if (logger::max_level() == logger::Level::Off) {
    text = "KIV Lumo Agent: the log is off (log_level OFF)\n";
  } else {
    const std::string where = logger::destination();
    text = fmt::format("KIV Lumo Agent logs at {} and above to {}",
                       logger::level_name(logger::max_level()),
                       where.empty() ? std::string("an unknown place") : where);
    if (where != logger::kConsoleDestination) {
      text += "; to see the log here: kiv-lumo-agent set-setting log_provider Terminal";
    }
    text += "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::int32_t> parse_instance_count(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void spawn_exit_after_delay() {
  core::spawn("exit_watchdog_task",
              exit_watchdog_task(std::chrono::steady_clock::now() + kWatchdogDelay));
}

core::Task<void> check_other_instances() {
  core::Result<system::shell::Output> run =
      co_await system::shell::run_script(std::string(kInstanceCountScript));
  if (!run) {
    QLOG_AT(logger::Level::Error, kUtilsLogTarget, "Unable to check for other {} services",
            kDisplayName);
    co_return;
  }
  if (!run->stdout_text) co_return;
  std::optional<std::int32_t> count = parse_instance_count(*run->stdout_text);
  if (!count || *count <= 1) co_return;
  refuse_second_instance();
}

void refuse_second_instance() {
  QLOG_AT(logger::Level::Error, kUtilsLogTarget, "{}", kAnotherInstanceText);
  spawn_exit_after_delay();
  platform::show_message_box(kMessageBoxText, kDisplayName);
  core::exit_process(1);
}

void ctrl_c_handler() {
  std::lock_guard<std::mutex> lock(g_ctrl_c_mu);
  if (!g_ctrl_c_tx) return;
  if (core::Status sent = g_ctrl_c_tx->send(CtrlC{}); !sent) {
    // After run_console stopped receiving the process is ending already: the event is not needed.
    QLOG_DEBUG("Ctrl-C not passed on: {}", sent.error().display());
  }
}

core::Task<void> run_console() {
  if (claim_data_folder() == DataFolderClaim::AnotherInstance) refuse_second_instance();
  co_await check_other_instances();
  store::db::init_database();
  show_log_destination();
  co_await app::run_agent();

  auto [tx, rx] = core::make_blocking_channel<CtrlC>();
  {
    std::lock_guard<std::mutex> lock(g_ctrl_c_mu);
    g_ctrl_c_tx.emplace(std::move(tx));
  }
  if (core::Status installed = platform::install_console_control_handler(ctrl_c_handler);
      !installed) {
    core::panic("Error sending Ctrl-C to agent: " + installed.error().display());
  }
  QLOG_INFO("Waiting for Ctrl-C...");
  // Blocks the main thread on purpose: the agent's jobs run on the runtime's workers.
  if (core::Result<CtrlC> got = rx.recv(); !got) {
    QLOG_ERROR("Could not receive Ctrl-C from agent: {}", got.error().display());
  }
}

}  // namespace quarn::app
