#pragma once

// The device token and the websocket connection to the backend.
//
// Every connection attempt proves the device's identity twice in the upgrade request: with a
// one-time authentication challenge signed by the device key, and with a bearer token (a JWT)
// that the backend issues for another signed challenge. The token is cached for the process for
// 12 hours (`JwtTokenCache`) and dropped when a direct upgrade is refused with 401.
//
// The connection runs directly or through the `proxy` setting. Through a proxy the agent asks
// for a tunnel (HTTP CONNECT to the backend's host and port; TLS to the proxy itself when its URL
// is https) and runs TLS with the backend inside it, checking the backend's certificate and host
// name. Every network step is bounded in time.

#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "dorvale_client/bodies.h"
#include "dorvale_client/dorvale_client.h"
#include "net/any_stream.h"
#include "net/http_types.h"

namespace quarn::websockets {

using WebSocket = boost::beast::websocket::stream<net::AnyStream>;
using dorvale_client::BackendErrorKind;
using dorvale_client::DorvaleClient;

// A failed step of a connection attempt. Some failures carry a `BackendErrorKind`, from which
// the keep-alive loop picks its wait; the error then has the kind's text as its outer layer
// ("Client error: AuthChallengeError, status code: 401. ...").
struct ConnectError {
  std::optional<BackendErrorKind> kind;
  Error error;

  static ConnectError plain(Error e) { return ConnectError{std::nullopt, std::move(e)}; }
  static ConnectError with_kind(BackendErrorKind k, std::string message);

  // The outermost text alone.
  const std::string& message() const { return error.message(); }
  // The text with its chain of causes.
  std::string display() const { return error.display(); }
};

// The process's bearer token cache: the last token and when it was stored (monotonic clock).
// Valid while fewer than 43,200 whole seconds have passed since then. Not keyed by anything: one
// token serves every later connection until it expires or is cleared. Thread-safe; the lock is
// held only to copy or set the two fields.
class JwtTokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{43'200};

  // `now` is the clock seam for tests.
  explicit JwtTokenCache(Clock now = nullptr);

  // The cached token while it is valid.
  std::optional<std::string> valid_token() const;
  // Stores `token`, stamped with the current instant.
  void store(std::string token);
  // Drops the token (`clear_jwt_token_cache`).
  void clear();

  // The one cache of the process.
  static JwtTokenCache& process();

 private:
  std::chrono::steady_clock::time_point now() const;
  Clock clock_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> fetched_at_;
  std::optional<std::string> token_;
};

// Empties the process's token cache.
void clear_jwt_token_cache();

// Asks the backend for an authentication challenge: POST "v1/devices/auth-challenge" resolved
// against `base_url`, form device_id=<id>, through the client's HTTP client (its proxy and
// 60-second time-out); not signed, answer not verified. Errors: a failed send, an error status or
// an unreadable body gives the client's AuthChallengeError with its kind (ServerError,
// ClientError, DeviceOffline); an unusable URL or an answer that is not a challenge gives an error
// without kind. Log target quarn::dorvale_client; the challenge token is never logged.
rt::Task<Result<dorvale_client::AuthChallenge, ConnectError>> get_auth_challenge(
    const DorvaleClient& client, boost::urls::url base_url);

// The bearer token: the cached one while valid, else a new one for a fresh challenge (asked at
// the client's `dorvale_url`) from GET "/v1/devices/auth-token", sent by a separate HTTP client
// of its own (direct, 60-second time-out). The answer's status is not looked at: its body must
// be {"token": ...}. A new token is cached. Errors of the challenge keep their kind; the others
// have none.
rt::Task<Result<std::string, ConnectError>> get_jwt_token(
    const DorvaleClient& client, JwtTokenCache& cache = JwtTokenCache::process());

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
  JwtTokenCache* token_cache = nullptr;  // null: the process's cache
};

// The websocket URL with its query replaced by "device_id=<id>".
boost::urls::url socket_url_for(const boost::urls::url_view& websocket_url,
                                std::string_view device_id);

// Host and port of the socket URL as the "Host" header and the connect address show them: the
// host as written (an IPv6 address in brackets), ":", the explicit port or 443 for "wss" and 80
// for any other scheme. Nothing when the URL has no host.
std::optional<std::string> connect_address(const boost::urls::url_view& socket_url);

// The eleven upgrade headers after the request line, in the order they are sent.
struct UpgradeHeaders {
  std::string host;               // the connect address
  std::string websocket_key;      // filled in by the websocket client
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
rt::Task<Result<Connection, ConnectError>> connect_websocket(
    boost::urls::url base_url, boost::urls::url websocket_url, std::optional<std::string> proxy,
    std::shared_ptr<DorvaleClient> client, ConnectOptions options = {});

}  // namespace quarn::websockets
