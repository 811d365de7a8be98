#pragma once

// Text the agent did not write (a backend's answer, a header, a setting as given) as a log line
// or an error text shows it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

// `text` with every character that could end or rewrite a line of the log escaped: "\r", "\n"
// and "\t", the other C0 controls and DEL as "\x1b", the C1 controls and the Unicode line and
// paragraph separators as "\u{85}" and "\u{2028}", and each byte that is not part of well-formed
// UTF-8 as "\xff" (as many as there are). The rest, a backslash too, is kept as it is, so a text
// already shown this way shows the same again. With it a text from outside can neither start a
// line of its own in the log nor move the cursor of the terminal the log is read on.
std::string shown_escaped(std::string_view text);

// A character beyond ASCII that ends or rewrites a line for some reader: a C1 control (U+0080 to
// U+009F; NEL ends a line, CSI drives a terminal as ESC [ does) or the line or paragraph separator
// (U+2028, U+2029).
struct LineBreaker {
  char32_t code_point = 0;
  std::size_t length = 0;  // of its UTF-8 form
};

// The LineBreaker whose UTF-8 form starts at `text[i]`, or nullopt.
std::optional<LineBreaker> line_breaker_at(std::string_view text, std::size_t i);

// True when `text` holds a control character: a C0 control (U+0000 to U+001F), DEL, or a C1
// control in its UTF-8 form (U+0080 to U+009F). A text meant to be one line of plain text (a
// setting that goes into a header, a URL or a path) holds none; the line and paragraph
// separators are not control characters and do not count.
bool holds_control_character(std::string_view text);

}  // namespace quarn::core
