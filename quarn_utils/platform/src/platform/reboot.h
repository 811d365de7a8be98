#pragma once

// Asking the operating system to restart the computer (on Windows the system's shutdown
// request; the Linux stand-in runs `systemctl reboot`, found on PATH).

#include "core/error.h"
#include "core/runtime.h"

namespace quarn::platform {

// Requests the restart and returns once the request was handed over; the computer goes down
// some time later. Errors: the request could not be made or was refused.
core::Task<core::Status> request_reboot();

}  // namespace quarn::platform
