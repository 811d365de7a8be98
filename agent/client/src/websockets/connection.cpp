/*
 * Authenticates the device with the backend and opens the websocket. A connection attempt asks for
 * a challenge and signs it, builds the socket URL and connect address, and gets a bearer token
 * from the cache or through a second signed challenge. It then validates every upgrade header
 * value, opens the stream directly or through a proxy, and performs the upgrade under a deadline.
 * `JwtTokenCache` is the only state shared between attempts: `get_jwt_token` reads and fills it,
 * and `connect_websocket` clears it when a direct upgrade is refused with 401.
 */
#include "websockets/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <nlohmann/json.hpp>

#include "crypto/utf8.h"
#include "http_client.h"
#include "logger/logger.h"
#include "net/connect.h"
#include "net/deadline.h"
#include "net/http_client.h"
#include "sigv4/dorvale_public_key.h"
#include "utils/json_reader.h"

namespace quarn::websockets {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "quarn::websockets";
constexpr std::string_view kClientLogTarget = "quarn::dorvale_client";

// Logs under the backend client's target rather than the websocket one; used for the challenge and
// token requests.
#define QLOG_CLIENT(level, ...) QLOG_AT(level, kClientLogTarget, __VA_ARGS__)

// Keeps the challenge error's kind, so the caller's wait before retrying can depend on it.
ConnectError from_challenge_error(const dorvale_client::AuthChallengeError& e) {
  return ConnectError{e.kind(), e.to_error()};
}

// The challenge answer for the debug log, with its token masked: the token proves the device
// for one upgrade and must not be readable from a log. The answer is not signed, so it may be
// anything: it is read into the flat document (no recursion however deep it nests) and only the
// token's text is replaced; the rest is logged as received.
std::string masked_challenge_body(const std::string& body) {
  // Fast path: without the key text there is nothing to mask, and the body is returned without
  // being parsed.
  if (body.find("challengeToken") == std::string::npos) return body;
  const utils::json::Document doc = utils::json::Document::parse(body);
  // A body that does not parse, or whose root is not an object, is returned as it is.
  if (!doc.has_root() || doc.node(0).kind != utils::json::Kind::Object) return body;
  std::string out = body;
  // Replaced from the last one, so the offsets of the earlier ones stay valid.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tokens;
  utils::json::MemberCursor members(utils::json::Val{&doc, 0});
  utils::json::Member m;
  // Only top-level members are looked at, and every member named challengeToken is recorded, so a
  // duplicated key is masked each time it appears.
  while (members.next(m)) {
    if (doc.str(m.key) == "challengeToken")
      tokens.emplace_back(doc.node(m.value).begin, doc.node(m.value).end);
  }
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    out.replace(it->first, it->second - it->first, "\"***\"");
  }
  return out;
}

// A header value the request line may carry: no control characters but tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. CR and LF are refused, which stops a
    // value from ending its header line early.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The request target: the socket URL's path ("/" when empty) and query.
std::string request_target(const boost::urls::url_view& url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

// How the stream to the backend is reached. It is chosen from the proxy setting and the socket
// scheme, and it decides the log line and the error handling.
enum class Transport { Direct, PlainProxy, TlsProxy };

std::uint16_t port_of(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  // Any scheme other than wss falls back to 80, unexpected schemes included.
  return url.scheme() == "wss" ? 443 : 80;
}

}  // namespace

ConnectError ConnectError::with_kind(BackendErrorKind k, std::string message) {
  // Nests `message` under the kind's text, so `display()` shows both layers.
  return ConnectError{k, Error(std::string(dorvale_client::display(k)), Error(std::move(message)))};
}

// ---- token cache ----

JwtTokenCache::JwtTokenCache(Clock now) : clock_(std::move(now)) {}

std::chrono::steady_clock::time_point JwtTokenCache::now() const {
  // A null clock means the real monotonic clock. A test clock drives both the stamp in `store` and
  // the age check.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> JwtTokenCache::valid_token() const {
  // The fields are copied under the lock and the age is computed outside it, so the clock is never
  // called with the mutex held.
  std::optional<std::chrono::steady_clock::time_point> fetched_at;
  std::optional<std::string> token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fetched_at = fetched_at_;
    token = token_;
  }
  // Both fields are set and cleared together, so either one being empty means there is no token.
  if (!fetched_at || !token) return std::nullopt;
  // Whole seconds, as the age is counted: 43,199.9 s is still valid, 43,200 s is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now() - *fetched_at);
  // The clock is steady, so a change of wall-clock time neither extends nor shortens the lifetime.
  if (age >= kLifetime) return std::nullopt;
  return token;
}

