// The free space kept for the store and the log: what a writer may still put on a volume, as the
// volume fills under it.

#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/core/small_tmpfs.h"

namespace quarn::platform {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = kMiB << 10;

TEST(SpaceBudgetTest, KeepsTheLargerOfOnePercentAnd64MiBFree) {
  struct Case {
    const char* label;
    std::uint64_t size;
    std::uint64_t available;
    std::uint64_t wanted;
    bool fits;
  } cases[] = {
      {"small volume: 64 MiB kept, to the byte", kGiB, 100 * kMiB, 36 * kMiB, true},
      {"small volume: one byte more", kGiB, 100 * kMiB, 36 * kMiB + 1, false},
      {"large volume: 1% kept", 1000 * kGiB, 20 * kGiB, 10 * kGiB, true},
      {"large volume: 64 MiB would not be enough", 1000 * kGiB, 20 * kGiB, 20 * kGiB - 65 * kMiB,
       false},
      {"less free than kept: nothing fits", kGiB, 10 * kMiB, 1, false},
      {"nothing at all fits nothing", kGiB, 10 * kMiB, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SpaceBudget budget([&]() -> core::Result<VolumeSpace> {
      return VolumeSpace{c.size, c.available};
    });
    EXPECT_EQ(budget.check(c.wanted).ok(), c.fits);
    core::Status taken = budget.take(c.wanted);
    EXPECT_EQ(taken.ok(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(taken.error().display().rfind("not enough free space: " + std::to_string(c.wanted) +
                                                  " more bytes would leave less than the ",
                                              0),
                0u)
          << taken.error().display();
    }
  }
}

// Another writer fills the volume while this one writes in pieces of 256 KiB: the budget sees it
// within a few megabytes and stops there; a refused piece counts nothing.
TEST(SpaceBudgetTest, SeesWhatOthersWriteAndRefusesOnlyWhatDoesNotFit) {
  std::uint64_t available = 200 * kMiB;  // 136 MiB to spare on a 1 GiB volume
  std::uint64_t written = 0;
  int looks = 0;
  SpaceBudget budget([&]() -> core::Result<VolumeSpace> {
    ++looks;
    return VolumeSpace{kGiB, available};
  });
  constexpr std::uint64_t kPiece = 256 * 1024;
  while (budget.take(kPiece)) {
    written += kPiece;
    available -= kPiece;
    if (written == 8 * kMiB) available -= 120 * kMiB;  // the other writer
  }
  // 8 + 8 MiB to spare once the other writer has taken 120 MiB: a look's worth more at most.
  EXPECT_GE(written, 16 * kMiB);
  EXPECT_LE(written, 16 * kMiB + 4 * kMiB);
  EXPECT_LT(looks, 16);  // not one look per piece
  // The other writer frees 10 MiB: they fit, one byte more does not.
  available += 10 * kMiB;
  const std::uint64_t spare = available - 64 * kMiB;
  EXPECT_FALSE(budget.take(spare + 1));
  EXPECT_TRUE(budget.take(spare));
}

TEST(SpaceBudgetTest, AVolumeThatCannotBeLookedAtDoesNotStopTheWrite) {
  SpaceBudget budget(
      []() -> core::Result<VolumeSpace> { return core::fail("Permission denied (13)"); });
  EXPECT_TRUE(budget.take(kGiB));
  EXPECT_TRUE(budget.check(kGiB));
}

TEST(SpaceBudgetTest, LooksAtTheRealVolume) {
  quarn::testing::SmallTmpfs volume("80m");
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  auto space = volume_space(volume.path());
  ASSERT_TRUE(space) << space.error().display();
  EXPECT_EQ(space->size, 80 * kMiB);
  EXPECT_EQ(space->available, volume.available());
  SpaceBudget budget(volume.path());
  EXPECT_TRUE(budget.check(space->available - 64 * kMiB));
  EXPECT_FALSE(budget.check(space->available - 64 * kMiB + 1));
  EXPECT_FALSE(volume_space(volume.path() / "missing"));
}

}  // namespace
}  // namespace quarn::platform
