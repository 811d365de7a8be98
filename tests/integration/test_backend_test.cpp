// Tests of the local test backend itself, without the agent: its certificate, registration, the
// verification of signed requests and replies (made here by a small OpenSSL signer written
// apart from the backend), the signatures of its answers and frames (checked here by an
// independent verifier), the Phoenix join and heartbeat replies, and the control API.

#include "support/net/test_backend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/net/shared_backend.h"

namespace quarn::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- a reference implementation of the signing protocol, with OpenSSL ----------------------

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Writes each byte as two lower-case hex digits, high nibble first, so byte 0xAB becomes "ab" and
// n bytes give 2n characters. An empty input gives an empty string.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Returns the SHA-512 digest as 128 lower-case hex characters. The same form is used for the body
// hash, for the hash of the canonical text, and for the hash field of device replies.
std::string sha512_hex(std::string_view data) {
  unsigned char md[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Each call makes a fresh Ed25519 key pair with OpenSSL's one-shot key generation. The PKey
// deleter frees it, so every Device owns a distinct key.
PKey generate_key() { return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free); }

// Ed25519 takes no separate digest, so the init passes a null digest and the whole message is
// signed in a single EVP_DigestSign call. The result is the raw 64-byte signature.
std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Only a return of 1 from EVP_DigestVerify counts as valid. A mismatch, a wrong-length signature
// or any other error all give false.
bool ed25519_verify(EVP_PKEY* key, std::string_view sig, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
  int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return rc == 1;
}

// The buffer holds 4*ceil(n/3) characters plus one for the NUL that EVP_EncodeBlock writes; the
// returned count then trims that NUL. For example, 5 bytes give 8 characters with one '=' and no
// line breaks.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Decoded data is never longer than its text, so text.size() bytes are enough. Malformed input
// makes EVP_DecodeBlock return a negative count, and the result is then empty.
std::string base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as data bytes.
  n -= static_cast<int>(std::count(text.begin(), text.end(), '='));
  // Example: "aGk=" decodes to a count of 3; removing one '=' gives 2, the bytes "hi".
  out.resize(static_cast<size_t>(n));
  return out;
}

