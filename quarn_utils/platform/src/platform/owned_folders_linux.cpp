#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/descriptors_linux.h"
#include "platform/os_error.h"
#include "platform/owned_folders.h"

namespace quarn::platform {

namespace {

using descriptors::Fd;

Fd open_folder_no_follow(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool owned_by_agent(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

bool is_empty_folder(int dir_fd) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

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

}  // namespace

Result<bool> create_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                                 std::string_view mark_text) {
  const std::string name(mark_name);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  const Fd folder = open_folder_no_follow(path);
  if (!folder.is_open()) {
    // O_DIRECTORY | O_NOFOLLOW says ENOTDIR for a link and for a file alike.
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0)
      err = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
    return fail(os_error_text(err));
  }
  if (has_mark(folder.get(), name, mark_text)) return true;
  if (!owned_by_agent(folder.get()) || !is_empty_folder(folder.get())) return false;
  const int err = write_mark(folder.get(), name, mark_text);
  // Two jobs of one task (the step run and a background download) may make its folder at once:
  // the mark of the one that came first is as good.
  if (err == EEXIST) return has_mark(folder.get(), name, mark_text);
  if (err != 0) return fail(os_error_text(err));
  return true;
}

bool is_owned_folder(const std::filesystem::path& path, std::string_view mark_name,
                     std::string_view mark_text) {
  const Fd folder = open_folder_no_follow(path);
  if (!folder.is_open() || !owned_by_agent(folder.get())) return false;
  return has_mark(folder.get(), std::string(mark_name), mark_text);
}

}  // namespace quarn::platform
