/*
 * Measures how wide text shows on screen and cuts long command output down to a tail of whole
 * grapheme clusters, using ICU for character properties and cluster boundaries. It also makes UUID
 * version 4 idempotency keys and writes timestamps. truncate_output_view holds the one cut rule:
 * truncate_output copies its prefix and tail into one string, and serialize_truncated_output hands
 * both parts to the writer. tail_start finds where the tail begins by walking clusters backward
 * from the end and summing cluster_width.
 */
#include "model/text/format_utils.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/panic.h"
#include "platform/unique_random.h"

namespace quarn::model::text {

namespace {

// The zero-width tests come before the East Asian width test, so a combining mark counts 0
// whatever its East Asian width. For example, U+0301 gives 0 and U+4E2D (East Asian Wide) gives 2.
std::size_t char_width(UChar32 c) {
  const std::int8_t gc = u_charType(c);
  if (gc == U_NON_SPACING_MARK || gc == U_ENCLOSING_MARK || gc == U_FORMAT_CHAR) return 0;
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  const int hst = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (hst == U_HST_VOWEL_JAMO || hst == U_HST_TRAILING_JAMO) return 0;
  const int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// The owning deleters close the ICU handles on every return, the fallback path included.
struct BreakIterDeleter {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct UTextDeleter {
  void operator()(UText* t) const { utext_close(t); }
};

// Offset (into `text`) where the kept tail starts.
std::size_t tail_start(std::string_view text) {
  // ICU indexes with 32-bit integers: walk within the last 2 GB at most, starting on a character
  // boundary. A cut that long is only reachable with gigabytes of zero-width characters.
  std::size_t base = 0;
  // ICU offsets are 32-bit. For a 3 GB text the window starts kWindow bytes before the end, and is
  // then moved forward past continuation bytes (10xxxxxx) so that it starts on a lead byte.
  constexpr std::size_t kWindow =
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - 8;
  if (text.size() > kWindow) {
    base = text.size() - kWindow;
    while (base < text.size() && (static_cast<unsigned char>(text[base]) & 0xC0) == 0x80) ++base;
  }
  // Every offset ICU returns is relative to this window, which is why base is added back on
  // return.
  const std::string_view window = text.substr(base);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextDeleter> ut(
      utext_openUTF8(nullptr, window.data(), static_cast<std::int64_t>(window.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIterDeleter> bi(
      ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  // ICU status codes chain: a failed open leaves status failed, so setUText is skipped and the
  // fallback below runs.
  if (U_SUCCESS(status)) ubrk_setUText(bi.get(), ut.get(), &status);
  if (U_FAILURE(status)) {
    // ICU's data is linked in; failing here means a broken installation. Keep whole characters
    // by width 1 each rather than losing the output.
    std::size_t columns = 0;
    // Fallback: steps back one code point at a time over continuation bytes and counts each as one
    // column. For "a\xC3\xA9" it goes 3 → 1 → 0 with 2 columns.
    std::size_t i = window.size();
    while (i > 0 && columns < kMaxOutputColumns) {
      std::size_t j = i - 1;
      while (j > 0 && (static_cast<unsigned char>(window[j]) & 0xC0) == 0x80) --j;
      i = j;
      ++columns;
    }
    return base + i;
  }

  std::size_t columns = 0;
  // Boundaries are walked from the end. Each cluster [start, end) is measured, and the walk stops
  // before the first cluster that would pass the limit. If the very last cluster is already too
  // wide, taken stays at the end and the tail is empty.
  std::int32_t end = ubrk_last(bi.get());
  std::int32_t taken = end;
  for (std::int32_t start = ubrk_previous(bi.get()); start != UBRK_DONE;
       start = ubrk_previous(bi.get())) {
    const std::size_t w = cluster_width(
        window.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    if (columns + w > kMaxOutputColumns) break;
    columns += w;
    taken = start;
    end = start;
  }
  return base + static_cast<std::size_t>(taken);
}

}  // namespace

std::size_t cluster_width(std::string_view cluster) {
  // "\r\n" is one grapheme cluster, but its two ASCII bytes would count 2 on the fast path.
  if (cluster == "\r\n") return 1;
  std::size_t width = 0;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(cluster.data());
  const auto n = static_cast<std::int32_t>(cluster.size());
  while (i < n) {
    const std::uint8_t b = s[i];
    // ASCII takes a fast path with no ICU lookup: each byte, tab or other control included, is one
    // column.
    if (b < 0x80) {
      ++i;
      ++width;  // ASCII, control characters included
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past one well-formed sequence, or past the ill-formed part, and sets c
    // negative in that case.
    U8_NEXT(s, i, n, c);
    width += c < 0 ? 1 : char_width(c);  // an invalid byte shows as one replacement character
  }
  return width;
}

void serialize_timestamp(core::UtcTime t, json::Writer& w) {
  core::MicrosZBuffer buf;
  w.string(core::format_micros_z(t, buf));
}

std::string new_idempotency_key() {
  std::array<std::uint8_t, 16> b{};
  // A failed draw stops the process rather than returning a key from weaker or zeroed bytes.
  if (!platform::unique_random_bytes(b)) {
    core::panic("system random source failed while making an idempotency key");
  }
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10. For example, b[6] =
  // 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  char out[36];
  std::size_t n = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 digits plus 4 hyphens
    // fill the 36 chars of out exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = kHex[b[i] >> 4];
    out[n++] = kHex[b[i] & 0x0F];
  }
  return std::string(out, n);
}

TruncatedView truncate_output_view(std::string_view text) {
  // Only texts over the byte limit are walked with ICU. A 1,000,001-byte ASCII text keeps its last
  // 1,000,000 bytes, which with the 42-byte prefix gives 1,000,042 bytes.
  if (text.size() <= kMaxOutputBytes) return {{}, text};
  return {kTruncatedPrefix, text.substr(tail_start(text))};
}

std::string truncate_output(std::string_view text) {
  const TruncatedView v = truncate_output_view(text);
  std::string out;
  out.reserve(v.prefix.size() + v.tail.size());
  out.append(v.prefix);
  out.append(v.tail);
  return out;
}

std::string truncate_optional_output(const std::optional<std::string>& text) {
  return text ? truncate_output(*text) : std::string();
}

void serialize_truncated_output(std::string_view text, json::Writer& w) {
  const TruncatedView v = truncate_output_view(text);
  // The writer receives the prefix and the tail as two pieces of one JSON string, so the cut text
  // is never built in memory.
  w.string(v.prefix, v.tail);
}

}  // namespace quarn::model::text
