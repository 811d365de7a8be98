#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/crypto/utf8.h"
#include "json/text.h"

namespace quarn::json {

using text::is_ws;
using text::syntax_message;
using text::TrackingIter;

namespace {
// A nesting level as a node keeps it: beyond 65535 every level reads as 65535.
std::uint16_t saturated(std::size_t level) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(level, 0xFFFF));
}
}  // namespace

void NodeList::push_back(const Node& n) {
  if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
    blocks_.emplace_back();
    blocks_.back().reserve(blocks_.size() == 1 ? std::min<std::size_t>(first_hint_, kBlockSize)
                                               : kBlockSize);
  }
  // The first block may still grow (up to a block) from its hint; the others never do.
  blocks_.back().push_back(n);
  ++size_;
}

void NodeList::clear() {
  blocks_.clear();
  size_ = 0;
}

// Builds the node tree from nlohmann's SAX events.
class Builder {
 public:
  Builder(Document& d, std::string_view text) : d_(d), text_(text), cur_(text.data()) {}

  const char** sink() { return &cur_; }
  // Sets how far the text has been read, for a parser that does not publish it through sink().
  void at(const char* p) { cur_ = p; }
  // Whether a container is open, and whether the innermost open one is an array.
  bool nested() const { return !stack_.empty(); }
  bool in_array() const { return d_.nodes_[stack_.back()].kind == Kind::Array; }

  bool null() {
    Node n;
    n.kind = Kind::Null;
    return scalar(n, pos());
  }
  bool boolean(bool b) {
    Node n;
    n.kind = Kind::Bool;
    n.boolean = b;
    return scalar(n, pos());
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.kind = v < 0 ? Kind::Int : Kind::UInt;
    if (v < 0) {
      n.num.i = v;
    } else {
      n.num.u = static_cast<std::uint64_t>(v);
    }
    return number(n);
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.kind = Kind::UInt;
    n.num.u = v;
    return number(n);
  }
  bool number_float(double v, const std::string&) {
    Node n;
    n.kind = Kind::Float;
    n.num.f = v;
    return number(n);
  }
  bool string(std::string& s) { return string_text(s); }
  bool string_text(std::string_view s) {
    Node n;
    n.kind = Kind::String;
    store(n, s);
    return scalar(n, pos());
  }
  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& s) { return key_text(s); }
  bool key_text(std::string_view s) {
    Node n;
    n.kind = Kind::String;
    store(n, s);
    n.begin = token_begin();
    n.end = pos();
    d_.nodes_[stack_.back()].box.count++;
    d_.nodes_.push_back(n);
    last_end_ = n.end;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    std::string message = syntax_message(ex.what(), text_, position);
    std::size_t at = std::min(position, text_.size());
    if (text::blamed_at_token(message)) {
      // A token that cannot stand here: blame its first byte (nlohmann's count varies by token).
      at = std::min<std::size_t>(token_begin() + 1, text_.size());
    }
    fail(std::move(message), static_cast<std::uint32_t>(at));
    return false;
  }

  // Marks the containers still open as cut short.
  void finish() {
    while (!stack_.empty()) {
      const std::uint32_t idx = stack_.back();
      Node& n = d_.nodes_[idx];
      n.complete = false;
      n.end = static_cast<std::uint32_t>(text_.size());
      n.span = static_cast<std::uint32_t>(d_.nodes_.size()) - idx;
      pop_into_parent(idx);
    }
  }

  void fail(std::string message, std::uint32_t at) {
    if (!d_.syntax_error_) d_.syntax_error_ = ReadError{std::move(message), at};
  }

 private:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(cur_ - text_.data()); }

  // The first byte of the token that ends at the current position: past white space and the
  // separators that stand between tokens.
  std::uint32_t token_begin() const {
    std::uint32_t i = last_end_;
    while (i < text_.size() && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  void store(Node& n, std::string_view s) {
    n.str.len = static_cast<std::uint32_t>(s.size());
    // A string without escapes, as the fast scan finds it: its bytes in the text are the decoded
    // text. (Compared as addresses: `s` may lie in another buffer altogether.)
    const auto at = reinterpret_cast<std::uintptr_t>(s.data());
    const auto first = reinterpret_cast<std::uintptr_t>(text_.data());
    if (at >= first && at - first <= text_.size() && s.size() <= text_.size() - (at - first)) {
      n.in_text = true;
      n.str.off = static_cast<std::uint32_t>(at - first);
      return;
    }
    n.str.off = static_cast<std::uint32_t>(d_.arena_.size());
    d_.arena_.append(s);
  }

  bool number(Node& n) {
    // Lex the number again to find its end: nlohmann reads one byte past it.
    const std::uint32_t b = token_begin();
    if (auto at = text::leading_zero(text_, b)) {
      // nlohmann stops after the "0" and would report the next digit as a new token; it is an
      // invalid number.
      fail("invalid number", static_cast<std::uint32_t>(*at));
      return false;
    }
    const auto i = static_cast<std::uint32_t>(text::number_end(text_, b));
    n.begin = b;
    n.end = i;
    return add(n);
  }

  bool scalar(Node& n, std::uint32_t end) {
    n.begin = token_begin();
    n.end = end;
    return add(n);
  }

  bool add(Node& n) {
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      if (parent.kind == Kind::Array) parent.box.count++;
    }
    d_.nodes_.push_back(n);
    last_end_ = n.end;
    return true;
  }

  bool open(Kind kind) {
    Node n;
    n.kind = kind;
    n.begin = pos() - 1;
    n.end = pos();
    n.box.depth = saturated(stack_.size() + 1);
    n.box.max_depth = n.box.depth;
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      if (parent.kind == Kind::Array) parent.box.count++;
    }
    stack_.push_back(static_cast<std::uint32_t>(d_.nodes_.size()));
    d_.nodes_.push_back(n);
    last_end_ = pos();
    return true;
  }

  bool close() {
    const std::uint32_t idx = stack_.back();
    Node& n = d_.nodes_[idx];
    n.end = pos();
    n.span = static_cast<std::uint32_t>(d_.nodes_.size()) - idx;
    last_end_ = n.end;
    pop_into_parent(idx);
    return true;
  }

  void pop_into_parent(std::uint32_t idx) {
    stack_.pop_back();
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      parent.box.max_depth = std::max(parent.box.max_depth, d_.nodes_[idx].box.max_depth);
    }
  }

  Document& d_;
  std::string_view text_;
  const char* cur_;
  std::uint32_t last_end_ = 0;
  std::vector<std::uint32_t> stack_;
};