// Converts standard base64 into the URL-safe alphabet and drops the padding, which is the form
// registration expects for devicePubkey. For example, "ab+/==" becomes "ab-_".
std::string base64url_nopad(std::string_view bytes) {
  std::string out = base64(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

// Writes the public half as PEM into a memory BIO. BIO_get_mem_data only points into the BIO's
// buffer, so the text is copied into a string before BIO_free.
std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

// Rebuilds an Ed25519 public key from base64 of its raw bytes. Bad text or a wrong length leaves
// the PKey null, which the callers assert against.
PKey public_from_base64(const std::string& text) {
  std::string raw = base64_decode(text);
  return PKey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
}

// Formats the time in UTC as a compact stamp; for example, 2025-01-31 23:59:59 UTC becomes
// "20250131T235959Z". gmtime_r keeps the result independent of the local time zone.
std::string signing_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Accepts printable ASCII and tab only. A header whose value fails this check is left out of the
// canonical form entirely.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return (c >= 32 && c <= 126) || c == 9; });
}

// Strips spaces and tabs at both ends only, so "  v  w  " becomes "v  w". An all-blank value
// becomes empty.
std::string trim(std::string_view v) {
  auto b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = v.find_last_not_of(" \t");
  return std::string(v.substr(b, e - b + 1));
}

// Lower-cases ASCII letters; header names are compared and sorted in this form.
std::string lower(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

// Decodes form style: '+' becomes a space, and '%' followed by two hex digits becomes one byte. A
// '%' without two hex digits after it is kept as it is. For example, "%41+b" becomes "A b".
std::string percent_decode_plus(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(in[i + 1]) &&
               std::isxdigit(in[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Percent-encodes every byte except letters, digits and "-._~", using upper-case hex. A space
// becomes "%20", '/' becomes "%2F" and '~' stays as it is.
std::string unreserved_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits the query on '&', drops empty pieces, decodes and then re-encodes each key and value,
// sorts the pairs by key and then by value, and joins them. For example, "b=2&a=1&a=0" becomes
// "a=0&a=1&b=2", and "p=%7e%2F" becomes "p=~%2F".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // Using <= lets the piece after the last '&' be processed, or the whole query when it has no
  // '&'. The loop ends through the break once no '&' remains.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      // A piece without '=' gets an empty value, so "k" still comes out as "k=".
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(unreserved_encode(percent_decode_plus(k)),
                         unreserved_encode(percent_decode_plus(v)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // The sort runs on the encoded strings, so the order is the byte order of the encoded form.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
  return out;
}

// Holds the full canonical string in text, and in names the semicolon-joined lower-case header
// names in canonical order, which is the value that goes into SignedHeaders.
struct Canonical {
  std::string text;
  std::string names;
};

// The canonical form; `url` false gives the form of a response (no method, path, query, host).
Canonical canonical_request(const Headers& headers, bool url, const std::string& method,
                            const std::string& path, const std::string& query,
                            const std::string& host, std::string_view body) {
  // For a request, the host enters as an ordinary "host" pair before sorting, so it lands in its
  // alphabetical place, as in "accept;host;zed".
  std::vector<std::pair<std::string, std::string>> pairs;
  if (url) pairs.emplace_back("host", host);
  for (const auto& [n, v] : headers) {
    // A header whose value fails visible_ascii is dropped from both the header lines and the names
    // list.
    if (visible_ascii(v)) pairs.emplace_back(lower(trim(n)), trim(v));
  }
  // Pairs compare by name and then by value, so repeated names end up ordered by value. For
  // example, X-A:2 then X-A:1 become "x-a:1" then "x-a:2", and the names list repeats "x-a".
  std::stable_sort(pairs.begin(), pairs.end());
  std::string lines, names;
  for (const auto& [n, v] : pairs) {
    lines += (lines.empty() ? "" : "\n") + n + ":" + v;
    names += (names.empty() ? "" : ";") + n;
  }
  // Joins six fields with newlines: method, path ("/" when empty), canonical query, header lines,
  // names and the body's SHA-512 hex. For a response the first three fields are empty, so the text
  // starts with three newlines.
  std::string text = (url ? method : "") + "\n" + (url ? (path.empty() ? "/" : path) : "") + "\n" +
                     (url ? canonical_query(query) : "") + "\n" + lines + "\n" + names + "\n" +
                     sha512_hex(body);
  return {text, names};
}

// The signature covers this four-line string: the algorithm tag, the date, the credential scope
// and the SHA-512 hex of the canonical text. It does not cover the canonical text directly.
std::string string_to_sign(const std::string& canonical, const std::string& date,
                           const std::string& credential) {
  return "KIV-ED25519-SHA512\n" + date + "\n" + credential + "/dorvale/v1\n" +
         sha512_hex(canonical);
}

// Adds "x-kiv-date", "X-KIV-Key-Ids" and "Authorization" to a request's headers.
void sign_request(Headers& headers, const std::string& method, const std::string& target,
                  const std::string& host, std::string_view body, const std::string& device_id,
                  EVP_PKEY* key, const std::string& key_id, std::time_t when) {
  // The date and key-id headers are appended before the canonical form is built, so they are
  // signed. Authorization is appended afterwards, so it is unsigned and always the last header,
  // which the tweaks rely on.
  std::string date = signing_date(when);
  headers.emplace_back("x-kiv-date", date);
  headers.emplace_back("X-KIV-Key-Ids", key_id);
  // The target is split at the first '?'. Without one, the whole target is the path and the query
  // is empty.
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  Canonical c = canonical_request(headers, true, method, path, query, host, body);
  // The signature is hex-encoded, so Signature= carries 128 characters.
  std::string sig = to_hex(ed25519_sign(key, string_to_sign(c.text, date, device_id)));
  headers.emplace_back("Authorization", "KIV-ED25519-SHA512 Credential=" + device_id +
                                            "/dorvale/v1, SignedHeaders=" + c.names +
                                            ", Signature=" + sig);
}

// An answer's check as the device does it: "" when it verifies, else the error's text.
std::string verify_response(const HttpReply& reply, EVP_PKEY* backend_key) {
  // Returns the first header with that name, compared case-insensitively. A value with non-visible
  // characters is treated as if the header were absent.
  auto header_str = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [n, v] : reply.headers) {
      if (lower(n) == name) return visible_ascii(v) ? std::optional(v) : std::nullopt;
    }
    return std::nullopt;
  };
  auto date = header_str("x-kiv-date");
  if (!date) return "x-kiv-date header is required";
  auto auth = header_str("authorization");
  if (!auth) return "authorization header is required";
  std::smatch m;
  // Lazy matching takes the credential up to the first "/dorvale/v1, ".
  if (!std::regex_search(*auth, m, std::regex("Credential=(.+?)/dorvale/v1, "))) {
    return "authorization header's keyId is required";
  }
  std::string credential = m[1];
  // The signature runs to the end of the header. It is read before SignedHeaders, so a header
  // lacking both reports the signature error.
  if (!std::regex_search(*auth, m, std::regex("Signature=(.+?)$"))) {
    return "credentials' signature is not valid";
  }
  std::string signature = m[1];
  // SignedHeaders runs up to the next comma. Splitting it on ';' below keeps empty items.
  if (!std::regex_search(*auth, m, std::regex("SignedHeaders=(.+?),"))) {
    return "authorization header's SignedHeaders is required";
  }
  std::vector<std::string> names;
  std::string list = m[1];
  for (size_t s = 0;;) {
    auto e = list.find(';', s);
    names.push_back(list.substr(s, e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  Headers kept;
  // Keeps only the reply headers named in SignedHeaders, compared in lower case; canonical_request
  // then sorts them. A listed name that is absent simply adds nothing.
  for (const auto& [n, v] : reply.headers) {
    if (std::find(names.begin(), names.end(), lower(n)) != names.end()) kept.emplace_back(n, v);
  }
  Canonical c = canonical_request(kept, false, "", "", "", "", reply.body);
  // A valid signature is 128 hex digits, i.e. 64 bytes. A cut signature fails here with the
  // "credentials' signature" error rather than at verification.
  if (signature.size() != 128 || !std::all_of(signature.begin(), signature.end(),
                                              [](unsigned char ch) { return std::isxdigit(ch); })) {
    return "credentials' signature is not valid";
  }
  std::string raw;
  // Turns each pair of hex digits into one byte. isxdigit and stoi accept both cases, so
  // upper-case hex verifies too.
  for (size_t i = 0; i < 128; i += 2) {
    raw += static_cast<char>(std::stoi(signature.substr(i, 2), nullptr, 16));
  }
  // The string to sign is rebuilt from the reply's own date header and credential.
  if (!ed25519_verify(backend_key, raw, string_to_sign(c.text, *date, credential))) {
    return "signature is not valid for the message";
  }
  return "";
}

// A signed websocket reply of the device, as the device builds it.
json signed_reply(const std::string& event, const std::string& data, const std::string& device_id,
                  EVP_PKEY* key, std::time_t when) {
  // The prefix is the first three lines of a string to sign, ending in a newline. The signature is
  // Ed25519 over the SHA-512 hex of prefix+data, while the hash field is the SHA-512 of the data
  // alone and is checked separately.
  std::string prefix =
      "KIV-ED25519-SHA512\n" + signing_date(when) + "\n" + device_id + "/dorvale/v1\n";
  std::string signature = to_hex(ed25519_sign(key, sha512_hex(prefix + data)));
  // ref is null here; the tests that send these frames overwrite it.
  return {
      {"event", event},
      {"payload",
       {{"data", data}, {"hash", sha512_hex(data)}, {"prefix", prefix}, {"signature", signature}}},
      {"ref", nullptr},
      {"topic", "device:" + device_id}};
}

// ---- helpers ---------------------------------------------------------------------------------

struct Device {
  // The key is generated at construction, and pem is derived from it. key must stay declared
  // before pem because pem's initializer reads it.
  std::string id;
  PKey key = generate_key();
  std::string pem = public_pem(key.get());
};

// Pairs are encoded with unreserved_encode, so a space becomes "%20" and never '+'.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += (out.empty() ? "" : "&") + unreserved_encode(k) + "=" + unreserved_encode(v);
  }
  return out;
}

// The fields come in a fixed order, which the backend records as keys_in_order. Tests edit entries
// by position: index 1 is deviceId and index 11 is devicePubkey.
std::vector<std::pair<std::string, std::string>> register_form(const Device& d,
                                                               const std::string& token) {
  return {
      {"token", token},           {"deviceId", d.id},      {"machineId", "ABC"},
      {"manufacturer", "KIV"},    {"model", "T1"},         {"name", "host1"},
      {"os", "windows"},          {"osVersion", "10.0.1"}, {"osProductType", "1"},
      {"serialNumber", "S1"},     {"timezone", "UTC"},     {"devicePubkey", base64url_nopad(d.pem)},
      {"biosAssetTag", "Unknown"}};
}

// One websocket client connection over plain TCP, with a 10-second read limit.
struct WsClient {
  // io must be declared before ws, because the stream is built from it.
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // The handshake response is kept even when the upgrade is refused, so tests can read its status.
  websocket::response_type response;

  boost::system::error_code connect(std::uint16_t port, const std::string& target,
                                    const Headers& headers) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The lambda copies the headers and sets them on the upgrade request. req.set replaces any
    // field with the same name.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers) req.set(n, v);
    }));
    boost::system::error_code ec;
    // The error-code overload returns a refused upgrade (400, 401, 503) as ec and leaves the
    // status in response, instead of throwing.
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), target, ec);
    return ec;
  }
  // Each frame goes out as compact JSON text in a single message.
  void send(const json& frame) { ws.write(asio::buffer(frame.dump())); }
  // Blocks until one whole message arrives. It throws on read errors, on time-out and on text that
  // is not JSON.
  json read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
};

