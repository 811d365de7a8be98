#include "system/shell/impersonation.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "core/shown_text.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "system/shell/console_user.h"

namespace quarn::system::shell {

namespace {
constexpr std::string_view kLogTarget = "quarn::shell::impersonation";

// Where a NUL stops the UTF-16 form of the command line, counted in UTF-16 units as Windows
// counts them.
std::optional<std::size_t> nul_position(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if (c == 0) return units;
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return std::nullopt;
}

// Everything before the start, on the blocking pool: the user, the grant, the command line and
// the identity, in the order their failures are reported. The grant goes to the held folder when
// there is one, else to the folder at `folder`.
core::Result<platform::ProcessSpec> prepare_run(const std::string& command_line,
                                                const std::filesystem::path& folder,
                                                const platform::Folder* held,
                                                const std::vector<OwnFolder>& own_above,
                                                std::uint32_t wait_ms) {
  auto user = shell::find_console_user();
  if (!user) {
    return core::fail(
        fmt::format("No active user detected on device ({})", user.error().message()));
  }

  auto granted = held != nullptr ? shell::grant_folder_access(*user, *held, own_above)
                                 : shell::grant_folder_access(*user, folder);
  if (!granted) {
    const shell::GrantError& e = granted.error();
    switch (e.stage) {
      case shell::GrantError::Stage::Read:
        return core::fail(fmt::format("Failed to create ACL from path: {}", e.code));
      case shell::GrantError::Stage::Refused:
        // The refusal carries paths and account names that others may have chosen.
        QLOG_ERROR("ALC allow error: {}. Path: {}", core::shown_escaped(e.refusal),
                   core::shown_escaped(folder.string()));
        return core::fail(fmt::format("Failed to authorize user: {}", e.refusal));
      case shell::GrantError::Stage::Apply:
        break;
    }
    QLOG_ERROR("ALC allow error: {}. Path: {}", e.code, core::shown_escaped(folder.string()));
    return core::fail(fmt::format("Failed to authorize user. Error code: {}", e.code));
  }

  if (auto at = nul_position(command_line)) {
    return core::fail(fmt::format("invalid nul value found at position {}", *at));
  }
  auto identity = shell::identity_of(*user);
  if (!identity) return core::fail(std::move(identity).error());

  platform::ProcessSpec spec;
  // Handed over whole, as the user's program receives it.
  spec.command_line = command_line;
  spec.identity = std::move(*identity);
  spec.new_session = true;
  // The user's program is theirs: neither the limit nor a caller that stops waiting ends it.
  spec.kill_on_drop = false;
  spec.give_up_after = std::chrono::milliseconds(wait_ms);
  return spec;
}

// The runner's failure in the words of the Windows call that fails the same way.
core::Error run_error(const platform::ProcessError& e) {
  using Stage = platform::ProcessError::Stage;
  switch (e.stage()) {
    case Stage::StdoutPipe:
      return core::Error("CreatePipe stdout: " + e.message());
    case Stage::StderrPipe:
      return core::Error("CreatePipe stderr: " + e.message());
    case Stage::Start:
      return core::Error("CreateProcessAsUserW: " + e.message());
    case Stage::Run:
      break;
  }
  return core::Error("GetExitCodeProcess: " + e.message());
}

// The run itself, once `prepare` has given what to start, keeping of each output what `limits`
// says.
core::Task<core::Result<shell::Output>> run_prepared(
    std::function<core::Result<platform::ProcessSpec>()> prepare, shell::OutputLimits limits) {
  auto prepared = core::spawn_blocking(std::move(prepare));
  core::Result<platform::ProcessSpec> spec = co_await std::move(prepared);
  if (!spec) co_return core::fail(std::move(spec).error());
  spec->stdout_limit = limits.stdout_bytes;
  spec->stderr_limit = limits.stderr_bytes;

  auto raw = co_await platform::run_process(std::move(*spec));
  if (!raw) co_return core::fail(run_error(raw.error()));
  if (raw->still_running) raw->exit_code = shell::kStillActive;
  co_return shell::apply_exit_code_rule(shell::Output::from_process_output(std::move(*raw)));
}

}  // namespace

core::Task<core::Result<shell::Output>> run_as_active_user(std::string command_line,
                                                           std::filesystem::path folder,
                                                           std::uint32_t wait_ms) {
  std::function<core::Result<platform::ProcessSpec>()> prepare =
      [command_line = std::move(command_line), folder = std::move(folder), wait_ms] {
        return prepare_run(command_line, folder, nullptr, {}, wait_ms);
      };
  auto run = run_prepared(std::move(prepare), shell::OutputLimits{});
  co_return co_await std::move(run);
}

core::Task<core::Result<shell::Output>> run_as_active_user(std::string command_line,
                                                           platform::HeldFolder folder,
                                                           std::vector<OwnFolder> own_above,
                                                           std::uint32_t wait_ms,
                                                           shell::OutputLimits limits) {
  std::function<core::Result<platform::ProcessSpec>()> prepare =
      [command_line = std::move(command_line), folder = std::move(folder),
       own_above = std::move(own_above), wait_ms] {
        return prepare_run(command_line, folder.path, folder.folder.get(), own_above, wait_ms);
      };
  auto run = run_prepared(std::move(prepare), limits);
  co_return co_await std::move(run);
}

}  // namespace quarn::system::shell
