#include "client/websocket/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "client/backend/agent_http_client.h"
#include "client/backend/auth.h"
#include "core/deadline.h"
#include "logger/logger.h"
#include "net/connect.h"
#include "net/dorvale_public_key.h"
#include "net/url.h"

namespace quarn::client::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using backend::BackendErrorKind;
using backend::DorvaleClient;
using backend::get_auth_challenge;
using backend::get_jwt_token;
using backend::JwtTokenCache;
using boost::system::error_code;

namespace {
constexpr std::string_view kLogTarget = "quarn::websockets";

// A header value the request line may carry: no control characters but tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The request target: the socket URL's path ("/" when empty) and query, as it serialises them.
std::string request_target(const core::Url& url) {
  std::string target = url.request_target();
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  return target;
}

enum class Transport { Direct, PlainProxy, TlsProxy };

std::uint16_t port_of(const core::Url& url) {
  if (url.port()) return *url.port();
  return url.scheme() == "wss" ? 443 : 80;
}

// What the upgrade needs, gathered before any connection is opened.
struct UpgradePlan {
  core::Url socket_url;
  std::string address;  // host:port, as the Host header and the connect address show it
  bool wss = false;
  UpgradeHeaders headers;
};

// The way to the backend and the proxy it goes through.
struct Route {
  Transport transport = Transport::Direct;
  std::optional<net::ProxyConfig> proxy;
};

}  // namespace

core::Url socket_url_for(const core::Url& websocket_url, std::string_view device_id) {
  core::Url url(websocket_url);
  // Every byte but the unreserved ones is percent-encoded, so an id (a migration's new id comes
  // from the backend) can never add or change a query parameter ("&", "=", "+", "#").
  url.set_query("device_id=" + core::percent_encoded(device_id));
  return url;
}

std::optional<std::string> connect_address(const core::Url& socket_url) {
  if (socket_url.host().empty()) return std::nullopt;
  return socket_url.host() + ":" + std::to_string(port_of(socket_url));
}

net::Headers UpgradeHeaders::to_headers() const {
  return {{"Host", host},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", websocket_key},
          {"X-Auth-Challenge-Token", challenge_token},
          {"X-Auth-Challenge-Signature", challenge_signature},
          {"X-KIV-Key-Ids", key_id},
          {"X-Release-Channel", release_channel},
          {"User-Agent", std::string(backend::kUserAgent)},
          {"Authorization", "Bearer " + bearer_token}};
}