// SetUp resets the shared backend, so each test starts without devices, records, scripts or
// configuration left by an earlier test.
class BackendTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override { backend().reset(); }

  HttpReply post_form(const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& form) {
    return http_request(backend().http_port(), "POST", target,
                        {{"Content-Type", "application/x-www-form-urlencoded"}}, form_encode(form));
  }

  // Uses token "enrol-1". A failed ASSERT ends only this helper, so callers that must stop wrap it
  // in ASSERT_NO_FATAL_FAILURE.
  void register_device(const Device& d) {
    HttpReply r = post_form("/v1/devices/register", register_form(d, "enrol-1"));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A request signed by the reference signer, optionally spoiled by `tweak` after signing.
  HttpReply signed_request(const Device& d, const std::string& method, const std::string& target,
                           const std::string& content_type, std::string body,
                           std::time_t when = std::time(nullptr),
                           const std::function<void(Headers&, std::string&)>& tweak = {}) {
    // Content-Type is added before signing, so it is signed. tweak runs after signing, so any
    // change it makes breaks the signature; body is taken by value so tweak edits a copy.
    Headers headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    sign_request(headers, method, target, "127.0.0.1", body, d.id, d.key.get(), backend().key_id(),
                 when);
    if (tweak) tweak(headers, body);
    return http_request(backend().http_port(), method, target, headers, body);
  }

  // Gets a challenge, signs its challenge string with the device key as hex, and exchanges it at
  // auth-token. It returns "" when the reply has no token field, and json::parse throws on a body
  // that is not JSON.
  std::string fetch_token(const Device& d) {
    HttpReply c = post_form("/v1/devices/auth-challenge", {{"device_id", d.id}});
    json challenge = json::parse(c.body);
    HttpReply t = http_request(
        backend().http_port(), "GET", "/v1/devices/auth-token",
        {{"X-Auth-Challenge-Token", challenge["challengeToken"]},
         {"X-Auth-Challenge-Signature",
          to_hex(ed25519_sign(d.key.get(), challenge["challenge"].get<std::string>()))},
         {"X-KIV-Key-Ids", backend().key_id()}});
    EXPECT_EQ(t.status, 200) << t.body;
    return json::parse(t.body).value("token", "");
  }

  // The eleven upgrade headers as the device sends them, with a fresh challenge.
  Headers upgrade_headers(const Device& d, const std::string& token) {
    // Each call asks for a new challenge, because a challenge token is accepted only once.
    json challenge =
        json::parse(post_form("/v1/devices/auth-challenge", {{"device_id", d.id}}).body);
    // Authorization is last, so tests can remove the bearer with pop_back.
    return {{"X-Auth-Challenge-Token", challenge["challengeToken"]},
            {"X-Auth-Challenge-Signature",
             to_hex(ed25519_sign(d.key.get(), challenge["challenge"].get<std::string>()))},
            {"X-KIV-Key-Ids", backend().key_id()},
            {"X-Release-Channel", "stable"},
            {"User-Agent", "KIV quarn 5.11.9"},
            {"Authorization", "Bearer " + token}};
  }

  // Registers, connects and joins; the join reply is read and checked.
  void open_channel(const Device& d, WsClient& client) {
    // Registers the device first, then gets a token, then upgrades; the join is sent with ref
    // "device1" and an empty string payload.
    register_device(d);
    auto ec = client.connect(backend().http_port(), "/v2/device?device_id=" + d.id,
                             upgrade_headers(d, fetch_token(d)));
    ASSERT_FALSE(ec) << ec.message() << " status " << client.response.result_int();
    client.send(
        {{"event", "phx_join"}, {"payload", ""}, {"ref", "device1"}, {"topic", "device:" + d.id}});
    json reply = client.read();
    // An ASSERT here lets callers stop through ASSERT_NO_FATAL_FAILURE when the join is not
    // answered with ok.
    ASSERT_EQ(reply, json({{"event", "phx_reply"},
                           {"payload", {{"response", json::object()}, {"status", "ok"}}},
                           {"ref", "device1"},
                           {"topic", "device:" + d.id}}));
  }
};

// ---- certificate -----------------------------------------------------------------------------

