#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/shown_text.h"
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

  // Where the parser publishes how far it has read (see TrackingIter).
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
  bool string(std::string& s) {
    Node n;
    n.kind = Kind::String;
    n.begin = token_begin();
    store(n, s);
    return scalar(n, pos());
  }
  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& s) {
    Node n;
    n.kind = Kind::String;
    n.begin = token_begin();
    store(n, s);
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

  // Keeps the decoded text `s` of the string or key token that starts at `n.begin` (its opening
  // quote) and has just been read. A string without escapes, the usual one, is read from the
  // text in place later; only the others are copied to the arena.
  void store(Node& n, const std::string& s) {
    n.str.len = static_cast<std::uint32_t>(s.size());
    const std::uint32_t first = n.begin + 1;
    const std::uint32_t end = pos();
    if (end >= first + 1 && end - first - 1 == s.size() && text_.compare(first, s.size(), s) == 0) {
      n.in_text = true;
      n.str.off = first;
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
    if (n.kind != Kind::String) n.begin = token_begin();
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
  Document d;
  d.text_ = text;
  d.syntax_error_ = refused(text);
  if (d.syntax_error_) return d;
  d.nodes_.reserve_first(text.size() / 24 + 8);
  Builder b(d, text);
  TrackingIter first{text.data(), b.sink()};
  TrackingIter last{text.data() + text.size(), b.sink()};
  nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);
  b.finish();
  return d;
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
  // The only message that quotes a text of the document as it is: shown escaped, so the text
  // cannot forge a line of the log the error goes to.
  const std::string shown = core::shown_escaped(value);
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", shown);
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
  return fmt::format("unknown variant `{}`, expected {}", shown, expected);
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
