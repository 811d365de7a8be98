#pragma once

// The metrics job: collects metrics and posts them with the stored telemetry.

#include <memory>

#include "core/runtime.h"

namespace quarn::dorvale_client {
class DorvaleClient;
}

namespace quarn::threads::metrics {

// Collects and posts metrics and telemetry at start and then every `telemetry_interval_seconds`.
// Loops for the life of the process.
rt::Task<void> metrics_loop(std::shared_ptr<dorvale_client::DorvaleClient> client);

}  // namespace quarn::threads::metrics
