#include "platform/descriptors_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quarn::platform::descriptors {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close_now() {
  const int fd = release();
  return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int write_new_file(const char* path, int flags, unsigned mode, std::string_view content) {
  Fd fd(::open(path, flags, mode));
  if (!fd.is_open()) return errno;
  if (const int err = write_all(fd.get(), content.data(), content.size()); err != 0) return err;
  return fd.close_now();
}

bool is_empty_folder(int dir_fd) {
  // A new open of the folder, not a dup: a dup shares the position of `dir_fd`, so a second
  // listing would start where the first ended and see nothing added since.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

}  // namespace quarn::platform::descriptors
