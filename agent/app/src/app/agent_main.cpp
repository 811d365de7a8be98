#include "app/agent_main.h"

#include <chrono>
#include <clocale>
#include <cstdio>

#include "app/cli.h"
#include "app/console_mode.h"
#include "app/runtime_threads.h"
#include "app/windows_service_wrapper.h"
#include "core/crash_reporter.h"
#include "core/data_dir.h"
#include "core/overloaded.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "net/http_client.h"
#include "net/trust_store.h"
#include "platform/memory_tuning.h"
#include "platform/system_proxy.h"
#include "store/commands/settings_commands.h"
#include "store/db/store_state.h"

namespace quarn::app {

namespace {
constexpr std::string_view kLogTarget = "quarn::service::windows_service_wrapper";
// Start-up (the store, the registration, the join) is over within seconds; work that comes later
// (tasks, scans, downloads) brings its own code and buffers in, which the next round gives back.
constexpr auto kFirstMemoryRelease = std::chrono::seconds(30);
constexpr auto kMemoryReleaseEvery = std::chrono::minutes(10);

// The agent idles most of its life: what start-up and bursts of work left resident is given back
// now and then (see platform::release_idle_memory).
core::Task<void> release_idle_memory_task() {
  co_await core::sleep(kFirstMemoryRelease);
  for (;;) {
    platform::release_idle_memory();
    co_await core::sleep(kMemoryReleaseEvery);
  }
}

core::Task<void> prepare_trust_store() { co_await core::spawn_blocking(net::prepare_trust_store); }

[[noreturn]] void fail_settings_command(const std::string& message) {
  const std::string text = message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  core::exit_process(1);
}

// Runs one settings command; its text on standard output, or its error on standard error and
// exit code 1. The commands need the store that the agent's first start creates: without it they
// say so at once, naming the folder, instead of creating an empty database; a store this account
// may not open is named as such.
void run_settings_command(const app::SettingsCommand& command) {
  const store::db::StoreState state = store::db::store_state();
  if (state == store::db::StoreState::NoAccess) {
    fail_settings_command("The agent's store " + core::data_dir::database_file().string() +
                          " cannot be opened by this account (permission denied): run the "
                          "settings commands as root, or as the account the agent runs under");
  }
  // A link in the place of the folder or of the store, or another account's folder: the agent
  // refuses to start on it, and the commands say so rather than work on what lies behind it.
  if (core::Status files = store::db::check_store_files(); !files) {
    fail_settings_command(files.error().display());
  }
  if (state == store::db::StoreState::NoFolder) {
    fail_settings_command("The data folder " + core::data_dir::root().string() +
                          " does not exist: start the agent once (it creates the folder and its "
                          "store), then change the settings");
  }
  if (state == store::db::StoreState::NoFile) {
    fail_settings_command("The agent's store " + core::data_dir::database_file().string() +
                          " does not exist: start the agent once (it creates the store), then "
                          "change the settings");
  }
  core::Result<std::string> out = std::visit(
      core::overloaded{
          [](const app::GetSetting& c) { return store::commands::run_get_setting(c.key); },
          [](const app::SetSetting& c) { return store::commands::run_set_setting(c.key, c.value); },
          [](const app::RemoveSetting& c) { return store::commands::run_remove_setting(c.key); },
          [](const app::GetAllSettings&) { return store::commands::run_get_all_settings(); },
          [](const app::ResetDevice&) { return store::commands::run_reset_device(); },
      },
      command);
  if (!out) {
    std::string text = out.error().display();
    if (state == store::db::StoreState::NoSchema) {
      text += " (the agent has not created its store in " +
              core::data_dir::database_file().string() +
              " yet: start the agent once, then change the settings)";
    }
    fail_settings_command(text);
  }
  std::string text = *out + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}
}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(kProgramName) + "@" + model::kVersion;
  return name;
}

void start_windows_service() {
  QLOG_INFO("Starting windows service");
  auto st = service::start_service_dispatcher();
  if (st) return;
  QLOG_ERROR("Failed to start windows service: {}", st.error().display());
  // The error's own text says only that a service call failed; the system's reason behind it is
  // what tells a person started by hand what went wrong.
  std::string advice = "Reason: " + st.error().os_error();
  if (!platform::service::runs_under_service_manager()) {
    advice +=
        ". --service is for the service manager (systemctl start kiv-lumo-agent); without it the "
        "agent runs in this console.";
  }
  core::panic_with_advice("Failed to start windows service: " + st.error().display(), advice);
}

core::Task<void> async_main() {
  app::Args args = app::Args::parse();
  if (args.version) {
    std::fputs(model::kVersion, stdout);
    std::fputc('\n', stdout);
    co_return;
  }
  if (args.command) {
    run_settings_command(*args.command);
    co_return;
  }
  // The reporter posts over the agent's own HTTP client; without it a report would go nowhere.
  net::install_crash_transport();
  core::crash::Guard guard = core::crash::start(core::crash::configured_endpoint(), release_name());
  core::spawn("release_idle_memory_task", release_idle_memory_task());
  // In both modes the TLS roots are read on a blocking thread while the start-up checks for
  // another instance and opens the store, instead of when the first request needs them.
  core::spawn("prepare_trust_store", prepare_trust_store());
  if (args.service) {
    start_windows_service();
  } else {
    co_await run_console();
  }
}

int agent_main(int argc, char** argv) {
  // UTF-8 file names from archives and the C library's multibyte functions need this.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  app::set_process_args(argc, argv);
  platform::tune_memory_for_few_threads();
  // The machine's proxy configuration is the one the process started with: read here, once.
  platform::system_proxy();
  return core::run_main_flow([]() -> int {
    std::optional<core::Runtime> runtime;
    try {
      runtime.emplace(kAgentWorkerThreads);
    } catch (const std::exception& e) {
      core::panic(std::string("Failed building the Runtime: ") + e.what());
    }
    runtime->block_on(async_main());
    runtime.reset();
    return 0;
  });
}

}  // namespace quarn::app
