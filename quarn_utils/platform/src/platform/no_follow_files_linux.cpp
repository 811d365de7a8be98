/*
 * Linux versions of the no-follow file calls, built on O_NOFOLLOW opens, so a link in the file's
 * last place makes the open fail. read_file_no_follow checks the opened descriptor before reading
 * it to the end. NoFollowReader owns a descriptor held as an integer handle, -1 when empty, which
 * its destructor or move assignment closes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/descriptors_linux.h"
#include "platform/no_follow_files.h"
#include "platform/os_error.h"

namespace quarn::platform {

using descriptors::Fd;

core::Result<std::string> read_file_no_follow(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO in the file's place from holding the open forever.
  // O_NOCTTY: a terminal in the file's place must not become the agent's controlling terminal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return core::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(os_error_text(errno));
  // Checked on the descriptor already open, so a swap after the open cannot change what is read;
  // FIFOs, devices and folders stop here.
  if (!S_ISREG(st.st_mode)) return core::fail("Not a plain file");
  std::string out;
  // The size is only a hint: reading goes on until read gives 0, so a file that grows is still
  // read whole.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

NoFollowReader& NoFollowReader::operator=(NoFollowReader&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other's is taken, so it does not leak.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NoFollowReader::~NoFollowReader() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

core::Result<std::size_t, int> NoFollowReader::read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::fail(errno);
  }
}

core::Result<NoFollowReader, int> open_no_follow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(errno);
  return NoFollowReader(fd);
}

std::error_code remove_file_no_follow(const std::filesystem::path& path) {
  // unlink removes a link itself and refuses a folder.
  if (::unlink(path.c_str()) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace quarn::platform
