#pragma once

// The service control manager as a service sees it: the dispatcher that runs the service, the
// registration of its control handler, and its status reports.
//
// Linux stand-in: systemd's notify protocol (a unit of Type=notify). The dispatcher works only
// under a service manager, that is when $NOTIFY_SOCKET names its datagram socket (a path, or an
// abstract name written with a leading "@"). Status reports are notify messages: Running is
// "READY=1" and Stopped "STOPPING=1", each with a "STATUS=" text. Controls arrive as signals and
// are handed to the registered handler on the dispatcher's (calling) thread, one at a time:
//
//   SIGTERM, SIGINT  Stop (1)
//   SIGHUP           ParamChange (6)
//   SIGPWR           PowerEvent (13), power status change (event type 10)
//   SIGUSR1, SIGUSR2 user controls 128 and 129
//
// Interrogate, Preshutdown, session, time and trigger events have no Linux signal; their handling
// is reached through the handler itself in tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::platform::service {

// The failure of a service call. Its display text is always "IO error in winapi call"; the
// system's error behind it is kept apart (`os_error`) and is not part of the text.
class ServiceError {
 public:
  explicit ServiceError(std::string os_error) : os_error_(std::move(os_error)) {}
  std::string display() const { return "IO error in winapi call"; }
  const std::string& os_error() const { return os_error_; }

 private:
  std::string os_error_;
};

template <class T = void>
using ServiceResult = core::Result<T, ServiceError>;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// The SERVICE_STATUS record of a status report.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kStateStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// Event data of a session change (WTSSESSION_NOTIFICATION).
struct SessionNotification {
  std::uint32_t size = sizeof(std::uint32_t) * 2;
  std::uint32_t session_id = 0;
};

// Event data of a power-setting change (POWERBROADCAST_SETTING): the setting's GUID as text and
// its data.
struct PowerSetting {
  std::string guid;
  std::vector<std::uint8_t> data;
};

// The extended control handler: (control, event type, event data, context) -> answer. The event
// data points at a SessionNotification or a PowerSetting for those controls, else is null.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type,
                                         const void* event_data, void* context);

// The handle of status reports, given at the handler's registration.
struct StatusHandle {
  std::uint64_t value = 0;
};

// Runs the service: calls `service_main` with its arguments on a thread of its own and serves
// controls on the calling thread until `service_main` has returned. Fails at once (the
// "could not connect to the service controller" error) outside a service manager.
ServiceResult<> start_dispatcher(std::string_view service_name,
                                 std::function<void(std::vector<std::string>)> service_main);

// Registers the extended handler and its context for the running service; fails when no
// dispatcher runs for `service_name`. Controls that arrived before are delivered now.
ServiceResult<StatusHandle> register_control_handler(std::string_view service_name,
                                                     ControlHandler handler, void* context);

// Reports the service's status to the service manager.
ServiceResult<> set_service_status(StatusHandle handle, const ServiceStatus& status);

// The notify message of a status report ("READY=1\nSTATUS=Running\n"); none for a state the
// stand-in cannot express.
std::optional<std::string> notify_message(const ServiceStatus& status);

// ---- restarting the agent's own service ----

// The exit code by which the process asks its service manager to start it again (the unit
// restarts on failure).
inline constexpr int kRestartExitCode = 75;

// Whether a service manager runs this process (rather than a console), so that there is a
// service to restart.
bool runs_under_service_manager();

// Restarts the agent's own service: ends the process at once with `kRestartExitCode`, and the
// service manager starts it again. Only meaningful under a service manager.
[[noreturn]] void restart_own_service();

}  // namespace quarn::platform::service
