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
#include <vector>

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

// Why a folder grant failed: reading the folder's access list, or changing it (`code` is the
// system's error number), or a grant that would let in more than the user and so is not made
// (`refusal` says why and names the folder).
struct GrantError {
  enum class Stage { Read, Apply, Refused };
  Stage stage = Stage::Read;
  int code = 0;
  std::string refusal;
};

// A folder above the granted one that is the agent's own (a task folder, the download location,
// the data folder or its Downloads): a grant may give the user the right to pass through it.
struct OwnFolder {
  std::shared_ptr<const platform::Folder> folder;
  // A folder only the agent works in (a task folder, the data folder, its Downloads), whose
  // entries for other accounts are the agent's own earlier grants: those the mask keeps off are
  // dropped instead of switched on. Otherwise (the download location an operator chose) every
  // entry is the operator's and stays as it is.
  bool private_to_agent = false;
  // The data folder or its Downloads, where the download location is unless another is set: a
  // refusal for a folder lying there says what applies to it.
  bool data_folder = false;
};

// Lets `user` read and execute the open folder `folder` (the agent's own) and everything in it,
// now and what is created in it later, and pass through (but not list) each folder above it that
// the user cannot pass yet, where that folder is one of `own_above`. The entries stay after the
// run. The folder is the one held open, whatever its path leads to by now; what is in it is
// reached beneath it without following a link (links and special files get nothing), and the
// folders above are the ones it lies in.
//
// A grant gives the user an entry of their own and no other account anything: a list's mask
// grows by what the user's entry needs alone, and where that would switch on an entry of another
// account the grant is refused before anything is changed (an agent's private folder drops such
// an entry instead): the refusal names the folder and the entries, and gives a setfacl command,
// ready to paste into a shell, that cuts them to what they give now and so keeps every account's
// rights as they are. A folder above that is not the agent's own is never changed: when the user
// cannot pass it (as the kernel decides it), the grant is refused, naming every such folder; how
// the user gets through is the operator's choice. A folder to change on a file system that keeps
// no access lists (found on reading its list or on writing it back) refuses the grant too,
// naming it: only its mode could let the user in, and that would let in every other account as
// well.
core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const platform::Folder& folder,
                                                   const std::vector<OwnFolder>& own_above);

// The same for the folder at `path` (the caller's own; links on it are followed), with no folder
// above it the agent's own. A folder that cannot be opened fails at the Read stage with the
// system's error number.
core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const std::filesystem::path& folder);

// The console user's identity: who a run as `user` runs as, with the environment a login of
// theirs would set and nothing of the agent's. Linux stand-in: their uid, gid and supplementary
// groups; HOME, USER, LOGNAME, SHELL, PATH and XDG_RUNTIME_DIR. Error: "CreateEnvironmentBlock:
// {}" (the user's groups cannot be read).
core::Result<platform::ProcessIdentity> identity_of(const ConsoleUser& user);

}  // namespace quarn::system::shell
