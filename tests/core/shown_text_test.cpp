#include "core/shown_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/utf8.h"

namespace quarn::core {
namespace {

TEST(ShownEscapedTest, EscapesWhatCouldEndOrRewriteALineAndKeepsTheRest) {
  const struct {
    std::string in;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"https://h.example/a?b=c#d", "https://h.example/a?b=c#d"},
      // Printable text beyond ASCII stays readable.
      {"b\xc3\xa9ta \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "b\xc3\xa9ta \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      // A backslash is no escape of its own: "\n" written out stays two characters.
      {"C:\\Temp\\n", "C:\\Temp\\n"},
      {"x\r\n2026-01-01 [INFO] -> forged", "x\\r\\n2026-01-01 [INFO] -> forged"},
      {"a\tb", "a\\tb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"\x0b\x0c\x1c\x1d\x1e\x7f", "\\x0b\\x0c\\x1c\\x1d\\x1e\\x7f"},
      // C1 controls, and the separators that end a line for Unicode-aware readers.
      {"a\xc2\x85"
       "b",
       "a\\u{85}b"},
      {"\xc2\x80\xc2\x9b"
       "2J\xc2\x9f",
       "\\u{80}\\u{9b}2J\\u{9f}"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u{2028}b\\u{2029}c"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // their neighbours are text
      // Bytes that are not UTF-8, each on its own.
      {"a\xff"
       "b",
       "a\\xffb"},
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},  // overlong "/"
      {"\xe2\x82", "\\xe2\\x82"},  // cut short at the end
      {"\xe2\x82"
       "A",
       "\\xe2\\x82A"},                      // cut short before text
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc2", "\\xc2"},                    // a lead byte alone
  };
  for (const auto& c : cases) {
    const std::string shown = shown_escaped(c.in);
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(shown, c.shown);
    // What is shown is UTF-8 without a control character, and shows the same again.
    EXPECT_TRUE(crypto::is_valid_utf8(shown));
    for (unsigned char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);
    EXPECT_EQ(shown_escaped(shown), shown);
  }
}

TEST(HoldsControlCharacterTest, FindsTheC0AndC1ControlsAndNothingElse) {
  const struct {
    std::string text;
    bool holds;
  } cases[] = {
      {"", false},
      {"stable", false},
      {"b\xc3\xa9ta \xe2\x82\xac \xf0\x9f\x98\x80", false},
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"\x1f", true},
      {"x\x7f", true},
      {"\x1b[31m", true},
      // U+0080 to U+009F, as UTF-8, wherever they stand.
      {"\xc2\x80", true},
      {"beta\xc2\x85", true},
      {"\xc2\x9b"
       "31m",
       true},
      {"x\xc2\x9fy", true},
      // Their neighbours, and the same bytes inside other characters, are text: U+00A0, U+007E,
      // U+00C5 (C3 85), U+2085 (E2 82 85); the line separator is no control character.
      {"\xc2\xa0~", false},
      {"\xc3\x85", false},
      {"\xe2\x82\x85", false},
      {"a\xe2\x80\xa8"
       "b",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown_escaped(c.text));
    EXPECT_EQ(holds_control_character(c.text), c.holds);
  }
}

}  // namespace
}  // namespace quarn::core
