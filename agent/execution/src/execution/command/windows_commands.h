#pragma once

// The Windows installer runs of the agent: installing an agent or updater package, and
// removing the agent by its product code.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"

namespace quarn::execution::command {

// The Windows installer, found on PATH.
inline constexpr std::string_view kMsiexec = "msiexec";

// "/i", installer, "/quiet", "/qn", "/norestart", "/L*V", log.
std::vector<std::string> install_arguments(const std::filesystem::path& installer,
                                           const std::filesystem::path& log);
// "/X", product code, "/qn", "/norestart".
std::vector<std::string> uninstall_arguments(const std::string& product_code);

// Installs `installer` quietly without restarting, with a verbose log in `log`, and returns
// once msiexec has exited, whatever its exit code (its outputs are discarded). Errors only when
// msiexec cannot be started or waited for (the system's error). No time limit; dropping the
// wait leaves msiexec running. Logs nothing.
core::Task<core::Status> install_msi(std::filesystem::path installer, std::filesystem::path log);

// Removes the agent: runs msiexec /X with the product code and waits for it to exit, whatever
// its exit code (traced at TRACE). Errors: "No GUID provided for uninstallation." without a
// product code (logged at ERROR, nothing started); "Invalid product code for uninstallation."
// for one that msiexec would read as an option (starting with "/" or "-"); the system's error
// when msiexec cannot be started or waited for. Dropping the wait leaves msiexec running.
core::Task<core::Status> uninstall_agent(std::optional<std::string> guid);

}  // namespace quarn::execution::command
