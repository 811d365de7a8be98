#include "model/text/format_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

namespace quarn::model::text {
namespace {

constexpr std::string_view kCombiningAcute = "\xCC\x81";  // U+0301
constexpr std::string_view kWide = "\xE4\xB8\xAD";        // U+4E2D, 3 bytes, 2 columns

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(FormatUtilsTest, SerializeTimestampWritesSixFractionDigits) {
  using namespace std::chrono;
  const core::UtcTime t = sys_days(year(2024) / 3 / 9) + hours(8) + minutes(7) + seconds(6);
  std::string out;
  json::Writer w(out);
  serialize_timestamp(t + nanoseconds(123456789), w);
  EXPECT_EQ(out, "\"2024-03-09T08:07:06.123456Z\"");
  out.clear();
  json::Writer w2(out);
  serialize_timestamp(t, w2);
  EXPECT_EQ(out, "\"2024-03-09T08:07:06.000000Z\"");
}

TEST(FormatUtilsTest, IdempotencyKeysAreLowerCaseUuidV4) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string k = new_idempotency_key();
    ASSERT_EQ(k.size(), 36u);
    ASSERT_TRUE(std::regex_match(k, form)) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(FormatUtilsTest, TrimUnicodeSpace) {
  // Every White_Space character, in UTF-8.
  const std::string all_spaces =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
      "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {all_spaces, ""},
      {all_spaces + "a b" + all_spaces, "a b"},
      {"\xE3\x80\x80"
       "Box\xC2\xA0\r\n",
       "Box"},
      // Not White_Space: zero width space, BOM, next to a wide character.
      {"\xE2\x80\x8B"
       "x"
       "\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "x"
       "\xEF\xBB\xBF"},
      {" \xE4\xB8\xAD ", "\xE4\xB8\xAD"},
      // Bytes that are not UTF-8 stop the trim, even where a space's bytes would follow.
      {" \x80 ", "\x80"},
      {"\xE2\x80 x", "\xE2\x80 x"},
      {"x \x85", "x \x85"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(core::trim_unicode_space(c.text), c.trimmed);
  }
  EXPECT_EQ(core::unicode_space_len("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(core::unicode_space_len("\xC2\x85"), 2u);
  EXPECT_EQ(core::unicode_space_len("x "), 0u);
  EXPECT_EQ(core::unicode_space_len("\xE2\x80\x20"), 0u);  // cut short
}

TEST(FormatUtilsTest, ClusterWidths) {
  struct Case {
    std::string_view cluster;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", 1},
      {"\t", 1},
      {"\x01", 1},
      {"\r\n", 1},
      {kWide, 2},
      {"\xEF\xBC\xA1", 2},                                  // U+FF21 fullwidth A
      {"\xF0\x9F\x98\x80", 2},                              // U+1F600 emoji
      {"e\xCC\x81", 1},                                     // e + combining acute
      {"\xE2\x80\x8B", 0},                                  // U+200B zero width space
      {"\xEA\xB0\x80", 2},                                  // U+AC00 Hangul syllable
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 4},  // man ZWJ woman
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.cluster)));
    EXPECT_EQ(cluster_width(c.cluster), c.width);
  }
}

TEST(FormatUtilsTest, TruncateOutputBoundaries) {
  // At the byte limit nothing is cut.
  const std::string exact(kMaxOutputBytes, 'x');
  EXPECT_EQ(truncate_output(exact), exact);

  // One byte more of printable ASCII: the prefix and the last 1,000,000 characters.
  std::string over(kMaxOutputBytes, 'x');
  over.insert(over.begin(), 'S');
  const std::string cut = truncate_output(over);
  EXPECT_EQ(cut.size(), 1'000'042u);
  EXPECT_EQ(cut.substr(0, 42), "Output was truncated due to its size:\n...\n");
  EXPECT_EQ(cut.substr(42), over.substr(1));

  // Wide characters: just over the byte limit but under the column budget, kept entire.
  const std::string wide = repeat(kWide, 333'334);  // 1,000,002 bytes, 666,668 columns
  EXPECT_EQ(truncate_output(wide), std::string(kTruncatedPrefix) + wide);

  // The budget counts columns: 600,000 wide characters keep their last 500,000.
  const std::string many_wide = repeat(kWide, 600'000);
  EXPECT_EQ(truncate_output(many_wide), std::string(kTruncatedPrefix) + repeat(kWide, 500'000));

  // "\r\n" counts one column.
  const std::string lines = "ab" + repeat("\r\n", 1'000'000);
  EXPECT_EQ(truncate_output(lines), std::string(kTruncatedPrefix) + repeat("\r\n", 1'000'000));
}

TEST(FormatUtilsTest, TruncateOutputNeverSplitsACluster) {
  // The accented letter does not fit; its zero-width accent must not be kept without it.
  const std::string text =
      "a" + std::string("e") + std::string(kCombiningAcute) + std::string(kMaxOutputColumns, 'x');
  const std::string cut = truncate_output(text);
  EXPECT_EQ(cut, std::string(kTruncatedPrefix) + std::string(kMaxOutputColumns, 'x'));

  // When it fits, letter and accent are kept together.
  const std::string text2 = "ab" + std::string("e") + std::string(kCombiningAcute) +
                            std::string(kMaxOutputColumns - 1, 'x');
  EXPECT_EQ(truncate_output(text2), std::string(kTruncatedPrefix) + "e" +
                                        std::string(kCombiningAcute) +
                                        std::string(kMaxOutputColumns - 1, 'x'));
}

TEST(FormatUtilsTest, TruncateWrappers) {
  EXPECT_EQ(truncate_optional_output(std::nullopt), "");
  EXPECT_EQ(truncate_optional_output(std::string("ok")), "ok");

  std::string long_text(kMaxOutputBytes + 5, 'y');
  std::string out;
  json::Writer w(out);
  serialize_truncated_output(long_text, w);
  EXPECT_EQ(out.substr(0, 48), "\"Output was truncated due to its size:\\n...\\nyyy");
  EXPECT_EQ(out.size(), 2 + 44 + kMaxOutputBytes);
}

}  // namespace
}  // namespace quarn::model::text