TEST_F(BackendTest, HttpsCertificateVerifiesForLoopbackNamesOnly) {
  // The IP case is checked against the certificate's IP names, and the host cases against its DNS
  // names with SNI set. example.com must fail verification.
  struct Case {
    std::string name;
    bool ip;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true, true}, {"localhost", false, true}, {"example.com", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Only the backend's CA file is trusted.
    ctx.load_verify_file(backend().ca_file().string());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend().https_port()));
    // The host or IP check is set on the connection's verify parameters before the handshake.
    // Without it OpenSSL checks only the chain, and example.com would pass.
    X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
    if (c.ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, c.name.c_str());
    } else {
      SSL_set_tlsext_host_name(stream.native_handle(), c.name.c_str());
      X509_VERIFY_PARAM_set1_host(param, c.name.c_str(), 0);
    }
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_EQ(!ec, c.ok) << ec.message();
    // A failed handshake skips the request, since the stream is unusable.
    if (ec) continue;
    // The device API answers on the TLS port as on the plain one.
    http::request<http::empty_body> req{http::verb::get, "/downloads/none", 11};
    req.set(http::field::host, c.name);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 404u);
    EXPECT_EQ(res.body(), R"({"error":"no such file: none"})");
  }
}

// ---- registration ----------------------------------------------------------------------------

TEST_F(BackendTest, RegistrationAcceptsAValidFormAndRefusesBadOnes) {
  // Aggregate initialisation sets only the id; the key and PEM come from the member defaults.
  Device d{"dev-reg-1"};
  auto padded = register_form(d, "enrol-1");
  padded[11].second = base64(d.pem);  // standard base64 with padding
  auto empty_token = register_form(d, "");
  auto no_device = register_form(d, "enrol-1");
  // Empties deviceId by its position in the form.
  no_device[1].second = "";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string error;
  } cases[] = {
      {"padded key", padded, 400,
       "devicePubkey is not valid: devicePubkey is not URL-safe base64 without padding"},
      {"empty token", empty_token, 400, "registration token is required"},
      {"no device id", no_device, 400, "deviceId is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = post_form("/v1/devices/register", c.form);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
  }
  // None of the refused forms stored a device.
  EXPECT_EQ(backend().control("devices"), json::object());

  // A form whose keys are in the registration order is accepted and its key learned.
  HttpReply ok = post_form("/v1/devices/register", register_form(d, "enrol-1"));
  EXPECT_EQ(ok.status, 200);
  // The devices control returns a map from device id to its PEM.
  EXPECT_EQ(backend().control("devices"), json({{d.id, d.pem}}));
  // The last register record shows the order check passed and keeps the form as ordered pairs,
  // token first.
  json last = backend().requests("register").back();
  EXPECT_TRUE(last["check"]["keys_in_order"].get<bool>());
  EXPECT_EQ(last["form"][0], json({"token", "enrol-1"}));

  // A base URL with a path prefix is served too.
  EXPECT_EQ(post_form("/api/v1/devices/register", register_form(d, "enrol-1")).status, 200);
  EXPECT_EQ(backend().requests("register").back()["path"], "/api/v1/devices/register");

  // With a list of enrolment tokens, only those are accepted.
  backend().configure({{"registration_tokens", {"t-good"}}});
  EXPECT_EQ(post_form("/v1/devices/register", register_form(d, "t-bad")).status, 401);
  EXPECT_EQ(post_form("/v1/devices/register", register_form(d, "t-good")).status, 200);
}

// ---- signed requests -------------------------------------------------------------------------

TEST_F(BackendTest, SignedTaskFetchIsVerifiedAndAnsweredWithTheStoredTasks) {
  Device d{"dev-sig-1"};
  register_device(d);
  json task_a = {
      {"id", "a"}, {"isAsync", false}, {"taskType", "Command"}, {"execute", {{"command", "dir"}}}};
  backend().add_task(task_a);
  // The query covers sorting and decoding: "z=1&a=%41+b" becomes "a=A%20b&z=1" in canonical form.
  // Of the two requested ids, only the stored "a" comes back.
  HttpReply r = signed_request(d, "POST", "/v1/devices/tasks?z=1&a=%41+b",
                               "application/x-www-form-urlencoded",
                               "task_ids%5B%5D=a&task_ids%5B%5D=unknown");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"tasks", {task_a}}}));
  json rec = backend().requests("tasks").back();
  EXPECT_TRUE(rec["signature"]["valid"].get<bool>()) << rec["signature"].dump();
  EXPECT_EQ(rec["signature"]["credential"], d.id);
  // Authorization is not among the signed headers; host appears in sorted place among the sent
  // ones.
  EXPECT_EQ(rec["signature"]["signed_headers"], "content-type;host;x-kiv-date;x-kiv-key-ids");
  EXPECT_TRUE(rec["signature"]["key_id_ok"].get<bool>());
}

TEST_F(BackendTest, SpoiledSignedRequestsAreRefusedWithTheReason) {
  Device d{"dev-sig-2"};
  Device stranger{"dev-unknown"};
  register_device(d);
  const std::string body = R"({"deviceId":"dev-sig-2","tasks":[]})";
  // Each case signs normally and then spoils one part. The "signed header changed" tweak edits
  // h[0], the Content-Type; "old date" signs an hour back; "signature cut" drops the last hex
  // digit of Authorization; "no authorization" removes it.
  struct Case {
    const char* name;
    const Device* signer;
    std::time_t when;
    std::function<void(Headers&, std::string&)> tweak;
    std::string error;
  } cases[] = {
      {"body changed", &d, std::time(nullptr), [](Headers&, std::string& b) { b += " "; },
       "signature is not valid for the message"},
      {"signed header changed", &d, std::time(nullptr),
       [](Headers& h, std::string&) { h[0].second = "application/json; charset=utf-8"; },
       "signature is not valid for the message"},
      {"unknown device", &stranger, std::time(nullptr), {}, "unknown device 'dev-unknown'"},
      {"old date",
       &d,
       std::time(nullptr) - 3600,
       {},
       "x-kiv-date is too far from the current time"},
      {"signature cut", &d, std::time(nullptr),
       [](Headers& h, std::string&) { h.back().second.pop_back(); },
       "credentials' signature is not valid"},
      {"no authorization", &d, std::time(nullptr), [](Headers& h, std::string&) { h.pop_back(); },
       "authorization header is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = signed_request(*c.signer, "POST", "/v1/devices/receiver/", "application/json",
                                 body, c.when, c.tweak);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}}));
    // The refusal reason is also kept on the request record.
    EXPECT_EQ(backend().requests("receiver").back()["signature"]["error"], c.error);
  }
  // No refused request stored any results.
  EXPECT_EQ(backend().received()["results"], json::array());

  // Without enforcement the request is served and only the verdict records the fault.
  backend().configure({{"enforce_signatures", false}});
  // The body gets a trailing space after signing, so the signature is invalid but the request is
  // still served.
  HttpReply r = signed_request(d, "POST", "/v1/devices/receiver/", "application/json", body,
                               std::time(nullptr), [](Headers&, std::string& b) { b += " "; });
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(backend().requests("receiver").back()["signature"]["valid"].get<bool>());
}

