#pragma once

#include "core/error.h"

namespace quarn::service {

// Hands the calling thread to the service manager; returns when the service has stopped, or an
// error when the dispatcher cannot be started.
Status start_service_dispatcher();

}  // namespace quarn::service
