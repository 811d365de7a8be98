#pragma once

// The JSON writer of the model: compact (no white space at all) or pretty (two-space indentation,
// one member or element per line, ": " after keys, "[]" and "{}" for empty containers).
//
// Strings escape '"' and '\' with a backslash, write U+0008, U+0009, U+000A, U+000C and U+000D
// as \b, \t, \n, \f and \r, other characters below U+0020 as \u00xx (lower-case hex), and
// everything else unescaped in UTF-8. Bytes that are not valid UTF-8 (command output may hold
// any bytes) are written as U+FFFD, one per maximal invalid sequence, so the output is always
// valid JSON. Writing never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };

  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next object member.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(std::uint64_t v);
  void number(std::int64_t v);
  void number(std::uint32_t v) { number(static_cast<std::uint64_t>(v)); }
  void number(std::int32_t v) { number(static_cast<std::int64_t>(v)); }
  void string(std::string_view s);
  // One JSON string holding `a` followed by `b`.
  void string(std::string_view a, std::string_view b);

 private:
  void before_value();
  void newline_indent();
  void open_container();
  // Closes the innermost container; gives whether it had an element.
  bool close_container();

  std::string& out_;
  Style style_;
  // Per open container, whether it has an element yet: the first 64 levels as bits (no
  // allocation for the usual record), deeper ones in `deeper_`.
  std::size_t depth_ = 0;
  std::uint64_t has_element_ = 0;
  std::vector<bool> deeper_;
  bool after_key_ = false;
};

// Appends `s` to `out` as a JSON string (the rules above).
void append_quoted(std::string& out, std::string_view s);

// `json` (the writer's output) with each character beyond ASCII that ends or rewrites a line for
// some reader, which the rules above leave as it is (the C1 controls, NEL and CSI among them, and
// U+2028 and U+2029), written as its \u escape ("\u0085") instead: the same JSON, read back as
// the same values, for a log line or a terminal where a value from outside must not start a line
// of its own or drive the terminal.
std::string with_line_breakers_escaped(std::string_view json);

}  // namespace quarn::json
