#include "client/backend/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/backend/agent_http_client.h"
#include "core/crypto/utf8.h"
#include "core/shown_text.h"
#include "json/reader.h"
#include "logger/logger.h"
#include "net/dorvale_public_key.h"
#include "net/http_client.h"
#include "net/url.h"

namespace quarn::client::backend {

namespace {

constexpr std::string_view kLogTarget = "quarn::dorvale_client";

BackendFailure from_challenge_error(const AuthChallengeError& e) {
  return BackendFailure{e.kind(), e.to_error()};
}

// The challenge answer for the debug log, with its token masked: the token proves the device
// for one upgrade and must not be readable from a log. The answer is not signed, so it may be
// anything: it is read into the flat document (no recursion however deep it nests) and only the
// token's text is replaced; the rest is logged as received, shown escaped by the caller.
std::string masked_challenge_body(const std::string& body) {
  if (body.find("challengeToken") == std::string::npos) return body;
  const json::Document doc = json::Document::parse(body);
  if (!doc.has_root() || doc.node(0).kind != json::Kind::Object) return body;
  std::string out = body;
  // Replaced from the last one, so the offsets of the earlier ones stay valid.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;
  json::MemberCursor members(json::Val{&doc, 0});
  json::Member m;
  while (members.next(m)) {
    if (doc.str(m.key) == "challengeToken")
      tokens.emplace_back(doc.node(m.value).begin, doc.node(m.value).end);
  }
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    out.replace(it->first, it->second - it->first, "\"***\"");
  }
  return out;
}

// The backend's reason in an answer without a token: the "error" text of an error body, else the
// body itself, quoted (control characters escaped, so it cannot forge a log line) and cut short.
std::string refusal_text(const std::string& body) {
  if (auto parsed = model::api::ErrorBody::deserialize(body))
    return json::debug_quote(parsed->error);
  constexpr std::size_t kShown = 200;
  const std::string shown =
      core::crypto::utf8_lossy(std::string_view(body).substr(0, std::min(body.size(), kShown)));
  return json::debug_quote(shown) + (body.size() > kShown ? "..." : "");
}

}  // namespace

BackendFailure BackendFailure::with_kind(BackendErrorKind k, std::string message) {
  return BackendFailure{
      k, core::Error(std::string(backend::display(k)), core::Error(std::move(message)))};
}

// ---- token cache ----

JwtTokenCache::JwtTokenCache(Clock now) : clock_(std::move(now)) {}

std::chrono::steady_clock::time_point JwtTokenCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> JwtTokenCache::valid_token() const {
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::optional<std::string> token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fetched_at = fetched_at_;
    token = token_;
  }
  if (!fetched_at || !token) return std::nullopt;
  // Whole seconds, as the age is counted: 43,199.9 s is still valid, 43,200 s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *fetched_at);
  if (age >= kLifetime) return std::nullopt;
  return token;
}

void JwtTokenCache::store(std::string token) {
  const auto at = now();
  std::lock_guard<std::mutex> lock(mu_);
  fetched_at_ = at;
  token_ = std::move(token);
}

void JwtTokenCache::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  fetched_at_.reset();
  token_.reset();
}

JwtTokenCache& JwtTokenCache::process() {
  static JwtTokenCache cache;
  return cache;
}

void clear_jwt_token_cache() { JwtTokenCache::process().clear(); }

// ---- challenge and token ----

core::Task<core::Result<model::api::AuthChallenge, BackendFailure>> get_auth_challenge(
    const DorvaleClient& client, core::Url base_url) {
  auto url = url_join(base_url, "v1/devices/auth-challenge");
  if (!url) {
    QLOG_ERROR("URL '{}' is invalid", net::redact_url(base_url));
    co_return core::fail(BackendFailure::plain(url.error()));
  }
  QLOG_DEBUG("Getting auth challenge at {}", net::redact_url(*url));
  const std::string device_id = client.device_id();

  net::Request request;
  request.method = "POST";
  request.url = *url;
  std::vector<std::pair<std::string, std::string>> form{{"device_id", device_id}};
  request.set_form_body(form);
  auto response = co_await client.http_client().send(std::move(request));
  if (!response) {
    co_return core::fail(from_challenge_error(auth_challenge_error(response.error())));
  }
  QLOG_DEBUG("Auth challenge response: {}", net::describe_response(*response));
  if (response->is_error()) {
    co_return core::fail(from_challenge_error(auth_challenge_error(*response)));
  }
  std::string body = core::crypto::is_valid_utf8(response->body)
                         ? std::move(response->body)
                         : core::crypto::utf8_lossy(response->body);
  QLOG_DEBUG("Auth challenge response's body: {}",
             core::shown_escaped(masked_challenge_body(body)));
  auto challenge = model::api::AuthChallenge::deserialize(body);
  if (!challenge) {
    co_return core::fail(BackendFailure::plain(core::Error(
        "Unable to parse auth challenge: " + core::shown_escaped(challenge.error().display()))));
  }
  co_return std::move(*challenge);
}

core::Task<core::Result<std::string, BackendFailure>> get_jwt_token(const DorvaleClient& client,
                                                                    JwtTokenCache& cache) {
  auto getting = get_jwt_token(client, cache, platform::system_proxy());
  co_return co_await std::move(getting);
}

core::Task<core::Result<std::string, BackendFailure>> get_jwt_token(
    const DorvaleClient& client, JwtTokenCache& cache, const platform::SystemProxy& system_proxy) {
  if (auto cached = cache.valid_token()) {
    QLOG_DEBUG("JWT token is still valid, returning cached token");
    co_return std::move(*cached);
  }
  QLOG_DEBUG("JWT token cache is invalid, fetching new token");

  auto asking = get_auth_challenge(client, client.settings().get(store::db::setting::dorvale_url));
  auto challenge = co_await std::move(asking);
  if (!challenge) co_return core::fail(std::move(challenge).error());
  const std::string signature = client.sign(*challenge);

  auto url =
      url_join(client.settings().get(store::db::setting::dorvale_url), "/v1/devices/auth-token");
  if (!url) co_return core::fail(BackendFailure::plain(url.error()));
  // This request goes where the machine's proxy configuration sends it, whatever the `proxy`
  // setting says; when the two agree the backend client (and its open connections) serves.
  const std::optional<std::string> proxy = system_proxy.for_url(*url);
  auto http = client.http_client_via(proxy);
  if (!http) co_return core::fail(BackendFailure::plain(http.error().to_error()));
  net::Request request;
  request.method = "GET";
  request.url = *url;
  request.add_header("X-Auth-Challenge-Token", challenge->challenge_token)
      .add_header("X-Auth-Challenge-Signature", signature)
      .add_header("X-KIV-Key-Ids", net::sigv4::dorvale_public_key_id())
      .add_header("User-Agent", std::string(backend::kUserAgent));
  auto response = co_await http->send(std::move(request));
  if (!response) co_return core::fail(BackendFailure::plain(response.error().to_error()));

  // The status is not looked at: an answer counts when its body is a token.
  auto token = model::api::JwtToken::deserialize(response->body);
  if (!token) {
    // Without a token the answer is the backend's refusal as a rule: its status and error text
    // say why, where the reader's "missing field" alone does not.
    co_return core::fail(BackendFailure::plain(
        core::Error(fmt::format("Token request status: {} - error: {}", response->status,
                                refusal_text(response->body)),
                    core::Error("no token in the answer: " + token.error().display()))));
  }
  QLOG_DEBUG("Caching new JWT token");
  cache.store(token->token);
  co_return std::move(token->token);
}

}  // namespace quarn::client::backend
