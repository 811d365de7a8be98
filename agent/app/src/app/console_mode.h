#pragma once

// Console mode: the agent started without --service.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/runtime.h"

namespace quarn::app {

// Refuses to run beside another instance (an agent holding the data folder, or a second process
// by PowerShell's count), starts the store and the logger, says once on standard output where
// the log goes, runs the agent start-up procedure and then blocks the main thread until a console
// control event (Ctrl-C; SIGINT, SIGTERM or SIGHUP here). Ends the process with exit code 1 when
// another instance runs, and as a fatal error when the console-control handler cannot be
// installed or the data folder cannot be used.
core::Task<void> run_console();

// Counts the running "kiv-lumo-agent" processes with PowerShell; with more than one shows the
// message box "There's currently another instance of the agent running" and ends the process with
// exit code 1 (a watchdog ends it after 10 seconds should the box stay open). A failed run or an
// answer that is no number lets the start go on.
core::Task<void> check_other_instances();

// Another instance runs: logs it, starts the watchdog, shows the message box "There's currently
// another instance of the agent running" and ends the process with exit code 1.
[[noreturn]] void refuse_second_instance();

// The count in PowerShell's answer: white space trimmed at both ends, then an optional sign and
// decimal digits within the signed 32-bit range; none otherwise.
std::optional<std::int32_t> parse_instance_count(std::string_view text);

// The PowerShell text that prints how many "kiv-lumo-agent" processes run.
inline constexpr std::string_view kInstanceCountScript =
    "(Get-Process -Name 'kiv-lumo-agent').count";

// Starts the watchdog that ends the process with exit code 1 ten seconds from now; returns at
// once.
void spawn_exit_after_delay();

// Sends one message on the Ctrl-C channel (the console control handler).
void ctrl_c_handler();

}  // namespace quarn::app
