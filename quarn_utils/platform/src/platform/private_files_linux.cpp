#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/descriptors_linux.h"
#include "platform/made_folders_linux.h"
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

// The checks on an existing folder given as the data folder (open as `fd`, reached by `dir`):
// the agent's own, or an empty one of another account taken over; 0700 unless a shared sticky
// folder.
core::Status judge_existing_folder(int fd, const fs::path& dir) {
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

// The data folder `dir` as it is there, opened without following a link in its own place, then
// judged.
core::Status use_existing_folder(int fd, const fs::path& dir) {
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return core::fail("Refusing folder " + dir.string() + ": not a folder (a link?)");
    return os_fail("Unable to open folder", dir, errno);
  }
  const PrivateFile guard(fd);
  return judge_existing_folder(fd, dir);
}

// The folders of `dir` from the first missing one on: the deepest folder of its path that is
// there (as the system reaches it, links followed), and the names below it.
struct MissingPart {
  fs::path there;                  // empty: the current folder
  std::vector<std::string> names;  // the outermost first
};

core::Result<MissingPart> find_missing(const fs::path& dir) {
  std::vector<fs::path> parts(dir.begin(), dir.end());
  std::size_t there = parts.size();
  auto prefix = [&parts](std::size_t n) {
    fs::path p;
    for (std::size_t i = 0; i < n; ++i) p /= parts[i];
    return p;
  };
  for (; there > 0; --there) {
    struct stat st {};
    const fs::path p = prefix(there);
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_fail("Unable to create folder", p, errno);
  }
  MissingPart missing{prefix(there), {}};
  for (std::size_t i = there; i < parts.size(); ++i) {
    const std::string name = parts[i].string();
    if (name.empty() || name == ".") continue;
    // ".." would lead back out of a folder the agent makes, which the path then needs to reach
    // the folder it names: a stray folder, and the wrong one made private.
    if (name == "..") {
      return core::fail("Unable to create folder " + dir.string() + ": '..' follows '" +
                        prefix(i).string() + "', which does not exist");
    }
    missing.names.push_back(name);
  }
  return missing;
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

// The folders from the first missing one down are made one inside the other, each from the
// descriptor of the folder before: a name on the way renamed or swapped for a link meanwhile
// leads nowhere else. Where the first is made must be a folder no other account can change.
core::Status make_private_folder(const fs::path& dir) {
  auto missing = find_missing(dir);
  if (!missing) return core::fail(missing.error());
  if (missing->names.empty()) {
    return use_existing_folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                               dir);
  }
  fs::path at = missing->there;
  // Reached as a path given to mkdir would be: links on the way are followed.
  descriptors::Fd held(::open(at.empty() ? "." : at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.is_open()) return os_fail("Unable to create folder", at / missing->names[0], errno);
  for (std::size_t i = 0; i < missing->names.size(); ++i) {
    const std::string& name = missing->names[i];
    const bool last = i + 1 == missing->names.size();
    const fs::path here = at / name;
    // The data folder is the agent's alone; the folders above it let every account pass but none
    // list them (whatever the umask and whatever their parent hands down), so that a folder the
    // agent made never stands between a console user it lets into its folders below and those
    // folders.
    auto made = made_folders::make_folder(held.get(), at.empty() ? fs::path(".") : at, name,
                                          last ? 0700 : 0711);
    if (!made) {
      using Step = made_folders::MakeFailure::Step;
      const Step step = made.error().step;
      const char* what = step == Step::Open     ? "Unable to open folder"
                         : step == Step::Settle ? "Unable to set up folder"
                                                : "Unable to create folder";
      return core::fail(std::string(what) + " " + here.string() + ": " + made.error().why);
    }
    if (made->has_value()) {
      held = std::move(**made);
    } else if (last) {
      // Made meanwhile by someone else: judged as a data folder found there.
      return use_existing_folder(
          ::openat(held.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), dir);
    } else {
      // A folder on the way made meanwhile by someone else is only passed through, as one that
      // was there already.
      descriptors::Fd found(::openat(held.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!found.is_open()) return os_fail("Unable to open folder", here, errno);
      held = std::move(found);
    }
    at = here;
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