void JwtTokenCache::store(std::string token) {
  // The instant is taken before locking. When two stores race, the last one to take the lock keeps
  // its token and stamp.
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
  // A function-local static, built once on first use with the real clock; its initialisation is
  // thread-safe.
  static JwtTokenCache cache;
  return cache;
}

void clear_jwt_token_cache() { JwtTokenCache::process().clear(); }

// ---- challenge and token ----

rt::Task<Result<dorvale_client::AuthChallenge, ConnectError>> get_auth_challenge(
    const DorvaleClient& client, boost::urls::url base_url) {
  auto url = dorvale_client::url_join(base_url, "v1/devices/auth-challenge");
  // An unusable join is reported without a kind, and only a redacted base URL is logged.
  if (!url) {
    QLOG_CLIENT(log::Level::Error, "URL '{}' is invalid", net::redact_url(base_url));
    co_return fail(ConnectError::plain(url.error()));
  }
  QLOG_CLIENT(log::Level::Debug, "Getting auth challenge at {}", net::redact_url(*url));
  const std::string device_id = client.device_id();

  net::Request request;
  request.method = "POST";
  request.url = *url;
  // The device id travels in the form body, not in the URL.
  std::vector<std::pair<std::string, std::string>> form{{"device_id", device_id}};
  request.set_form_body(form);
  auto response = co_await client.http_client().send(std::move(request));
  if (!response) {
    co_return fail(from_challenge_error(dorvale_client::auth_challenge_error(response.error())));
  }
  QLOG_CLIENT(log::Level::Debug, "Auth challenge response: {}", net::describe_response(*response));
  // Any 4xx or 5xx answer is an error whose kind is derived from the response. Every other status,
  // 3xx included, goes on to be read as a challenge.
  if (response->status >= 400 && response->status <= 599) {
    co_return fail(from_challenge_error(dorvale_client::auth_challenge_error(*response)));
  }
  // Invalid UTF-8 is replaced lossily rather than refused, so both the log and the reader get
  // text.
  std::string body = crypto::is_valid_utf8(response->body) ? std::move(response->body)
                                                           : crypto::utf8_lossy(response->body);
  QLOG_CLIENT(log::Level::Debug, "Auth challenge response's body: {}", masked_challenge_body(body));
  auto challenge = dorvale_client::AuthChallenge::deserialize(body);
  if (!challenge) {
    co_return fail(ConnectError::plain(
        Error("Unable to parse auth challenge: " + challenge.error().display())));
  }
  co_return std::move(*challenge);
}

rt::Task<Result<std::string, ConnectError>> get_jwt_token(const DorvaleClient& client,
                                                          JwtTokenCache& cache) {
  // Takes the proxy source from the machine's configuration; the three-argument overload accepts
  // it as a seam.
  auto getting = get_jwt_token(client, cache, platform::system_proxy());
  co_return co_await std::move(getting);
}

rt::Task<Result<std::string, ConnectError>> get_jwt_token(
    const DorvaleClient& client, JwtTokenCache& cache, const platform::SystemProxy& system_proxy) {
  // A valid cached token skips both network requests, so no second challenge is asked for or
  // signed.
  if (auto cached = cache.valid_token()) {
    QLOG_CLIENT(log::Level::Debug, "JWT token is still valid, returning cached token");
    co_return std::move(*cached);
  }
  QLOG_CLIENT(log::Level::Debug, "JWT token cache is invalid, fetching new token");

  // The token's challenge comes from the client's `dorvale_url`, not from the base URL that a
  // connection attempt was given.
  auto asking = get_auth_challenge(client, client.dorvale_url());
  auto challenge = co_await std::move(asking);
  if (!challenge) co_return fail(std::move(challenge).error());
  const std::string signature = client.sign(*challenge);

  auto url = dorvale_client::url_join(client.dorvale_url(), "/v1/devices/auth-token");
  if (!url) co_return fail(ConnectError::plain(url.error()));
  // This request goes where the machine's proxy configuration sends it, whatever the `proxy`
  // setting says; when the two agree the backend client (and its open connections) serves.
  const std::optional<std::string> proxy = system_proxy.for_url(*url);
  auto http = client.http_client_via(proxy);
  // Fails without a kind when no HTTP client can be made for the chosen proxy.
  if (!http) co_return fail(ConnectError::plain(http.error().to_error()));
  net::Request request;
  request.method = "GET";
  request.url = *url;
  request.add_header("X-Auth-Challenge-Token", challenge->challenge_token)
      .add_header("X-Auth-Challenge-Signature", signature)
      .add_header("X-KIV-Key-Ids", sigv4::dorvale_public_key_id())
      .add_header("User-Agent", std::string(http_client::kUserAgent));
  auto response = co_await http->send(std::move(request));
  if (!response) co_return fail(ConnectError::plain(response.error().to_error()));

  // The status is not looked at: an answer counts when its body is a token.
  auto token = dorvale_client::JwtToken::deserialize(response->body);
  // A body that is not a token fails without a kind, so an error status with any other body ends
  // here.
  if (!token) co_return fail(ConnectError::plain(token.error()));
  QLOG_CLIENT(log::Level::Debug, "Caching new JWT token");
  // Stored before returning, so later attempts within the lifetime reuse the token.
  cache.store(token->token);
  co_return std::move(token->token);
}

