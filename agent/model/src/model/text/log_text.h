#pragma once

// The text of a log file that a program wrote (an install step's "output.log"), read in pieces
// of which only the end is held: the program decides how long the file is, the agent what it
// costs to read it. No I/O; one reader per file, on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace quarn::model::text {

// The bytes of the file go in with `append`, in pieces of any size; `finish` gives its text, read
// as one of:
// - UTF-16 (big- or little-endian) when the file starts with its byte-order mark, which stays
//   the first character: each unpaired surrogate becomes U+FFFD, an odd last byte is dropped;
// - UTF-8 otherwise: each maximal ill-formed sequence becomes U+FFFD, and the characters of the
//   Unicode White_Space property at both ends are left out.
// Of that text the reader holds the end that the last `limit` bytes of the file make (for UTF-8,
// the white space left out at the ends not counted), beginning at a whole character: the text is
// then an end of the text of the whole file, and `cut` says that something came before it. White
// space that the UTF-8 text may still end with is held apart, up to `limit` bytes too, so the
// reader holds at most twice `limit` bytes, whatever the file's size.
class LogTextTail {
 public:
  explicit LogTextTail(std::size_t limit);

  void append(std::string_view bytes);
  // The text of everything appended; the reader is spent afterwards.
  std::string finish();
  // After `finish`: the text is the end of a longer one.
  bool cut() const { return cut_; }

 private:
  enum class Encoding { Unknown, Utf8, Utf16Be, Utf16Le };

  void append_known(std::string_view bytes);
  // Passes on the characters of `bytes` that are whole; keeps the start of one that the next
  // piece completes, unless `last`.
  void append_utf8(std::string_view bytes, bool last);
  void append_utf8_run(std::string_view run, bool space);
  std::string finish_utf8();
  std::string finish_utf16();

  std::size_t limit_;
  Encoding encoding_ = Encoding::Unknown;
  // The first bytes, until there are two to tell the encoding by.
  std::string head_;
  // UTF-8: the start of a character whose end is in the next piece.
  std::string carry_;
  // UTF-8: a character other than white space has come, so white space no longer leads.
  bool started_ = false;
  // The bytes of the text so far, up to its last character that is not white space (UTF-8), or
  // every byte (UTF-16).
  platform::OutputTail text_;
  // UTF-8: the white space after them, part of the text only once more text follows.
  platform::OutputTail spaces_;
  bool cut_ = false;
};

}  // namespace quarn::model::text
