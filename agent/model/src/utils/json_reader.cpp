/*
 * Parses JSON text into a flat vector of nodes that carry byte positions, by driving nlohmann's
 * SAX parser over an iterator that reports how far it has read. Builder receives the events and
 * appends one Node per value and per object key, in document order, with depth, span, child count
 * and deepest nesting. It keeps the first syntax error, reworded by syntax_message.
 * Document::parse runs the parser and then closes whatever stayed open. The message helpers word
 * type, value and length errors, and the read_* functions turn nodes into values, or into errors
 * placed at the node's position.
 */
#include "utils/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace quarn::utils::json {

namespace {

// These are exactly the four white space bytes that JSON allows between tokens.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An input iterator over the text that publishes how far the parser has read, so every SAX
// event can be tied to a byte offset (nlohmann's events carry no position).
struct TrackingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // p is the byte about to be read. sink points at Builder::cur_ and is updated on every advance,
  // so Builder::pos() is the count of bytes consumed so far.
  const char* p = nullptr;
  const char** sink = nullptr;

  reference operator*() const { return *p; }
  TrackingIter& operator++() {
    ++p;
    *sink = p;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++*this;
    return old;
  }
  // Only p is compared, so the parser stops when it reaches the end iterator built over the same
  // text.
  friend bool operator==(const TrackingIter& a, const TrackingIter& b) { return a.p == b.p; }
  friend bool operator!=(const TrackingIter& a, const TrackingIter& b) { return a.p != b.p; }
};

// Translates a syntax error of nlohmann's parser into the reader's own wording.
// `pos` is nlohmann's count of bytes read, which passes the text's size when it met the end.
std::string syntax_message(const std::string& what, std::string_view text, std::size_t pos) {
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  auto context_is = [&](const char* ctx) {
    return what.find(std::string("while parsing ") + ctx + " -") != std::string::npos;
  };
  // nlohmann's position runs one past the text when it hit the end, and its message may also say
  // so. Either case counts as end of input.
  const bool at_eof = pos > text.size() || has("unexpected end of input");
  // What the parser expected next, by where it was.
  auto by_context = [&]() -> std::string {
    if (context_is("object key")) return at_eof ? "EOF while parsing an object" : "key must be a string";
    if (context_is("object separator")) return at_eof ? "EOF while parsing an object" : "expected `:`";
    if (context_is("object")) return at_eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (context_is("array")) return at_eof ? "EOF while parsing a list" : "expected `,` or `]`";
    return at_eof ? "EOF while parsing a value" : "expected value";
  };
  // Messages are recognised by substrings of nlohmann's what() text. The specific "invalid string"
  // forms are tested before the generic one.
  if (has("number overflow")) return "number out of range";
  if (has("; expected end of input")) return "trailing characters";
  if (has("invalid string: missing closing quote")) return "EOF while parsing a string";
  if (has("invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (has("invalid string: forbidden character after backslash") ||
      has("must be followed by 4 hex digits")) {
    return at_eof ? "EOF while parsing a string" : "invalid escape";
  }
  if (has("surrogate U+D800..U+DBFF must be followed")) return "lone leading surrogate in hex escape";
  if (has("invalid string")) return "invalid unicode code point";
  if (has("invalid number")) return at_eof ? "EOF while parsing a value" : "invalid number";
  // A closing bracket that nlohmann did not expect is a trailing comma when the byte before it,
  // white space skipped, is ','. For "[1, ]" the scan steps back from the bracket over the space
  // and finds ','.
  if (has("unexpected ']'") || has("unexpected '}'")) {
    // A closing bracket right after a comma.
    std::size_t i = std::min(pos, text.size());
    i = i > 0 ? i - 1 : 0;
    while (i > 0) {
      --i;
      if (!is_ws(text[i])) break;
    }
    if (i < text.size() && text[i] == ',') return "trailing comma";
  }
  return by_context();
}

}  // namespace

// Builds the node tree from nlohmann's SAX events.
class Builder {
 public:
  // cur_ starts at the first byte, so pos() is 0 before anything is read.
  Builder(Document& d, std::string_view text) : d_(d), text_(text), cur_(text.data()) {}

  const char** sink() { return &cur_; }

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
    // A non-negative value is stored as UInt whichever event brings it, so Int always holds a
    // negative number. read_int relies on that.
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
  // nlohmann's raw number text is ignored; number() lexes the text again to find the token's span.
  bool number_float(double v, const std::string&) {
    Node n;
    n.kind = Kind::Float;
    n.num.f = v;
    return number(n);
  }
  bool string(std::string& s) {
    Node n;
    n.kind = Kind::String;
    store(n, s);
    return scalar(n, pos());
  }
  // JSON text has no binary values; the event is accepted and dropped.
  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // An object's count grows by one per key, while array counts grow in add() and open(). A key has
  // the depth of the values beside it.
  bool key(std::string& s) {
    Node n;
    n.kind = Kind::String;
    store(n, s);
    n.begin = token_begin();
    n.end = pos();
    n.depth = static_cast<std::uint32_t>(stack_.size());
    d_.nodes_[stack_.back()].count++;
    d_.nodes_.push_back(n);
    last_end_ = n.end;
    return true;
  }

