#pragma once

// The PowerShell text that carries out one install step. A pure text transformation: nothing is
// run, read or written here.
//
// ps1, reboot and copy steps (and msix and bat steps, with a prefix) run inside a wrapper that
// changes to the step folder, runs the command with its arguments and turns the outcome into an
// exit code; program steps (cmd, msi, msu, msp, exe and every type without a form of its own)
// become one Start-Process line that waits for the program and exits with its code.
//
// The command and its arguments are PowerShell text the backend sent to be run, and go in as
// they are: a program name such as "$env:ProgramFiles\App\setup.exe" is expanded by PowerShell.
// Only what would end the quoted text they are placed in is escaped (a quote; in the program name
// also a backtick that would escape the closing quote). The folder is the agent's own value: it
// is taken literally, escaped the PowerShell way wherever it could be expanded.

#include <string>
#include <string_view>

#include "model/package/package_step.h"

namespace quarn::execution::install {

// The wrapper template: 9 lines, each ended by CR LF, with the placeholders "$command", "$args"
// and "$download_location".
extern const std::string_view kWrapperTemplate;

// The script that runs `step` in `folder` (the step folder as text).
std::string build_step_command(const model::package::PackageStep& step, std::string_view folder);

// The wrapper with "$command" replaced by `script`, then "$args" by `args`, then
// "$download_location" by `folder` (as a single-quoted literal when it is not a plain path). Each
// replacement works on the text left by the previous one; a placeholder is replaced only as a
// whole variable name ("$arguments" is left alone).
std::string build_wrapper_script(std::string_view script, std::string_view args,
                                 std::string_view folder);

// `$process = Start-Process "<command>" -WorkingDirectory "<folder>" ...`, with
// `$arg_list = @('<args>'); ` in front and `-ArgumentList $arg_list` when `args` is not empty.
// The command goes through command_in_double_quotes, the folder through escape_double_quoted,
// the args through escape_single_quoted.
std::string build_start_process_command(std::string_view command, std::string_view args,
                                        std::string_view folder);

// `text` as the inside of a PowerShell single-quoted string: every single-quote character
// (including the typographic ones PowerShell also accepts) doubled.
std::string escape_single_quoted(std::string_view text);
// A program name as the inside of a PowerShell double-quoted string that still expands it: a
// backtick before each double quote (and typographic double quote) the command did not escape
// itself, and a last lone backtick doubled; "$" and the command's own escapes stay as written.
std::string command_in_double_quotes(std::string_view command);
// `text` as the inside of a PowerShell double-quoted string: a backtick before every character
// that would end the string, start an expansion or an escape ('"', '$', '`' and the typographic
// double quotes).
std::string escape_double_quoted(std::string_view text);
// `folder` as it goes after Set-Location: unchanged when it holds only letters, digits and
// "\/:._-" (and is not empty), else as a single-quoted literal.
std::string folder_argument(std::string_view folder);

}  // namespace quarn::execution::install
