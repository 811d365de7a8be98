/*
 * Refuses writes that would cut into a volume's reserve: `fits` queries the volume on the first
 * call, near the last allowance, or after about 4 MiB counted since the last look, and otherwise
 * answers from its counts.
 */
#include "platform/disk_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quarn::platform {

namespace {

constexpr std::uint64_t kMinimumKept = std::uint64_t{64} << 20;
// Bytes written between two looks at the volume at most: what the writers of the volume can
// take out of the kept space between looks, each.
constexpr std::uint64_t kLookEvery = std::uint64_t{4} << 20;
constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::uint64_t kept_free_space(std::uint64_t volume_size) {
  // A 10 GiB volume keeps about 102 MiB (its 1%), while a 2 GiB volume keeps the 64 MiB floor.
  return std::max(volume_size / 100, kMinimumKept);
}

SpaceBudget::SpaceBudget(std::filesystem::path where)
    : query_([where = std::move(where)] { return volume_space(where); }) {}

SpaceBudget::SpaceBudget(const Folder& where) : query_([&where] { return volume_space(where); }) {}

SpaceBudget::SpaceBudget(Query query) : query_(std::move(query)) {}

core::Status SpaceBudget::fits(std::uint64_t n) {
  const bool beyond = n > allowed_ - std::min(allowed_, taken_);
  // With 3 MiB taken since the last look, a 1 MiB write counts as stale and forces a fresh look.
  const bool stale = n >= kLookEvery - std::min(kLookEvery, taken_ - looked_at_);
  if (looked_ && !beyond && !stale) return {};
  looked_ = true;
  looked_at_ = taken_;
  auto space = query_();
  if (!space) {
    // An unreadable volume lifts the limit, so later calls skip the query until the 4 MiB mark.
    allowed_ = kUnlimited;
    return {};
  }
  const std::uint64_t kept = kept_free_space(space->size);
  const std::uint64_t spare = space->available - std::min(space->available, kept);
  // Saturates instead of wrapping when `taken_` plus `spare` would overflow.
  allowed_ = spare > kUnlimited - taken_ ? kUnlimited : taken_ + spare;
  if (n <= spare) return {};
  return core::fail(fmt::format(
      "not enough free space: {} more bytes would leave less than the {} bytes kept free for "
      "the agent's store and log ({} bytes free)",
      n, kept, space->available));
}

core::Status SpaceBudget::take(std::uint64_t n) {
  if (auto st = fits(n); !st) return st;
  taken_ += n;
  return {};
}

core::Status SpaceBudget::check(std::uint64_t n) { return fits(n); }

}  // namespace quarn::platform