namespace {

// The parse of the texts the agent meets almost always (its own stored results, the backend's
// answers): valid JSON whose numbers are whole and in the 64-bit range. It feeds the same Builder
// with the same events at the same positions as nlohmann's SAX parser, reading the text straight
// from memory instead of through a position-tracking iterator. Anything else (any syntax error,
// a fraction or exponent, an integer out of range) makes run() give false; the caller then drops
// what was built and parses the text again with nlohmann, whose errors the readers word.
class FastScan {
 public:
  FastScan(Builder& b, std::string_view text)
      : b_(b), p_(text.data()), end_(text.data() + text.size()) {}

  bool run() {
    skip_ws();
    for (;;) {
      if (!value()) return false;
      if (opened_) {
        // A container was opened: its first value follows.
        opened_ = false;
        continue;
      }
      // After a value: close containers, or move to the next element or member.
      for (;;) {
        skip_ws();
        if (!b_.nested()) return p_ == end_;
        if (p_ == end_) return false;
        const bool in_array = b_.in_array();
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (!in_array && !key()) return false;
          break;
        }
        if (*p_ != (in_array ? ']' : '}')) return false;
        ++p_;
        b_.at(p_);
        if (in_array) {
          b_.end_array();
        } else {
          b_.end_object();
        }
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  // One value at p_; a container is only opened (its content follows in run()).
  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return open(false);
      case '[':
        return open(true);
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        b_.at(p_);
        return b_.string_text(text);
      }
      case 't':
        return literal("true") && b_.boolean(true);
      case 'f':
        return literal("false") && b_.boolean(false);
      case 'n':
        return literal("null") && b_.null();
      default:
        return number();
    }
  }

