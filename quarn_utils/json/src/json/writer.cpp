/*
 * Turns strings and values into JSON text. escape_into copies a string's bytes in runs and escapes
 * only what JSON or UTF-8 requires. Writer appends tokens to the caller's string and decides
 * commas and line breaks from one has-element flag per open container. Every value call goes
 * through before_value for its separator and indentation, and key sets after_key_ so that the
 * value after it adds neither. Callers must nest begin/end pairs and give each object member a key
 * first.
 */
#include "json/writer.h"

#include <charconv>
#include <cstdint>

#include "core/crypto/utf8.h"
#include "core/shown_text.h"
#include "json/text.h"

namespace quarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void escape_into(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  const auto flush = [&](std::size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  while (i < s.size()) {
    i = static_cast<std::size_t>(text::skip_plain(s.data() + i, s.data() + s.size()) - s.data());
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      // A nonzero length is one whole valid sequence, which stays in the run; zero means the bytes
      // are invalid, and bad gives how many of them the one U+FFFD replaces.
      const std::size_t len = core::crypto::utf8_sequence_at(s, i, bad);
      if (len != 0) {
        i += len;
        continue;
      }
      flush(i);
      out.append(kReplacement);
      i += bad;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
    run = i;
  }
  flush(i);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  escape_into(out, s);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(depth_ * 2, ' ');
}

void Writer::open_container() {
  if (depth_ < 64) {
    // Clears the flag of the level being opened, which can still be set from an earlier sibling
    // container at the same depth.
    has_element_ &= ~(std::uint64_t{1} << depth_);
  } else {
    deeper_.push_back(false);
  }
  ++depth_;
}

bool Writer::close_container() {
  --depth_;
  if (depth_ < 64) return (has_element_ >> depth_) & 1;
  const bool had = deeper_.back();
  deeper_.pop_back();
  return had;
}

void Writer::before_value() {
  // The key already wrote the comma and the indentation for its member, so the value follows on
  // the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::size_t level = depth_ - 1;
  bool had;
  if (level < 64) {
    had = (has_element_ >> level) & 1;
    has_element_ |= std::uint64_t{1} << level;
  } else {
    had = deeper_.back();
    deeper_.back() = true;
  }
  if (had) out_.push_back(',');
  if (style_ == Style::Pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_container();
}

void Writer::end_object() {
  const bool had = close_container();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_container();
}

void Writer::end_array() {
  const bool had = close_container();
  if (had && style_ == Style::Pretty) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t v) {
  before_value();
  // 24 bytes hold the 20 digits of the largest uint64, or the sign and 19 digits of the smallest
  // int64, so to_chars always has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::string(std::string_view a, std::string_view b) {
  before_value();
  out_.push_back('"');
  // Each part is checked as UTF-8 on its own, so a character whose bytes are split between a and b
  // comes out as replacements.
  escape_into(out_, a);
  escape_into(out_, b);
  out_.push_back('"');
}

std::string with_line_breakers_escaped(std::string_view json) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const auto breaker = core::line_breaker_at(json, i);
    if (!breaker) {
      out.push_back(json[i++]);
      continue;
    }
    // All of them lie below U+10000: one escape each.
    const auto c = static_cast<std::uint32_t>(breaker->code_point);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    i += breaker->length;
  }
  return out;
}

}  // namespace quarn::json
