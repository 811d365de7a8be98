#pragma once

// Request signing and response verification for the backend (the "KIV-ED25519-SHA512" scheme).
//
// A request or response is reduced to a canonical text (method, path, sorted query, sorted
// headers, the signed header names and the SHA-512 of the body); the string to sign binds that
// text to a date and a credential; the signature is deterministic Ed25519 written as 128 lower-case
// hexadecimal characters. Requests are signed with the device key; responses and websocket
// messages are checked against the backend public key (net/dorvale_public_key.h). Checks fail
// closed: anything malformed is an error, never a pass. All functions are stateless and may run
// on any thread; nothing here logs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/error.h"
#include "net/http_types.h"

namespace quarn::net::sigv4 {

inline constexpr std::string_view kAlgorithm = "KIV-ED25519-SHA512";
inline constexpr std::string_view kCredentialScope = "dorvale/v1";
inline constexpr std::string_view kDateHeader = "x-kiv-date";
inline constexpr std::string_view kKeyIdHeader = "X-KIV-Key-Ids";
inline constexpr std::string_view kAuthorizationHeader = "Authorization";

using Clock = std::chrono::system_clock;

// Failure of request signing: the request could not be copied or completed (an unparsable URL,
// an invalid method, header name or header value, such as a key id with a line break).
enum class SignError { InvalidRequest };
// "InvalidRequest".
std::string_view display(SignError error);

// Failure of verification, in the order the checks meet them.
enum class VerifyError {
  MissingAuthorization,
  MissingDate,
  MissingKeyId,
  MissingSignedHeaders,
  InvalidSignature,
  InvalidCredentialsSignature,
};
// "authorization header is required", "x-kiv-date header is required", ...
std::string_view display(VerifyError error);
// The value's name ("MissingAuthorization", ...), for debug output.
std::string_view debug_name(VerifyError error);

// "%Y%m%dT%H%M%SZ" in UTC (16 characters); fractions of a second are dropped.
std::string format_signing_date(Clock::time_point when);

struct CanonicalRequest {
  std::string text;            // the six lines
  std::string signed_headers;  // header names joined by ";"
};

// The canonical form of a request or response. With a URL (null: none), a "host" pair (its
// serialised host, without port)
// joins the headers and the path and sorted, re-encoded query enter; without one both lines are
// empty. Headers whose value is not visible ASCII (bytes 32-126 and tab) are left out; names are
// trimmed and lower-cased, values trimmed; pairs sort by name, then value. A missing body hashes
// as no bytes.
CanonicalRequest canonical_request(const net::Headers& headers,
                                   std::optional<std::string_view> method, const core::Url* url,
                                   std::optional<core::crypto::ByteView> body);

// Algorithm, date, "<credential>/dorvale/v1" and the hex SHA-512 of the canonical text, one per
// line, with no final line feed.
std::string string_to_sign(std::string_view canonical, std::string_view date,
                           std::string_view credential);

// Signs `request` (method, URL, body and content type already set) with the device key: adds
// "x-kiv-date", "X-KIV-Key-Ids" (the backend key id of dorvale_public_key.h) and "Authorization",
// in that order after the caller's headers. `when` defaults to the current time. Fails with
// InvalidRequest, returning nothing, when the request cannot be completed. Reads the key id from
// the database on its first use in the process (blocking briefly).
core::Result<net::Request, SignError> sign_request_for_dorvale(
    net::Request request, std::string_view credential, const core::crypto::Ed25519KeyPair& key,
    std::optional<Clock::time_point> when = std::nullopt);

// The same with the key id given rather than read from the settings.
core::Result<net::Request, SignError> sign_request_with_key_id(
    net::Request request, std::string_view key_id, std::string_view credential,
    const core::crypto::Ed25519KeyPair& key, std::optional<Clock::time_point> when = std::nullopt);

// Checks a backend response's "Authorization" signature over its date, the headers it names and
// its body; gives the body back unchanged on success, else the first VerifyError met. The date
// is not compared with the clock. The backend public key is read on first use (a key that
// cannot be decoded panics, see dorvale_public_key.h).
core::Result<std::string, VerifyError> verify_response(net::Headers headers, std::string body);
// The same against a given public key.
core::Result<std::string, VerifyError> verify_response_with_key(
    const core::crypto::Ed25519PublicKey& key, net::Headers headers, std::string body);

// The first value of header `name` (ASCII case ignored) when it is visible ASCII (bytes 32-126
// and tab), untrimmed; `error` when the header is absent or its first value is not.
core::Result<std::string, VerifyError> header_str(const net::Headers& headers,
                                                  std::string_view name, VerifyError error);

// The pattern "<before>(.+?)<after>" searched anywhere in `text` (an empty `after` stands for the
// end of the text, "$"): the first group of the leftmost match, i.e. the shortest run of one or
// more characters other than a line feed that lets `after` follow; `error` when nothing matches.
core::Result<std::string, VerifyError> capture_first_group(std::string_view text,
                                                           std::string_view before,
                                                           std::string_view after,
                                                           VerifyError error);

// Checks an Ed25519 signature (hex, either case) of `message` by the backend public key.
// Bad hex or not 64 bytes: InvalidCredentialsSignature; no match: InvalidSignature.
core::Result<void, VerifyError> verify_signature(core::crypto::ByteView message,
                                                 std::string_view signature_hex);
inline core::Result<void, VerifyError> verify_signature(std::string_view message,
                                                        std::string_view signature_hex) {
  return verify_signature(core::crypto::as_bytes(message), signature_hex);
}
// The same against a given public key.
core::Result<void, VerifyError> verify_signature_with_key(const core::crypto::Ed25519PublicKey& key,
                                                          core::crypto::ByteView message,
                                                          std::string_view signature_hex);

struct SignedMessage {
  std::string prefix;     // algorithm, date, credential line, each ended by a line feed
  std::string signature;  // 128 hex characters
};

// Signs a websocket payload: the signature covers the 128-character hex text of
// SHA-512(prefix + data), not the raw digest. `when` defaults to the current time. Cannot fail.
SignedMessage sign_message_for_dorvale(std::string_view data, std::string_view credential,
                                       const core::crypto::Ed25519KeyPair& key,
                                       std::optional<Clock::time_point> when = std::nullopt);

// The Ed25519 signature of `message` as 128 lower-case hex characters. Cannot fail.
std::string sign_bytes_hex(const core::crypto::Ed25519KeyPair& key, core::crypto::ByteView message);
inline std::string sign_bytes_hex(const core::crypto::Ed25519KeyPair& key,
                                  std::string_view message) {
  return sign_bytes_hex(key, core::crypto::as_bytes(message));
}

}  // namespace quarn::net::sigv4
