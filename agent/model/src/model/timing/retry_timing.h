#pragma once

// The one rule for random stretch and the one retry rule of every waiting loop.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/random.h"

namespace quarn::model::timing {

using Duration = std::chrono::nanoseconds;

// `delay` plus a uniformly random whole number of milliseconds in [0, U), where U is `bound_ms`
// when given, otherwise the whole milliseconds of `delay` divided by 5. U must be at least 1
// ("cannot sample empty range" otherwise); a result beyond the largest duration is refused with
// "overflow when adding durations". Both are std::invalid_argument / std::overflow_error.
Duration add_jitter(Duration delay, std::optional<std::uint64_t> bound_ms = std::nullopt,
                    core::RandomSource& rng = core::thread_rng());

// Doubles `previous`, stretches it with add_jitter (bound passed on) and clamps the result to
// [1 s, 300 s].
Duration next_backoff(Duration previous, std::optional<std::uint64_t> bound_ms = std::nullopt,
                      core::RandomSource& rng = core::thread_rng());

// A duration as text the way the agent's log lines show it: "1.137s", "300s", "400ms".
std::string format_duration(Duration d);

}  // namespace quarn::model::timing
