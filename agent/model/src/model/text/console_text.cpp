/*
 * Turns the bytes a console program writes into UTF-8 text, and text into bytes for its standard
 * input. Input that is already valid UTF-8 is kept as it is. Anything else goes to the platform's
 * console code page conversion.
 */
#include "model/text/console_text.h"

#include <fmt/format.h>

#include "core/crypto/utf8.h"
#include "logger/logger.h"
#include "platform/code_page.h"

namespace quarn::model::text {

namespace {
constexpr std::string_view kLogTarget = "quarn::utils::machine_utils::windows_utils";
}  // namespace

std::optional<std::string> multi_byte_to_string(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // Output that is already UTF-8 never reaches the code page decoder, so it cannot be garbled by a
  // second decoding.
  if (core::crypto::is_valid_utf8(bytes)) return std::string(bytes);
  auto decoded = platform::decode_console_bytes(bytes);
  if (!decoded) {
    // The failure is logged only here. Callers get none, just as for empty input, so they cannot
    // tell the two apart.
    QLOG_ERROR("MultiByteToWideChar: {}", decoded.error().display());
    return std::nullopt;
  }
  return std::move(*decoded);
}

core::Result<std::string> string_to_multi_byte(std::string_view text) {
  auto encoded = platform::encode_console_text(text);
  if (!encoded)
    return core::fail(fmt::format("string_to_multi_byte {}", encoded.error().display()));
  return std::move(*encoded);
}

}  // namespace quarn::model::text
