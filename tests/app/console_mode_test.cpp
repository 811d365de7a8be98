#include "app/console_mode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::app {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::kPowerShellProgram;
using quarn::testing::Standins;

TEST(InstanceCountTest, ReadsASigned32BitCountAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> count;
  };
  const Case cases[] = {
      {"1", 1},
      {"2\r\n", 2},
      {"  3 \n\t", 3},
      {"+4", 4},
      {"-1", -1},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {" \r\n", std::nullopt},
      {"2 3", std::nullopt},
      {"two", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_instance_count(c.text), c.count);
  }
}

// The start goes on (the call returns) whenever the count is not above one; nothing is logged
// except a failed run.
TEST(CheckOtherInstancesTest, GoesOnUnlessAnotherInstanceRuns) {
  core::Runtime runtime(2);
  Standins standins;
  CaptureLogger log;
  for (const char* answer : {"1\r\n", "", "not a number\r\n", "0"}) {
    SCOPED_TRACE(answer);
    standins.answer(kPowerShellProgram, {.stdout_bytes = answer});
    runtime.block_on(check_other_instances());
  }
  const auto calls = standins.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].stdin_bytes, "(Get-Process -Name 'kiv-lumo-agent').count\n");
  auto errors = [&] {
    std::vector<quarn::testing::LogRecord> out;
    for (const auto& r : log.records()) {
      if (r.level <= logger::Level::Warn) out.push_back(r);
    }
    return out;
  };
  EXPECT_TRUE(errors().empty());

  quarn::testing::TempDir empty;
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  runtime.block_on(check_other_instances());
  const auto records = errors();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logger::Level::Error);
  EXPECT_EQ(records[0].message, "Unable to check for other KIV Lumo Agent services");
  EXPECT_EQ(records[0].target, "quarn::utils::machine_utils::windows_utils");
}

}  // namespace
}  // namespace quarn::app
