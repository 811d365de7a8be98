#pragma once

// The agent restarting itself: after repeated connection failures and after a device migration.

#include "core/error.h"
#include "core/runtime.h"
#include "platform/service_control.h"

namespace quarn::jobs {

// The self-restart. Under a service manager the process ends with `kRestartExitCode` so that
// the manager starts it again (platform/service_control.h). In console mode there is no service
// to restart: fails with a text saying so, and the agent carries on.
core::Task<core::Status> restart_agent_service();
inline constexpr int kRestartExitCode = platform::service::kRestartExitCode;

}  // namespace quarn::jobs
