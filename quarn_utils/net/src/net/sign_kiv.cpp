/*
 * Implements the KIV-ED25519-SHA512 signing and checking declared in sign_kiv.h. Signing appends
 * the date and key id headers, refuses anything the wire could not carry, builds the canonical
 * text and the string to sign, and adds the Authorization header last. Response checking goes the
 * other way: it pulls the credential, signature and signed header list out of Authorization with
 * capture_first_group, keeps only the named headers, and rebuilds the same canonical text without
 * method or URL. Both directions share canonical_request, string_to_sign and check_signature, so
 * any change to one side's text must be mirrored on the other.
 */
#include "net/sign_kiv.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/crypto/utf8.h"
#include "net/dorvale_public_key.h"

namespace quarn::net::sigv4 {

namespace {

using Pair = std::pair<std::string, std::string>;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Visible ASCII: the bytes 32 to 126 and the tab.
bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// A value that can go on the wire as a header value: no control byte but the tab, no DEL.
bool is_valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b != 127);
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space and "%XX" a byte; a "%" not followed by
// two hex digits stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>((hex_value(s[i + 1]) << 4) | hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return core::crypto::utf8_lossy(bytes);
}

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~" with upper-case hex digits.
std::string encode_unreserved(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

// Empty pieces ("&&") are skipped and a piece without "=" gets an empty value. Example:
// "b=2&a=%7e&&c" gives the pairs (b,2), (a,~), (c,""), sorted to "a=~&b=2&c=".
std::string canonical_query(std::string_view query) {
  std::vector<Pair> pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      // Decoding before re-encoding makes "a+b" and "a%20b" canonicalise alike, both as "a%20b".
      pairs.emplace_back(encode_unreserved(form_decode(key)),
                         encode_unreserved(form_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Pairs sort by encoded key, then by encoded value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string credential_line(std::string_view credential) {
  std::string out(credential);
  out += '/';
  out += kCredentialScope;
  return out;
}

}  // namespace

std::string_view display(SignError) { return "InvalidRequest"; }

std::string_view display(VerifyError error) {
  switch (error) {
    case VerifyError::MissingAuthorization:
      return "authorization header is required";
    case VerifyError::MissingDate:
      return "x-kiv-date header is required";
    case VerifyError::MissingKeyId:
      return "authorization header's keyId is required";
    case VerifyError::MissingSignedHeaders:
      return "authorization header's SignedHeaders is required";
    case VerifyError::InvalidSignature:
      return "signature is not valid for the message";
    case VerifyError::InvalidCredentialsSignature:
      return "credentials' signature is not valid";
  }
  // Reached only for a value outside the enumerators.
  return "unknown verification error";
}

std::string_view debug_name(VerifyError error) {
  switch (error) {
    case VerifyError::MissingAuthorization:
      return "MissingAuthorization";
    case VerifyError::MissingDate:
      return "MissingDate";
    case VerifyError::MissingKeyId:
      return "MissingKeyId";
    case VerifyError::MissingSignedHeaders:
      return "MissingSignedHeaders";
    case VerifyError::InvalidSignature:
      return "InvalidSignature";
    case VerifyError::InvalidCredentialsSignature:
      return "InvalidCredentialsSignature";
  }
  return "Unknown";
}

std::string format_signing_date(Clock::time_point when) {
  // The civil calendar of the clock's UTC days: no time-zone data involved.
  using namespace std::chrono;
  // Flooring to whole days and then to whole seconds drops any fraction, so 13:05:09.7 on a UTC
  // day gives "T130509Z".
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(when - day)};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

CanonicalRequest canonical_request(const net::Headers& headers,
                                   std::optional<std::string_view> method, const core::Url* url,
                                   std::optional<core::crypto::ByteView> body) {
  std::vector<Pair> pairs;
  pairs.reserve(headers.size() + 1);
  // The URL's host joins before the sort, so it lands among the headers by name; a caller's own
  // "host" header would sit beside it.
  if (url != nullptr) pairs.emplace_back("host", ascii_lower(url->host()));
  for (const auto& [header_name, value] : headers) {
    // A header with a non-visible value is left out of both the header lines and the signed name
    // list, so it is not signed at all.
    if (!is_visible_ascii(value)) continue;
    pairs.emplace_back(ascii_lower(trim(header_name)), std::string(trim(value)));
  }
  // The order of pairs compares name first and value second, so repeated names sort by value.
  std::stable_sort(pairs.begin(), pairs.end());

  std::string header_lines;
  std::string signed_headers;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) {
      header_lines += '\n';
      signed_headers += ';';
    }
    header_lines += pairs[i].first;
    header_lines += ':';
    header_lines += pairs[i].second;
    signed_headers += pairs[i].first;
  }

  std::string path;
  std::string query;
  if (url != nullptr) {
    path = url->path();
    // A URL with a host but an empty path is canonicalised with "/".
    if (path.empty() && url->host_kind() != core::Url::HostKind::None) path = "/";
    if (url->query()) query = canonical_query(*url->query());
  }

  // A missing body hashes the same as an empty one.
  const auto digest = core::crypto::sha512(body.value_or(core::crypto::ByteView()));

  std::string text;
  text.reserve(256 + header_lines.size());
  // Responses pass no method, so their first line is empty.
  text += method.value_or(std::string_view());
  text += '\n';
  text += path;
  text += '\n';
  text += query;
  text += '\n';
  text += header_lines;
  text += '\n';
  text += signed_headers;
  text += '\n';
  text += core::crypto::hex_encode(digest);
  return {std::move(text), std::move(signed_headers)};
}

std::string string_to_sign(std::string_view canonical, std::string_view date,
                           std::string_view credential) {
  std::string out;
  // The 160 extra bytes cover the scope suffix, the three line feeds and the 128-character hex
  // digest.
  out.reserve(kAlgorithm.size() + date.size() + credential.size() + 160);
  out += kAlgorithm;
  out += '\n';
  out += date;
  out += '\n';
  out += credential_line(credential);
  out += '\n';
  out += core::crypto::hex_encode(core::crypto::sha512(canonical));
  return out;
}

core::Result<net::Request, SignError> sign_request_for_dorvale(
    net::Request request, std::string_view credential, const core::crypto::Ed25519KeyPair& key,
    std::optional<Clock::time_point> when) {
  return sign_request_with_key_id(std::move(request), dorvale_public_key_id(), credential, key,
                                  when);
}

core::Result<net::Request, SignError> sign_request_with_key_id(
    net::Request request, std::string_view key_id, std::string_view credential,
    const core::crypto::Ed25519KeyPair& key, std::optional<Clock::time_point> when) {
  // One date string feeds both the header and the string to sign; the verifier rebuilds the text
  // from the header, so the two must be identical.
  const std::string date = format_signing_date(when.value_or(Clock::now()));
  // Both headers are added before the checks and the canonical form, so they are validated and
  // signed like the caller's headers; a key id with a line break fails here.
  request.headers.push_back({std::string(kDateHeader), date});
  request.headers.push_back({std::string(kKeyIdHeader), std::string(key_id)});

  // What the HTTP layer would refuse to send is refused here, before anything is signed.
  if (request.url.empty() || !is_token(request.method)) {
    return core::fail(SignError::InvalidRequest);
  }
  for (const auto& [header_name, value] : request.headers) {
    if (!is_token(header_name) || !is_valid_header_value(value)) {
      return core::fail(SignError::InvalidRequest);
    }
  }

  // Only the canonical copy is upper-cased; the request keeps the method as the caller wrote it.
  std::string method = request.method;
  for (char& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const CanonicalRequest canonical = canonical_request(request.headers, method, &request.url,
                                                       core::crypto::as_bytes(request.body));
  const std::string to_sign = string_to_sign(canonical.text, date, credential);
  const std::string signature = sign_bytes_hex(key, to_sign);

  std::string authorization =
      fmt::format("{} Credential={}, SignedHeaders={}, Signature={}", kAlgorithm,
                  credential_line(credential), canonical.signed_headers, signature);
  // The credential is copied in verbatim, so the finished header is checked again before it is
  // attached.
  if (!is_valid_header_value(authorization)) return core::fail(SignError::InvalidRequest);
  // Appended after signing, so Authorization never appears among the signed headers.
  request.headers.push_back({std::string(kAuthorizationHeader), std::move(authorization)});
  return request;
}

core::Result<std::string, VerifyError> header_str(const net::Headers& headers,
                                                  std::string_view name, VerifyError error) {
  const std::string* value = net::find_header(headers, name);
  // An absent header and one whose value is not visible ASCII fail with the same caller-chosen
  // error.
  if (value == nullptr || !is_visible_ascii(*value)) return core::fail(error);
  return *value;
}

core::Result<std::string, VerifyError> capture_first_group(std::string_view text,
                                                           std::string_view before,
                                                           std::string_view after,
                                                           VerifyError error) {
  // Leftmost match first: try each place `before` occurs. The lazy group then takes the shortest
  // run of at least one character up to the first place `after` follows (or the end of the
  // text); a line feed inside the run means no match from this start.
  for (std::size_t at = text.find(before); at != std::string_view::npos;
       at = text.find(before, at + 1)) {
    const std::size_t start = at + before.size();
    // A later occurrence of `before` starts even further right, so it cannot leave any character
    // either.
    if (start >= text.size()) break;
    std::size_t stop;
    if (after.empty()) {
      stop = text.size();
    } else {
      // Searching from start + 1 makes the group at least one character long. Example: in
      // "Credential=abc/dorvale/v1, ..." the group is "abc".
      stop = text.find(after, start + 1);
      if (stop == std::string_view::npos) break;  // no later start can find it either
    }
    const std::string_view group = text.substr(start, stop - start);
    // A group containing a line feed is rejected and the next occurrence of `before` is tried.
    if (group.find('\n') == std::string_view::npos) return std::string(group);
  }
  return core::fail(error);
}

namespace {
// The signature's form is checked before the key is needed, so a malformed signature never
// reaches the backend key's first use.
template <class GetKey>
core::Result<void, VerifyError> check_signature(const GetKey& get_key,
                                                core::crypto::ByteView message,
                                                std::string_view signature_hex) {
  auto signature = core::crypto::hex_decode(signature_hex);
  // A signature that is not hex or not 64 bytes fails as InvalidCredentialsSignature before any
  // key is fetched; only a well-formed one that does not verify gives InvalidSignature.
  if (!signature || signature->size() != core::crypto::kEd25519SignatureSize) {
    return core::fail(VerifyError::InvalidCredentialsSignature);
  }
  if (!get_key().verify(message, *signature)) return core::fail(VerifyError::InvalidSignature);
  return {};
}
}  // namespace

core::Result<void, VerifyError> verify_signature_with_key(const core::crypto::Ed25519PublicKey& key,
                                                          core::crypto::ByteView message,
                                                          std::string_view signature_hex) {
  // Wraps the given key in a getter so that both verify paths share the template.
  return check_signature([&]() -> const core::crypto::Ed25519PublicKey& { return key; }, message,
                         signature_hex);
}

core::Result<void, VerifyError> verify_signature(core::crypto::ByteView message,
                                                 std::string_view signature_hex) {
  return check_signature(&dorvale_public_key, message, signature_hex);
}

namespace {
template <class GetKey>
core::Result<std::string, VerifyError> check_response(const GetKey& get_key, net::Headers headers,
                                                      std::string body) {
  // The date is looked up before the authorization, so a response lacking both reports
  // MissingDate.
  auto date = header_str(headers, kDateHeader, VerifyError::MissingDate);
  if (!date) return core::fail(date.error());
  auto authorization = header_str(headers, "authorization", VerifyError::MissingAuthorization);
  if (!authorization) return core::fail(authorization.error());

  // The credential runs up to the scope and the ", " after it; the signature runs to the end of
  // the header value; the signed list runs to the first comma.
  auto credential = capture_first_group(*authorization, "Credential=", "/dorvale/v1, ",
                                        VerifyError::MissingKeyId);
  if (!credential) return core::fail(credential.error());
  auto signature = capture_first_group(*authorization, "Signature=", "",
                                       VerifyError::InvalidCredentialsSignature);
  if (!signature) return core::fail(signature.error());
  auto signed_list =
      capture_first_group(*authorization, "SignedHeaders=", ",", VerifyError::MissingSignedHeaders);
  if (!signed_list) return core::fail(signed_list.error());

  std::vector<std::string_view> names;
  std::string_view rest = *signed_list;
  while (true) {
    const std::size_t semi = rest.find(';');
    // Every piece is kept, including an empty one from ";;" or a trailing ";".
    names.push_back(rest.substr(0, semi));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  // Header names are lower-cased but not trimmed before the lookup, and list entries are compared
  // exactly, so only names written as the list writes them are kept.
  std::erase_if(headers, [&](const net::Header& h) {
    const std::string lowered = ascii_lower(h.name);
    return std::find(names.begin(), names.end(), lowered) == names.end();
  });

  const CanonicalRequest canonical =
      canonical_request(headers, std::nullopt, nullptr, core::crypto::as_bytes(body));
  // The date header is used untrimmed, exactly as received.
  const std::string to_sign = string_to_sign(canonical.text, *date, *credential);
  auto verified = check_signature(get_key, core::crypto::as_bytes(to_sign), *signature);
  if (!verified) return core::fail(verified.error());
  return body;
}
}  // namespace

core::Result<std::string, VerifyError> verify_response(net::Headers headers, std::string body) {
  return check_response(&dorvale_public_key, std::move(headers), std::move(body));
}

core::Result<std::string, VerifyError> verify_response_with_key(
    const core::crypto::Ed25519PublicKey& key, net::Headers headers, std::string body) {
  return check_response([&]() -> const core::crypto::Ed25519PublicKey& { return key; },
                        std::move(headers), std::move(body));
}

SignedMessage sign_message_for_dorvale(std::string_view data, std::string_view credential,
                                       const core::crypto::Ed25519KeyPair& key,
                                       std::optional<Clock::time_point> when) {
  std::string prefix;
  prefix += kAlgorithm;
  prefix += '\n';
  prefix += format_signing_date(when.value_or(Clock::now()));
  prefix += '\n';
  prefix += credential_line(credential);
  prefix += '\n';
  // Feeding the prefix and the data in turn hashes their concatenation without copying the
  // payload.
  core::crypto::Sha512 hasher;
  hasher.update(prefix);
  hasher.update(data);
  const std::string digest_hex = core::crypto::hex_encode(hasher.finish());
  // The signature covers the 128-character hex text of the digest, not its 64 raw bytes.
  std::string signature = sign_bytes_hex(key, digest_hex);
  return {std::move(prefix), std::move(signature)};
}

std::string sign_bytes_hex(const core::crypto::Ed25519KeyPair& key,
                           core::crypto::ByteView message) {
  return core::crypto::hex_encode(key.sign(message));
}

}  // namespace quarn::net::sigv4
