#include "net/sign_kiv.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/base64.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "support/core/temp_dir.h"

namespace quarn::net::sigv4 {
namespace {

using core::crypto::Bytes;
using core::crypto::Ed25519KeyPair;

// Vectors computed outside the project with python3-cryptography; see
// fixtures/make_known_answers.py for how they were made.
const nlohmann::json& known_answers() {
  static const nlohmann::json ka = nlohmann::json::parse(
      testing::read_file(std::string(QUARN_TESTS_SOURCE_DIR) + "/net/fixtures/known_answers.json"));
  return ka;
}

Ed25519KeyPair key_from_hex(const std::string& seed_hex) {
  return *Ed25519KeyPair::from_seed(*core::crypto::hex_decode(seed_hex));
}
Ed25519KeyPair device_key() { return key_from_hex(known_answers()["device_seed_hex"]); }
Ed25519KeyPair backend_key() { return key_from_hex(known_answers()["backend_seed_hex"]); }

Clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

std::string empty_sha512_hex() {
  return core::crypto::hex_encode(core::crypto::sha512(std::string_view()));
}

CanonicalRequest canonical_for_url(const std::string& url, const net::Headers& headers = {}) {
  const core::Url u = core::Url::parse(url).value();
  return canonical_request(headers, "GET", &u, std::nullopt);
}

// ---- dates and canonical form ----

TEST(SignKivTest, FormatsTheSigningDateInUtc) {
  EXPECT_EQ(format_signing_date(utc(2024, 3, 5, 6, 7, 8)), "20240305T060708Z");
  EXPECT_EQ(format_signing_date(utc(2024, 3, 5, 6, 7, 8) + std::chrono::milliseconds(999)),
            "20240305T060708Z");
  EXPECT_EQ(format_signing_date(utc(1999, 12, 31, 23, 59, 59)), "19991231T235959Z");
  // Instants given as seconds of the Unix epoch, so the expected texts do not depend on the
  // calendar arithmetic under test: a leap day's last second, and the second before the epoch.
  EXPECT_EQ(format_signing_date(Clock::time_point(std::chrono::seconds(1709251199))),
            "20240229T235959Z");
  EXPECT_EQ(format_signing_date(Clock::time_point(std::chrono::milliseconds(-1))),
            "19691231T235959Z");
}

TEST(SignKivTest, CanonicalQuerySortsDecodesAndReencodes) {
  const struct {
    const char* url;
    const char* query_line;
  } cases[] = {
      {"https://h.test/p", ""},
      {"https://h.test/p?", ""},
      {"https://h.test/p?b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"https://h.test/p?x=a+b", "x=a%20b"},
      {"https://h.test/p?k", "k="},
      {"https://h.test/p?&&k=v", "k=v"},
      {"https://h.test/p?k=v=w", "k=v%3Dw"},
      {"https://h.test/p?=v", "=v"},
      {"https://h.test/p?a=%2b%2F", "a=%2B%2F"},
      {"https://h.test/p?n=%C3%A9", "n=%C3%A9"},
      {"https://h.test/p?n=%FF", "n=%EF%BF%BD"},  // not UTF-8: replacement character
      {"https://h.test/p?t=-._~!*", "t=-._~%21%2A"},
      {"https://h.test/p?b=1&a=2&a=10", "a=10&a=2&b=1"},  // byte order, not numeric
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(lines(canonical_for_url(c.url).text)[2], c.query_line);
  }
}

TEST(SignKivTest, CanonicalPathAndHostComeFromTheUrl) {
  const struct {
    const char* url;
    const char* path;
    const char* host_line;
  } cases[] = {
      {"https://h.test", "/", "host:h.test"},
      {"https://H.Test:8443/a%20b/c/", "/a%20b/c/", "host:h.test"},
      {"http://127.0.0.1:9000/v1/devices/receiver/", "/v1/devices/receiver/", "host:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto l = lines(canonical_for_url(c.url).text);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[0], "GET");
    EXPECT_EQ(l[1], c.path);
    EXPECT_EQ(l[3], c.host_line);
    EXPECT_EQ(l[4], "host");
  }
}

TEST(SignKivTest, CanonicalHeadersAreTrimmedSortedAndFiltered) {
  const net::Headers headers = {
      {"X-Zeta", "  spaced   inner  "},
      {" Accept ", "b-value"},
      {"accept", "a-value"},
      {"X-Latin", "caf\xc3\xa9"},  // not visible ASCII: left out entirely
      {"X-Control",
       "a\x01"
       "b"},  // likewise
      {"X-Tab", "\tx\ty\t"},
      {"Alpha", "1"},
  };
  const core::Url url = core::Url::parse("https://zz.test/x").value();
  const auto c = canonical_request(headers, "POST", &url, std::nullopt);
  EXPECT_EQ(c.text,
            "POST\n/x\n\n"
            "accept:a-value\n"
            "accept:b-value\n"
            "alpha:1\n"
            "host:zz.test\n"
            "x-tab:x\ty\n"
            "x-zeta:spaced   inner\n"
            "accept;accept;alpha;host;x-tab;x-zeta\n" +
                empty_sha512_hex());
  EXPECT_EQ(c.signed_headers, "accept;accept;alpha;host;x-tab;x-zeta");
}

TEST(SignKivTest, WithoutUrlMethodOrBodyTheLinesAreEmpty) {
  const auto none = canonical_request({}, std::nullopt, nullptr, std::nullopt);
  EXPECT_EQ(none.text, "\n\n\n\n\n" + empty_sha512_hex());
  EXPECT_EQ(none.signed_headers, "");
  const auto empty_body =
      canonical_request({}, std::nullopt, nullptr, core::crypto::as_bytes(std::string_view()));
  EXPECT_EQ(empty_body.text, none.text) << "an empty body hashes like no body";
}

TEST(SignKivTest, StringToSignLayout) {
  const std::string canonical = "GET\n/\n\n\n\n" + empty_sha512_hex();
  EXPECT_EQ(string_to_sign(canonical, "20240305T060708Z", "dvc_1"),
            "KIV-ED25519-SHA512\n20240305T060708Z\ndvc_1/dorvale/v1\n" +
                core::crypto::hex_encode(core::crypto::sha512(canonical)));
}

// ---- signing requests ----

net::Request fixture_request() {
  const auto& r = known_answers()["request"];
  net::Request req;
  req.method = "POST";
  req.url = core::Url::parse(r["url"].get<std::string>()).value();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = r["body"];
  return req;
}

TEST(SignKivTest, SignedRequestMatchesTheIndependentVector) {
  const auto& r = known_answers()["request"];
  auto signed_req = sign_request_with_key_id(fixture_request(), r["key_id"].get<std::string>(),
                                             r["credential"].get<std::string>(), device_key(),
                                             utc(2024, 3, 5, 6, 7, 8));
  ASSERT_TRUE(signed_req);
  const net::Headers expected = {
      {"Content-Type", "application/json"},
      {"x-kiv-date", "20240305T060708Z"},
      {"X-KIV-Key-Ids", r["key_id"]},
      {"Authorization", r["authorization"]},
  };
  ASSERT_EQ(signed_req->headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(signed_req->headers[i].name, expected[i].name);
    EXPECT_EQ(signed_req->headers[i].value, expected[i].value);
  }
  EXPECT_EQ(signed_req->body, r["body"]);
  EXPECT_EQ(signed_req->method, "POST");

  // The pieces on their own, so a mismatch shows where it is.
  net::Headers signed_headers(signed_req->headers.begin(), signed_req->headers.end() - 1);
  const auto canonical = canonical_request(signed_headers, "POST", &signed_req->url,
                                           core::crypto::as_bytes(signed_req->body));
  EXPECT_EQ(canonical.text, r["canonical"]);
  EXPECT_EQ(string_to_sign(canonical.text, "20240305T060708Z", r["credential"].get<std::string>()),
            r["string_to_sign"]);
}

TEST(SignKivTest, SigningIsDeterministicWithinOneSecond) {
  const auto t = utc(2025, 1, 2, 3, 4, 5);
  auto a = sign_request_with_key_id(fixture_request(), "kid", "dvc_x", device_key(), t);
  auto b = sign_request_with_key_id(fixture_request(), "kid", "dvc_x", device_key(),
                                    t + std::chrono::milliseconds(600));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->headers.back().value, b->headers.back().value);
}

TEST(SignKivTest, GetWithoutBodySignsHostDateAndKeyId) {
  net::Request req;
  req.url = core::Url::parse("https://api.test/v1/devices/tasks?id=7").value();
  auto signed_req =
      sign_request_with_key_id(req, "kid", "dvc_x", device_key(), utc(2025, 1, 2, 3, 4, 5));
  ASSERT_TRUE(signed_req);
  const std::string& auth = signed_req->headers.back().value;
  const std::string prefix =
      "KIV-ED25519-SHA512 Credential=dvc_x/dorvale/v1, SignedHeaders=host;x-kiv-date;"
      "x-kiv-key-ids, Signature=";
  ASSERT_EQ(auth.substr(0, prefix.size()), prefix);
  const std::string sig = auth.substr(prefix.size());
  EXPECT_EQ(sig.size(), 128u);

  const std::string canonical =
      "GET\n/v1/devices/tasks\nid=7\nhost:api.test\nx-kiv-date:20250102T030405Z\n"
      "x-kiv-key-ids:kid\nhost;x-kiv-date;x-kiv-key-ids\n" +
      empty_sha512_hex();
  const std::string sts = string_to_sign(canonical, "20250102T030405Z", "dvc_x");
  EXPECT_TRUE(device_key().public_key().verify(sts, *core::crypto::hex_decode(sig)));
}

TEST(SignKivTest, RequestsThatCannotBeSentAreRefused) {
  const auto t = utc(2025, 1, 2, 3, 4, 5);
  const struct {
    const char* what;
    std::function<void(net::Request&)> spoil;
    const char* key_id;
    const char* credential;
  } cases[] = {
      {"key id with a line break", [](net::Request&) {}, "kid\r\nX-Evil: 1", "dvc_x"},
      {"header value with a line feed",
       [](net::Request& r) {
         r.headers.push_back({"X-A", "a\nb"});
       },
       "kid", "dvc_x"},
      {"header value with DEL",
       [](net::Request& r) {
         r.headers.push_back({"X-A", "a\x7f"});
       },
       "kid", "dvc_x"},
      {"header name with a space",
       [](net::Request& r) {
         r.headers.push_back({"X A", "v"});
       },
       "kid", "dvc_x"},
      {"empty header name",
       [](net::Request& r) {
         r.headers.push_back({"", "v"});
       },
       "kid", "dvc_x"},
      {"empty method", [](net::Request& r) { r.method = ""; }, "kid", "dvc_x"},
      {"method with a space", [](net::Request& r) { r.method = "GE T"; }, "kid", "dvc_x"},
      {"no URL", [](net::Request& r) { r.url = core::Url(); }, "kid", "dvc_x"},
      {"credential with a line break", [](net::Request&) {}, "kid", "dvc_x\nX-Evil: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::Request req = fixture_request();
    c.spoil(req);
    auto r = sign_request_with_key_id(req, c.key_id, c.credential, device_key(), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SignError::InvalidRequest);
    EXPECT_EQ(display(r.error()), "InvalidRequest");
  }
}

// ---- verifying responses ----

// Signs a response the way the backend does: over the named headers, the date and the body.
std::string backend_authorization(const net::Headers& signed_headers, const std::string& date,
                                  const std::string& body, const std::string& key_id = "bk") {
  const auto canonical =
      canonical_request(signed_headers, std::nullopt, nullptr, core::crypto::as_bytes(body));
  const std::string sig =
      sign_bytes_hex(backend_key(), string_to_sign(canonical.text, date, key_id));
  return "KIV-ED25519-SHA512 Credential=" + key_id +
         "/dorvale/v1, SignedHeaders=" + canonical.signed_headers + ", Signature=" + sig;
}

core::crypto::Ed25519PublicKey backend_public() { return backend_key().public_key(); }

TEST(SignKivTest, VerifiesTheIndependentlySignedResponse) {
  const auto& r = known_answers()["response"];
  EXPECT_EQ(core::crypto::base64_encode(backend_public().bytes()),
            known_answers()["backend_public_b64"]);
  net::Headers headers = {
      {"server", "test-backend"},  // not signed: dropped before checking
      {"content-type", "application/json"},
      {"x-kiv-date", r["date"]},
      {"authorization", r["authorization"]},
  };
  auto body = verify_response_with_key(backend_public(), headers, r["body"]);
  ASSERT_TRUE(body) << display(body.error());
  EXPECT_EQ(*body, r["body"]);

  headers[0].value = "changed";  // an unsigned header may change
  EXPECT_TRUE(verify_response_with_key(backend_public(), headers, r["body"]));
  headers[1].value = "text/plain";  // a signed one may not
  auto tampered = verify_response_with_key(backend_public(), headers, r["body"]);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), VerifyError::InvalidSignature);
}

TEST(SignKivTest, VerifyErrorsComeInTheirOrder) {
  const std::string date = "20240305T060709Z";
  const std::string body = "{\"ok\":true}";
  const std::string good_auth = backend_authorization(
      {{"content-type", "application/json"}, {"x-kiv-date", date}}, date, body);
  const std::string good_sig = good_auth.substr(good_auth.find("Signature=") + 10);
  std::string other_sig = good_sig;
  other_sig[0] = other_sig[0] == '0' ? '1' : '0';
  const std::string creds = "KIV-ED25519-SHA512 Credential=bk/dorvale/v1, ";

  const struct {
    const char* what;
    std::optional<std::string> date;
    std::optional<std::string> authorization;
    std::string body;
    VerifyError expected;
  } cases[] = {
      {"no date, no authorization", std::nullopt, std::nullopt, body, VerifyError::MissingDate},
      {"date not visible ASCII", "2024\xc3\xa9", good_auth, body, VerifyError::MissingDate},
      {"no authorization", date, std::nullopt, body, VerifyError::MissingAuthorization},
      {"authorization not visible ASCII", date, good_auth + "\xc3\xa9", body,
       VerifyError::MissingAuthorization},
      {"no credential, nothing else", date, "KIV-ED25519-SHA512", body, VerifyError::MissingKeyId},
      {"credential without the scope", date,
       "KIV-ED25519-SHA512 Credential=bk, SignedHeaders=x-kiv-date, Signature=" + good_sig, body,
       VerifyError::MissingKeyId},
      {"credential, no signature, no signed headers", date, creds, body,
       VerifyError::InvalidCredentialsSignature},
      {"credential and signature, no signed headers", date, creds + "Signature=" + good_sig, body,
       VerifyError::MissingSignedHeaders},
      {"signature of 127 hex characters", date,
       creds + "SignedHeaders=content-type;x-kiv-date, Signature=" + good_sig.substr(1), body,
       VerifyError::InvalidCredentialsSignature},
      {"signature of 130 hex characters", date,
       creds + "SignedHeaders=content-type;x-kiv-date, Signature=" + good_sig + "00", body,
       VerifyError::InvalidCredentialsSignature},
      {"signature with a g", date,
       creds + "SignedHeaders=content-type;x-kiv-date, Signature=g" + good_sig.substr(1), body,
       VerifyError::InvalidCredentialsSignature},
      {"signature that does not verify", date,
       creds + "SignedHeaders=content-type;x-kiv-date, Signature=" + other_sig, body,
       VerifyError::InvalidSignature},
      {"body changed", date, good_auth, body + " ", VerifyError::InvalidSignature},
      {"credential changed", date,
       "KIV-ED25519-SHA512 Credential=bk2/dorvale/v1, SignedHeaders=content-type;x-kiv-date, "
       "Signature=" +
           good_sig,
       body, VerifyError::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::Headers headers = {{"content-type", "application/json"}};
    if (c.date) headers.push_back({"x-kiv-date", *c.date});
    if (c.authorization) headers.push_back({"authorization", *c.authorization});
    auto r = verify_response_with_key(backend_public(), headers, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_name(r.error()), debug_name(c.expected));
  }

  net::Headers good = {
      {"Content-Type", "application/json"}, {"X-KIV-Date", date}, {"AUTHORIZATION", good_auth}};
  EXPECT_TRUE(verify_response_with_key(backend_public(), good, body))
      << "header names match whatever their case";
}

TEST(SignKivTest, VerifyErrorDisplayTexts) {
  const std::pair<VerifyError, const char*> texts[] = {
      {VerifyError::MissingAuthorization, "authorization header is required"},
      {VerifyError::MissingDate, "x-kiv-date header is required"},
      {VerifyError::MissingKeyId, "authorization header's keyId is required"},
      {VerifyError::MissingSignedHeaders, "authorization header's SignedHeaders is required"},
      {VerifyError::InvalidSignature, "signature is not valid for the message"},
      {VerifyError::InvalidCredentialsSignature, "credentials' signature is not valid"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(display(e), text);
}

TEST(SignKivTest, ResponseSignedOverAReducedSetStillVerifies) {
  const std::string date = "20240305T060709Z";
  // The backend names "x-request-id", which the response lacks, and signs without it.
  const net::Headers present = {{"x-kiv-date", date}};
  const std::string body;
  std::string auth = backend_authorization(present, date, body);
  const std::string from = "SignedHeaders=x-kiv-date,";
  auth.replace(auth.find(from), from.size(), "SignedHeaders=x-kiv-date;x-request-id,");
  net::Headers headers = {{"x-kiv-date", date}, {"authorization", auth}};
  auto r = verify_response_with_key(backend_public(), headers, body);
  ASSERT_TRUE(r) << display(r.error());
  EXPECT_EQ(*r, "") << "an empty body is hashed as no bytes";
}

TEST(SignKivTest, HeaderStrTakesTheFirstValueUntrimmed) {
  const net::Headers headers = {{"X-Kiv-Date", " 2024\t"},
                                {"x-kiv-date", "second"},
                                {"x-bad", "caf\xc3\xa9"},
                                {"x-bad", "fine"}};
  auto date = header_str(headers, "x-kiv-date", VerifyError::MissingDate);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, " 2024\t");
  auto bad = header_str(headers, "x-bad", VerifyError::MissingKeyId);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), VerifyError::MissingKeyId);
  EXPECT_FALSE(header_str(headers, "absent", VerifyError::MissingDate));
}

TEST(SignKivTest, CaptureFirstGroupFollowsLazyRegexRules) {
  const struct {
    const char* text;
    const char* before;
    const char* after;  // "" = end of text
    std::optional<std::string> group;
  } cases[] = {
      {"X Credential=abc/dorvale/v1, rest", "Credential=", "/dorvale/v1, ", "abc"},
      {"Credential=a/dorvale/v1, b/dorvale/v1, ", "Credential=", "/dorvale/v1, ", "a"},
      // The group takes at least one character, so the first scope text is inside it.
      {"Credential=/dorvale/v1, x/dorvale/v1, ", "Credential=", "/dorvale/v1, ", "/dorvale/v1, x"},
      {"Credential=/dorvale/v1, ", "Credential=", "/dorvale/v1, ", std::nullopt},
      {"SignedHeaders=a;b, c, d", "SignedHeaders=", ",", "a;b"},
      {"SignedHeaders=a;b", "SignedHeaders=", ",", std::nullopt},
      {"Signature=abc, Signature=def", "Signature=", "", "abc, Signature=def"},
      {"Signature=", "Signature=", "", std::nullopt},
      {"Signature=ab\ncd", "Signature=", "", std::nullopt},
      {"Signature=ab\nSignature=cd", "Signature=", "", "cd"},
      {"Credential=a\nb/dorvale/v1, Credential=c/dorvale/v1, ", "Credential=", "/dorvale/v1, ",
       "c"},
      {"no match here", "Credential=", "/dorvale/v1, ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = capture_first_group(c.text, c.before, c.after, VerifyError::MissingKeyId);
    ASSERT_EQ(r.ok(), c.group.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.group);
    } else {
      EXPECT_EQ(r.error(), VerifyError::MissingKeyId);
    }
  }
}

TEST(SignKivTest, VerifySignatureChecksFormThenKey) {
  const std::string message = "payload";
  const std::string sig = sign_bytes_hex(backend_key(), message);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_signature_with_key(backend_public(), core::crypto::as_bytes(message), sig));
  EXPECT_TRUE(verify_signature_with_key(backend_public(), core::crypto::as_bytes(message), upper));

