/*
 * Runs PowerShell scripts in two ways and turns each child's raw result into `Output`. Under the
 * agent's account the script goes to standard input and the process dies when the run is dropped.
 * As the console user the script is quoted into the command line and handed to
 * `run_as_active_user`. Every path calls `from_process_output`, which trims and decodes, before
 * `apply_exit_code_rule`; the trace line in `run_script_with_limits` sees the exit code before
 * that rule clears it.
 */
#include "system/shell/powershell.h"

#include <fmt/format.h>

#include "json/reader.h"
#include "logger/logger.h"
#include "model/text/console_text.h"
#include "system/shell/impersonation.h"

namespace quarn::system::shell {

namespace {
constexpr std::string_view kLogTarget = "quarn::shell::powershell";

// The end of a cut output can begin inside a UTF-8 character; its stray continuation bytes
// would make the whole text read as the console code page. They go with the dropped part.
void start_at_whole_character(std::string& kept, std::uint64_t& dropped) {
  // Nothing dropped means the output is whole, so any leading continuation bytes are the program's
  // own and stay.
  if (dropped == 0) return;
  std::size_t stray = 0;
  // A UTF-8 character has at most three continuation bytes, hence the cap. For example, kept 0x80
  // 0x80 'a' with 10 dropped leaves "a" with 12 dropped.
  while (stray < 3 && stray < kept.size() &&
         (static_cast<unsigned char>(kept[stray]) & 0xC0) == 0x80) {
    ++stray;
  }
  kept.erase(0, stray);
  dropped += stray;
}

}  // namespace

Output Output::from_process_output(platform::ProcessOutput raw) {
  Output out;
  // Trimming has to come first, so the decoder sees only whole characters.
  start_at_whole_character(raw.stdout_bytes, raw.stdout_dropped);
  start_at_whole_character(raw.stderr_bytes, raw.stderr_dropped);
  out.stdout_text = model::text::multi_byte_to_string(raw.stdout_bytes);
  out.stderr_text = model::text::multi_byte_to_string(raw.stderr_bytes);
  out.stdout_dropped = raw.stdout_dropped;
  out.stderr_dropped = raw.stderr_dropped;
  // The bits are kept and only the sign changes: 0xFFFFFFFF becomes -1.
  out.exit_code = static_cast<std::int32_t>(raw.exit_code);
  return out;
}

Output apply_exit_code_rule(Output output) {
  // Exit 0 with "warn" on standard error gives an absent code. Exit 1 with the same text keeps 1,
  // and exit 0 with no standard error keeps 0.
  if (output.exit_code == 0 && output.stderr_text.has_value()) output.exit_code.reset();
  return output;
}

std::string debug_string(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", json::debug_quote(*text)) : std::string("None");
}

std::string debug_string(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

std::string debug_string(const Output& output) {
  return fmt::format("Output {{ exit_code: {}, stdout: {}, stderr: {} }}",
                     debug_string(output.exit_code), debug_string(output.stdout_text),
                     debug_string(output.stderr_text));
}

std::vector<std::string> arguments() {
  return {"-NoLogo", "-NonInteractive", "-NoProfile", "-ExecutionPolicy",
          "Bypass",  "-Command",        "-"};
}

core::Task<core::Result<Output>> run_script_with_limits(std::string script, OutputLimits limits) {
  // If conversion to the console code page fails, the error is returned before any process starts.
  auto input = model::text::string_to_multi_byte(script + "\n");
  if (!input) co_return core::fail(input.error());

  platform::ProcessSpec spec;
  spec.program = std::string(kProgram);
  spec.args = arguments();
  spec.stdin_bytes = std::move(*input);
  // Unlike the console-user run, dropping this run ends the child.
  spec.kill_on_drop = true;
  spec.stdout_limit = limits.stdout_bytes;
  spec.stderr_limit = limits.stderr_bytes;
  auto raw = co_await platform::run_process(std::move(spec));
  // The system's text alone ("No such file or directory (2)") does not say which program it
  // is about; every caller's line then names it.
  if (!raw)
    co_return core::fail(core::Error(fmt::format("{}: {}", kProgram, raw.error().display())));

  Output output = Output::from_process_output(std::move(*raw));
  // The level is checked first so the debug strings are built only when tracing. The success test
  // here is made before the exit-code rule.
  if (logger::level_enabled(logger::Level::Trace)) {
    if (output.exit_code == 0 && !output.stderr_text) {
      QLOG_TRACE("PowerShell script: {} Output {}", script, debug_string(output.stdout_text));
    } else {
      QLOG_TRACE("FAILED PowerShell script: {} Output: {}", script,
                 debug_string(output.stderr_text));
    }
  }
  co_return apply_exit_code_rule(std::move(output));
}

core::Task<core::Result<Output>> run_script(std::string script) {
  return run_script_with_limits(std::move(script), OutputLimits{});
}

core::Error output_too_large(std::size_t limit) {
  return core::Error(fmt::format("Standard output is larger than the {} bytes accepted", limit));
}

std::string logged_on_user_command_line(std::string_view escaped_script) {
  std::string line(kProgram);
  for (const std::string& a : arguments()) {
    // The list holds "-Command" before "-". Stopping at "-" therefore leaves "-Command" last, and
    // the quoted script becomes its value instead of standard input.
    if (a == "-") break;
    line += ' ';
    line += a;
  }
  line += " \"";
  // Take the escaped script a\\\"b, which has two backslashes of its own and one escaping the
  // quote. At the quote the run is 3 and own is 2, so five backslashes are written before the
  // quote.
  std::size_t run = 0;  // backslashes seen and not yet written
  for (char c : escaped_script) {
    if (c == '\\') {
      ++run;
      continue;
    }
    if (c == '"') {
      // The last backslash of the run is the quote's escape; the ones before it are the
      // script's own and must each be doubled to survive.
      const std::size_t own = run > 0 ? run - 1 : 0;
      line.append(own * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote are literal under the Windows rules and are copied as
      // they are.
      line.append(run, '\\');
    }
    run = 0;
    line.push_back(c);
  }
  line.append(run * 2, '\\');
  line.push_back('"');
  return line;
}

core::Task<core::Result<Output>> run_script_as_logged_on_user(std::string escaped_script,
                                                              std::filesystem::path folder,
                                                              std::uint32_t wait_ms) {
  std::string command_line = logged_on_user_command_line(escaped_script);
  auto output =
      co_await shell::run_as_active_user(std::move(command_line), std::move(folder), wait_ms);
  // The failure is logged here as well as returned, so it is recorded whatever the caller does
  // with it.
  if (!output) {
    QLOG_ERROR("Failed to run PowerShell script as logged on user: {}", output.error().display());
  }
  co_return output;
}

core::Task<core::Result<Output>> run_script_as_logged_on_user(std::string escaped_script,
                                                              platform::HeldFolder folder,
                                                              std::vector<OwnFolder> own_above,
                                                              std::uint32_t wait_ms,
                                                              OutputLimits limits) {
  std::string command_line = logged_on_user_command_line(escaped_script);
  auto output = co_await shell::run_as_active_user(std::move(command_line), std::move(folder),
                                                   std::move(own_above), wait_ms, limits);
  if (!output) {
    QLOG_ERROR("Failed to run PowerShell script as logged on user: {}", output.error().display());
  }
  co_return output;
}

}  // namespace quarn::system::shell
