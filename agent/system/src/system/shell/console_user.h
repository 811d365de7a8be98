#pragma once

// The person logged on at the console, and what the agent needs to act on their behalf: find
// them, let them into a folder, and the identity and environment a program of theirs runs with
// (the run itself is the process runner's, platform/process.h).
//
// Windows: the first active terminal session, its user token, the folder's access list and the
// token's environment block. Linux stand-in: systemd-logind's sessions (sd-login), POSIX access
// lists (libacl), and the user's uid, gid and supplementary groups. Every call blocks: run it on
// the blocking pool.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/folder_handle.h"
#include "platform/process.h"

namespace quarn::system::shell {

// The environment variable that names a user account to stand for the console user (tests
// only; logged at WARN when used).
inline constexpr std::string_view kTestConsoleUserVariable = "KIV_TEST_CONSOLE_USER";

// The exit code reported for a process that is still running when the wait ends (Windows'
// STILL_ACTIVE).
inline constexpr std::uint32_t kStillActive = 259;

// The person at the console, as the platform knows them (the user of a session); made by
// `find_console_user`. Copies share one record.
class ConsoleUser {
 public:
  // What the platform keeps of the user; defined in its file.
  struct Impl;

  explicit ConsoleUser(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The user of the first active console session: the active session of a seat, else the first
// active session the session manager lists. Errors (the texts the caller wraps): "No active
// sessions"; "WTSEnumerateSessionsW: {}" when the sessions cannot be listed;
// "WTSQuerySessionInformationW: {}" when a session's state cannot be read (later sessions are
// not tried); "WTSQueryUserToken: {}" when the session's user or account cannot be read.
core::Result<ConsoleUser> find_console_user();

// Why a folder grant failed: reading the folder's access list, or changing it; `code` is the
// system's error number.
struct GrantError {
  enum class Stage { Read, Apply };
  Stage stage = Stage::Read;
  int code = 0;
};

// Lets `user` read and execute the open folder `folder` and everything in it, now and what is
// created in it later, and pass through (but not list) each folder above it that the user cannot
// pass yet. The entries stay after the run. The folder is the one held open, whatever its path
// leads to by now; what is in it is reached beneath it without following a link (links and
// special files get nothing), and the folders above are the ones it lies in.
core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const platform::Folder& folder);

// The same for the folder at `path` (the caller's own; links on it are followed). A folder that
// cannot be opened fails at the Read stage with the system's error number.
core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const std::filesystem::path& folder);

// The console user's identity: who a run as `user` runs as, with the environment a login of
// theirs would set and nothing of the agent's. Linux stand-in: their uid, gid and supplementary
// groups; HOME, USER, LOGNAME, SHELL, PATH and XDG_RUNTIME_DIR. Error: "CreateEnvironmentBlock:
// {}" (the user's groups cannot be read).
core::Result<platform::ProcessIdentity> identity_of(const ConsoleUser& user);

}  // namespace quarn::system::shell
