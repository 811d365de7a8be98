#include "core/crypto/utf8.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarn::core::crypto {
namespace {

TEST(Utf8Test, ReplacesEachMaximalIllFormedPartOrEachByte) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;       // one replacement per maximal ill-formed part
    std::string per_byte;  // one per bad byte
    std::optional<std::size_t> first_bad;
  } cases[] = {
      {"plain", "plain", "plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"a\xff"
       "b",
       "a" + r + "b", "a" + r + "b", 1},
      {"\xe2\x82", r, r + r, 0},  // truncated three-byte form: one replacement
      {"\xe2\x82"
       "A",
       r + "A", r + r + "A", 0},
      {"\xed\xa0\x80", r + r + r, r + r + r, 0},              // surrogate: each byte on its own
      {"ok\xc0\xaf", "ok" + r + r, "ok" + r + r, 2},          // overlong
      {"\xf4\x90\x80\x80", r + r + r + r, r + r + r + r, 0},  // past U+10FFFF
      {"\xf0\x9f\x98", r, r + r + r, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(utf8_lossy_per_byte(c.in), c.per_byte);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_EQ(first_invalid_utf8(c.in), c.first_bad);
  }
}

}  // namespace
}  // namespace quarn::core::crypto
