#include "crypto/utf8.h"

#include <gtest/gtest.h>

namespace quarn::crypto {
namespace {

TEST(Utf8Test, ReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},  // truncated three-byte form: one replacement
      {"\xe2\x82"
       "A",
       r + "A"},
      {"\xed\xa0\x80", r + r + r},          // surrogate: each byte on its own
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace quarn::crypto