  // An opening bracket. An empty container is closed at once and counts as a whole value.
  bool open(bool array) {
    ++p_;
    b_.at(p_);
    if (array) {
      b_.start_array(0);
    } else {
      b_.start_object(0);
    }
    skip_ws();
    if (p_ != end_ && *p_ == (array ? ']' : '}')) {
      ++p_;
      b_.at(p_);
      return array ? b_.end_array() : b_.end_object();
    }
    opened_ = true;
    return array || key();
  }

  // A member's key and its colon; p_ is then at the value.
  bool key() {
    std::string_view text;
    if (p_ == end_ || *p_ != '"' || !string(text)) return false;
    b_.at(p_);
    b_.key_text(text);
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    b_.at(p_);
    return true;
  }

  // A whole number without leading zeros that fits its 64-bit type, as nlohmann gives it: a
  // negative one as a signed integer, any other as an unsigned one.
  bool number() {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* first = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      v = v * 10 + digit;
      ++p_;
    }
    if (p_ == first || (*first == '0' && p_ - first > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (!negative) return b_.number_unsigned(v);
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;
    if (v > kMinMagnitude) return false;
    return b_.number_integer(v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(v));
  }

  // A string at p_ (its opening quote); p_ ends past the closing quote. `text` is the decoded
  // text: the bytes in the text itself when there is no escape, else scratch_.
  bool string(std::string_view& text) {
    const char* p = p_ + 1;
    const char* run = p;  // start of the bytes not yet copied to scratch_
    bool escaped = false;
    for (;;) {
      p = text::skip_plain(p, end_);
      if (p == end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (escaped) {
          scratch_.append(run, p);
          text = scratch_;
        } else {
          text = std::string_view(run, static_cast<std::size_t>(p - run));
        }
        p_ = p + 1;
        return true;
      }
      if (c < 0x20) return false;
      p_ = p;
      if (c == '\\') {
        if (!escaped) scratch_.clear();
        escaped = true;
        scratch_.append(run, p);
        if (!escape()) return false;
        run = p_;
      } else {
        std::size_t bad = 0;
        const std::size_t n = core::crypto::utf8_sequence_at(
            std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, bad);
        if (n == 0) return false;
        p_ += n;
      }
      p = p_;
    }
  }

  // An escape at p_ (its backslash), appended decoded to scratch_.
  bool escape() {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_.push_back(c);
        return true;
      case 'b':
        scratch_.push_back('\b');
        return true;
      case 'f':
        scratch_.push_back('\f');
        return true;
      case 'n':
        scratch_.push_back('\n');
        return true;
      case 'r':
        scratch_.push_back('\r');
        return true;
      case 't':
        scratch_.push_back('\t');
        return true;
      case 'u':
        return unicode_escape();
      default:
        return false;
    }
  }

  // The four hex digits at p_, or -1.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // The rest of a unicode escape (p_ past its "u"); a leading surrogate must be followed by the
  // escape of a trailing one.
  bool unicode_escape() {
    int cp = hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    core::crypto::append_utf8(scratch_, static_cast<std::uint32_t>(cp));
    return true;
  }

  Builder& b_;
  const char* p_;
  const char* end_;
  bool opened_ = false;  // the last value() opened a container that has content
  std::string scratch_;  // the decoded text of the last string or key with an escape
};

// The error of a text refused before parsing, if any.
std::optional<ReadError> refused(std::string_view text) {
  if (text.size() >= kNoPos) return ReadError{"input too large", kNoPos};
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann skips a byte order mark; a JSON text must not start with one.
    return ReadError{"expected value", 1};
  }
  return std::nullopt;
}

}  // namespace

Document Document::parse(std::string_view text) {
  Document d = start(text);
  if (d.syntax_error_) return d;
  {
    Builder b(d, text);
    if (FastScan(b, text).run()) {
      b.finish();
      return d;
    }
  }
  d.nodes_.clear();
  d.arena_.clear();
  d.syntax_error_.reset();
  d.parse_with_nlohmann();
  return d;
}

Document Document::parse_reference(std::string_view text) {
  Document d = start(text);
  if (!d.syntax_error_) d.parse_with_nlohmann();
  return d;
}

