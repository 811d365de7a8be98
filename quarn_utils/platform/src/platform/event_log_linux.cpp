#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace {
constexpr const char* kSystemLogSocket = "/dev/log";
std::string socket_path() {
  const char* env = std::getenv("KIV_EVENT_LOG_SOCKET");
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string(kSystemLogSocket);
}
int severity(EventType type) {
  switch (type) {
    case EventType::Error:
      return 3;
    case EventType::Warning:
      return 4;
    default:
      return 6;
  }
}
}  // namespace

Result<std::unique_ptr<EventSource>> EventSource::register_source(std::string_view name) {
  std::string source(name);
  while (!source.empty() && source.back() == '\0') source.pop_back();
  const std::string path = socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return fail(os_error_text(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  return std::unique_ptr<EventSource>(new EventSource(fd, std::move(source), path));
}

std::string EventSource::destination() const {
  if (socket_ == kSystemLogSocket) return "the system log (journalctl -t " + source_ + ")";
  return "the system-log socket " + socket_ + " (source " + source_ + ")";
}

EventSource::~EventSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::string EventSource::format_message(std::string_view source, EventType type,
                                        std::uint32_t event_id, std::string_view message) {
  // Facility daemon (3).
  return fmt::format("<{}>1 - - {} {} 0x{:08X} - {}", 3 * 8 + severity(type), source, ::getpid(),
                     event_id, message);
}

bool EventSource::report(EventType type, std::uint32_t event_id, std::string_view message) {
  std::string msg = format_message(source_, type, event_id, message);
  return ::send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

}  // namespace quarn::platform
