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

TEST(Utf8Test, Utf16TextsBecomeUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string name;
    std::string le;  // little-endian units; the big-endian case swaps each pair
    std::string out;
  } cases[] = {
      {"ascii", std::string("o\0k\0", 4), "ok"},
      {"byte-order mark kept",
       std::string("\xff\xfe"
                   "a\0",
                   4),
       "\xef\xbb\xbf"
       "a"},
      {"two-byte and three-byte forms", std::string("\xe9\x00\xac\x20", 4), "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},
      {"lone leading surrogate",
       std::string("\x3d\xd8"
                   "a\0",
                   4),
       r + "a"},
      {"leading surrogate at the end", std::string("a\0\x3d\xd8", 4), "a" + r},
      {"lone trailing surrogate", std::string("\x00\xde", 2), r},
      {"odd last byte dropped", std::string("a\0b", 3), "a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8(c.le, false), c.out);
    std::string be = c.le;
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(utf16_to_utf8(be, true), c.out);
  }
}

}  // namespace
}  // namespace quarn::core::crypto
