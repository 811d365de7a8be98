#include "core/crypto/base64.h"

#include <fmt/format.h>

#include <array>

namespace quarn::core::crypto {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafe);

std::string encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Error bad_character(std::string_view text, std::size_t offset) {
  return Error(fmt::format("invalid base64 character 0x{:02x} at offset {}",
                           static_cast<unsigned char>(text[offset]), offset));
}

// Decodes `text` with the alphabet of `table`. With `padded`, the text must be a whole number of
// four-character groups whose last one carries exactly the "=" the data length calls for;
// without it, "=" is just a character outside the alphabet.
Result<Bytes> decode(std::string_view text, const std::array<std::uint8_t, 256>& table,
                     bool padded) {
  std::size_t body = text.size();
  if (padded) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid base64 length {}", text.size()));
    std::size_t pad = 0;
    while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
    if (pad == 3) return fail("invalid base64 padding");
    body = text.size() - pad;
  } else if (text.size() % 4 == 1) {
    return fail(fmt::format("invalid base64 length {}", text.size()));
  }

  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return fail(bad_character(text, i));
    acc = (acc << 6) | v;
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // A final group of 2 or 3 characters carries 1 or 2 bytes; its spare low bits must be zero so
  // that no two texts decode to the same bytes.
  if (n == 2) {
    if ((acc & 0x0f) != 0) {
      return fail(fmt::format("invalid base64: non-zero spare bits at offset {}", body - 1));
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (n == 3) {
    if ((acc & 0x03) != 0) {
      return fail(fmt::format("invalid base64: non-zero spare bits at offset {}", body - 1));
    }
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  } else if (n == 1) {
    return fail(fmt::format("invalid base64 length {}", text.size()));
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStandard, true); }

std::string base64url_encode_unpadded(ByteView data) { return encode(data, kUrlSafe, false); }

Result<Bytes> base64_decode(std::string_view text) { return decode(text, kStandardReverse, true); }

Result<Bytes> base64url_decode_unpadded(std::string_view text) {
  return decode(text, kUrlSafeReverse, false);
}

Result<Bytes> base64_decode_skipping_whitespace(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n' && c != '\t' && c != ' ') compact += c;
  }
  return decode(compact, kStandardReverse, true);
}

}  // namespace quarn::core::crypto
