#include "model/text/log_text.h"

#include <algorithm>
#include <utility>

#include "core/crypto/utf8.h"
#include "core/unicode_space.h"

namespace quarn::model::text {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

LogTextTail::LogTextTail(std::size_t limit) : limit_(limit), text_(limit), spaces_(limit) {}

void LogTextTail::append(std::string_view bytes) {
  if (encoding_ != Encoding::Unknown) {
    append_known(bytes);
    return;
  }
  const std::size_t wanted = std::min<std::size_t>(2 - head_.size(), bytes.size());
  head_.append(bytes.substr(0, wanted));
  bytes.remove_prefix(wanted);
  if (head_.size() < 2) return;
  const auto b0 = static_cast<unsigned char>(head_[0]);
  const auto b1 = static_cast<unsigned char>(head_[1]);
  if (b0 == 0xFE && b1 == 0xFF) {
    encoding_ = Encoding::Utf16Be;
  } else if (b0 == 0xFF && b1 == 0xFE) {
    encoding_ = Encoding::Utf16Le;
  } else {
    encoding_ = Encoding::Utf8;
  }
  append_known(std::exchange(head_, std::string()));
  append_known(bytes);
}

void LogTextTail::append_known(std::string_view bytes) {
  if (encoding_ == Encoding::Utf8) {
    append_utf8(bytes, false);
  } else {
    text_.append(bytes);
  }
}

void LogTextTail::append_utf8(std::string_view bytes, bool last) {
  // A character cut by the end of the last piece is read again whole, with its end.
  std::string joined;
  if (!carry_.empty()) {
    joined = std::exchange(carry_, std::string());
    joined.append(bytes);
    bytes = joined;
  }
  // Whole characters are classed one by one (an ill-formed part counts as the U+FFFD it becomes)
  // and passed on in runs of one class.
  std::size_t run = 0;
  bool run_space = false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 1;
    bool space = false;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      std::size_t bad = 0;
      length = core::crypto::utf8_sequence_at(bytes, i, bad);
      if (length == 0) {
        if (!last && i + bad == bytes.size()) break;
        length = bad;
      } else {
        space = core::unicode_space_len(bytes.substr(i, length)) == length;
      }
    }
    if (space != run_space) {
      append_utf8_run(bytes.substr(run, i - run), run_space);
      run = i;
      run_space = space;
    }
    i += length;
  }
  append_utf8_run(bytes.substr(run, i - run), run_space);
  carry_.assign(bytes.substr(i));
}

void LogTextTail::append_utf8_run(std::string_view run, bool space) {
  if (run.empty()) return;
  if (space) {
    // White space before any text is left out, as the trimmed text leaves it out.
    if (started_) spaces_.append(run);
    return;
  }
  started_ = true;
  // Spaces that overflowed their limit push out the whole text before them, which the text's own
  // count of bytes let go then shows.
  text_.append(spaces_.take());
  spaces_ = platform::OutputTail(limit_);
  text_.append(run);
}

std::string LogTextTail::finish() {
  if (encoding_ == Encoding::Unknown) {
    encoding_ = Encoding::Utf8;
    append_known(std::exchange(head_, std::string()));
  }
  return encoding_ == Encoding::Utf8 ? finish_utf8() : finish_utf16();
}

std::string LogTextTail::finish_utf8() {
  append_utf8({}, true);
  // The white space the text ends with is left out.
  spaces_ = platform::OutputTail(0);
  cut_ = text_.dropped() > 0;
  std::string kept = text_.take();
  if (cut_) {
    // A character whose start was let go is let go whole. Past three continuation bytes the
    // next one cannot belong to the character before them: it is a character (U+FFFD) of its own.
    std::size_t stray = 0;
    while (stray < 3 && stray < kept.size() && continuation(kept[stray])) ++stray;
    kept.erase(0, stray);
  }
  return core::crypto::utf8_lossy(kept);
}

std::string LogTextTail::finish_utf16() {
  const bool big_endian = encoding_ == Encoding::Utf16Be;
  const std::uint64_t dropped = text_.dropped();
  std::string kept = text_.take();
  if (dropped > 0) {
    cut_ = true;
    // The kept bytes start on a code unit of the whole file, and not on the second half of a
    // surrogate pair.
    if (dropped % 2 != 0 && !kept.empty()) kept.erase(0, 1);
    if (kept.size() >= 2) {
      const auto hi = static_cast<unsigned char>(kept[big_endian ? 0 : 1]);
      if (hi >= 0xDC && hi <= 0xDF) kept.erase(0, 2);
    }
  }
  return core::crypto::utf16_to_utf8(kept, big_endian);
}

}  // namespace quarn::model::text