TEST_F(BackendTest, DeliveredResultsEventsAndTelemetryAreKeptApart) {
  Device d{"dev-recv"};
  register_device(d);
  json result = {{"resultType", "CommandResult"}, {"id", "t1"}, {"result", "ok"}};
  json event = {{"eventId", 7}, {"level", "Error"}};
  json metrics = {{"current_quarn_time", "2025-01-31T23:59:59Z"}, {"events", json::array()}};
  // The same receiver target is recorded as "receiver" or "events" depending on whether the body
  // carries tasks or events.
  struct Case {
    std::string target;
    json body;
    std::string endpoint;
  } cases[] = {
      {"/v1/devices/receiver/", {{"deviceId", d.id}, {"tasks", {result}}}, "receiver"},
      {"/v1/devices/receiver/", {{"deviceId", d.id}, {"events", {event}}}, "events"},
      {"/v1/devices/telemetry/", metrics, "telemetry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    HttpReply r = signed_request(d, "POST", c.target, "application/json", c.body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // Each endpoint is hit exactly once after the reset, so exactly one record is expected.
    ASSERT_EQ(backend().requests(c.endpoint).size(), 1u);
  }
  // Each kind of delivery lands in its own list of received data.
  EXPECT_EQ(backend().received(),
            json({{"results", {result}}, {"events", {event}}, {"telemetry", {metrics}}}));
}

// ---- canonical form --------------------------------------------------------------------------

TEST_F(BackendTest, CanonicalFormMatchesTheReferenceSigner) {
  // Each case compares the backend's debug canonical form with the reference one. It also checks
  // the query line and the body-hash line against expectations written by hand.
  struct Case {
    const char* name;
    std::string query;
    Headers headers;
    std::string body;
    std::string expected_query;
    std::string expected_names;
  } cases[] = {
      {"no query", "", {}, "", "", "host"},
      {"sorted pairs", "b=2&a=1&a=0", {}, "", "a=0&a=1&b=2", "host"},
      {"plus is a space", "x=a+b", {}, "", "x=a%20b", "host"},
      {"key without value", "k", {}, "", "k=", "host"},
      {"empty pieces", "&&k=v", {}, "", "k=v", "host"},
      {"escapes re-encoded", "p=%7e%2F", {}, "", "p=~%2F", "host"},
      {"trimmed values", "", {{"X-A", "  v  w  "}}, "", "", "host;x-a"},
      {"non-ASCII value left out", "", {{"X-A", "caf\xc3\xa9"}, {"X-B", "1"}}, "", "", "host;x-b"},
      {"repeated header by value", "", {{"X-A", "2"}, {"X-A", "1"}}, "body", "", "host;x-a;x-a"},
      {"host sorted in place", "", {{"Accept", "*/*"}, {"Zed", "z"}}, "", "", "accept;host;zed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json headers = json::array();
    for (const auto& [n, v] : c.headers) headers.push_back({n, v});
    // Headers travel as an array of [name, value] pairs, so repeats and their order are kept.
    json out = backend().control("debug/canonical", {{"method", "POST"},
                                                     {"path", "/v1/devices/tasks"},
                                                     {"query", c.query},
                                                     {"host", "h"},
                                                     {"headers", headers},
                                                     {"body", c.body}});
    Canonical ref =
        canonical_request(c.headers, true, "POST", "/v1/devices/tasks", c.query, "h", c.body);
    EXPECT_EQ(out["canonical"], ref.text);
    EXPECT_EQ(out["signed_headers"], c.expected_names);
    std::string canonical = out["canonical"];
    // Takes the text after the second newline; method and path hold no newline, so this is the
    // query field. For example, "POST\n/v1/devices/tasks\na=0&a=1&b=2\n..." yields "a=0&a=1&b=2".
    auto third_line = canonical.substr(canonical.find('\n', canonical.find('\n') + 1) + 1);
    EXPECT_EQ(third_line.substr(0, third_line.find('\n')), c.expected_query);
    // The last line is the body's SHA-512 hex, which contains no newline.
    EXPECT_EQ(canonical.substr(canonical.rfind('\n') + 1), sha512_hex(c.body));
  }
}

// ---- signed answers --------------------------------------------------------------------------

TEST_F(BackendTest, AnswerSignaturesCheckOutWithAnIndependentVerifier) {
  Device d{"dev-ans"};
  register_device(d);
  // The backend publishes its key as base64 of the raw public key.
  PKey backend_key = public_from_base64(backend().public_key());
  ASSERT_NE(backend_key, nullptr);
  EXPECT_EQ(backend().key_id().size(), 23u);
  // A stored beta manifest makes the manifest request below answer 200 and be signed.
  backend().set_manifest("beta",
                         {{"version", "5.12.0"}, {"sha256", "ab"}, {"url", "http://x/a.msi"}});

  // Each signing mode is paired with the verdict verify_response must give. "upper" passes because
  // the hex parsing accepts both cases; "short" fails the length check; "no_date" and "none" fail
  // at the first header check.
  struct Case {
    std::string sign;
    std::string verdict;
  } cases[] = {
      {"good", ""},
      {"upper", ""},
      {"bad", "signature is not valid for the message"},
      {"wrong_key", "signature is not valid for the message"},
      {"tamper", "signature is not valid for the message"},
      {"short", "credentials' signature is not valid"},
      {"no_date", "x-kiv-date header is required"},
      {"none", "x-kiv-date header is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    // A scripted answer is queued for the endpoint and used by its next request.
    backend().script("tasks", {{"sign", c.sign}});
    HttpReply tasks = signed_request(d, "POST", "/v1/devices/tasks",
                                     "application/x-www-form-urlencoded", "task_ids%5B%5D=x");
    EXPECT_EQ(tasks.status, 200);
    EXPECT_EQ(verify_response(tasks, backend_key.get()), c.verdict);

    backend().script("manifest", {{"sign", c.sign}});
    // The manifest request itself is unsigned; only the answer is checked.
    HttpReply manifest = http_request(backend().http_port(), "GET",
                                      "/v1/devices/release-channels/beta/manifest.json?os=windows");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(verify_response(manifest, backend_key.get()), c.verdict);
  }
  // A channel without a manifest: 404, unsigned.
  HttpReply none = http_request(backend().http_port(), "GET",
                                "/v1/devices/release-channels/stable/manifest.json?os=windows");
  EXPECT_EQ(none.status, 404);
  // The 404 answer for a channel without a manifest carries no Authorization header.
  EXPECT_EQ(none.header("Authorization"), "");
}

// ---- token and websocket ---------------------------------------------------------------------

TEST_F(BackendTest, TokenNeedsAFreshChallengeSignedByTheDevice) {
  Device d{"dev-tok"};
  register_device(d);
  // One challenge is used for both attempts below.
  json challenge = json::parse(post_form("/v1/devices/auth-challenge", {{"device_id", d.id}}).body);
  std::string good_sig =
      to_hex(ed25519_sign(d.key.get(), challenge["challenge"].get<std::string>()));
  Device other{"dev-other"};
  std::string bad_sig =
      to_hex(ed25519_sign(other.key.get(), challenge["challenge"].get<std::string>()));
  // The request carries only the challenge token and signature, with no key-id header.
  auto ask = [&](const std::string& sig) {
    return http_request(backend().http_port(), "GET", "/v1/devices/auth-token",
                        {{"X-Auth-Challenge-Token", challenge["challengeToken"]},
                         {"X-Auth-Challenge-Signature", sig}});
  };
  HttpReply bad = ask(bad_sig);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(json::parse(bad.body), json({{"error", "challenge signature is not valid"}}));
  // A challenge serves once, even after a failed attempt.
  HttpReply reused = ask(good_sig);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(json::parse(reused.body), json({{"error", "challenge token was used already"}}));
  // A fresh challenge gives a JWT for this device.
  std::string token = fetch_token(d);
  auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // Takes the JWT's middle segment between the first and second dots. It turns the base64url into
  // standard base64 and pads it to a multiple of 4 for EVP_DecodeBlock; a length of 10 gets two
  // '='.
  std::string claims_b64 = token.substr(dot + 1, token.find('.', dot + 1) - dot - 1);
  std::replace(claims_b64.begin(), claims_b64.end(), '-', '+');
  std::replace(claims_b64.begin(), claims_b64.end(), '_', '/');
  while (claims_b64.size() % 4) claims_b64 += '=';
  EXPECT_EQ(json::parse(base64_decode(claims_b64))["sub"], d.id);
}

TEST_F(BackendTest, ChannelAnswersJoinAndHeartbeatsAndRefusesForeignTopics) {
  Device d{"dev-ws-1"};
  WsClient client;
  ASSERT_NO_FATAL_FAILURE(open_channel(d, client));
  std::string topic = "device:" + d.id;

  // A heartbeat with a null ref is answered with a null ref.
  client.send(
      {{"event", "heartbeat"}, {"payload", json::object()}, {"ref", nullptr}, {"topic", topic}});
  EXPECT_EQ(client.read(), json({{"event", "phx_reply"},
                                 {"payload", {{"response", json::object()}, {"status", "ok"}}},
                                 {"ref", nullptr},
                                 {"topic", topic}}));
  // A frame on another device's topic is answered with an error whose reason is "unmatched topic".
  client.send({{"event", "task_ack"},
               {"payload", {{"task_id", "t1"}}},
               {"ref", nullptr},
               {"topic", "device:x"}});
  json refused = client.read();
  EXPECT_EQ(refused["payload"],
            json({{"response", {{"reason", "unmatched topic"}}}, {"status", "error"}}));

  // A silent backend answers nothing; the next answer belongs to the heartbeat sent after.
  backend().configure({{"silent", true}});
  client.send(
      {{"event", "heartbeat"}, {"payload", json::object()}, {"ref", "1"}, {"topic", topic}});
  // Waits until the backend has logged heartbeat "1", so the configuration change cannot overtake
  // it.
  ASSERT_TRUE(backend().wait_for("frames", {{"direction", "in"}, {"ref", "1"}}));
  backend().configure({{"silent", false}, {"heartbeat_reply", "error"}});
  client.send(
      {{"event", "heartbeat"}, {"payload", json::object()}, {"ref", "2"}, {"topic", topic}});
  json after = client.read();
  // The next reply read carries ref "2", which shows heartbeat "1" got no answer.
  EXPECT_EQ(after["ref"], "2");
  EXPECT_EQ(after["payload"]["status"], "error");

  json in = backend().frames("in");
  // The five incoming frames are the join, the heartbeat, task_ack, and heartbeats "1" and "2".
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(in[0]["event"], "phx_join");
  // nlohmann::json keeps object keys sorted and dump() is compact, so the join the client sent is
  // compact and sorted.
  EXPECT_TRUE(in[0]["compact_sorted"].get<bool>());
  json conn = backend().connections().back();
  EXPECT_TRUE(conn["accepted"].get<bool>());
  EXPECT_TRUE(conn["joined"].get<bool>());
  EXPECT_EQ(conn["device_id"], d.id);
}

TEST_F(BackendTest, UpgradeIsRefusedWithoutValidCredentials) {
  Device d{"dev-ws-2"};
  register_device(d);
  std::string token = fetch_token(d);
  Device other{"dev-ws-other"};
  register_device(other);
  std::string other_token = fetch_token(other);

  // Headers are built by a function when the case runs, so every attempt gets a fresh challenge.
  // "challenge of another device" signs with the other device's key.
  struct Case {
    const char* name;
    std::function<Headers()> headers;
    std::string target;
    unsigned status;
  } cases[] = {
      {"no bearer",
       [&] {
         auto h = upgrade_headers(d, token);
         h.pop_back();
         return h;
       },
       "/v2/device?device_id=" + d.id, 401},
      {"token of another device", [&] { return upgrade_headers(d, other_token); },
       "/v2/device?device_id=" + d.id, 401},
      {"no device id", [&] { return upgrade_headers(d, token); }, "/v2/device", 400},
      {"challenge of another device", [&] { return upgrade_headers(other, token); },
       "/v2/device?device_id=" + d.id, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client;
    auto ec = client.connect(backend().http_port(), c.target, c.headers());
    // A refused upgrade returns an error, and the status is read from the handshake response.
    EXPECT_TRUE(ec);
    EXPECT_EQ(client.response.result_int(), c.status);
  }

  // A scripted refusal, then the default again; revoked tokens stop working.
  backend().script("websocket", {{"status", 503}, {"body", "busy"}});
  WsClient refused;
  EXPECT_TRUE(refused.connect(backend().http_port(), "/v2/device?device_id=" + d.id,
                              upgrade_headers(d, token)));
  EXPECT_EQ(refused.response.result_int(), 503u);
  WsClient accepted;
  EXPECT_FALSE(accepted.connect(backend().http_port(), "/v2/device?device_id=" + d.id,
                                upgrade_headers(d, token)));
  // Revocation makes the same bearer token fail, and the connection record keeps the reason.
  backend().control("revoke_tokens", json::object());
  WsClient revoked;
  EXPECT_TRUE(revoked.connect(backend().http_port(), "/v2/device?device_id=" + d.id,
                              upgrade_headers(d, token)));
  EXPECT_EQ(revoked.response.result_int(), 401u);
  EXPECT_EQ(backend().connections().back()["error"], "bearer token was revoked");
}

TEST_F(BackendTest, PushedFramesAreSignedAsTheDeviceChecksThem) {
  Device d{"dev-ws-3"};
  WsClient client;
  ASSERT_NO_FATAL_FAILURE(open_channel(d, client));
  PKey backend_key = public_from_base64(backend().public_key());
  // The command holds escaped quotes and a non-ASCII character, so the signed data includes JSON
  // escapes and UTF-8.
  json task = {{"id", "t9"}, {"taskType", "Command"}, {"execute", {{"command", "echo \"é\""}}}};

  // "missing" sends no signature field, so value() gives "" and the length check fails.
  struct Case {
    std::string sign;
    bool verifies;
  } cases[] = {{"good", true},    {"upper", true},  {"bad", false},    {"wrong_key", false},
               {"tamper", false}, {"short", false}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sign);
    // push_frame returns what was sent; its "text" is the exact frame, and comparing the dumps
    // checks that the client got the same content.
    json sent = backend().push_frame({{"event", "task"}, {"data", task}, {"sign", c.sign}});
    json frame = client.read();
    EXPECT_EQ(frame.dump(), json::parse(sent[0]["text"].get<std::string>()).dump());
    EXPECT_EQ(frame["event"], "task");
    EXPECT_EQ(frame["topic"], "device:" + d.id);
    EXPECT_EQ(frame["ref"], nullptr);
    std::string data = frame["payload"]["data"];
    std::string sig_hex = frame["payload"].value("signature", "");
    bool ok = false;
    // Here the signature is checked over the data text itself, and only when it has 128 hex
    // digits.
    if (sig_hex.size() == 128) {
      std::string raw;
      for (size_t i = 0; i < 128; i += 2)
        raw += static_cast<char>(std::stoi(sig_hex.substr(i, 2), nullptr, 16));
      ok = ed25519_verify(backend_key.get(), raw, data);
    }
    EXPECT_EQ(ok, c.verifies);
    // "tamper" alters the data, so only the other modes must carry the task unchanged.
    if (c.sign != "tamper") {
      EXPECT_EQ(json::parse(data), task);
    }
  }
  // Raw frames go out unchanged, to the device named.
  EXPECT_THROW(backend().push_frame({{"raw", "x"}, {"device_id", "nobody"}}), std::runtime_error);
  // The raw text is read straight from the stream because client.read would fail to parse it.
  backend().push_frame({{"raw", "not json"}, {"device_id", d.id}});
  beast::flat_buffer buffer;
  client.ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "not json");
}

TEST_F(BackendTest, SignedRepliesOfTheDeviceAreVerified) {
  Device d{"dev-ws-4"};
  WsClient client;
  ASSERT_NO_FATAL_FAILURE(open_channel(d, client));
  // The data holds an escaped quote and an escaped newline, so the signed text differs from any
  // re-serialised form.
  const std::string data = "{\"device_id\":\"dev-ws-4\",\"quote\":\"a\\\"b\\n\"}";
  Device other{"dev-ws-4"};  // same id, another key
  // The data is changed after signing while the hash still matches the old data, so the backend
  // reports the hash mismatch.
  json tampered = signed_reply("get_settings_ack", data, d.id, d.key.get(), std::time(nullptr));
  tampered["payload"]["data"] = data + " ";
  // The data is intact, but the hash is of other data.
  json bad_hash = signed_reply("get_settings_ack", data, d.id, d.key.get(), std::time(nullptr));
  bad_hash["payload"]["hash"] = sha512_hex(data + " ");
  struct Case {
    const char* name;
    json frame;
    bool valid;
    std::string error;
  } cases[] = {
      {"good", signed_reply("set_settings_ack", data, d.id, d.key.get(), std::time(nullptr)), true,
       ""},
      {"other key",
       signed_reply("set_settings_ack", data, d.id, other.key.get(), std::time(nullptr)), false,
       "signature is not valid for the message"},
      {"data changed", tampered, false, "hash is not the SHA-512 of data"},
      {"hash of other data", bad_hash, false, "hash is not the SHA-512 of data"},
      {"another credential",
       signed_reply("set_settings_ack", data, "dev-x", d.key.get(), std::time(nullptr)), false,
       "credential 'dev-x' is not the connection's device"},
      {"stale date",
       signed_reply("set_settings_ack", data, d.id, d.key.get(), std::time(nullptr) - 7200), false,
       "prefix date is too far from the current time"},
  };
  // Distinct refs starting at "1" let wait_for find the record of each frame.
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json frame = c.frame;
    frame["ref"] = std::to_string(n++);
    client.send(frame);
    // Waits for the backend's record of the incoming frame with this ref; the verdict is taken
    // from that record.
    auto rec = backend().wait_for("frames", {{"direction", "in"}, {"ref", frame["ref"]}});
    ASSERT_TRUE(rec);
    json verdict = (*rec)[0]["verdict"];
    EXPECT_EQ(verdict["valid"].get<bool>(), c.valid) << verdict.dump();
    if (!c.valid) {
      EXPECT_EQ(verdict["error"], c.error);
    }
  }
}

TEST_F(BackendTest, ClosingTheSocketReachesTheClient) {
  Device d{"dev-ws-5"};
  WsClient client;
  ASSERT_NO_FATAL_FAILURE(open_channel(d, client));
  // An orderly close with code 4001 and reason "bye" reaches the client as websocket closed,
  // carrying that code and reason.
  backend().close_sockets({{"code", 4001}, {"reason", "bye"}});
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  client.ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 4001);
  EXPECT_EQ(std::string(client.ws.reason().reason.c_str()), "bye");
  // The connection record also keeps the close code.
  ASSERT_TRUE(backend().wait_for("connections", {{"close_code", 4001}}));

  WsClient second;
  ASSERT_NO_FATAL_FAILURE(open_channel(d, second));
  // An abrupt close drops the connection with no close frame, so the read fails with some error
  // other than closed.
  backend().close_sockets({{"abrupt", true}});
  second.ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);
}

