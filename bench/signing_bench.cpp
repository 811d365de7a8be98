// Cost of signing one backend request and verifying one backend response, 1 KB bodies each.

#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto/ed25519.h"
#include "net/http_types.h"
#include "net/sign_kiv.h"

namespace {

using namespace quarn;

// Built once, on first call, from a fixed 32-byte seed, so every benchmark signs with the same key
// and key derivation stays out of the timed loops.
const core::crypto::Ed25519KeyPair& device_key() {
  static const auto k = *core::crypto::Ed25519KeyPair::from_seed(core::crypto::Bytes(32, 0x11));
  return k;
}
// Same pattern with a different seed: requests are signed with the device key, responses with this
// backend key.
const core::crypto::Ed25519KeyPair& backend_key() {
  static const auto k = *core::crypto::Ed25519KeyPair::from_seed(core::crypto::Bytes(32, 0x22));
  return k;
}

// Gives exactly 1024 bytes: the 12-byte prefix, 1010 'x' characters, then the 2-byte closing `"}`.
std::string kilobyte_json() {
  std::string body = "{\"results\":\"";
  body.append(1024 - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

net::Request request() {
  net::Request req;
  req.method = "POST";
  // The query string is part of the URL, so the request being signed carries a path and a query,
  // not only a host.
  req.url = core::Url::parse("https://api.kiv.test/v1/devices/receiver/?page=2&size=50").value();
  req.set_json_body(kilobyte_json());
  return req;
}

// A response signed the way the backend signs it.
net::Headers signed_response_headers(const std::string& body) {
  // A fixed date keeps the signed headers the same on every run; the same text goes into the
  // x-kiv-date header and into the string to sign.
  const std::string date = "20250102T030405Z";
  net::Headers headers = {{"content-type", "application/json"}, {"x-kiv-date", date}};
  const auto canonical =
      net::sigv4::canonical_request(headers, std::nullopt, nullptr, core::crypto::as_bytes(body));
  const std::string sig = net::sigv4::sign_bytes_hex(
      backend_key(), net::sigv4::string_to_sign(canonical.text, date, "kiv-dorvale-key-0000001"));
  // The `server` header is added after the canonical request is built, so it is not listed in
  // SignedHeaders.
  headers.push_back({"server", "bench"});
  headers.push_back({"authorization",
                     "KIV-ED25519-SHA512 Credential=kiv-dorvale-key-0000001/"
                     "dorvale/v1, SignedHeaders=" +
                         canonical.signed_headers + ", Signature=" + sig});
  return headers;
}

void BM_SignRequest(benchmark::State& state) {
  // The base request is built once, outside the timing; each iteration signs from that same base.
  const net::Request base = request();
  for (auto _ : state) {
    auto signed_req = net::sigv4::sign_request_with_key_id(
        base, "kiv-dorvale-key-0000001", "dvc_0123456789abcdef0123456789abcdef", device_key());
    if (!signed_req) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signed_req);
  }
}
BENCHMARK(BM_SignRequest)->Unit(benchmark::kMicrosecond);

void BM_VerifyResponse(benchmark::State& state) {
  const std::string body = kilobyte_json();
  // Signing happens once here, so the loop times verification alone.
  const net::Headers headers = signed_response_headers(body);
  const auto key = backend_key().public_key();
  for (auto _ : state) {
    auto verified = net::sigv4::verify_response_with_key(key, headers, body);
    if (!verified) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifyResponse)->Unit(benchmark::kMicrosecond);

// Both halves of one round trip in each iteration. The inputs are prepared as in the two
// benchmarks above, so this figure can be set against their sum.
void BM_SignRequestAndVerifyResponse(benchmark::State& state) {
  const net::Request base = request();
  const std::string body = kilobyte_json();
  const net::Headers headers = signed_response_headers(body);
  const auto key = backend_key().public_key();
  for (auto _ : state) {
    auto signed_req = net::sigv4::sign_request_with_key_id(
        base, "kiv-dorvale-key-0000001", "dvc_0123456789abcdef0123456789abcdef", device_key());
    auto verified = net::sigv4::verify_response_with_key(key, headers, body);
    if (!signed_req || !verified) state.SkipWithError("sign or verify failed");
    benchmark::DoNotOptimize(signed_req);
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_SignRequestAndVerifyResponse)->Unit(benchmark::kMicrosecond);

// The socket payload signature (hash, hex, sign) for comparison.
void BM_SignSocketPayload(benchmark::State& state) {
  const std::string data = kilobyte_json();
  for (auto _ : state) {
    // Signs the same 1 KB body as the request benchmarks, so the figures compare like for like.
    auto signed_msg = net::sigv4::sign_message_for_dorvale(data, "dvc_0123", device_key());
    benchmark::DoNotOptimize(signed_msg);
  }
}
BENCHMARK(BM_SignSocketPayload)->Unit(benchmark::kMicrosecond);

// The bare Ed25519 operations underneath, for comparison.
void BM_Ed25519SignAndVerify(benchmark::State& state) {
  const std::string message(300, 'm');  // about the size of a string to sign
  const auto key = backend_key().public_key();
  for (auto _ : state) {
    // Signs with the backend key and checks with its public half in the same iteration, so the
    // figure is the cost of one sign and one verify together.
    const auto sig = backend_key().sign(message);
    const bool ok = key.verify(message, sig);
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519SignAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
