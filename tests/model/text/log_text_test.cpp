#include "model/text/log_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/utf8.h"
#include "core/unicode_space.h"

namespace quarn::model::text {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// The text of the whole file, read at once: what the reader's text must be, or end, by its rules.
std::string whole_text(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF")) return core::crypto::utf16_to_utf8(bytes, true);
  if (bytes.starts_with("\xFF\xFE")) return core::crypto::utf16_to_utf8(bytes, false);
  return std::string(core::trim_unicode_space(core::crypto::utf8_lossy(bytes)));
}

struct Read {
  std::string text;
  bool cut = false;
};

// `bytes` fed to a reader of `limit` in pieces of `piece` bytes.
Read read(std::string_view bytes, std::size_t limit, std::size_t piece) {
  LogTextTail tail(limit);
  for (std::size_t at = 0; at < bytes.size(); at += piece) tail.append(bytes.substr(at, piece));
  Read r;
  r.text = tail.finish();
  r.cut = tail.cut();
  return r;
}

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";  // U+3000, White_Space
constexpr std::string_view kNel = "\xC2\x85";                   // U+0085, White_Space
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(LogTextTailTest, KeepsTheEndOfTheTextWhateverThePieces) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::string bytes;
    std::string expected;
    bool cut;
  };
  // "a", U+1F600 (a surrogate pair) and "b" in UTF-16 LE after its mark.
  const std::string le_pair(
      "\xFF\xFE"
      "a\0"
      "\x3D\xD8\x00\xDE"
      "b\0",
      10);
  const std::string be_odd("\xFE\xFF\0a\0b\0c\x7A", 9);
  const Case cases[] = {
      // Within the limit: the text of the whole file.
      {"UTF-8 trimmed", 64, "  done \r\n", "done", false},
      {"ill-formed byte", 64, "a\xFF", "a" + std::string(kReplacement), false},
      {"UTF-16 LE keeps its mark", 64,
       std::string("\xFF\xFE"
                   "o\0k\0",
                   6),
       "\xEF\xBB\xBFok", false},
      {"UTF-16 BE, odd byte dropped, not trimmed", 64, std::string("\xFE\xFF\0 \0x\0", 7),
       "\xEF\xBB\xBF x", false},
      {"empty", 64, "", "", false},
      {"one byte", 64, "x", "x", false},
      // White space at the ends is no part of the text, however long.
      {"only white space", 4, repeat(" \t" + std::string(kIdeographicSpace) + std::string(kNel), 5),
       "", false},
      {"white space after the text beyond the limit", 8,
       "the end \t\n" + repeat(kIdeographicSpace, 10) + repeat(kNel, 5), "the end", false},
      {"white space before the text beyond the limit", 8, repeat(kIdeographicSpace, 10) + "  done",
       "done", false},
      // Beyond the limit: the end of the text, from a whole character on.
      {"end of a longer text", 8, "first line\nsecond line\n", "ond line", true},
      {"white space inside beyond the limit", 8, "start" + std::string(20, ' ') + "end", "     end",
       true},
      {"character cut at the front", 7, "abc" + repeat("é", 6), "ééé", true},
      {"ill-formed bytes", 8, "ok" + std::string(10, '\xFF') + "\xE2\x80\n",
       repeat(kReplacement, 7), true},
      {"continuation bytes beyond a character's length", 5, "x" + std::string(10, '\x80'),
       repeat(kReplacement, 2), true},
      {"UTF-16 pair kept whole", 6, le_pair,
       "\xF0\x9F\x98\x80"
       "b",
       true},
      {"UTF-16 second half of a pair let go", 4, le_pair, "b", true},
      {"UTF-16 odd byte count let go", 5, le_pair, "b", true},
      {"UTF-16 BE odd last byte", 4, be_odd, "c", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, kWhole}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read r = read(c.bytes, c.limit, piece);
      EXPECT_EQ(r.text, c.expected);
      EXPECT_EQ(r.cut, c.cut);
      // The expectation itself is the end of the whole file's text.
      EXPECT_TRUE(whole_text(c.bytes).ends_with(c.expected));
    }
  }
}

// Random files made of the parts that matter (white space of one to three bytes, characters of
// two to four, ill-formed bytes, line ends, a byte-order mark in front or not), read with small
// limits in pieces of any size: the text is the whole file's when nothing was cut, an end of it
// otherwise, and never more than the limit's worth.
TEST(LogTextTailTest, TheTextIsAlwaysTheWholeFilesTextOrAnEndOfIt) {
  const std::vector<std::string> parts = {"a",
                                          "word",
                                          " ",
                                          "\t",
                                          "\r\n",
                                          std::string(kIdeographicSpace),
                                          std::string(kNel),
                                          "é",
                                          "\xE4\xB8\xAD",
                                          "\xF0\x9F\x98\x80",
                                          "\x80",
                                          "\xFF",
                                          "\xE2\x80",
                                          "\xF0\x9F",
                                          std::string("\0", 1),
                                          "\x3D\xD8",
                                          "\x00\xDE"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    const int mark = static_cast<int>(random() % 4);
    if (mark == 1) bytes = "\xFF\xFE";
    if (mark == 2) bytes = "\xFE\xFF";
    const std::size_t count = random() % 40;
    for (std::size_t i = 0; i < count; ++i) bytes += parts[random() % parts.size()];
    const std::size_t limit = random() % 24;
    const std::size_t piece = 1 + random() % 9;
    SCOPED_TRACE(::testing::PrintToString(bytes) + " limit " + std::to_string(limit) +
                 ", pieces of " + std::to_string(piece));
    const Read r = read(bytes, limit, piece);
    const std::string whole = whole_text(bytes);
    if (bytes.size() <= limit) {
      EXPECT_FALSE(r.cut);
    }
    if (r.cut) {
      EXPECT_TRUE(whole.ends_with(r.text)) << ::testing::PrintToString(r.text);
      // Each byte kept gives at most one U+FFFD of three bytes.
      EXPECT_LE(r.text.size(), 3 * limit);
    } else {
      EXPECT_EQ(r.text, whole);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace quarn::model::text