Document Document::start(std::string_view text) {
  Document d;
  d.text_ = text;
  d.syntax_error_ = refused(text);
  if (d.syntax_error_) return d;
  d.nodes_.reserve_first(text.size() / 24 + 8);
  return d;
}

void Document::parse_with_nlohmann() {
  // nlohmann hands every string over in a buffer of its own, so all of them go to the arena;
  // decoded strings are never longer than their text, so it never grows while building.
  arena_.reserve(text_.size());
  Builder b(*this, text_);
  TrackingIter first{text_.data(), b.sink()};
  TrackingIter last{text_.data() + text_.size(), b.sink()};
  nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);
  b.finish();
}

std::optional<std::uint32_t> Document::first_too_deep(std::uint32_t idx) const {
  if (nodes_[idx].max_depth() <= kMaxDepth) return std::nullopt;
  const std::uint32_t stop = idx + nodes_[idx].span;
  for (std::uint32_t i = idx; i < stop; ++i) {
    if (nodes_[i].depth() > kMaxDepth) return i;
  }
  return std::nullopt;
}

std::string Document::place(std::uint32_t pos) const {
  if (pos == kNoPos) return {};
  return text::place(text_, pos);
}

// ---- message texts ----

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  std::string expected;
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::uint64_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string struct_with_elements(std::string_view record, std::size_t n) {
  return fmt::format("struct {} with {} element{}", record, n, n == 1 ? "" : "s");
}
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string format_float(double v) { return text::format_float(v); }

std::string debug_quote(std::string_view s) { return text::debug_quote(s); }

std::string describe(Val v) {
  const Node& n = v.n();
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      return fmt::format("integer `{}`", n.num.u);
    case Kind::Int:
      return fmt::format("integer `{}`", n.num.i);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(n.num.f));
    case Kind::String:
      return "string " + debug_quote(v.str());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "null";
}

// ---- checks ----

core::Unexpected<ReadError> syntax_failure(const Document& doc) {
  if (doc.syntax_error()) return {*doc.syntax_error()};
  return {ReadError{"EOF while parsing a value", static_cast<std::uint32_t>(doc.text().size())}};
}

ReadStatus enter_straight(Val v) {
  const Node& n = v.n();
  if (n.depth() > kMaxDepth) {
    return read_fail("recursion limit exceeded", n.begin + 1);
  }
  return {};
}

ReadStatus buffer(Val v) {
  if (auto deep = v.doc->first_too_deep(v.idx)) {
    return read_fail("recursion limit exceeded", v.doc->node(*deep).begin + 1);
  }
  if (!v.n().complete) return syntax_failure(*v.doc);
  return {};
}

// ---- value kinds ----

Read<std::string> read_string(Val v, const Ctx& c) {
  if (v.kind() == Kind::String) return std::string(v.str());
  return read_fail(invalid_type(describe(v), "a string"), c.at(v));
}

Read<bool> read_bool(Val v, const Ctx& c) {
  if (v.kind() == Kind::Bool) return v.n().boolean;
  return read_fail(invalid_type(describe(v), "a boolean"), c.at(v));
}

namespace {
template <class T>
Read<T> read_int(Val v, const Ctx& c, std::string_view name) {
  const Node& n = v.n();
  switch (n.kind) {
    case Kind::UInt:
      if (n.num.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(n.num.u);
      }
      return read_fail(invalid_value(describe(v), name), c.at(v));
    case Kind::Int:
      if constexpr (std::is_signed_v<T>) {
        if (n.num.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return static_cast<T>(n.num.i);
        }
      }
      return read_fail(invalid_value(describe(v), name), c.at(v));
    default:
      return read_fail(invalid_type(describe(v), name), c.at(v));
  }
}
}  // namespace

Read<std::uint32_t> read_u32(Val v, const Ctx& c) { return read_int<std::uint32_t>(v, c, "u32"); }
Read<std::uint64_t> read_u64(Val v, const Ctx& c) { return read_int<std::uint64_t>(v, c, "u64"); }
Read<std::int32_t> read_i32(Val v, const Ctx& c) { return read_int<std::int32_t>(v, c, "i32"); }

}  // namespace quarn::json
