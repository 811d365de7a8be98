#pragma once

// The parsed form of one JSON text and the error values of the typed readers.
//
// A `Document` holds the whole text as a flat tree of nodes (pre-order, one vector, no recursion
// to build or free it), with the byte offsets of every value so that errors can name a place.
// Parsing never throws: a syntax error is kept with the nodes built before it, so a reader that
// walks the text in order reports whichever fault a streaming reader would meet first.
//
// Reading has two modes. Straight from the text, a value is blamed where it stands and a
// container more than 127 levels deep is refused when entered; a skipped value is not examined.
// Buffered content (the body of a tagged record, the keys handed to a merged record) is checked
// whole first (depth and syntax) and every later error in it is blamed at one fixed place, or at
// none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::json {

inline constexpr std::uint32_t kNoPos = 0xFFFFFFFFu;
// Deepest nesting level of arrays and objects that a reader reads or buffers.
inline constexpr std::uint32_t kMaxDepth = 127;

// One reading failure: the message and the place in the text (the number of bytes read when the
// fault was found), or kNoPos.
struct ReadError {
  std::string message;
  std::uint32_t pos = kNoPos;
};

template <class T>
using Read = core::Result<T, ReadError>;
using ReadStatus = core::Result<void, ReadError>;

inline core::Unexpected<ReadError> read_fail(std::string message, std::uint32_t pos) {
  return {ReadError{std::move(message), pos}};
}

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// One value or key of a document, 24 bytes: a large text holds many small values (a package of
// 120,000 steps is over a million nodes), and the document lives as long as it is read.
struct Node {
  // Containers: their nesting level (the outermost being 1) and the deepest container level in
  // their subtree, both saturating at 65535 (only compared with kMaxDepth), and their array
  // elements or object members.
  struct Box {
    std::uint16_t depth;
    std::uint16_t max_depth;
    std::uint32_t count;
  };
  // Strings and keys: where the decoded text lies (see `in_text`).
  struct Str {
    std::uint32_t off;
    std::uint32_t len;
  };
  union Num {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };

  Kind kind = Kind::Null;
  bool complete = true;  // containers: the closing bracket was read
  bool boolean = false;
  bool in_text = false;     // strings and keys: the text lies in the document's text, not the arena
  std::uint32_t span = 1;   // nodes in the subtree, this one included
  std::uint32_t begin = 0;  // offset of the first byte
  std::uint32_t end = 0;    // offset just past the last byte
  union {                   // by kind: containers `box`, strings and keys `str`, numbers `num`
    Box box{0, 0, 0};
    Str str;
    Num num;
  };

  bool is_container() const { return kind == Kind::Array || kind == Kind::Object; }
  // 0 for anything but a container.
  std::uint32_t depth() const { return is_container() ? box.depth : 0; }
  std::uint32_t max_depth() const { return is_container() ? box.max_depth : 0; }
  std::uint32_t count() const { return is_container() ? box.count : 0; }
};
static_assert(sizeof(Node) == 24);

// The nodes of a document in blocks of equal size: no block is ever moved or doubled, so a
// large document holds its nodes and little more, and building it never holds two copies.
class NodeList {
 public:
  // 192 KiB of nodes: a block of its own mapping, given back to the system when freed.
  static constexpr std::uint32_t kBlockShift = 13;
  static constexpr std::uint32_t kBlockSize = 1u << kBlockShift;

  const Node& operator[](std::uint32_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlockSize - 1)];
  }
  Node& operator[](std::uint32_t i) { return blocks_[i >> kBlockShift][i & (kBlockSize - 1)]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The room the first block starts with (a small text needs no whole block).
  void reserve_first(std::size_t n) { first_hint_ = n; }
  void push_back(const Node& n);
  void clear();

 private:
  std::vector<std::vector<Node>> blocks_;
  std::size_t size_ = 0;
  std::size_t first_hint_ = 0;
};

class Document {
 public:
  // Parses `text` (RFC 8259, UTF-8) with nlohmann's SAX parser. Never fails: see
  // `syntax_error`.
  static Document parse(std::string_view text);

  std::string_view text() const { return text_; }
  bool has_root() const { return !nodes_.empty(); }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::string_view str(std::uint32_t i) const {
    const Node& n = nodes_[i];
    return (n.in_text ? text_ : std::string_view(arena_)).substr(n.str.off, n.str.len);
  }
  // The first syntax error of the text (trailing characters included), if any.
  const std::optional<ReadError>& syntax_error() const { return syntax_error_; }
  // The first container below `idx` (itself included) nested deeper than kMaxDepth.
  std::optional<std::uint32_t> first_too_deep(std::uint32_t idx) const;

  // " at line L column C" for a place in the text; empty for kNoPos.
  std::string place(std::uint32_t pos) const;
  // The error's message with its place appended.
  std::string display(const ReadError& e) const { return e.message + place(e.pos); }

 private:
  friend class Builder;

  std::string_view text_;
  NodeList nodes_;
  // The decoded strings that differ from their text (those with escapes); the others are read
  // from the text in place.
  std::string arena_;
  std::optional<ReadError> syntax_error_;
};

// A reference to one node of a document.
struct Val {
  const Document* doc = nullptr;
  std::uint32_t idx = 0;