  const struct {
    std::string sig;
    VerifyError expected;
  } cases[] = {
      {sig.substr(1), VerifyError::InvalidCredentialsSignature},
      {sig + "0", VerifyError::InvalidCredentialsSignature},
      {sig + "00", VerifyError::InvalidCredentialsSignature},
      {sig.substr(0, 126), VerifyError::InvalidCredentialsSignature},
      {"g" + sig.substr(1), VerifyError::InvalidCredentialsSignature},
      {"", VerifyError::InvalidCredentialsSignature},
      {std::string(128, '0'), VerifyError::InvalidSignature},
      {sign_bytes_hex(device_key(), message), VerifyError::InvalidSignature},
      // S at or above the group order is malformed: never accepted.
      {sig.substr(0, 64) + std::string(62, 'f') + "ff", VerifyError::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    auto r = verify_signature_with_key(backend_public(), core::crypto::as_bytes(message), c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(debug_name(r.error()), debug_name(c.expected));
  }
}

// ---- websocket payloads and raw signatures ----

TEST(SignKivTest, SocketPayloadSignatureIsOverTheHexDigest) {
  const auto& s = known_answers()["socket"];
  const auto signed_msg =
      sign_message_for_dorvale(s["data"].get<std::string>(), s["credential"].get<std::string>(),
                               device_key(), utc(2024, 3, 5, 6, 7, 8));
  EXPECT_EQ(signed_msg.prefix, s["prefix"]);
  EXPECT_EQ(signed_msg.signature, s["signature"]);

  const auto sig = *core::crypto::hex_decode(signed_msg.signature);
  const std::string digest_hex = s["digest_hex"];
  const auto raw_digest = *core::crypto::hex_decode(digest_hex);
  EXPECT_TRUE(device_key().public_key().verify(digest_hex, sig));
  EXPECT_FALSE(device_key().public_key().verify(raw_digest, sig));
  EXPECT_FALSE(
      device_key().public_key().verify(signed_msg.prefix + s["data"].get<std::string>(), sig));
}

TEST(SignKivTest, SignBytesHexMatchesTheIndependentVector) {
  EXPECT_EQ(sign_bytes_hex(device_key(), std::string_view("abc")),
            known_answers()["message_signature_hex"]);
}

}  // namespace
}  // namespace quarn::net::sigv4
