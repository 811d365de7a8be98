/*
 * Checks that Version::parse accepts only whole major.minor.patch texts with optional pre-release
 * and build parts, and writes each accepted one back unchanged. It also checks that comparison
 * follows SemVer precedence, with build metadata ordering versions that precedence calls equal.
 */
#include "core/semantic_version.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::core {
namespace {

TEST(VersionTest, ParsesOnlyWholeSemanticVersions) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // Leading zeros are refused in the three numbers and in a numeric pre-release identifier, yet
  // kept in build metadata (0007); 18446744073709551615, the largest 64-bit unsigned value, parses
  // while one more is refused.
  const Case cases[] = {
      {"5.11.9", "5.11.9"},
      {"0.0.0", "0.0.0"},
      {"5.12.0-beta.1", "5.12.0-beta.1"},
      {"5.12.0+b7", "5.12.0+b7"},
      {"1.0.0-rc.1+build.0007", "1.0.0-rc.1+build.0007"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"v5.12.0", nullptr},
      {"5.12", nullptr},
      {"5", nullptr},
      {"", nullptr},
      {"05.1.0", nullptr},
      {"5.01.0", nullptr},
      {"1.0.0-01", nullptr},
      {"1.0.0-", nullptr},
      {"1.0.0+", nullptr},
      {"1.0.0-a..b", nullptr},
      {"1.0.0-a_b", nullptr},
      {" 5.12.0", nullptr},
      {"5.12.0 ", nullptr},
      {"5.12.0/../x", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"1.2.3.4", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->to_string(), c.written);
    }
  }
}

TEST(VersionTest, OrdersBySemVerPrecedenceThenBuildMetadata) {
  // Each is lower than the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+1",
      "1.0.0+2",     "1.0.0+10",      "1.0.0+a",
      "1.0.1",       "1.1.0",         "2.0.0",
  };
  // Each adjacent pair is checked both ways: numeric identifiers compare as numbers (2 before 11,
  // +2 before +10), numbers come before words, and a pre-release comes before its release.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = *Version::parse(ascending[i]);
    auto b = *Version::parse(ascending[i + 1]);
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
  }
  // The three numbers decide first, so a pre-release of a later version is still above 5.11.9.
  const Version current = *Version::parse("5.11.9");
  EXPECT_GT(*Version::parse("5.12.0-beta.1"), current);
  EXPECT_LT(*Version::parse("5.11.9-rc.1"), current);
  EXPECT_EQ(*Version::parse("5.11.9"), current);
}

}  // namespace
}  // namespace quarn::core
