#include "platform/made_folders_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/access_lists_linux.h"
#include "platform/os_error.h"

namespace quarn::platform::made_folders {

namespace {

using descriptors::Fd;

testing::Hook& hook() {
  static testing::Hook h;
  return h;
}

int at(testing::Point point, int parent, const std::string& name) {
  return hook() ? hook()(point, parent, name) : 0;
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The folder the agent makes its own folders in: one whose default list would hand another
// account write on them counts as one that account may write.
core::Status check_defaults(int fd, const std::filesystem::path& shown) {
  auto writer = inherited_writer(fd);
  if (!writer) return core::fail(fmt::format("'{}': {}", shown.string(), writer.error().message()));
  if (!writer->empty()) {
    return core::fail(
        fmt::format("'{}' may be written by other accounts ({})", shown.string(), *writer));
  }
  return {};
}

// A folder just made (open as `fd`, O_PATH will do): without what it inherited, and with `mode`
// whatever the umask took from it. Gives 0 or the errno.
int settle_made_folder(int fd, mode_t mode) {
  if (const int err = access_lists::drop_inherited(fd, mode); err != 0) return err;
  // The descriptor may only locate the folder: its change goes through the path that pins it.
  if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode) != 0) return errno;
  return 0;
}

core::Unexpected<MakeFailure> failed(MakeFailure::Step step, int err) {
  return core::fail(MakeFailure{step, os_error_text(err)});
}

}  // namespace

core::Result<std::string> inherited_writer(int fd) {
  auto defaults = access_lists::read(fd, access_lists::Kind::Default);
  if (!defaults) {
    // A file system without access lists has no default list either.
    if (defaults.error() == access_lists::kNoAccessLists) return std::string();
    return core::fail(os_error_text(defaults.error()));
  }
  auto writer = access_lists::other_writer(*defaults);
  if (!writer) return std::string();
  return fmt::format("its default access list lets {} write", *writer);
}

core::Status check_trusted(int fd, const std::filesystem::path& shown, bool last) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return core::fail(fmt::format("'{}': {}", shown.string(), os_error_text(errno)));
  if (!trusted_owner(st.st_uid)) {
    return core::fail(
        fmt::format("'{}' belongs to another account (user id {})", shown.string(), st.st_uid));
  }
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool shared_sticky = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if (others_write && (last || !shared_sticky)) {
    return core::fail(fmt::format("'{}' may be written by other accounts (mode {})", shown.string(),
                                  mode_text(st.st_mode)));
  }
  if (last) return check_defaults(fd, shown);
  return {};
}

core::Result<std::optional<Fd>, MakeFailure> make_folder(int parent,
                                                         const std::filesystem::path& shown,
                                                         const std::string& name, unsigned mode) {
  // Only root or the agent's account may rename or replace what is in `parent`, and nothing it
  // hands down lets another account write: what is made there stays ours.
  if (auto st = check_trusted(parent, shown, false); !st)
    return core::fail(MakeFailure{MakeFailure::Step::Refused, st.error().message()});
  if (auto st = check_defaults(parent, shown); !st)
    return core::fail(MakeFailure{MakeFailure::Step::Refused, st.error().message()});

  if (const int err = at(testing::Point::BeforeMake, parent, name); err != 0)
    return failed(MakeFailure::Step::Make, err);
  if (::mkdirat(parent, name.c_str(), 0700) != 0) {
    // Made meanwhile by someone else: theirs to set, never ours to settle.
    if (errno == EEXIST) return std::optional<Fd>();
    return failed(MakeFailure::Step::Make, errno);
  }
  // From here on a failure takes the folder away again: nothing is in it yet, and one left half
  // made (the umask's mode, inherited entries) would be taken as it is by the next start. A name
  // swapped for something else meanwhile is not a folder that can be removed that way.
  auto undo = [&](MakeFailure::Step step, int err) {
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    return failed(step, err);
  };
  int err = at(testing::Point::BeforeOpen, parent, name);
  Fd made;
  if (err == 0) {
    made.reset(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.is_open()) err = errno;
  }
  if (err != 0) return undo(MakeFailure::Step::Open, err);
  err = at(testing::Point::BeforeSettle, parent, name);
  if (err == 0) err = settle_made_folder(made.get(), mode);
  if (err != 0) return undo(MakeFailure::Step::Settle, err);
  return std::optional<Fd>(std::move(made));
}

void testing::set_hook(Hook h) { hook() = std::move(h); }

}  // namespace quarn::platform::made_folders
