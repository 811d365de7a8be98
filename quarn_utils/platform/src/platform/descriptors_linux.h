#pragma once

// What the Linux stand-ins share about file descriptors. Only _linux.cpp files include this.

#include <cstddef>
#include <string_view>

namespace quarn::platform::descriptors {

// A descriptor, closed when dropped. Move only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and gives the close's errno (0 when none).
  int close_now();

 private:
  int fd_ = -1;
};

// Writes all `size` bytes of `data` to `fd`, going on after a short write or an interruption.
// Gives 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

// Opens `path` with `flags` (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC and what the caller adds)
// and `mode`, writes all of `content` and closes it. Gives 0, or the errno of the open, of the
// write, or of the close (which can report data still in flight: NFS, quota), in that order.
int write_new_file(const char* path, int flags, unsigned mode, std::string_view content);

// True when the folder open as `dir_fd` holds nothing but "." and "..". Lists it through a
// descriptor of its own, from the start each time; false when it cannot be listed.
bool is_empty_folder(int dir_fd);

}  // namespace quarn::platform::descriptors
