#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/access_lists_linux.h"
#include "platform/descriptors_linux.h"
#include "platform/made_folders_linux.h"
#include "platform/os_error.h"
#include "platform/owned_folders.h"

namespace quarn::platform {

namespace {

using descriptors::Fd;
using descriptors::is_empty_folder;

int fd_of(const Folder& folder) { return static_cast<int>(folder.handle()); }

Fd open_folder_no_follow(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool owned_by_agent(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

bool has_mark(int dir_fd, const std::string& mark_name, std::string_view mark_text) {
  // O_NONBLOCK: a pipe planted under the mark's name must not hold the check.
  const Fd mark(::openat(dir_fd, mark_name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!mark.is_open()) return false;
  struct stat st {};
  if (::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) != mark_text.size()) return false;
  std::string content(mark_text.size() + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(mark.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == mark_text.size() && std::string_view(content.data(), got) == mark_text;
}

// Gives 0 or the errno. A mark that could not be written whole is removed again, so the folder
// stays empty and a later call can mark it.
int write_mark(int dir_fd, const std::string& mark_name, std::string_view mark_text) {
  Fd mark(::openat(dir_fd, mark_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!mark.is_open()) return errno;
  int err = descriptors::write_all(mark.get(), mark_text.data(), mark_text.size());
  const int closed = mark.close_now();
  if (err == 0) err = closed;
  if (err != 0) ::unlinkat(dir_fd, mark_name.c_str(), 0);
  return err;
}

enum class Refused { Link, NotFolder, Other };

// Why `name` beneath `dir` could not be opened as a folder: O_DIRECTORY | O_NOFOLLOW says ELOOP
// or ENOTDIR for a link and ENOTDIR for a file alike.
Refused refused_as(int dir, const std::string& name, int err) {
  struct stat st {};
  if ((err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(st.st_mode) ? Refused::Link : Refused::NotFolder;
  }
  return Refused::Other;
}

std::string open_failure(int dir, const std::string& name, int err) {
  switch (refused_as(dir, name, err)) {
    case Refused::Link:
      return "it is a link";
    case Refused::NotFolder:
      return "it is not a folder";
    case Refused::Other:
      break;
  }
  return os_error_text(err);
}

// Makes `name` beneath `dir` when missing (0700) and opens it without following a link. Gives
// whether this call made it.
core::Result<std::pair<Fd, bool>> make_or_open(int dir, const std::string& name) {
  bool made = ::mkdirat(dir, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return core::fail(os_error_text(errno));
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return core::fail(open_failure(dir, name, errno));
  if (made) {
    if (const int err = access_lists::drop_inherited(fd.get(), 0700); err != 0) {
      // Not left behind half made: nothing is in it yet.
      ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
      return core::fail(os_error_text(err));
    }
  }
  return std::pair<Fd, bool>(std::move(fd), made);
}

// A folder of the agent's found again, whose default list must hand no other account write.
core::Status check_found_defaults(int fd) {
  auto writer = made_folders::inherited_writer(fd);
  if (!writer) return core::fail(writer.error());
  if (!writer->empty()) return core::fail(fmt::format("others may write in it ({})", *writer));
  return {};
}

// The owner and the rights of others on an opened folder, as the rules below need them.
struct Standing {
  uid_t owner = 0;
  mode_t mode = 0;
};

core::Result<Standing> standing_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(os_error_text(errno));
  return Standing{st.st_uid, st.st_mode};
}

// The parts of an absolute path with "." and ".." resolved on the text, never above the root.
// The walk follows no link, so a ".." can only lead back to the folder before it: resolved first,
// a part that ".." leaves again is never reached, so never made, and the last part is the folder
// itself.
std::vector<std::string> resolved_parts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(name));
  }
  return parts;
}

}  // namespace

core::Result<Folder> open_trusted_folder(const std::filesystem::path& path,
                                         MissingFolders missing) {
  if (!path.is_absolute())
    return core::fail(fmt::format("'{}' is not an absolute path", path.string()));
  Fd held(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.is_open()) return core::fail(fmt::format("'/': {}", os_error_text(errno)));
  std::filesystem::path shown = "/";
  if (auto st = made_folders::check_trusted(held.get(), shown, false); !st)
    return core::fail(st.error());

  // A folder made on the way to the folder itself lets every account pass (and no other account
  // list it), so that it never stands in the way of a console user the agent lets into its
  // folders below. The folder itself is made private.
  const std::vector<std::string> parts = resolved_parts(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const std::filesystem::path here = shown / name;
    // O_PATH: passing through a folder needs no right to read it.
    Fd fd(::openat(held.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open() && errno == ENOENT && missing == MissingFolders::Create) {
      auto made =
          made_folders::make_folder(held.get(), shown, name, i + 1 == parts.size() ? 0700 : 0711);
      if (!made) {
        if (made.error().step == made_folders::MakeFailure::Step::Refused)
          return core::fail(made.error().why);
        return core::fail(fmt::format("'{}': {}", here.string(), made.error().why));
      }
      if (made->has_value()) {
        fd = std::move(**made);
      } else {
        // Made meanwhile by someone else: taken only as any folder found there would be.
        fd.reset(::openat(held.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      }
    }
    if (!fd.is_open()) {
      const int err = errno;
      switch (refused_as(held.get(), name, err)) {
        case Refused::Link:
          return core::fail(fmt::format("'{}' is a link", here.string()));
        case Refused::NotFolder:
          return core::fail(fmt::format("'{}' is not a folder", here.string()));
        case Refused::Other:
          break;
      }
      return core::fail(fmt::format("'{}': {}", here.string(), os_error_text(err)));
    }
    if (auto st = made_folders::check_trusted(fd.get(), here, false); !st)
      return core::fail(st.error());
    held = std::move(fd);
    shown = here;
  }
  if (auto st = made_folders::check_trusted(held.get(), shown, true); !st)
    return core::fail(st.error());
  // The folder itself is worked in: a descriptor that can list it and change its entries.
  const int fd = ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(fmt::format("'{}': {}", shown.string(), os_error_text(errno)));
  return Folder(fd);
}

core::Result<Folder> open_or_create_owned_folder(const Folder& parent, const std::string& name,
                                                 std::string_view mark_name,
                                                 std::string_view mark_text) {
  const std::string mark(mark_name);
  auto opened = make_or_open(fd_of(parent), name);
  if (!opened) return core::fail(opened.error());
  auto& [folder, made] = *opened;
  auto standing = standing_of(folder.get());
  if (!standing) return core::fail(standing.error());
  if (standing->owner != ::geteuid()) {
    return core::fail(fmt::format("it belongs to another account (user id {})", standing->owner));
  }
  if (!made && has_mark(folder.get(), mark, mark_text)) {
    // Others may pass through at most (the entry a console user's grant adds): what is in it was
    // put there by the agent alone.
    if ((standing->mode & 066) != 0) {
      return core::fail(
          fmt::format("others may read or write it (mode {})", mode_text(standing->mode)));
    }
    if (auto st = check_found_defaults(folder.get()); !st) return core::fail(st.error());
    return Folder(folder.release());
  }
  if (!made && !is_empty_folder(folder.get()))
    return core::fail("it is not marked as the agent's own");
  // Ours and empty (made now, or a creation cut short): private before it holds anything, with
  // no entry of anyone else's (one made now has none already).
  if ((standing->mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
    return core::fail(os_error_text(errno));
  }
  if (!made) {
    if (const int err = access_lists::drop_inherited(folder.get(), 0700); err != 0)
      return core::fail(os_error_text(err));
  }
  const int err = write_mark(folder.get(), mark, mark_text);
  // Two jobs of one task (the step run and a background download) may make its folder at once:
  // the mark of the one that came first is as good.
  if (err == EEXIST && has_mark(folder.get(), mark, mark_text)) return Folder(folder.release());
  if (err != 0)
    return core::fail(err == EEXIST ? "it is not marked as the agent's own" : os_error_text(err));
  return Folder(folder.release());
}

core::Result<Folder> open_or_create_private_folder(const Folder& parent, const std::string& name) {
  auto opened = make_or_open(fd_of(parent), name);
  if (!opened) return core::fail(opened.error());
  Fd& folder = opened->first;
  auto standing = standing_of(folder.get());
  if (!standing) return core::fail(standing.error());
  if (standing->owner != ::geteuid()) {
    return core::fail(fmt::format("it belongs to another account (user id {})", standing->owner));
  }
  if ((standing->mode & (S_IWGRP | S_IWOTH)) != 0) {
    return core::fail(fmt::format("others may write in it (mode {})", mode_text(standing->mode)));
  }
  if (!opened->second) {
    if (auto st = check_found_defaults(folder.get()); !st) return core::fail(st.error());
  }
  return Folder(folder.release());
}

bool is_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                     std::string_view mark_text) {
  const Fd folder = open_folder_no_follow(path);
  if (!folder.is_open() || !owned_by_agent(folder.get())) return false;
  return has_mark(folder.get(), std::string(mark_name), mark_text);
}

}  // namespace quarn::platform
