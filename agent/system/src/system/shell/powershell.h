#pragma once

// PowerShell under the agent's own account, and `Output`, the captured result of every child
// process the agent runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/folder_handle.h"
#include "platform/process.h"
#include "system/shell/console_user.h"

namespace quarn::system::shell {

// The captured result of one finished child process. The texts are named stdout_text and
// stderr_text because `stdout` and `stderr` are macros of the C library on Windows.
struct Output {
  // The exit code; absent when the process ended with 0 but wrote to standard error (after
  // `apply_exit_code_rule`).
  std::optional<std::int32_t> exit_code;
  // Everything written to standard output, decoded; absent (never empty) when nothing was.
  std::optional<std::string> stdout_text;
  // The same for standard error.
  std::optional<std::string> stderr_text;
  // Bytes at the start of each stream that the run read but did not keep (`OutputLimits`): the
  // texts above are the ends of longer outputs.
  std::uint64_t stdout_dropped = 0;
  std::uint64_t stderr_dropped = 0;

  // Decodes both streams with `multi_byte_to_string` and takes the exit code as a signed
  // 32-bit value (codes of 0x80000000 and above become negative). Does not apply the rule. The
  // kept end of a longer output starts at a whole character: the pieces of one cut at the front
  // count as dropped.
  static Output from_process_output(platform::ProcessOutput raw);

  friend bool operator==(const Output&, const Output&) = default;
};

// Exit code 0 with something on standard error gives an absent exit code; every other case
// keeps the code.
Output apply_exit_code_rule(Output output);

// Debug forms for trace lines: `None` or `Some("text")` with the text escaped, and
// `Output { exit_code: Some(0), stdout: Some("hi\r\n"), stderr: None }`.
std::string debug_string(const std::optional<std::string>& text);
std::string debug_string(const std::optional<std::int32_t>& code);
std::string debug_string(const Output& output);

// The program and its fixed arguments; the script goes to standard input.
inline constexpr std::string_view kProgram = "powershell.exe";
std::vector<std::string> arguments();

// How many bytes of each output a run keeps: the last ones (platform::ProcessSpec). What a
// caller keeps follows from what it does with the text; a caller that needs an output whole
// checks `Output::stdout_dropped` and treats a cut one as a failure.
struct OutputLimits {
  std::size_t stdout_bytes = platform::kWholeOutput;
  std::size_t stderr_bytes = platform::kWholeOutput;
};

// Runs `script` with powershell.exe (found on PATH): writes the script and one line feed to
// its standard input in the console code page, closes it, waits for the process while draining
// its outputs, and gives its `Output` (exit-code rule applied) whatever the script did. Errors
// only when PowerShell cannot be started, fed or waited for: one message naming the program, as
// "powershell.exe: No such file or directory (2)". Dropping the run (a time limit, a
// cancelled task) kills powershell.exe at once. No time limit of its own. Both outputs are
// kept whole.
core::Task<core::Result<Output>> run_script(std::string script);
// `run_script` keeping of each output what `limits` says.
core::Task<core::Result<Output>> run_script_with_limits(std::string script, OutputLimits limits);

// The error of a run whose standard output its caller needs whole, but which wrote more than
// the `limit` bytes it keeps: "Standard output is larger than the {} bytes accepted".
core::Error output_too_large(std::size_t limit);

// The command line of a run as the console user: "powershell.exe" and the fixed arguments with
// "-Command" in place of "-", then the script between double quotes. `escaped_script` has each
// double quote already written as a backslash and a quote. Backslashes are written so that the
// standard Windows rules give back the unescaped script exactly: a run of backslashes before a
// quote is doubled (plus the one that escapes the quote), a bare quote is escaped, and trailing
// backslashes are doubled so the closing quote stays a quote. A script with no backslash before
// a quote and none at its end is copied unchanged.
std::string logged_on_user_command_line(std::string_view escaped_script);

// Runs `escaped_script` with powershell.exe as the console user, after giving that user read
// and execute on `folder` (impersonation::run_as_active_user); the run, outputs included, is
// bounded by `wait_ms` (259 and the process left running at the limit), and dropping the await
// leaves the process running. An error is logged ("Failed to run PowerShell script as logged on
// user: {}") and returned.
core::Task<core::Result<Output>> run_script_as_logged_on_user(std::string escaped_script,
                                                              std::filesystem::path folder,
                                                              std::uint32_t wait_ms);

// The same with the folder held open by the caller (a step folder), which the grant goes to, and
// the agent's own folders it lies in, which the grant may open for the user to pass; of each
// output the run keeps what `limits` says (`Output::stdout_dropped` counts the rest), so what the
// user's program prints costs the agent no more than that.
core::Task<core::Result<Output>> run_script_as_logged_on_user(std::string escaped_script,
                                                              platform::HeldFolder folder,
                                                              std::vector<OwnFolder> own_above,
                                                              std::uint32_t wait_ms,
                                                              OutputLimits limits);

}  // namespace quarn::system::shell
