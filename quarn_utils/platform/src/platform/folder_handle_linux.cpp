/*
 * Implements held folders and no-follow file work on Linux with descriptors. Folder and
 * WritableFile each own one descriptor, -1 meaning none; a move hands it over and clears the
 * source, so only one owner closes it. Child calls resolve a single name beneath a parent
 * descriptor with openat, mkdirat, symlinkat and unlinkat, using O_NOFOLLOW where a link must be
 * refused. Most of their failures go through open_error, so a refused link reads as one.
 * Path-based opens follow links and put the path before the system's text.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/descriptors_linux.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/os_error.h"

namespace quarn::platform {
namespace {

// The handle holds the int descriptor an open call returned.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// ELOOP (O_NOFOLLOW met a link) and ENOTDIR (O_DIRECTORY met a link to a file) both hide the
// plain reason: say so when the part is a link.
Error open_error(int parent, const std::string& name, int err) {
  struct stat st {};
  // Only the errors a link can cause get the extra lookup, which looks at the name itself: a link
  // "a" gives "'a' is a link, which is not followed", anything else gives "'a': " and the system's
  // text.
  if ((err == ELOOP || err == ENOTDIR || err == EEXIST) &&
      ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error(fmt::format("'{}' is a link, which is not followed", name));
  }
  return Error(fmt::format("'{}': {}", name, os_error_text(err)));
}

}  // namespace

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before the other's is taken, so none leaks.
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

Status WritableFile::write(const void* data, std::size_t size) {
  if (const int err = descriptors::write_all(fd_of(handle_), data, size); err != 0) {
    return fail(os_error_text(err));
  }
  return {};
}

Status WritableFile::close() {
  const int fd = fd_of(handle_);
  // The handle is cleared before closing, so the destructor never closes the number again; an
  // EINTR from close is not reported as a failure.
  handle_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

Result<Folder> open_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("'{}': {}", path.string(), os_error_text(errno)));
  return Folder(fd);
}

Result<Folder> reopen_folder(const Folder& folder) {
  // Opening "." gives a new open description, so a listing's position is not shared with the
  // original.
  const int fd = ::openat(fd_of(folder.handle()), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return Folder(fd);
}

Result<Folder> open_or_create_folder(const std::filesystem::path& path) {
  // The parents are made first; the open then follows links on the path.
  if (auto made = files::create_folders(path); !made) {
    return fail(fmt::format("'{}': {}", path.string(), made.error().message()));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("'{}': {}", path.string(), os_error_text(errno)));
  return Folder(fd);
}

Result<Folder> open_or_create_child_folder(const Folder& parent, const std::string& name) {
  const int dir = fd_of(parent.handle());
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), kFlags);
  // Only a missing name leads to creation; a link or a file fails the open and is reported by
  // open_error.
  if (fd < 0 && errno == ENOENT) {
    // Another extraction may create it at the same moment: EEXIST is fine, the open decides.
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(open_error(dir, name, errno));
    }
    // The second open also refuses a link, even one planted just after mkdirat.
    fd = ::openat(dir, name.c_str(), kFlags);
  }
  if (fd < 0) return fail(open_error(dir, name, errno));
  return Folder(fd);
}

Result<Folder> open_child_folder(const Folder& parent, const std::string& name) {
  const int dir = fd_of(parent.handle());
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_error(dir, name, errno));
  return Folder(fd);
}

Result<NoFollowReader, int> open_child_file(const Folder& parent, const std::string& name) {
  // O_NONBLOCK: a pipe in the file's place must not hold the open; O_NOCTTY: a terminal must not
  // become the agent's controlling terminal.
  descriptors::Fd fd(::openat(fd_of(parent.handle()), name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.is_open()) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  // A folder gives EISDIR, and any other kind that is not a plain file (pipe, device, socket)
  // gives EINVAL.
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  // Reads of a plain file never wait; the flag only guarded the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clearing O_NONBLOCK makes later reads behave as for any plain file.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return NoFollowReader(fd.release());
}

Result<std::FILE*, int> open_child_stream(const Folder& parent, const std::string& name) {
  auto reader = open_child_file(parent, name);
  if (!reader) return fail(reader.error());
  const int fd = static_cast<int>(reader->release());
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    // errno is saved first because close may change it; fdopen failed, so the descriptor must
    // still be closed here.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  return stream;
}

Result<WritableFile> create_or_empty_file(const Folder& parent, const std::string& name,
                                          bool executable) {
  const int dir = fd_of(parent.handle());
  // The mode applies only when the file is new, less the umask; an emptied file keeps its own.
  // O_NOFOLLOW fails on a link instead of truncating its target.
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          executable ? 0700 : 0600);
  if (fd < 0) return fail(open_error(dir, name, errno));
  return WritableFile(fd);
}

Status create_link(const Folder& parent, const std::string& name, const std::string& target) {
  const int dir = fd_of(parent.handle());
  if (::symlinkat(target.c_str(), dir, name.c_str()) == 0) return {};
  // EEXIST means the name is taken: it is removed and the link made again.
  if (errno != EEXIST) return fail(open_error(dir, name, errno));
  // unlinkat without AT_REMOVEDIR removes a file or a link itself, never a folder.
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    // A folder of that name fails here, reported with the name.
    return fail(fmt::format("'{}': {}", name, os_error_text(errno)));
  }
  // A name taken again after the removal makes this call fail.
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0)
    return fail(open_error(dir, name, errno));
  return {};
}

Status remove_child_file(const Folder& parent, const std::string& name) {
  // These errors carry no name.
  if (::unlinkat(fd_of(parent.handle()), name.c_str(), 0) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace quarn::platform