namespace {

// The upgrade's credentials and headers, in the order the backend sees them asked for: a
// challenge from `base_url`, then the bearer token (which asks for its own challenge when none
// is cached). Every header value is checked before anything is sent.
core::Task<core::Result<UpgradePlan, ConnectError>> plan_upgrade(
    core::Url base_url, core::Url websocket_url, const DorvaleClient& client, JwtTokenCache& cache,
    const platform::SystemProxy& system_proxy) {
  auto asking = get_auth_challenge(client, base_url);
  auto challenge = co_await std::move(asking);
  if (!challenge) co_return core::fail(std::move(challenge).error());
  const std::string signature = client.sign(*challenge);
  const std::string device_id = client.device_id();
  const std::string release_channel = client.settings().get(store::db::setting::release_channel);

  UpgradePlan plan;
  plan.socket_url = socket_url_for(websocket_url, device_id);
  QLOG_DEBUG("Getting auth for websocket connection: {}", net::redact_url(plan.socket_url));
  auto address = connect_address(plan.socket_url);
  if (!address) co_return core::fail(ConnectError::plain(core::Error("Websocket host missing")));
  plan.address = std::move(*address);
  plan.wss = plan.socket_url.scheme() == "wss";

  auto getting_token = get_jwt_token(client, cache, system_proxy);
  auto token = co_await std::move(getting_token);
  if (!token) co_return core::fail(std::move(token).error());

  UpgradeHeaders& headers = plan.headers;
  headers.host = plan.address;
  headers.challenge_token = challenge->challenge_token;
  headers.challenge_signature = signature;
  headers.key_id = net::sigv4::dorvale_public_key_id();
  headers.release_channel = release_channel;
  headers.bearer_token = std::move(*token);
  for (const auto& [name, value] : headers.to_headers()) {
    // The error names the header only: its value may be a credential.
    if (!valid_header_value(value)) {
      co_return core::fail(
          ConnectError::plain(core::Error("Invalid value for the upgrade header " + name)));
    }
  }
  co_return std::move(plan);
}

// Direct, or through the `proxy` setting (TLS to the proxy when its URL is https and the socket
// is wss). Logs the way taken.
core::Result<Route, ConnectError> choose_route(const std::optional<std::string>& proxy,
                                               const UpgradePlan& plan) {
  Route route;
  if (proxy) {
    route.transport =
        (proxy->starts_with("https://") && plan.wss) ? Transport::TlsProxy : Transport::PlainProxy;
    auto parsed = net::parse_proxy_url(*proxy);
    if (!parsed) return core::fail(ConnectError::plain(parsed.error().to_error()));
    if (!parsed->port_given) {
      return core::fail(
          ConnectError::plain(core::Error("Proxy address " + parsed->display() + " has no port")));
    }
    route.proxy = std::move(*parsed);
  }
  switch (route.transport) {
    case Transport::Direct:
      QLOG_DEBUG("Getting TcpStream (direct) - {}", plan.address);
      break;
    case Transport::PlainProxy:
      QLOG_DEBUG("Establishing a socket connection (plain http proxy) - {}",
                 route.proxy->display());
      break;
    case Transport::TlsProxy:
      QLOG_DEBUG("Establishing a socket connection (https proxy) - {}", route.proxy->display());
      break;
  }
  return route;
}

// TCP to the backend or the proxy, the tunnel, and TLS exactly when the socket URL is "wss".
core::Task<core::Result<net::AnyStream, ConnectError>> open_transport(
    const UpgradePlan& plan, const Route& route, std::chrono::milliseconds timeout) {
  // The socket URL's host as it serialises it (an IPv6 address without its brackets).
  std::string host = plan.socket_url.host();
  if (plan.socket_url.host_kind() == core::Url::HostKind::Ipv6)
    host = host.substr(1, host.size() - 2);
  net::ConnectionTarget target{plan.wss ? "wss" : "ws", std::move(host), port_of(plan.socket_url)};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto connecting = net::connect(target, route.proxy, deadline, nullptr);
  auto stream = co_await std::move(connecting);
  if (!stream) {
    if (route.transport == Transport::Direct && stream.error().is_timeout()) {
      co_return core::fail(
          ConnectError::plain(core::Error("TcpStream::connect timed out for " + plan.address)));
    }
    co_return core::fail(ConnectError::plain(stream.error().to_error()));
  }
  co_return std::move(*stream);
}

// The failure of a refused or broken upgrade. A direct upgrade refused with 401 clears the token
// cache: the backend no longer takes that token.
ConnectError upgrade_failure(const error_code& ec, unsigned status, Transport transport,
                             JwtTokenCache& cache) {
  if (ec != websocket::error::upgrade_declined)
    return ConnectError::plain(core::Error(ec.message()));
  std::string message = fmt::format("Status code: {}. {}", status, ec.message());
  if (transport != Transport::Direct) return ConnectError::plain(core::Error(message));
  if (status == 401) {
    QLOG_INFO("Clearing JWT token cache due to 401 auth error");
    cache.clear();
  }
  const BackendErrorKind kind = (status >= 500 && status <= 599) ? BackendErrorKind::ServerError
                                                                 : BackendErrorKind::ClientError;
  return ConnectError::with_kind(kind, std::move(message));
}

// The websocket upgrade on an open stream, with the plan's headers in their order.
core::Task<core::Result<Connection, ConnectError>> upgrade(net::AnyStream stream,
                                                           const UpgradePlan& plan,
                                                           Transport transport,
                                                           JwtTokenCache& cache,
                                                           std::chrono::milliseconds timeout) {
  auto ws = std::make_unique<WebSocket>(std::move(stream));
  ws->set_option(
      websocket::stream_base::decorator([headers = plan.headers](websocket::request_type& req) {
        // Rebuild the header block in the order the backend expects, keeping the websocket key
        // the client made (it checks the server's accept value against it).
        UpgradeHeaders sent = headers;
        sent.websocket_key = std::string(req[http::field::sec_websocket_key]);
        req.clear();
        for (const auto& [name, value] : sent.to_headers()) req.insert(name, value);
      }));

  websocket::response_type response;
  const std::string request_line_target = request_target(plan.socket_url);
  auto ex = co_await asio::this_coro::executor;
  core::Deadline deadline(ex, std::chrono::steady_clock::now() + timeout);
  WebSocket* raw = ws.get();
  deadline.watch([raw] { raw->next_layer().close(); });
  auto [ec] = co_await ws->async_handshake(response, plan.address, request_line_target,
                                           asio::as_tuple(asio::use_awaitable));
  deadline.clear();
  if (ec) {
    if (deadline.expired())
      co_return core::fail(ConnectError::plain(core::Error("conn::handshake timed out")));
    co_return core::fail(upgrade_failure(ec, response.result_int(), transport, cache));
  }

  Connection connection;
  connection.status = response.result_int();
  for (const auto& field : response) {
    connection.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // The decorator holds the credentials; drop it with the handshake done.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  connection.ws = std::move(ws);
  co_return std::move(connection);
}

}  // namespace

core::Task<core::Result<Connection, ConnectError>> connect_websocket(
    core::Url base_url, core::Url websocket_url, std::optional<std::string> proxy,
    std::shared_ptr<DorvaleClient> client, ConnectOptions options) {
  JwtTokenCache& cache = options.token_cache ? *options.token_cache : JwtTokenCache::process();
  const platform::SystemProxy& system_proxy =
      options.system_proxy ? *options.system_proxy : platform::system_proxy();

  auto planning =
      plan_upgrade(std::move(base_url), std::move(websocket_url), *client, cache, system_proxy);
  auto plan = co_await std::move(planning);
  if (!plan) co_return core::fail(std::move(plan).error());

  auto route = choose_route(proxy, *plan);
  if (!route) co_return core::fail(std::move(route).error());

  auto opening = open_transport(*plan, *route, options.connect_timeout);
  auto stream = co_await std::move(opening);
  if (!stream) co_return core::fail(std::move(stream).error());

  auto upgrading =
      upgrade(std::move(*stream), *plan, route->transport, cache, options.handshake_timeout);
  auto connection = co_await std::move(upgrading);
  if (!connection) co_return core::fail(std::move(connection).error());
  QLOG_DEBUG("Socket connection established");
  co_return std::move(*connection);
}

}  // namespace quarn::client::websocket