// ---- control API -----------------------------------------------------------------------------

TEST_F(BackendTest, ScriptedAnswersComeInOrderThenTheDefault) {
  // Scripted answers are used in the order queued. The default below then answers every request
  // until it is cleared.
  backend().script("register", {{"status", 409}, {"body", {{"error", "first"}}}});
  backend().script("register",
                   {{"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}});
  backend().set_default("register", {{"status", 500}, {"body", ""}});
  Device d{"dev-script"};
  auto form = register_form(d, "enrol-1");
  HttpReply first = post_form("/v1/devices/register", form);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.body, R"({"error":"first"})");
  HttpReply second = post_form("/v1/devices/register", form);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "<html>down</html>");
  EXPECT_EQ(second.header("Content-Type"), "text/html");
  EXPECT_EQ(post_form("/v1/devices/register", form).status, 500);
  EXPECT_EQ(post_form("/v1/devices/register", form).status, 500);
  // Clearing the endpoint's script returns it to the built-in answer, 200 for a valid form.
  backend().control("script/clear", {{"endpoint", "register"}});
  EXPECT_EQ(post_form("/v1/devices/register", form).status, 200);

  json recs = backend().requests("register");
  // The five records are 409, 503, 500, 500 and 200, numbered from 1.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0]["response"]["status"], 409);
  EXPECT_EQ(recs[0]["seq"], 1);
  EXPECT_EQ(recs[4]["seq"], 5);

  // Bad control input is refused and changes nothing.
  EXPECT_THROW(backend().script("register", {{"stauts", 200}}), std::runtime_error);
  EXPECT_THROW(backend().script("nowhere", {{"status", 200}}), std::runtime_error);
  EXPECT_EQ(post_form("/v1/devices/register", form).status, 200);
}

TEST_F(BackendTest, DelaysDropsAndLongPolls) {
  // A delay of 300 ms is only waited out; the normal challenge still comes back.
  backend().script("auth_challenge", {{"delay_ms", 300}});
  auto start = std::chrono::steady_clock::now();
  HttpReply slow = post_form("/v1/devices/auth-challenge", {{"device_id", "x"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(json::parse(slow.body).contains("challengeToken"));

  // With drop set, the connection closes without an answer, http_request throws, and the record
  // marks the request as dropped.
  backend().script("auth_challenge", {{"drop", true}});
  EXPECT_THROW(post_form("/v1/devices/auth-challenge", {{"device_id", "x"}}), std::runtime_error);
  EXPECT_EQ(backend().requests("auth_challenge").back()["response"], json({{"dropped", true}}));

  // A wait that is not met returns at its time-out; one that is met returns the records.
  start = std::chrono::steady_clock::now();
  // With a count of 1 and a 200 ms time-out, no tasks request exists, so the wait returns an empty
  // result only after the time-out.
  EXPECT_FALSE(backend().wait_for("requests", {{"endpoint", "tasks"}}, 1, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // The slow and the dropped challenge requests make two records, so this wait is met at once.
  auto two = backend().wait_for("requests", {{"endpoint", "auth_challenge"}}, 2, 200ms);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  // reset clears the request records.
  backend().reset();
  EXPECT_EQ(backend().requests(), json::array());
}

TEST_F(BackendTest, FilesAreServedForDownloads) {
  // The explicit length 13 keeps the embedded NUL and the bytes after it: "MZ", three single bytes
  // and " payload".
  std::string content("MZ\0\x01\xff payload", 13);
  // put_file returns the download path under which the content is served.
  std::string path = backend().put_file("KIVLumoAgent-5.12.0.msi", content);
  EXPECT_EQ(path, "/downloads/KIVLumoAgent-5.12.0.msi");
  HttpReply r = http_request(backend().http_port(), "GET", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  // A file that was never stored gives 404.
  EXPECT_EQ(http_request(backend().http_port(), "GET", "/downloads/other.msi").status, 404);
}

}  // namespace
}  // namespace quarn::testing
