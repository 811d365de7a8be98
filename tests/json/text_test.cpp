#include "json/text.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::json::text {
namespace {

// Every byte that is not plain, at every place of texts of several lengths (so it falls in the
// eight-byte steps and in the tail), is where the scan stops; a text of plain bytes is scanned
// to its end.
TEST(SkipPlainTest, StopsAtTheFirstByteThatIsNotPlain) {
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 40u}) {
    const std::string plain(length, 'a');
    EXPECT_EQ(skip_plain(plain.data(), plain.data() + plain.size()), plain.data() + plain.size());
    for (std::size_t at = 0; at < length; ++at) {
      for (int c = 0; c < 256; ++c) {
        if (kPlainStringByte[static_cast<std::size_t>(c)]) continue;
        std::string text(length, '~');  // 0x7E, next to the top of the plain range
        text[at] = static_cast<char>(c);
        if (at + 1 < length) text[at + 1] = ' ';  // 0x20, the bottom of it
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(c) + " at " +
                     std::to_string(at));
        EXPECT_EQ(skip_plain(text.data(), text.data() + text.size()) - text.data(),
                  static_cast<std::ptrdiff_t>(at));
      }
    }
  }
}

// The debug form escapes what could end or rewrite a line of the log it is written to, the
// characters of several bytes included, and keeps the rest.
TEST(DebugQuoteTest, EscapesControlsSeparatorsAndQuotes) {
  const struct {
    std::string in;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"say \"hi\" C:\\Temp", R"("say \"hi\" C:\\Temp")"},
      {"a\r\n\tb", R"("a\r\n\tb")"},
      {std::string("\0\x1b[2J\x7f", 6), R"("\0\u{1b}[2J\u{7f}")"},
      {"x\xc2\x85y\xc2\x9b", R"("x\u{85}y\u{9b}")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u{2028}b\u{2029}")"},
      {"b\xc3\xa9ta \xc2\xa0\xe2\x80\xa7", "\"b\xc3\xa9ta \xc2\xa0\xe2\x80\xa7\""},
      {"\xe2\x80", "\"\xe2\x80\""},  // cut short: kept as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(debug_quote(c.in), c.quoted);
  }
}

}  // namespace
}  // namespace quarn::json::text
