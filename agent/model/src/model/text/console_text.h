#pragma once

// Text to and from the console ("OEM") code page used for console programs. Part of the machine
// utilities, kept apart from the machine facts so the shell that reads them needs no facts.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::model::text {

// ---- console code page ----

// Decodes bytes written by a console program: none for no bytes; valid UTF-8 unchanged;
// anything else decoded from the console code page (see platform/code_page.h), or none with an
// ERROR line "MultiByteToWideChar: {}" when that fails. Pure; any thread.
std::optional<std::string> multi_byte_to_string(std::string_view bytes);

// Encodes text into the console code page for a console program's standard input. Fails with
// "string_to_multi_byte {}" and the system's text; the error is not logged. Pure; any thread.
core::Result<std::string> string_to_multi_byte(std::string_view text);

}  // namespace quarn::model::text
