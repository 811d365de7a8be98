#pragma once

// Folders and files that only the agent's account may touch: the data folder, the database and
// its journals, the log files and downloads. Every operation works on what is there without
// following a link, and checks the owner on the opened descriptor, so another account that can
// write near the data folder cannot point the agent's writes (or its private key) elsewhere.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

// An open file, closed when dropped.
class PrivateFile {
 public:
  PrivateFile() = default;
  explicit PrivateFile(int fd) : fd_(fd) {}
  PrivateFile(PrivateFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PrivateFile& operator=(PrivateFile&& o) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor to the caller, who closes it.
  int release();
  // The file's size now (0 when it cannot be read).
  std::uint64_t size() const;
  // Writes all of `data` (a file opened to append: at its end). Error: the system's error code
  // (os_error.h names it).
  core::Result<void, int> write_all(std::string_view data);

 private:
  int fd_ = -1;
};

// Makes `dir` a folder only the agent's account may enter: created (mode 0700) when absent. Its
// missing parents are made 0711 whatever the umask: every account may pass through them (a console
// user the agent lets into its folders must), none may list them. None takes an entry from the
// default access list of the folder it is made in. The folders above it that are there are
// reached by the path as given (links followed); the first missing one is made only in a folder
// no other account can change (the rule of open_trusted_folder for a folder on the way), and
// each one below it in the folder just made, held open, never by its path again. Refusals:
// "Unable to create folder /home/bob/KIV: '/home/bob' belongs to another account (user id 1000)",
// "...: '/srv' may be written by other accounts (mode 0775)", "...: '/srv' may be written by other
// accounts (its default access list lets user id 1000 write)", and for a path going back from a
// missing folder, which the path would need to stay (the agent reaches its folders by it): "Unable
// to create folder /srv/a/..: '..' follows '/srv/a', which does not exist". A folder whose making
// fails half way is removed again. An existing one must be a real folder, not a link ("Refusing
// folder ...: not a folder (a link?)"); one owned by another account is taken over only when it is
// empty (and the agent may), otherwise it is refused with an error naming it and its owner. Its
// mode is set to 0700 unless it is a shared sticky folder.
core::Status make_private_folder(const std::filesystem::path& dir);

// What `make_private_folder` would refuse of an existing folder, found without changing
// anything: something other than a real folder in its place (a link), or a folder of another
// account that is not empty, with the same texts. An absent folder, or one this account may not
// open, passes: there is nothing to refuse yet, or the caller finds it cannot read it.
core::Status check_private_folder(const std::filesystem::path& dir);

enum class PrivateOpen {
  Append,     // write at the end; created (0600) when absent
  CreateNew,  // a new file that must not exist yet, for writing
};

// Opens a file of a private folder. An existing file must be a regular file (a link is refused)
// owned by the agent's account; its mode is set to 0600.
core::Result<PrivateFile> open_private_file(const std::filesystem::path& path, PrivateOpen how);

// For a file that another library opens by its name (the database and its journals): absent is
// fine; present, it must be a regular file owned by the agent's account, and its mode is set to
// 0600. A link in its place is refused. The file is never opened for reading or writing, so the
// record locks this process holds on it (SQLite's) stay in place.
core::Status check_private_file(const std::filesystem::path& path);

// The same, and an absent file is created empty (0600) first.
core::Status ensure_private_file(const std::filesystem::path& path);

}  // namespace quarn::platform
