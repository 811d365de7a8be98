#include "execution/command/windows_commands.h"

#include "logger/logger.h"
#include "platform/process.h"
#include "system/shell/powershell.h"

namespace quarn::execution::command {

namespace {
constexpr std::string_view kLogTarget = "quarn::command::windows_commands";

// msiexec may outlive the agent's wait: it stops the agent's own service while it works, so
// the child must never be killed with the run that started it.
platform::ProcessSpec msiexec_spec(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::string(kMsiexec);
  spec.args = std::move(args);
  spec.kill_on_drop = false;
  return spec;
}
}  // namespace

std::vector<std::string> install_arguments(const std::filesystem::path& installer,
                                           const std::filesystem::path& log) {
  return {"/i", installer.string(), "/quiet", "/qn", "/norestart", "/L*V", log.string()};
}

std::vector<std::string> uninstall_arguments(const std::string& product_code) {
  return {"/X", product_code, "/qn", "/norestart"};
}

core::Task<core::Status> install_msi(std::filesystem::path installer, std::filesystem::path log) {
  auto spec = msiexec_spec(install_arguments(installer, log));
  auto raw = co_await platform::run_process(std::move(spec));
  if (!raw) co_return core::fail(raw.error());
  co_return core::Status{};
}

core::Task<core::Status> uninstall_agent(std::optional<std::string> guid) {
  if (!guid) {
    QLOG_ERROR("Error: No GUID provided for uninstallation.");
    co_return core::fail("No GUID provided for uninstallation.");
  }
  // The product code travels as one argument; msiexec would still read a leading switch
  // character as an option and so run something other than the removal.
  if (!guid->empty() && (guid->front() == '/' || guid->front() == '-')) {
    QLOG_ERROR("Error: Invalid product code for uninstallation: {}", *guid);
    co_return core::fail("Invalid product code for uninstallation.");
  }
  auto spec = msiexec_spec(uninstall_arguments(*guid));
  auto raw = co_await platform::run_process(std::move(spec));
  if (!raw) co_return core::fail(raw.error());
  if (logger::level_enabled(logger::Level::Trace)) {
    auto output = system::shell::Output::from_process_output(std::move(*raw));
    QLOG_TRACE("[uninstall_agent] output: {}", system::shell::debug_string(output));
  }
  co_return core::Status{};
}

}  // namespace quarn::execution::command
