#pragma once

// Service mode: the agent run by the service manager as the service "KIVLumoAgent". The main
// thread is handed to the service dispatcher; the service entry builds a runtime of its own,
// registers the control handler, reports Running, starts the service's agent job (store and
// logger, the data folder's access list, the agent start-up) and waits for Stop or Preshutdown,
// then reports Stopped.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/blocking_channel.h"
#include "core/error.h"
#include "core/runtime.h"
#include "platform/service_control.h"

namespace quarn::app::service {

inline constexpr std::string_view kServiceName = "KIVLumoAgent";
inline constexpr std::string_view kDisplayName = "KIV Lumo Agent";
// The controls the running service accepts: stop, parameter change, power events, session
// changes, preshutdown, time change and trigger events.
inline constexpr std::uint32_t kAcceptedControls = 0x7C9;

using ServiceError = platform::service::ServiceError;

// Hands the calling (main) thread to the service dispatcher for the service's whole life.
// Returns once the service has stopped, or the service-control error ("IO error in winapi call")
// when the program was not started by a service manager. Blocks.
platform::service::ServiceResult<> start_service_dispatcher();

// The service entry the dispatcher calls on its own thread: builds the service's runtime, runs
// `run_service` on it and drops the runtime (and with it every agent job) when it returns. A
// fatal error inside ends the whole process.
void service_main_entry(std::vector<std::string> args);

// Registers the control handler, reports Running, spawns `service_agent_task`, blocks this thread
// until Stop or Preshutdown, reports Stopped. Errors: the service-control error of a failed
// registration or status report.
core::Task<platform::service::ServiceResult<>> run_service();

// The service's agent job: the claim on the data folder (another agent holding it is fatal:
// "There's currently another instance of the KIV Lumo Agent running"), `init_database`,
// `set_data_folder_permissions`, `run_agent`. A fatal error ends this job only; the service keeps
// running until it is stopped.
core::Task<void> service_agent_task();

// ---- controls ----

enum class ControlKind {
  Stop,
  Pause,
  Continue,
  Interrogate,
  Shutdown,
  ParamChange,
  NetBindAdd,
  NetBindRemove,
  NetBindEnable,
  NetBindDisable,
  HardwareProfileChange,
  PowerEvent,
  SessionChange,
  Preshutdown,
  TimeChange,
  TriggerEvent,
  UserEvent,
};

// One decoded service control with the data it carries.
struct ServiceControl {
  ControlKind kind = ControlKind::Interrogate;
  std::uint32_t event_type = 0;  // hardware-profile and power event type, session change reason
  std::optional<platform::service::SessionNotification> session;
  std::optional<std::string> power_setting;  // decoded power-setting change, as text
  std::uint32_t user_code = 0;               // UserEvent only

  // "Stop", "SessionChange", ... as the log shows it.
  std::string_view name() const;
  // The carried data as the log shows it in parentheses, or none for a control without data.
  std::optional<std::string> data_text() const;
};

// Decodes a raw control with its event type and data; none for a code or event the service does
// not know (answered ERROR_CALL_NOT_IMPLEMENTED).
std::optional<ServiceControl> decode_control(std::uint32_t code, std::uint32_t event_type,
                                             const void* event_data);

// Acts on one decoded control: Stop sends one message on the stop channel (an ERROR line when the
// channel's receiving side is gone), Interrogate does nothing, every other control is logged at
// INFO. Always answers NO_ERROR.
std::uint32_t service_control_handler(const ServiceControl& control,
                                      const core::BlockingSender<std::monostate>& stop_tx);

// The handler state: the stop channel's sending side, released (closing the channel) after
// Stop, Shutdown and Preshutdown. Shared only with the service-control layer, as the context of
// every control.
class HandlerState {
 public:
  void set(core::BlockingSender<std::monostate> tx);
  void release();
  // Runs `fn` with the sender, or with null once released.
  template <class F>
  auto with(F fn) {
    std::lock_guard<std::mutex> lock(mu_);
    const core::BlockingSender<std::monostate>* tx = tx_ ? &*tx_ : nullptr;
    return fn(tx);
  }

 private:
  std::mutex mu_;
  std::optional<core::BlockingSender<std::monostate>> tx_;
};

// The extended handler given to the service-control layer (context: a HandlerState). Decodes
// the control, calls `service_control_handler` and answers its code, then releases the state
// after Stop, Shutdown and Preshutdown; answers 120 for a control it cannot decode. A control
// that arrives after the release (a second Stop) is answered NO_ERROR without any effect.
std::uint32_t extended_control_handler(std::uint32_t control, std::uint32_t event_type,
                                       const void* event_data, void* context);

// Blocks until a message arrives on the stop channel ("Service was stopped") or the channel
// closes (ERROR "Service stop failed: receiving on a closed channel").
void wait_for_shutdown_signal(core::BlockingReceiver<std::monostate>& rx);

// The two status reports of the service's life.
platform::service::ServiceStatus running_status();
platform::service::ServiceStatus stopped_status();

}  // namespace quarn::app::service
