/*
 * Checks the settings text parsers. Log levels match any letter case but otherwise exactly.
 * Provider names must match case exactly, and a wrong one gets an error listing the accepted
 * names. Durations are read from a secs/nanos object into a Duration that carries extra
 * nanoseconds into seconds, and whose nanosecond conversion caps instead of overflowing.
 */
#include "store/db/settings_values.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarn::store::db::settings_db {
namespace {

// Each row pairs an input with the level it must give, or none when it must be refused. A leading
// space, a trailing backslash, a control byte and a near-synonym like "warning" all fail, while
// the escaped spelling must still give Trace.
TEST(SettingsFormatTest, LevelsAndProviders) {
  struct LevelCase {
    const char* text;
    std::optional<logger::Level> level;
  };
  const LevelCase levels[] = {
      {"Off", logger::Level::Off},
      {"error", logger::Level::Error},
      {"WARN", logger::Level::Warn},
      {"iNfO", logger::Level::Info},
      {"debug", logger::Level::Debug},
      {"Trace", logger::Level::Trace},
      {"\\u0074race", logger::Level::Trace},
      {"warning", std::nullopt},
      {"", std::nullopt},
      {" info", std::nullopt},
      {"info\\", std::nullopt},
      {"in\x01"
       "fo",
       std::nullopt},
  };
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.text);
    auto r = parse_log_level(c.text);
    // Turning the result into an optional lets one comparison cover accepted and refused inputs
    // alike.
    EXPECT_EQ(r ? std::optional<logger::Level>(*r) : std::nullopt, c.level);
  }
  EXPECT_EQ(parse_log_provider("WinEventViewer").value_or(logger::LogProvider::File),
            logger::LogProvider::WinEventViewer);
  EXPECT_EQ(parse_log_provider("Terminal").value_or(logger::LogProvider::File),
            logger::LogProvider::Terminal);
  // Unlike levels, provider names are case-sensitive, so the lower-case spelling is refused.
  auto refused = parse_log_provider("terminal");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "unknown variant `terminal`, expected one of `Terminal`, `File`, `WinEventViewer`");
}

TEST(SettingsFormatTest, DurationsCarryNanosecondsAndCapWhenConverted) {
  auto d = parse_duration(R"({"nanos": 2500000000, "secs": 1})");
  ASSERT_TRUE(d) << d.error().display();
  // Nanoseconds past a second carry into seconds: 1 s plus 2500000000 ns gives 3 s and 500000000
  // ns.
  EXPECT_EQ(*d, (Duration{3, 500000000}));
  EXPECT_EQ(d->to_nanoseconds(), std::chrono::nanoseconds(3500000000));
  // The largest seconds count cannot fit in nanoseconds, so the conversion must cap at the maximum
  // rather than wrap.
  EXPECT_EQ((Duration{18446744073709551615ull, 999999999}).to_nanoseconds(),
            std::chrono::nanoseconds::max());
  // Negative nanos, nanos beyond 32 bits, a non-object and a repeated key must each make parsing
  // fail.
  EXPECT_FALSE(parse_duration(R"({"secs":1,"nanos":-1})"));
  EXPECT_FALSE(parse_duration(R"({"secs":1,"nanos":4294967296})"));
  EXPECT_FALSE(parse_duration(R"([1])"));
  EXPECT_FALSE(parse_duration(R"({"secs":1,"secs":2,"nanos":0})"));
}

}  // namespace
}  // namespace quarn::store::db::settings_db