// ---- connection ----

boost::urls::url socket_url_for(const boost::urls::url_view& websocket_url,
                                std::string_view device_id) {
  // The copy keeps the scheme, host, port and path, and any query it had is dropped. For example,
  // the id a&b=c gives device_id=a%26b%3Dc.
  boost::urls::url url(websocket_url);
  // Every byte but the unreserved ones is percent-encoded, so an id (a migration's new id comes
  // from the backend) can never add or change a query parameter ("&", "=", "+", "#").
  url.set_encoded_query("device_id=" +
                        boost::urls::encode(device_id, boost::urls::unreserved_chars));
  return url;
}

std::optional<std::string> connect_address(const boost::urls::url_view& socket_url) {
  // A URL with no authority or an empty host has no address; `connect_websocket` turns this into
  // "Websocket host missing".
  if (!socket_url.has_authority() || socket_url.encoded_host().empty()) return std::nullopt;
  return std::string(socket_url.encoded_host()) + ":" + std::to_string(port_of(socket_url));
}

net::Headers UpgradeHeaders::to_headers() const {
  // The order here is the order on the wire, because the decorator rebuilds the request from this
  // list. Authorization is the bearer token prefixed with "Bearer ".
  return {{"Host", host},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", websocket_key},
          {"X-Auth-Challenge-Token", challenge_token},
          {"X-Auth-Challenge-Signature", challenge_signature},
          {"X-KIV-Key-Ids", key_id},
          {"X-Release-Channel", release_channel},
          {"User-Agent", std::string(http_client::kUserAgent)},
          {"Authorization", "Bearer " + bearer_token}};
}

