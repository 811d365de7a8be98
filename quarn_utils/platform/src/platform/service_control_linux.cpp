/*
 * Stands in for the Windows service control manager by way of systemd's notify protocol.
 * start_dispatcher claims the process-wide Dispatcher, connects a datagram socket to
 * $NOTIFY_SOCKET and installs a SignalRelay. It then runs the service's main function on a thread
 * of its own and turns relayed signals into controls on the calling thread until that function
 * returns. register_control_handler and set_service_status work only during that run: the first
 * stores the handler and wakes the loop, the second sends notify messages on the socket.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/panic.h"
#include "platform/os_error.h"
#include "platform/service_control.h"
#include "platform/signal_relay_linux.h"

namespace quarn::platform::service {

namespace {

// Bytes on the relay's pipe besides signal numbers.
constexpr std::uint8_t kHandlerRegistered = 0xFE;
// Both bytes lie above every signal number, and 0 is what next() returns once the pipe is gone, so
// the loop can tell the three kinds of byte apart.
constexpr std::uint8_t kServiceReturned = 0xFF;

constexpr std::uint32_t kPowerStatusChange = 10;  // PBT_APMPOWERSTATUSCHANGE

// There is one per process, and every field is guarded by mu. handle grows by one at each start,
// so a StatusHandle kept from an earlier run stops matching.
struct Dispatcher {
  std::mutex mu;
  bool running = false;
  std::string service_name;
  int notify_fd = -1;
  ControlHandler handler = nullptr;
  void* context = nullptr;
  std::uint64_t handle = 0;
  detail::SignalRelay* relay = nullptr;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

struct RawControl {
  std::uint32_t code = 0;
  std::uint32_t event_type = 0;
};

// Signals outside the header's table yield nothing and are dropped by the loop.
std::optional<RawControl> control_for_signal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
      return RawControl{1, 0};
    case SIGHUP:
      return RawControl{6, 0};
    case SIGPWR:
      return RawControl{13, kPowerStatusChange};
    case SIGUSR1:
      return RawControl{128, 0};
    case SIGUSR2:
      return RawControl{129, 0};
    default:
      return std::nullopt;
  }
}

// Connects a datagram socket to the service manager's notify socket.
ServiceResult<int> connect_notify_socket() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') {
    return fail(ServiceError(
        "NOTIFY_SOCKET is not set: the service process could not connect to the service "
        "controller"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if (len >= sizeof(addr.sun_path)) return fail(ServiceError(os_error_text(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, name, len);
  // An abstract name has its '@' turned into a zero byte, e.g. "@notify" becomes "\0notify". The
  // address length then counts exactly those len bytes, with no terminating zero.
  if (name[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket name
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ServiceError(os_error_text(errno)));
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ServiceError(os_error_text(err)));
  }
  return fd;
}

}  // namespace

bool runs_under_service_manager() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && *name != '\0';
}

void restart_own_service() {
  // The service manager restarts a unit that fails; ending with a failure code is this
  // platform's way of asking for the stop and start.
  exit_process(kRestartExitCode);
}

std::optional<std::string> notify_message(const ServiceStatus& status) {
  switch (status.current_state) {
    case kStateRunning:
      return std::string("READY=1\nSTATUS=Running\n");
    case kStateStopped:
      return std::string("STOPPING=1\nSTATUS=Stopped\n");
    default:
      return std::nullopt;
  }
}

ServiceResult<> start_dispatcher(std::string_view service_name,
                                 std::function<void(std::vector<std::string>)> service_main) {
  Dispatcher& d = dispatcher();
  auto fd = connect_notify_socket();
  if (!fd) return fail(std::move(fd).error());
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // A second start while one runs is refused with the not-connected text, after closing the
    // socket it has just opened.
    if (d.running) {
      ::close(*fd);
      return fail(ServiceError("The service process could not connect to the service controller"));
    }
    d.running = true;
    d.service_name = std::string(service_name);
    d.notify_fd = *fd;
    d.handler = nullptr;
    d.context = nullptr;
    ++d.handle;
  }
  auto relay = detail::SignalRelay::install({SIGTERM, SIGINT, SIGHUP, SIGPWR, SIGUSR1, SIGUSR2});
  // Undoing the claim here lets a later start try again.
  if (!relay) {
    std::lock_guard<std::mutex> lock(d.mu);
    ::close(d.notify_fd);
    d.notify_fd = -1;
    d.running = false;
    return fail(ServiceError(relay.error().display()));
  }
  detail::SignalRelay* r = *relay;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.relay = r;
  }

  std::vector<std::string> args{std::string(service_name)};
  // The main function gets one argument, the service name, and writing kServiceReturned after it
  // returns ends the loop below. The relay stays installed until after the join, so r outlives the
  // thread.
  std::thread service_thread([r, main = std::move(service_main), args]() mutable {
    main(std::move(args));
    r->wake(kServiceReturned);
  });

  // The control loop: the service manager's controls are handled here, on the calling thread,
  // one at a time, until the service's main function has returned.
  std::deque<RawControl> pending;
  for (;;) {
    const std::uint8_t byte = r->next();
    // 0 means the relay's pipe is gone.
    if (byte == kServiceReturned || byte == 0) break;
    // Controls wait in pending until a handler is registered. kHandlerRegistered carries no
    // control of its own; it only makes the loop reread the handler and drain the queue.
    if (byte != kHandlerRegistered) {
      if (auto control = control_for_signal(byte)) pending.push_back(*control);
    }
    ControlHandler handler = nullptr;
    void* context = nullptr;
    {
      // The handler is copied out under the lock and called without it, so it may call
      // set_service_status, which takes the same mutex.
      std::lock_guard<std::mutex> lock(d.mu);
      handler = d.handler;
      context = d.context;
    }
    if (handler == nullptr) continue;  // delivered once the service has registered its handler
    while (!pending.empty()) {
      RawControl c = pending.front();
      pending.pop_front();
      // The handler's answer is for a service manager that asks; a signal asks nobody.
      handler(c.code, c.event_type, nullptr, context);
    }
  }
  // Join first so no thread still uses r; then, under the lock, the relay is uninstalled, the
  // socket closed and the dispatcher marked free for another start.
  service_thread.join();
  std::lock_guard<std::mutex> lock(d.mu);
  d.relay = nullptr;
  detail::SignalRelay::uninstall();
  ::close(d.notify_fd);
  d.notify_fd = -1;
  d.handler = nullptr;
  d.context = nullptr;
  d.running = false;
  return {};
}

ServiceResult<StatusHandle> register_control_handler(std::string_view service_name,
                                                     ControlHandler handler, void* context) {
  Dispatcher& d = dispatcher();
  StatusHandle handle;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.running || d.service_name != service_name || handler == nullptr) {
      // ERROR_SERVICE_DOES_NOT_EXIST: no dispatcher runs this service.
      return fail(ServiceError("The specified service does not exist as an installed service"));
    }
    d.handler = handler;
    d.context = context;
    handle.value = d.handle;
    // Lets the control loop hand over the controls that arrived before the registration.
    if (d.relay != nullptr) d.relay->wake(kHandlerRegistered);
  }
  return handle;
}

ServiceResult<> set_service_status(StatusHandle handle, const ServiceStatus& status) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  // e.g. a handle of 1 kept from a first run fails once a second start has raised the dispatcher's
  // handle to 2.
  if (!d.running || handle.value != d.handle || d.notify_fd < 0) {
    return fail(ServiceError("The handle is invalid"));
  }
  auto message = notify_message(status);
  if (!message) return fail(ServiceError("The parameter is incorrect"));
  // MSG_NOSIGNAL keeps a gone peer from raising SIGPIPE, so the failure is reported through errno
  // instead.
  if (::send(d.notify_fd, message->data(), message->size(), MSG_NOSIGNAL) < 0) {
    return fail(ServiceError(os_error_text(errno)));
  }
  return {};
}

}  // namespace quarn::platform::service
