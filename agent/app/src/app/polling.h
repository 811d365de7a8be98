#pragma once

// The agent's start-up procedure (`run_agent`) and the registration of the device with the
// backend (`register_device`).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/random.h"
#include "core/runtime.h"

namespace quarn::client::backend {
class DorvaleClient;
}

namespace quarn::app {

// The start-up procedure, in order: the migration purge, the Start metric, the self-update check
// (an error is logged as "Autoupdate check failed: ..." and start-up goes on), the scan semaphore,
// the backend client, the registration (until it succeeds), then the launch of every long-running
// job with the records they share. Returns once the jobs are launched; they run on the current
// runtime. Fatal failures (client settings or key pair, token file) are panics.
core::Task<void> run_agent();

// The waits of the registration loop (tests replace them).
struct RegistrationTiming {
  // Draws the random stretch of the waits; null: the calling thread's generator.
  core::RandomSource* rng = nullptr;
  // Sleeps one wait; empty: a timer on the caller's executor.
  std::function<core::Task<void>(std::chrono::nanoseconds)> sleep;
};

// Returns once the device counts as registered: at once when the settings record a registration
// of the current device id; otherwise registers it with the token file, retrying with back-off
// (1 s plus up to a fifth, doubling, at most 300 s) until the backend accepts. The registration is
// then saved as "has_registered_device_id" = the registered id; a failed save is retried alone
// (the accepted registration is not repeated). The token file missing or unreadable is a panic
// ("Unable to read required token file").
core::Task<void> register_device(std::shared_ptr<client::backend::DorvaleClient> client,
                                 RegistrationTiming timing);
core::Task<void> register_device(std::shared_ptr<client::backend::DorvaleClient> client);

}  // namespace quarn::app
