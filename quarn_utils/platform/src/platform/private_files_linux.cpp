#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/access_lists_linux.h"
#include "platform/descriptors_linux.h"
#include "platform/os_error.h"
#include "platform/private_files.h"

namespace quarn::platform {

namespace fs = std::filesystem;

namespace {

using descriptors::is_empty_folder;

std::string owner_text(uid_t uid) { return "user id " + std::to_string(uid); }

core::Unexpected<core::Error> os_fail(const std::string& what, const fs::path& path, int err) {
  return core::fail(what + " " + path.string() + ": " + os_error_text(err));
}

// The checks on an opened file: a regular file of the agent's account, mode 0600.
core::Status own_regular_file(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("Unable to check", path, errno);
  if (!S_ISREG(st.st_mode)) return core::fail("Refusing " + path.string() + ": not a regular file");
  if (st.st_uid != ::geteuid()) {
    return core::fail("Refusing " + path.string() + ": owned by another account (" +
                      owner_text(st.st_uid) + ")");
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    return os_fail("Unable to restrict", path, errno);
  }
  return {};
}

// Makes the missing folders of `folder` (the one that will hold the data folder), the outermost
// first: each lets every account pass but no other account list it (0711, whatever the umask,
// without what its parent hands down), so a folder the agent made never stands between a console
// user it lets into its folders below and those folders. Folders already there stay as they are.
core::Status make_passage_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_fail("Unable to create folder", p, errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0711) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: theirs to set
      return os_fail("Unable to create folder", *it, errno);
    }
    const PrivateFile made(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.is_open()) return os_fail("Unable to open folder", *it, errno);
    if (const int err = access_lists::drop_inherited(made.fd(), 0711); err != 0)
      return os_fail("Unable to set up folder", *it, err);
    if (::fchmod(made.fd(), 0711) != 0) return os_fail("Unable to set up folder", *it, errno);
  }
  return {};
}

}  // namespace

PrivateFile& PrivateFile::operator=(PrivateFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PrivateFile::~PrivateFile() {
  if (fd_ >= 0) ::close(fd_);
}

int PrivateFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::uint64_t PrivateFile::size() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

core::Result<void, int> PrivateFile::write_all(std::string_view data) {
  if (const int err = descriptors::write_all(fd_, data.data(), data.size()); err != 0) {
    return core::fail(err);
  }
  return {};
}

core::Status make_private_folder(const fs::path& dir) {
  if (dir.has_parent_path()) {
    if (auto made = make_passage_folders(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return os_fail("Unable to create folder", dir, errno);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return core::fail("Refusing folder " + dir.string() + ": not a folder (a link?)");
    return os_fail("Unable to open folder", dir, errno);
  }
  const PrivateFile guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("Unable to check folder", dir, errno);
  if (st.st_uid != ::geteuid()) {
    // Only an empty folder is taken over: anything in it was made by its owner, who could read or
    // replace it. Checked again once it is ours, as its owner could add files until then.
    const std::string refused = "Refusing folder " + dir.string() + ": owned by another account (" +
                                owner_text(st.st_uid) + ") and not empty";
    if (!is_empty_folder(fd)) return core::fail(refused);
    if (::fchown(fd, ::geteuid(), ::getegid()) != 0 || ::fchmod(fd, 0700) != 0) {
      return core::fail("Refusing folder " + dir.string() + ": owned by another account (" +
                        owner_text(st.st_uid) +
                        ") and it cannot be taken over: " + os_error_text(errno));
    }
    if (!is_empty_folder(fd)) return core::fail(refused);
    return {};
  }
  // A shared sticky folder (such as /tmp given as the data folder) keeps its mode.
  if ((st.st_mode & S_ISVTX) == 0 && (st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return os_fail("Unable to restrict folder", dir, errno);
  }
  return {};
}

core::Status check_private_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return core::fail("Refusing folder " + dir.string() + ": not a folder (a link?)");
    if (errno == ENOENT || errno == EACCES || errno == EPERM) return {};
    return os_fail("Unable to open folder", dir, errno);
  }
  const PrivateFile guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("Unable to check folder", dir, errno);
  if (st.st_uid != ::geteuid() && !is_empty_folder(fd)) {
    return core::fail("Refusing folder " + dir.string() + ": owned by another account (" +
                      owner_text(st.st_uid) + ") and not empty");
  }
  return {};
}

core::Result<PrivateFile> open_private_file(const fs::path& path, PrivateOpen how) {
  const int flags =
      how == PrivateOpen::Append ? (O_WRONLY | O_APPEND | O_CREAT) : (O_WRONLY | O_CREAT | O_EXCL);
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return core::fail("Refusing " + path.string() + ": it is a link");
    return os_fail("Unable to open", path, errno);
  }
  PrivateFile file(fd);
  if (auto st = own_regular_file(fd, path); !st) return core::fail(st.error());
  // Opened without blocking so a planted pipe cannot stall the open; writes may block.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return os_fail("Unable to open", path, errno);
  }
  return file;
}

core::Status check_private_file(const fs::path& path) {
  // O_PATH: closing a descriptor opened for reading would drop every record lock this process
  // holds on the file, behind SQLite's back. With O_NOFOLLOW it opens a link itself.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return os_fail("Unable to open", path, errno);
  }
  const PrivateFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail("Unable to check", path, errno);
  if (S_ISLNK(st.st_mode)) return core::fail("Refusing " + path.string() + ": it is a link");
  if (!S_ISREG(st.st_mode)) return core::fail("Refusing " + path.string() + ": not a regular file");
  if (st.st_uid != ::geteuid()) {
    return core::fail("Refusing " + path.string() + ": owned by another account (" +
                      owner_text(st.st_uid) + ")");
  }
  // The descriptor names the very file checked above; fchmod does not take O_PATH descriptors.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
  if ((st.st_mode & 07777) != 0600 && ::chmod(by_fd.c_str(), 0600) != 0) {
    return os_fail("Unable to restrict", path, errno);
  }
  return {};
}

core::Status ensure_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return os_fail("Unable to create", path, errno);
  return check_private_file(path);
}

}  // namespace quarn::platform
