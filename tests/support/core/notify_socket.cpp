/*
 * Binds a Unix datagram socket at path(), inside its own temporary folder, and hands back each
 * datagram it receives as a string, waiting at most the given time for one.
 */
#include "support/core/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarn::testing {

NotifySocket::NotifySocket() {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("notify socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short, so the zeroed addr keeps the path terminated; a longer path
  // would be cut off.
  std::strncpy(addr.sun_path, path().c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close may change it.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("notify socket " + path() + ": " + reason);
  }
}

NotifySocket::~NotifySocket() { ::close(fd_); }

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[4096];
  // A datagram longer than 4096 bytes is truncated.
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace quarn::testing
