#pragma once

// The device's credentials for a websocket connection: one-time authentication challenges
// signed with the device key, and the bearer token (a JWT) the backend issues for one of them.
// The token is cached for the process for 12 hours (`JwtTokenCache`).

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/backend/dorvale_client.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/api/bodies.h"
#include "platform/system_proxy.h"

namespace quarn::client::backend {

// A failed step of a connection's authentication or of the connection itself. Some failures carry
// a `BackendErrorKind`, from which the keep-alive loop picks its wait; the error then has the
// kind's text as its outer layer ("Client error: AuthChallengeError, status code: 401. ...").
struct BackendFailure {
  std::optional<BackendErrorKind> kind;
  core::Error error;

  static BackendFailure plain(core::Error e) { return BackendFailure{std::nullopt, std::move(e)}; }
  static BackendFailure with_kind(BackendErrorKind k, std::string message);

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
// without kind. Log target quarn::dorvale_client; the challenge token is never logged, and the
// answer's text (its headers and body in the debug log, a reader's error) is shown escaped.
core::Task<core::Result<model::api::AuthChallenge, BackendFailure>> get_auth_challenge(
    const DorvaleClient& client, core::Url base_url);

// The bearer token: the cached one while valid, else a new one for a fresh challenge (asked at
// the client's `dorvale_url`) from GET "/v1/devices/auth-token". That request follows the
// operating system's proxy configuration (`platform::system_proxy`, or `system_proxy` when
// given), not the `proxy` setting; it runs on the backend client's HTTP client when both name the
// same proxy (60-second time-out either way). The answer's status is not looked at: its body must
// be {"token": ...}. A new token is cached. Errors of the challenge keep their kind; the others
// have none.
core::Task<core::Result<std::string, BackendFailure>> get_jwt_token(
    const DorvaleClient& client, JwtTokenCache& cache, const platform::SystemProxy& system_proxy);
core::Task<core::Result<std::string, BackendFailure>> get_jwt_token(
    const DorvaleClient& client, JwtTokenCache& cache = JwtTokenCache::process());

}  // namespace quarn::client::backend
