/*
 * Runs the agent as a Windows service. The dispatcher calls service_main_entry, which builds a
 * runtime, makes it current and blocks on run_service. run_service puts a stop channel's sender
 * into the process-wide HandlerState, registers extended_control_handler with that state as its
 * context, reports Running, spawns the agent job and blocks on the receiver. Each control is
 * decoded against the code tables and then acted on or logged under the state's lock. After Stop,
 * Shutdown or Preshutdown the sender is dropped, so later controls have no effect and the receiver
 * wakes.
 */
#include "app/windows_service_wrapper.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "app/data_folder_access.h"
#include "app/polling.h"
#include "app/runtime_threads.h"
#include "app/single_instance.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "store/db/init.h"

namespace quarn::app::service {

namespace {

constexpr std::string_view kLogTarget = "quarn::service::windows_service_wrapper";

namespace svc = platform::service;

using Stop = std::monostate;

// The one handler state of the process; it outlives every control the layer may still deliver.
HandlerState& handler_state() {
  // A function-local static is built once, safely even on concurrent first calls, and lives until
  // process exit, so the context pointer given to the control layer stays valid for any late
  // control.
  static HandlerState state;
  return state;
}

// ---- decoding ----

struct Named {
  std::uint32_t value;
  std::string_view name;
};

// A hardware-profile control whose event type is missing here is refused by decode_control and
// answered 120.
constexpr Named kHardwareProfileEvents[] = {
    {23, "QueryChangeProfile"}, {24, "ConfigChanged"}, {25, "ConfigChangeCanceled"}};

// The power-setting-change type is absent on purpose: it carries a setting record and is decoded
// through kPowerSettings instead.
constexpr Named kPowerEvents[] = {
    {0, "QuerySuspend"},       {2, "QuerySuspendFailed"}, {4, "Suspend"},
    {6, "ResumeCritical"},     {7, "ResumeSuspend"},      {9, "BatteryLow"},
    {10, "PowerStatusChange"}, {11, "OemEvent"},          {18, "ResumeAutomatic"}};

constexpr Named kSessionReasons[] = {
    {1, "ConsoleConnect"},   {2, "ConsoleDisconnect"}, {3, "RemoteConnect"},
    {4, "RemoteDisconnect"}, {5, "SessionLogon"},      {6, "SessionLogoff"},
    {7, "SessionLock"},      {8, "SessionUnlock"},     {9, "SessionRemoteControl"},
    {10, "SessionCreate"},   {11, "SessionTerminate"}};

// The one power event type whose event data is a power-setting record rather than nothing.
constexpr std::uint32_t kPowerSettingChange = 0x8013;

// The controls that carry no event type or data.
struct PlainControl {
  std::uint32_t code;
  ControlKind kind;
};
// Searched before the switch in decode_control; a code found here yields a control with only its
// kind set, whatever event type or data came with it.
constexpr PlainControl kPlainControls[] = {
    {1, ControlKind::Stop},          {2, ControlKind::Pause},
    {3, ControlKind::Continue},      {4, ControlKind::Interrogate},
    {5, ControlKind::Shutdown},      {6, ControlKind::ParamChange},
    {7, ControlKind::NetBindAdd},    {8, ControlKind::NetBindRemove},
    {9, ControlKind::NetBindEnable}, {10, ControlKind::NetBindDisable},
    {15, ControlKind::Preshutdown},  {16, ControlKind::TimeChange},
    {32, ControlKind::TriggerEvent}};

// Linear search returning the first matching name, or none when the value is absent.
std::optional<std::string_view> name_of(std::span<const Named> table, std::uint32_t value) {
  for (const Named& n : table) {
    if (n.value == value) return n.name;
  }
  return std::nullopt;
}

// The power settings whose changes are decoded: each carries one 32-bit value.
struct PowerSettingKind {
  std::string_view guid;
  std::string_view name;
};
// Matched against the setting's GUID after braces are stripped and letters upper-cased, so a
// braced lower-case form of an entry also matches.
constexpr PowerSettingKind kPowerSettings[] = {
    {"5D3E9A59-E9D5-4B00-A6BD-FF34FF516548", "AcDcPowerSource"},
    {"A7AD8041-B45A-4CAE-87A3-EECBB468A9E1", "BatteryPercentageRemaining"},
    {"6FE69556-704A-47A0-8F24-C28D936FDA47", "ConsoleDisplayState"},
    {"02731015-4510-4526-99E6-E5A17EBD1AEA", "MonitorPowerOn"},
};

std::optional<std::string> decode_power_setting(const svc::PowerSetting& setting) {
  std::string guid = setting.guid;
  // Only a 38-character braced form is unwrapped to its 36 inner characters; any other text is
  // compared as it is.
  if (guid.size() == 38 && guid.front() == '{' && guid.back() == '}') guid = guid.substr(1, 36);
  for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const PowerSettingKind& kind : kPowerSettings) {
    if (kind.guid != guid) continue;
    // A known setting whose data is not exactly four bytes is refused, which makes decode_control
    // refuse the whole control.
    if (setting.data.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    // Copied rather than cast, so unaligned data is read safely; on a little-endian host the bytes
    // 2A 00 00 00 of the battery setting give "BatteryPercentageRemaining: 42".
    std::memcpy(&value, setting.data.data(), 4);
    return fmt::format("{}: {}", kind.name, value);
  }
  return std::nullopt;
}

}  // namespace

// ---- status reports ----

svc::ServiceStatus running_status() {
  svc::ServiceStatus s;
  s.current_state = svc::kStateRunning;
  // The accepted-controls mask is reported only while running.
  s.controls_accepted = kAcceptedControls;
  return s;
}

svc::ServiceStatus stopped_status() {
  svc::ServiceStatus s;
  s.current_state = svc::kStateStopped;
  // A stopped service accepts no controls.
  s.controls_accepted = 0;
  return s;
}

// ---- controls ----

std::string_view ServiceControl::name() const {
  switch (kind) {
    case ControlKind::Stop:
      return "Stop";
    case ControlKind::Pause:
      return "Pause";
    case ControlKind::Continue:
      return "Continue";
    case ControlKind::Interrogate:
      return "Interrogate";
    case ControlKind::Shutdown:
      return "Shutdown";
    case ControlKind::ParamChange:
      return "ParamChange";
    case ControlKind::NetBindAdd:
      return "NetBindAdd";
    case ControlKind::NetBindRemove:
      return "NetBindRemove";
    case ControlKind::NetBindEnable:
      return "NetBindEnable";
    case ControlKind::NetBindDisable:
      return "NetBindDisable";
    case ControlKind::HardwareProfileChange:
      return "HardwareProfileChange";
    case ControlKind::PowerEvent:
      return "PowerEvent";
    case ControlKind::SessionChange:
      return "SessionChange";
    case ControlKind::Preshutdown:
      return "Preshutdown";
    case ControlKind::TimeChange:
      return "TimeChange";
    case ControlKind::TriggerEvent:
      return "TriggerEvent";
    case ControlKind::UserEvent:
      return "UserEvent";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

std::optional<std::string> ServiceControl::data_text() const {
  switch (kind) {
    case ControlKind::HardwareProfileChange:
      return std::string(name_of(kHardwareProfileEvents, event_type).value_or("Unknown"));
    case ControlKind::PowerEvent:
      if (event_type == kPowerSettingChange) {
        // For example "PowerSettingChange: AcDcPowerSource: 1"; the part after the prefix is empty
        // when no setting text is stored.
        return "PowerSettingChange: " + power_setting.value_or("");
      }
      return std::string(name_of(kPowerEvents, event_type).value_or("Unknown"));
    case ControlKind::SessionChange:
      return fmt::format("{}, size: {}, session id: {}",
                         name_of(kSessionReasons, event_type).value_or("Unknown"),
                         session ? session->size : 0, session ? session->session_id : 0);
    case ControlKind::UserEvent:
      return std::to_string(user_code);
    // Controls that carry no data are logged by name alone.
    default:
      return std::nullopt;
  }
}

std::optional<ServiceControl> decode_control(std::uint32_t code, std::uint32_t event_type,
                                             const void* event_data) {
  ServiceControl c;
  // Plain controls are matched first, before the switch below.
  for (const auto& [plain_code, kind] : kPlainControls) {
    if (plain_code == code) {
      c.kind = kind;
      return c;
    }
  }
  switch (code) {
    case 12:
      if (!name_of(kHardwareProfileEvents, event_type)) return std::nullopt;
      c.kind = ControlKind::HardwareProfileChange;
      c.event_type = event_type;
      return c;
    case 13:
      c.kind = ControlKind::PowerEvent;
      c.event_type = event_type;
      if (event_type == kPowerSettingChange) {
        // The record behind event_data is read as a PowerSetting; a missing record or an
        // undecodable setting refuses the control.
        if (event_data == nullptr) return std::nullopt;
        c.power_setting = decode_power_setting(*static_cast<const svc::PowerSetting*>(event_data));
        if (!c.power_setting) return std::nullopt;
        return c;
      }
      if (!name_of(kPowerEvents, event_type)) return std::nullopt;
      return c;
    case 14:
      // Both a known reason and a notification are required; the notification is copied, so
      // nothing points into the caller's buffer.
      if (!name_of(kSessionReasons, event_type) || event_data == nullptr) return std::nullopt;
      c.kind = ControlKind::SessionChange;
      c.event_type = event_type;
      c.session = *static_cast<const svc::SessionNotification*>(event_data);
      return c;
    default:
      // Codes 128 to 255 are kept as user_code; code 130 is logged as "UserEvent(130)".
      if (code >= 128 && code <= 255) {
        c.kind = ControlKind::UserEvent;
        c.user_code = code;
        return c;
      }
      // Any other code is refused and answered 120 by extended_control_handler.
      return std::nullopt;
  }
}

std::uint32_t service_control_handler(const ServiceControl& control,
                                      const core::BlockingSender<Stop>& stop_tx) {
  switch (control.kind) {
    case ControlKind::Interrogate:
      break;
    case ControlKind::Stop:
      // A failed send is only logged; the answer is still NO_ERROR.
      if (core::Status sent = stop_tx.send(Stop{}); !sent) {
        QLOG_ERROR("Failed to send shutdown signal: {}", sent.error().display());
      }
      break;
    default:
      if (auto data = control.data_text()) {
        QLOG_INFO("Service received a control event: {}({})", control.name(), *data);
      } else {
        QLOG_INFO("Service received a control event: {}", control.name());
      }
  }
  return svc::kNoError;
}

void HandlerState::set(core::BlockingSender<Stop> tx) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any sender stored before.
  tx_.emplace(std::move(tx));
}

void HandlerState::release() {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropping the sender closes the channel, which wakes wait_for_shutdown_signal with an error
  // when no message was sent.
  tx_.reset();
}

std::uint32_t extended_control_handler(std::uint32_t control, std::uint32_t event_type,
                                       const void* event_data, void* context) {
  auto decoded = decode_control(control, event_type, event_data);
  // An undecodable control is answered before the context is read.
  if (!decoded) return svc::kErrorCallNotImplemented;
  auto* state = static_cast<HandlerState*>(context);
  // The lock is held across the handler, so release cannot drop the sender during a send; once
  // released, the sender is null and the answer is NO_ERROR.
  const std::uint32_t answer = state->with([&](const core::BlockingSender<Stop>* tx) {
    return tx != nullptr ? service_control_handler(*decoded, *tx) : svc::kNoError;
  });
  // Released after answering. Shutdown and Preshutdown send nothing, so for them the receiver sees
  // the closed channel, logs "Service stop failed", and the service still reports Stopped.
  if (decoded->kind == ControlKind::Stop || decoded->kind == ControlKind::Shutdown ||
      decoded->kind == ControlKind::Preshutdown) {
    state->release();
  }
  return answer;
}

void wait_for_shutdown_signal(core::BlockingReceiver<Stop>& rx) {
  // Blocks the calling thread until a message arrives or every sender is gone.
  core::Result<Stop> got = rx.recv();
  if (got) {
    QLOG_INFO("Service was stopped");
  } else {
    QLOG_ERROR("Service stop failed: {}", got.error().display());
  }
}

// ---- service life ----

svc::ServiceResult<> start_service_dispatcher() {
  // The dispatcher runs service_main_entry on a thread of its own.
  return svc::start_dispatcher(kServiceName, service_main_entry);
}

// The service takes no arguments of its own.
void service_main_entry(std::vector<std::string> /*args*/) {
  std::optional<core::Runtime> runtime;
  try {
    runtime.emplace(kAgentWorkerThreads);
  } catch (const std::exception& e) {
    // No runtime: nothing can run, and no logger is up yet. The cause goes where fatal texts go.
    const std::string text = std::string("Failed building the Runtime: ") + e.what() + "\n";
    // Written directly, because no logger is up yet; the service entry then returns without
    // reporting any status.
    std::fwrite(text.data(), 1, text.size(), stderr);
    return;
  }
  // Made current so that the spawn in run_service lands on this runtime; the previous one is
  // restored at the end.
  core::Runtime* previous = core::Runtime::exchange_current(&*runtime);
  auto body = []() -> core::Task<void> {
    auto result = co_await run_service();
    // A failed run_service is logged, and the entry then returns normally.
    if (!result) QLOG_ERROR("Unable to start windows service: {}", result.error().display());
  };
  // Nothing may unwind into the service manager: a fatal error here ends the process, its text
  // on standard error (a panic's was written where it was raised).
  core::run_main_flow([&]() -> int {
    // Runs the body to completion on the dispatcher's thread.
    runtime->block_on(body());
    return 0;
  });
  // Dropped while it is still the current runtime: a job that runs until the workers stop must
  // never reach the other runtime and leave work there that refers to this one.
  runtime.reset();
  core::Runtime::exchange_current(previous);
}

core::Task<svc::ServiceResult<>> run_service() {
  // The sender is stored before the handler is registered, so every control that reaches the
  // handler finds it.
  auto [stop_tx, stop_rx] = core::make_blocking_channel<Stop>();
  HandlerState& state = handler_state();
  state.set(std::move(stop_tx));
  auto handle = svc::register_control_handler(kServiceName, extended_control_handler, &state);
  if (!handle) {
    // On a failed registration the sender is dropped at once, so the stop channel does not stay
    // open.
    state.release();
    co_return core::fail(std::move(handle).error());
  }
  if (auto running = svc::set_service_status(*handle, running_status()); !running) {
    co_return core::fail(std::move(running).error());
  }
  QLOG_INFO("{} has started as a windows service.", kDisplayName);
  // Not awaited: the job runs on the runtime's workers while this thread blocks below.
  core::spawn("service_agent_task", service_agent_task());

  // Blocks the service thread on purpose: the runtime's workers run the agent meanwhile.
  wait_for_shutdown_signal(stop_rx);

  // Reached after either a stop message or a closed channel.
  if (auto stopped = svc::set_service_status(*handle, stopped_status()); !stopped) {
    co_return core::fail(std::move(stopped).error());
  }
  QLOG_INFO("Service shutdown complete");
  co_return svc::ServiceResult<>{};
}

core::Task<void> service_agent_task() {
  // Beside an agent already running on the data folder this one would register and run every
  // task a second time; like any fatal start, it ends this job and the service stays up.
  if (claim_data_folder() == DataFolderClaim::AnotherInstance) {
    core::panic_with_advice(std::string(kAnotherInstanceText),
                            "Stop the other agent on " + core::data_dir::root().string() +
                                " (one started in a console), then restart the service.");
  }
  // Done only after the claim, so an agent refused here never touches the store.
  store::db::init_database();
  set_data_folder_permissions();
  // run_agent returns once its jobs are launched; they keep running until the runtime is dropped.
  co_await app::run_agent();
}

}  // namespace quarn::app::service
