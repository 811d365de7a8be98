#pragma once

// What the Linux stand-ins share about file descriptors. Only _linux.cpp files include this.

#include <cstddef>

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

}  // namespace quarn::platform::descriptors