  const Node& n() const { return doc->node(idx); }
  Kind kind() const { return n().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  std::string_view str() const { return doc->str(idx); }
  // Where a fault of this value is blamed when it is read straight from the text: a scalar at its
  // last byte, a container at its opening bracket.
  std::uint32_t blame() const {
    const Node& x = n();
    return (x.kind == Kind::Array || x.kind == Kind::Object) ? x.begin + 1 : x.end;
  }
};

// How a value is being read. Straight from the text, `blame` is the end of the innermost
// container read straight (where buffered content inside it is blamed); in buffered content it is
// the one place every error is blamed at (kNoPos: none).
struct Ctx {
  bool buffered = false;
  std::uint32_t blame = kNoPos;

  // The context for the content of container `v` when `v` itself is read in this context.
  Ctx inside(Val v) const { return buffered ? *this : Ctx{false, v.n().end}; }
  // The context for content buffered from here.
  Ctx as_buffered() const { return Ctx{true, blame}; }
  // Where a fault of value `v` read in this context is blamed.
  std::uint32_t at(Val v) const { return buffered ? blame : v.blame(); }
};

// An object member: its key node and its value node.
struct Member {
  std::uint32_t key = 0;
  std::uint32_t value = 0;
};

// Iterates the members of an object node in document order. `next` gives false at the end of a
// complete object; at the end of an object cut short by a syntax error it sets `incomplete`.
class MemberCursor {
 public:
  explicit MemberCursor(Val obj)
      : doc_(obj.doc),
        i_(obj.idx + 1),
        stop_(obj.idx + obj.n().span),
        complete_(obj.n().complete) {}
  bool next(Member& m) {
    if (i_ >= stop_ || i_ + 1 >= stop_) return false;
    m.key = i_;
    m.value = i_ + 1;
    i_ = m.value + doc_->node(m.value).span;
    return true;
  }
  // True when the object was cut short (valid after `next` gave false).
  bool incomplete() const { return !complete_; }

 private:
  const Document* doc_;
  std::uint32_t i_;
  std::uint32_t stop_;
  bool complete_;
};

// Iterates the elements of an array node in document order.
class ElementCursor {
 public:
  explicit ElementCursor(Val arr, std::uint32_t skip = 0)
      : doc_(arr.doc), i_(arr.idx + 1), stop_(arr.idx + arr.n().span), complete_(arr.n().complete) {
    for (std::uint32_t k = 0; k < skip && i_ < stop_; ++k) i_ += doc_->node(i_).span;
  }
  bool next(std::uint32_t& e) {
    if (i_ >= stop_) return false;
    e = i_;
    i_ += doc_->node(i_).span;
    return true;
  }
  bool has_next() const { return i_ < stop_; }
  std::uint32_t peek() const { return i_; }
  bool incomplete() const { return !complete_; }

 private:
  const Document* doc_;
  std::uint32_t i_;
  std::uint32_t stop_;
  bool complete_;
};

// ---- message texts ----

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "unknown variant `v`, expected one of `a`, `b`" (or "there are no variants"); `v` shown escaped
// (core::shown_escaped).
std::string unknown_variant(std::string_view value, std::span<const std::string_view> variants);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t n, std::string_view expected);
// "struct X with N elements" ("1 element").
std::string struct_with_elements(std::string_view record, std::size_t n);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);
// What was found, as the invalid-type message names it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(Val v);
// A floating-point number as the shortest decimal text that reads back as it, without exponent
// and with at least one fraction digit ("5.0", "1000.0", "0.0001").
std::string format_float(double v);
// The text in double quotes with \", \\, \t, \r, \n and \u{..} escapes for other control
// characters, C1 controls and the line and paragraph separators (the debug form of a text).
std::string debug_quote(std::string_view s);

// ---- checks shared by the readers ----

// Refuses a container read straight from the text below the nesting limit.
ReadStatus enter_straight(Val v);
// Makes `v` buffered content: refuses a too-deep container anywhere in it and content cut short
// by a syntax error.
ReadStatus buffer(Val v);
// The document's syntax error (as a failure).
core::Unexpected<ReadError> syntax_failure(const Document& doc);

// ---- value kinds ----

Read<std::string> read_string(Val v, const Ctx& c);
Read<bool> read_bool(Val v, const Ctx& c);
Read<std::uint32_t> read_u32(Val v, const Ctx& c);
Read<std::uint64_t> read_u64(Val v, const Ctx& c);
Read<std::int32_t> read_i32(Val v, const Ctx& c);

// Reads a whole text: parses it, runs `read` on the top value straight from the text, then
// requires that nothing but white space follows. The error display has the place appended.
template <class F>
auto read_text(std::string_view text, F&& read)
    -> core::Result<typename std::decay_t<decltype(read(std::declval<Val>(),
                                                        std::declval<const Ctx&>()))>::value_type> {
  using T = typename std::decay_t<decltype(read(std::declval<Val>(),
                                                std::declval<const Ctx&>()))>::value_type;
  const Document doc = Document::parse(text);
  if (!doc.has_root()) return core::fail(doc.display(*doc.syntax_error()));
  Read<T> r = read(Val{&doc, 0}, Ctx{});
  if (!r) return core::fail(doc.display(r.error()));
  if (doc.syntax_error()) return core::fail(doc.display(*doc.syntax_error()));
  return std::move(*r);
}

}  // namespace quarn::json
