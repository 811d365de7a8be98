#pragma once

// Output helpers shared by the result records: the result time stamp, the idempotency key, the
// cut of long command output, and trimming Unicode white space. No I/O and no shared state (the
// key's random bytes come from a block of the calling thread); safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/date_time.h"
#include "core/unicode_space.h"
#include "json/writer.h"

namespace quarn::model::text {

// Texts up to this many bytes are never cut; a longer text keeps at most this many display
// columns from its end.
inline constexpr std::size_t kMaxOutputBytes = 1'000'000;
inline constexpr std::size_t kMaxOutputColumns = 1'000'000;
// Put in front of a text that was cut (42 bytes).
inline constexpr std::string_view kTruncatedPrefix = "Output was truncated due to its size:\n...\n";

// Writes `t` as the JSON string "YYYY-MM-DDTHH:MM:SS.ffffffZ" (six fraction digits, finer parts
// cut off, not rounded).
void serialize_timestamp(core::UtcTime t, json::Writer& w);

// A new random UUID version 4 from the system's secure random source (through
// platform::unique_random_bytes, which draws it in blocks), as 36 lower-case characters
// (8-4-4-4-12 hexadecimal digits). A failing random source is fatal (panic): a key must never be
// predictable.
std::string new_idempotency_key();

// The part of `text` that `truncate_output` keeps: empty `prefix` and the whole text for a text
// of at most kMaxOutputBytes bytes; otherwise kTruncatedPrefix and the longest tail of whole
// extended grapheme clusters whose display width is at most kMaxOutputColumns. The tail refers
// into `text`. Only the tail is walked (from the end).
struct TruncatedView {
  std::string_view prefix;
  std::string_view tail;
};
TruncatedView truncate_output_view(std::string_view text);

// `text` itself, or kTruncatedPrefix followed by the kept tail.
std::string truncate_output(std::string_view text);
// truncate_output of the text, or the empty text when there is none.
std::string truncate_optional_output(const std::optional<std::string>& text);
// Writes truncate_output(text) as a JSON string, without copying the text first.
void serialize_truncated_output(std::string_view text, json::Writer& w);

// Display columns of one extended grapheme cluster: the sum of its characters' widths (2 for
// East Asian Wide and Fullwidth characters and for emoji presentation, 0 for non-spacing and
// enclosing marks, format and other default-ignorable characters and Hangul medial and final
// jamo, 1 for every other character, control characters included); "\r\n" counts 1.
std::size_t cluster_width(std::string_view cluster);

}  // namespace quarn::model::text