rt::Task<Result<Connection, ConnectError>> connect_websocket(boost::urls::url base_url,
                                                             boost::urls::url websocket_url,
                                                             std::optional<std::string> proxy,
                                                             std::shared_ptr<DorvaleClient> client,
                                                             ConnectOptions options) {
  // A cache passed in `options` replaces the process cache for both the token lookup and the clear
  // on 401.
  JwtTokenCache& cache = options.token_cache ? *options.token_cache : JwtTokenCache::process();

  // This challenge, asked at `base_url`, goes into the upgrade headers. `get_jwt_token` asks for
  // its own challenge only when no valid token is cached.
  auto challenge = co_await get_auth_challenge(*client, base_url);
  if (!challenge) co_return fail(std::move(challenge).error());
  const std::string signature = client->sign(*challenge);
  const std::string device_id = client->device_id();
  const std::string release_channel = client->release_channel();

  // The socket URL and address are worked out before the token, so a URL without a host fails
  // without any token request.
  const boost::urls::url socket_url = socket_url_for(websocket_url, device_id);
  QLOG_DEBUG("Getting auth for websocket connection: {}", net::redact_url(socket_url));
  const auto address = connect_address(socket_url);
  if (!address) co_return fail(ConnectError::plain(Error("Websocket host missing")));
  const bool wss = socket_url.scheme() == "wss";

  const platform::SystemProxy& system_proxy =
      options.system_proxy ? *options.system_proxy : platform::system_proxy();
  auto getting_token = get_jwt_token(*client, cache, system_proxy);
  auto token = co_await std::move(getting_token);
  if (!token) co_return fail(std::move(token).error());

  UpgradeHeaders headers;
  headers.host = *address;
  headers.challenge_token = challenge->challenge_token;
  headers.challenge_signature = signature;
  headers.key_id = sigv4::dorvale_public_key_id();
  headers.release_channel = release_channel;
  headers.bearer_token = std::move(*token);
  // Checked over the final list, so a control character from the backend's token or challenge, or
  // from the settings, stops the attempt before any connection opens.
  for (const auto& [name, value] : headers.to_headers()) {
    // The error names the header only: its value may be a credential.
    if (!valid_header_value(value)) {
      co_return fail(ConnectError::plain(Error("Invalid value for the upgrade header " + name)));
    }
  }

  Transport transport = Transport::Direct;
  std::optional<net::ProxyConfig> proxy_config;
  if (proxy) {
    // A TLS hop to the proxy is used only for an https proxy with a wss target; an https proxy
    // with a ws target counts as a plain proxy.
    transport =
        (proxy->starts_with("https://") && wss) ? Transport::TlsProxy : Transport::PlainProxy;
    auto parsed = net::parse_proxy_url(*proxy);
    if (!parsed) co_return fail(ConnectError::plain(parsed.error().to_error()));
    // The proxy URL must name its port explicitly; no default port is assumed.
    if (!parsed->port_given) {
      co_return fail(
          ConnectError::plain(Error("Proxy address " + parsed->display() + " has no port")));
    }
    proxy_config = std::move(*parsed);
  }
  switch (transport) {
    case Transport::Direct:
      QLOG_DEBUG("Getting TcpStream (direct) - {}", *address);
      break;
    case Transport::PlainProxy:
      QLOG_DEBUG("Establishing a socket connection (plain http proxy) - {}",
                 proxy_config->display());
      break;
    case Transport::TlsProxy:
      QLOG_DEBUG("Establishing a socket connection (https proxy) - {}", proxy_config->display());
      break;
  }

  // The origin to reach: TLS exactly when the socket URL is "wss".
  boost::urls::url target(socket_url);
  target.remove_userinfo();
  target.remove_query();
  target.remove_fragment();
  target.set_encoded_path("/");
  target.set_scheme(wss ? "wss" : "ws");
  target.set_port_number(port_of(socket_url));

  // One absolute deadline covers the TCP connect, the proxy tunnel and TLS together.
  const auto connect_deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  auto connecting = net::connect(target, proxy_config, connect_deadline, nullptr);
  auto stream = co_await std::move(connecting);
  if (!stream) {
    // Only a direct time-out gets its own message naming the address; proxy time-outs keep the
    // connector's text.
    if (transport == Transport::Direct && stream.error().is_timeout()) {
      co_return fail(ConnectError::plain(Error("TcpStream::connect timed out for " + *address)));
    }
    co_return fail(ConnectError::plain(stream.error().to_error()));
  }

  auto ws = std::make_unique<WebSocket>(std::move(*stream));
  // The lambda captures `headers` by value, so the credentials live as long as the decorator, not
  // this frame.
  ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // Rebuild the header block in the order the backend expects, keeping the websocket key the
    // client made (it checks the server's accept value against it).
    UpgradeHeaders sent = headers;
    sent.websocket_key = std::string(req[http::field::sec_websocket_key]);
    // Clearing also removes the fields the websocket client set by default, so the request carries
    // exactly the listed headers.
    req.clear();
    for (const auto& [name, value] : sent.to_headers()) req.insert(name, value);
  }));

  websocket::response_type response;
  const std::string request_line_target = request_target(socket_url);
  auto ex = co_await asio::this_coro::executor;
  // On expiry the watcher closes the underlying stream, which makes the pending handshake fail;
  // `expired()` then tells that case apart from other errors.
  net::Deadline deadline(ex, std::chrono::steady_clock::now() + options.handshake_timeout);
  WebSocket* raw = ws.get();
  deadline.watch([raw] { raw->next_layer().close(); });
  auto [ec] = co_await ws->async_handshake(response, *address, request_line_target,
                                           asio::as_tuple(asio::use_awaitable));
  // Cleared as soon as the handshake returns, so the watcher cannot close a connection that
  // succeeded.
  deadline.clear();
  if (ec) {
    if (deadline.expired()) {
      co_return fail(ConnectError::plain(Error("conn::handshake timed out")));
    }
    // `upgrade_declined` means the server answered with a status other than 101, and `response`
    // holds that answer.
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = response.result_int();
      std::string message = fmt::format("Status code: {}. {}", status, ec.message());
      // Through a proxy, a refusal gets no kind and leaves the token cache untouched.
      if (transport != Transport::Direct) co_return fail(ConnectError::plain(Error(message)));
      if (status == 401) {
        QLOG_INFO("Clearing JWT token cache due to 401 auth error");
        cache.clear();
      }
      // Every refusal outside 5xx is ClientError, the 401 that cleared the cache and, say, 403 or
      // 404 alike.
      const BackendErrorKind kind = (status >= 500 && status <= 599)
                                        ? BackendErrorKind::ServerError
                                        : BackendErrorKind::ClientError;
      co_return fail(ConnectError::with_kind(kind, std::move(message)));
    }
    co_return fail(ConnectError::plain(Error(ec.message())));
  }

  Connection connection;
  // The status and headers of the upgrade answer are copied for the caller.
  connection.status = response.result_int();
  for (const auto& field : response) {
    connection.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // The decorator holds the credentials; drop it with the handshake done.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  connection.ws = std::move(ws);
  QLOG_DEBUG("Socket connection established");
  co_return std::move(connection);
}

}  // namespace quarn::websockets
