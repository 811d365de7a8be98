#pragma once

// The websocket connection to the backend.
//
// Every connection attempt proves the device's identity twice in the upgrade request: with a
// one-time authentication challenge signed by the device key, and with a bearer token (a JWT)
// that the backend issues for another signed challenge (both from `client/backend/auth.h`). The
// token is dropped from its cache when a direct upgrade is refused with 401.
//
// The connection runs directly or through the `proxy` setting. Through a proxy the agent asks
// for a tunnel (HTTP CONNECT to the backend's host and port; TLS to the proxy itself when its URL
// is https) and runs TLS with the backend inside it, checking the backend's certificate and host
// name. Every network step is bounded in time.

#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/backend/auth.h"
#include "client/backend/dorvale_client.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/url.h"
#include "net/any_stream.h"
#include "net/http_types.h"
#include "platform/system_proxy.h"

namespace quarn::client::websocket {

using WebSocket = boost::beast::websocket::stream<net::AnyStream>;

// A failed step of a connection attempt (the challenge and token requests included).
using ConnectError = backend::BackendFailure;

// An open websocket with the backend's answer to the upgrade.
struct Connection {
  std::unique_ptr<WebSocket> ws;
  unsigned status = 0;
  net::Headers headers;
};

// Seams and bounds of one connection attempt; the defaults are the agent's.
struct ConnectOptions {
  // Opening the connection (TCP, and the proxy tunnel and TLS where they apply).
  std::chrono::milliseconds connect_timeout{10'000};
  // The websocket upgrade (request and answer).
  std::chrono::milliseconds handshake_timeout{10'000};
  backend::JwtTokenCache* token_cache = nullptr;  // null: the process's cache
  // The proxy configuration of the token request; null: the operating system's.
  const platform::SystemProxy* system_proxy = nullptr;
};

// The websocket URL with its query replaced by "device_id=<id>".
core::Url socket_url_for(const core::Url& websocket_url, std::string_view device_id);

// Host and port of the socket URL as the "Host" header and the connect address show them: the
// host as the URL serialises it (an IPv6 address in brackets), ":", the explicit port or 443 for
// "wss" and 80 for any other scheme. Nothing when the URL has no host.
std::optional<std::string> connect_address(const core::Url& socket_url);

// The eleven upgrade headers after the request line, in the order they are sent.
struct UpgradeHeaders {
  std::string host;           // the connect address
  std::string websocket_key;  // filled in by the websocket client
  std::string challenge_token;
  std::string challenge_signature;
  std::string key_id;
  std::string release_channel;
  std::string bearer_token;

  net::Headers to_headers() const;
};

// Opens an authenticated websocket to the backend: a challenge from `base_url`, the device id and
// release channel of `client`, the socket URL of `websocket_url`, a bearer token, then the
// connection (directly when `proxy` is absent, else through it) and the upgrade. Waits at most
// `options.connect_timeout` for the connection and `options.handshake_timeout` for the upgrade.
// A direct upgrade refused with an HTTP status gives ServerError (5xx) or ClientError ("Status
// code: <status>. <reason>"), and a 401 clears the token cache; the challenge's errors keep their
// kind; every other failure has none. Logs at DEBUG; never logs credentials.
core::Task<core::Result<Connection, ConnectError>> connect_websocket(
    core::Url base_url, core::Url websocket_url, std::optional<std::string> proxy,
    std::shared_ptr<backend::DorvaleClient> client, ConnectOptions options);

}  // namespace quarn::client::websocket
