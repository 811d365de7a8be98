/*
 * Computes retry waits: add_jitter adds a random whole number of milliseconds, and next_backoff
 * doubles the previous wait, jitters it and clamps it to 1 to 300 s. format_duration renders a
 * duration for log lines in its largest nonzero unit. Overflow and an empty random range are
 * thrown as standard exceptions.
 */
#include "model/timing/retry_timing.h"

#include <limits>
#include <stdexcept>

namespace quarn::model::timing {

namespace {
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Writes `whole` and, when non-zero, the fraction `frac` of `frac_digits` digits with trailing
// zeros dropped, then the unit.
std::string decimal(std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The fraction is padded to its full digit count before trailing zeros are dropped. A frac of
    // 137000000 over 9 digits gives ".137", while a frac of 5 gives ".000000005".
    f.insert(0, static_cast<std::size_t>(frac_digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}
}  // namespace

Duration add_jitter(Duration delay, std::optional<std::uint64_t> bound_ms,
                    core::RandomSource& rng) {
  const std::uint64_t whole_ms = static_cast<std::uint64_t>(delay.count()) / kNanosPerMilli;
  // The default bound is a fifth of the whole milliseconds: a 2000 ms delay gets 0 to 399 ms
  // added. Any delay under 5 ms gives 0 and throws.
  const std::uint64_t upper = bound_ms ? *bound_ms : whole_ms / 5;
  if (upper == 0) throw std::invalid_argument("cannot sample empty range");
  const std::uint64_t m = rng.below(upper);
  // Checks that m times 1e6 fits in the room left below the int64 maximum before multiplying, so
  // neither the product nor the sum can overflow.
  if (m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - delay.count()) /
              kNanosPerMilli) {
    throw std::overflow_error("overflow when adding durations");
  }
  return delay + Duration(static_cast<std::int64_t>(m) * kNanosPerMilli);
}

Duration next_backoff(Duration previous, std::optional<std::uint64_t> bound_ms,
                      core::RandomSource& rng) {
  // The doubling is checked before it happens. A zero previous wait with no bound throws from
  // add_jitter, because its range is empty.
  if (previous.count() > std::numeric_limits<std::int64_t>::max() / 2) {
    throw std::overflow_error("overflow when multiplying duration by scalar");
  }
  Duration d = add_jitter(previous * 2, bound_ms, rng);
  // The clamp comes after the jitter, so no result exceeds 300 s and none falls below 1 s.
  if (d < std::chrono::seconds(1)) return std::chrono::seconds(1);
  if (d > std::chrono::seconds(300)) return std::chrono::seconds(300);
  return d;
}

std::string format_duration(Duration d) {
  const std::uint64_t ns = static_cast<std::uint64_t>(d.count());
  const std::uint64_t secs = ns / 1'000'000'000;
  const std::uint64_t nanos = ns % 1'000'000'000;
  // 1,137,000,000 ns gives "1.137s", 400,000,000 ns gives "400ms", and 1500 ns gives "1.5µs".
  // Under 1 µs, plain nanoseconds are shown.
  if (secs > 0) return decimal(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3, "\xC2\xB5s");
  return std::to_string(nanos) + "ns";
}

}  // namespace quarn::model::timing