  // The parse stops at the first error: returning false ends it, and fail() keeps only the first
  // message.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = syntax_message(ex.what(), text_, position);
    std::size_t at = std::min(position, text_.size());
    // Messages about a token that cannot stand here point at that token's first byte, as a 1-based
    // column, instead of at nlohmann's read count.
    if (message.rfind("expected", 0) == 0 || message.rfind("trailing", 0) == 0 ||
        message == "key must be a string") {
      // A token that cannot stand here: blame its first byte (nlohmann's count varies by token).
      at = std::min<std::size_t>(token_begin() + 1, text_.size());
    }
    fail(std::move(message), static_cast<std::uint32_t>(at));
    return false;
  }

  // Marks the containers still open as cut short.
  void finish() {
    // Containers still open when parsing stopped, through an error or through the end of the text,
    // are marked incomplete. Their end becomes the text's end and their span covers the nodes
    // built so far, which is what buffer() checks later.
    while (!stack_.empty()) {
      const std::uint32_t idx = stack_.back();
      Node& n = d_.nodes_[idx];
      n.complete = false;
      n.end = static_cast<std::uint32_t>(text_.size());
      n.span = static_cast<std::uint32_t>(d_.nodes_.size()) - idx;
      pop_into_parent(idx);
    }
  }

  // Only the first error is kept. An error raised by number() before nlohmann reports its own
  // therefore wins.
  void fail(std::string message, std::uint32_t at) {
    if (!d_.syntax_error_) d_.syntax_error_ = ReadError{std::move(message), at};
  }

 private:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(cur_ - text_.data()); }

  // The first byte of the token that ends at the current position: past white space and the
  // separators that stand between tokens.
  std::uint32_t token_begin() const {
    // Skips white space, ',' and ':' after the previous token. In {"a": 1} the key ends at 4, and
    // skipping ':' and ' ' lands on the '1' at 6.
    std::uint32_t i = last_end_;
    while (i < text_.size() && (is_ws(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    return i;
  }

  // Strings are copied into one arena and each node keeps only an offset and a length, so nodes
  // hold no pointers into a buffer that grows.
  void store(Node& n, const std::string& s) {
    n.str_off = static_cast<std::uint32_t>(d_.arena_.size());
    n.str_len = static_cast<std::uint32_t>(s.size());
    d_.arena_.append(s);
  }

  // Walks the number's grammar from its first byte: an optional '-', digits, an optional fraction,
  // then an optional exponent with a sign. "-0.5e+3" spans all 7 bytes.
  bool number(Node& n) {
    // Lex the number again to find its end: nlohmann reads one byte past it.
    const std::uint32_t b = token_begin();
    std::uint32_t i = b;
    auto digit = [&](std::uint32_t k) { return k < text_.size() && text_[k] >= '0' && text_[k] <= '9'; };
    if (i < text_.size() && text_[i] == '-') ++i;
    const std::uint32_t first_digit = i;
    while (digit(i)) ++i;
    // For "012" the digit run has 3 digits starting with '0'. The error's 1-based position
    // first_digit + 2 points at the second digit.
    if (i - first_digit > 1 && text_[first_digit] == '0') {
      // A leading zero: nlohmann stops after the "0" and would report the next digit as a new
      // token; it is an invalid number.
      fail("invalid number", first_digit + 2);
      return false;
    }
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      while (digit(i)) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      while (digit(i)) ++i;
    }
    n.begin = b;
    n.end = i;
    return add(n);
  }

  // The end is the read position at the moment of the event, which for strings and literals closes
  // the token.
  bool scalar(Node& n, std::uint32_t end) {
    n.begin = token_begin();
    n.end = end;
    return add(n);
  }

  // Only arrays count their elements here; an object's count comes from its keys.
  bool add(Node& n) {
    n.depth = static_cast<std::uint32_t>(stack_.size());
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      if (parent.kind == Kind::Array) parent.count++;
    }
    d_.nodes_.push_back(n);
    last_end_ = n.end;
    return true;
  }

  bool open(Kind kind) {
    Node n;
    n.kind = kind;
    // The event arrives after the bracket was consumed, so pos() - 1 is the bracket itself. A
    // container sits one level deeper than its parent's contents: in [[1]] the outer array has
    // depth 1, the inner array depth 2, and the 1 also depth 2.
    n.begin = pos() - 1;
    n.end = pos();
    n.depth = static_cast<std::uint32_t>(stack_.size()) + 1;
    n.max_depth = n.depth;
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      if (parent.kind == Kind::Array) parent.count++;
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
    // span counts the container and everything after it in the node vector, so idx + span is the
    // next sibling. For [1,2] the nodes are array, 1, 2, and the span is 3.
    n.span = static_cast<std::uint32_t>(d_.nodes_.size()) - idx;
    last_end_ = n.end;
    pop_into_parent(idx);
    return true;
  }

  // Passing max_depth up on every pop makes a container's max_depth the deepest container anywhere
  // inside it.
  void pop_into_parent(std::uint32_t idx) {
    stack_.pop_back();
    if (!stack_.empty()) {
      Node& parent = d_.nodes_[stack_.back()];
      parent.max_depth = std::max(parent.max_depth, d_.nodes_[idx].max_depth);
    }
  }

  Document& d_;
  std::string_view text_;
  const char* cur_;
  std::uint32_t last_end_ = 0;
  std::vector<std::uint32_t> stack_;
};

Document Document::parse(std::string_view text) {
  Document d;
  d.text_ = text;
  // Positions are 32-bit and kNoPos means no position (place() prints nothing for it). Texts that
  // would reach it are refused before parsing.
  if (text.size() >= kNoPos) {
    d.syntax_error_ = ReadError{"input too large", kNoPos};
    return d;
  }
  // A leading UTF-8 byte order mark is an error at byte 1.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    // nlohmann skips a byte order mark; a JSON text must not start with one.
    d.syntax_error_ = ReadError{"expected value", 1};
    return d;
  }
  // Capacity guesses only; they affect allocation, not the result.
  d.nodes_.reserve(text.size() / 24 + 8);
  d.arena_.reserve(text.size() / 2 + 16);
  Builder b(d, text);
  TrackingIter first{text.data(), b.sink()};
  TrackingIter last{text.data() + text.size(), b.sink()};
  // strict mode makes content after the top-level value an error, and comments are not accepted.
  nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);
  // finish() runs whether parsing succeeded or not, so every container ends up with an end and a
  // span.
  b.finish();
  return d;
}

// The max_depth test avoids a scan for shallow values. Otherwise the first container past
// kMaxDepth in text order is returned, found within the node's own span.
std::optional<std::uint32_t> Document::first_too_deep(std::uint32_t idx) const {
  if (nodes_[idx].max_depth <= kMaxDepth) return std::nullopt;
  const std::uint32_t stop = idx + nodes_[idx].span;
  for (std::uint32_t i = idx; i < stop; ++i) {
    const Node& n = nodes_[i];
    if ((n.kind == Kind::Array || n.kind == Kind::Object) && n.depth > kMaxDepth) return i;
  }
  return std::nullopt;
}

std::string Document::place(std::uint32_t pos) const {
  if (pos == kNoPos) return {};
  const std::size_t p = std::min<std::size_t>(pos, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < p; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, p - line_start);
}

// ---- message texts ----

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// Gives e.g. "unknown variant `X`, expected `A` or `B`" for two names, and "one of `A`, `B`, `C`"
// for three or more.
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
// n == 1 drops the plural "s": "struct Task with 1 element" against "with 2 elements".
std::string struct_with_elements(std::string_view record, std::size_t n) {
  return fmt::format("struct {} with {} element{}", record, n, n == 1 ? "" : "s");
}
std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

// Takes the shortest scientific form from to_chars and rewrites it as plain decimal that always
// has a point. 1e20 becomes "1" and 20 zeros with ".0", 0.001 ("1e-03", point -2) becomes "0.001",
// and 3.0 becomes "3.0".
std::string format_float(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // The exponent's '+' is skipped because from_chars for integers does not accept a plus sign.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

// Names a value as it appears in error texts, e.g. "invalid type: integer `5`, expected a string".
std::string describe(Val v) {
  const Node& n = v.n();
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", n.num.u);
    case Kind::Int: return fmt::format("integer `{}`", n.num.i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(n.num.f));
    case Kind::String: return "string " + debug_quote(v.str());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// ---- checks ----

Unexpected<ReadError> syntax_failure(const Document& doc) {
  // The recorded syntax error is used when there is one. Otherwise the value was cut short without
  // a recorded error, and the failure is reported as end of input at the text's end.
  if (doc.syntax_error()) return {*doc.syntax_error()};
  return {ReadError{"EOF while parsing a value", static_cast<std::uint32_t>(doc.text().size())}};
}

// Checks only this node's own depth, not its contents; buffer() checks the whole subtree and
// completeness as well.
ReadStatus enter_straight(Val v) {
  const Node& n = v.n();
  if ((n.kind == Kind::Array || n.kind == Kind::Object) && n.depth > kMaxDepth) {
    // begin + 1 is the 1-based position of the opening bracket.
    return read_fail("recursion limit exceeded", n.begin + 1);
  }
  return {};
}

ReadStatus buffer(Val v) {
  if (auto deep = v.doc->first_too_deep(v.idx)) {
    return read_fail("recursion limit exceeded", v.doc->node(*deep).begin + 1);
  }
  // A container cut short yields the document's syntax error rather than a reading of its partial
  // contents.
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

}  // namespace quarn::utils::json
