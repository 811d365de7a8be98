#pragma once

// The agent's single handle on its backend (the Dorvale API).
//
// One `DorvaleClient` is built at start-up and shared (std::shared_ptr) by every job. It holds:
// - a handle on the agent's settings view (store/db/settings_view.h), for what its requests need
//   (the backend's addresses, the device id) and for the jobs that hold the client;
// - one HTTP client (60-second whole-request time-out, user agent "KIV quarn 5.11.9", the proxy
//   of the `proxy` setting and no other: environment proxies are never used);
// - the device's Ed25519 key pair, read once at construction.
//
// The requests are signed with the device key (credential: the device id); the task fetch's
// answer is verified with the backend key. Every request is a coroutine that may be dropped at
// any await (the request is then abandoned); none retries on its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/url.h"
#include "model/api/bodies.h"
#include "model/events/system_event.h"
#include "model/results/shared_command_structs.h"
#include "model/settings/settings_messages.h"
#include "model/task_model.h"
#include "net/http_client.h"
#include "net/sign_kiv.h"
#include "store/db/settings_view.h"

namespace quarn::client::backend {

// ---- failures ----

// The class of a failed backend exchange; the socket loop picks its next delay from it.
enum class BackendErrorKind { ServerError, ClientError, DeviceOffline };
// "Server error", "Client error", "Device is offline".
std::string_view display(BackendErrorKind kind);

// A failed authentication-challenge exchange: the kind, and as its cause the message
// "AuthChallengeError, status code: <status or 0>. <the HTTP failure's text>".
class AuthChallengeError {
 public:
  AuthChallengeError(BackendErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  BackendErrorKind kind() const { return kind_; }
  // The cause's text ("AuthChallengeError, status code: ...").
  const std::string& message() const { return message_; }
  // The error alone: the kind's text.
  std::string display() const { return std::string(backend::display(kind_)); }
  // As a chained Error (outer: the kind's text, cause: the message; its display() is
  // "<kind's text>: <message>").
  core::Error to_error() const { return core::Error(display(), core::Error(message_)); }

 private:
  BackendErrorKind kind_;
  std::string message_;
};

// The challenge error of a request that got no answer: DeviceOffline when the connection could
// not be established (name resolution, TCP, TLS, proxy), else ClientError (time-out, a failure
// while sending or reading); status code 0.
AuthChallengeError auth_challenge_error(const net::HttpError& error);
// The challenge error of an error answer (400-599): ServerError for 5xx, else ClientError, with
// the status code and the text "HTTP status <client|server> error (<status>) for url (<url>)".
AuthChallengeError auth_challenge_error(const net::Response& response);

// The failure of the task fetch.
class DorvaleClientError {
 public:
  enum class Kind { Network, Verification, Http, Signing, Parsing, UrlConstruction };

  static DorvaleClientError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static DorvaleClientError verification(net::sigv4::VerifyError e) {
    DorvaleClientError out(Kind::Verification, "");
    out.verify_ = e;
    return out;
  }
  static DorvaleClientError http(std::string body, std::uint16_t status) {
    DorvaleClientError out(Kind::Http, std::move(body));
    out.status_ = status;
    return out;
  }
  static DorvaleClientError signing(std::string text) { return {Kind::Signing, std::move(text)}; }
  static DorvaleClientError parsing(std::string text) { return {Kind::Parsing, std::move(text)}; }
  static DorvaleClientError url_construction(std::string text) {
    return {Kind::UrlConstruction, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The carried text (Http: the body text); empty for Verification.
  const std::string& text() const { return text_; }
  // Verification only.
  std::optional<net::sigv4::VerifyError> verify_error() const { return verify_; }
  // Http only (else 0).
  std::uint16_t status() const { return status_; }

  // "Network error: ..", "Verification error: ..", "HTTP 404 error: ..", "Signing error: ..",
  // "Parsing error: ..", "URL construction error: ..".
  std::string display() const;

 private:
  DorvaleClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<net::sigv4::VerifyError> verify_;
  std::uint16_t status_ = 0;
};

// The failure of the result delivery (and of queueing a signed socket reply: Unexpected).
class NotifyError {
 public:
  enum class Kind { HttpError, Offline, Signature, Unexpected };

  static NotifyError http_error(std::uint16_t status) {
    return NotifyError(Kind::HttpError, status);
  }
  static NotifyError offline() { return NotifyError(Kind::Offline, 0); }
  static NotifyError signature() { return NotifyError(Kind::Signature, 0); }
  static NotifyError unexpected() { return NotifyError(Kind::Unexpected, 0); }

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  // "HttpError(304)", "Offline", "Signature", "Unexpected".
  std::string debug() const;
  std::string display() const { return debug(); }

  friend bool operator==(const NotifyError&, const NotifyError&) = default;

 private:
  NotifyError(Kind kind, std::uint16_t status) : kind_(kind), status_(status) {}
  Kind kind_;
  std::uint16_t status_;
};

// `reference` resolved against `base` by the URL standard (a reference starting with "/"
// replaces the base's path, a relative one its last segment; the base's query and fragment go).
// Fails with the URL parser's message.
core::Result<core::Url> url_join(const core::Url& base, std::string_view reference);

// ---- the client ----

class DorvaleClient {
 public:
  // Builds the client with a settings view loaded from the settings table:
  // `SettingsView::load(true)` (a pending migration's new id is the device id and counts as
  // registered). Fatal (logged, then panic) when the settings cannot be loaded ("Unable to load
  // settings"). Blocks on the database and the CA files.
  static std::shared_ptr<DorvaleClient> create();
  // Builds the client on `settings`: the key pair of `device_keypair_pem` and the HTTP client
  // with the `proxy` of the current record. Fatal (logged, then panic) when the key pair cannot
  // be read ("Unable to load keypair from agent settings"); an unusable `proxy` is logged
  // ("Unable to parse proxy url") and the client goes without a proxy. Blocks on the CA files.
  static std::shared_ptr<DorvaleClient> create(store::db::SettingsView settings);

  DorvaleClient(const DorvaleClient&) = delete;
  DorvaleClient& operator=(const DorvaleClient&) = delete;

  // The agent's settings, which the client's requests read at each use.
  const store::db::SettingsView& settings() const { return settings_; }
  // The current `device_id`.
  std::string device_id() const;

  // The device key's Ed25519 signature of the challenge text, as 128 lower-case hex digits.
  std::string sign(const model::api::AuthChallenge& challenge) const;

  // The device key pair (fixed for the client's life) and the shared HTTP client.
  const core::crypto::Ed25519KeyPair& key_pair() const { return key_pair_; }
  const net::HttpClient& http_client() const { return http_client_; }
  // An HTTP client like the shared one (same time-out and user agent) that speaks to `proxy`
  // (absent: direct). The shared client itself when its proxy is the same; otherwise a second
  // client kept for later calls with the same proxy. Errors as `net::HttpClient::build`.
  core::Result<net::HttpClient, net::HttpError> http_client_via(
      const std::optional<std::string>& proxy) const;

  // ---- backend requests ----
  //
  // The texts of an error answer that their errors carry (<detail>: the "error" text of the
  // body, or why the body is no error document; <body>) are the server's: shown escaped
  // (core::shown_escaped), as they go into the log.

  // Fetches the bodies of the tasks with these ids (POST "v1/devices/tasks", one "task_ids[]"
  // per id, signed; the answer's signature is verified). No ids: no request, empty list. Tasks
  // of the answer that were not asked for, repeat an id, or name another device are dropped
  // with a WARN line (their ids shown escaped).
  core::Task<core::Result<std::vector<model::Task>, DorvaleClientError>> get_tasks(
      std::vector<std::string> ids) const;

  // Delivers results (POST "/v1/devices/receiver/", ReceiverBody, signed). 2xx is success; the
  // answer is not read. Offline when the connection could not be established.
  core::Task<core::Result<void, NotifyError>> notify_progress(
      std::vector<model::results::TaskResult> results) const;

  // Pushes queued Windows events (POST "/v1/devices/receiver/", EventsBody, signed). 400-599 is
  // "Event push error message: <status> - error: <detail>".
  core::Task<core::Status> push_events(std::vector<model::events::SystemEvent> events) const;

  // Posts telemetry (POST "/v1/devices/telemetry/", MetricsMessage, signed). Any status outside
  // 200-299 is "Error <status> posting to '/v1/devices/telemetry/': <detail>": the caller
  // deletes the posted rows only after a success.
  core::Task<core::Status> post_telemetry(model::api::MetricsMessage message) const;

  // One registration attempt: gathers the machine facts, reads the token file "token" of the
  // data folder (on the blocking pool, with `read_token_file`), and sends the form (POST
  // "v1/devices/register", not signed; 400-599 is "Registration status: <status> - error:
  // <body>", logged at DEBUG first with the token masked). On acceptance deletes the token
  // file (a failure is only logged) and gives the device id. A token file that cannot be read is
  // fatal: ERROR and panic "Unable to read required token file".
  core::Task<core::Result<std::string>> register_device() const;

 private:
  DorvaleClient(store::db::SettingsView settings, net::HttpClient http,
                core::crypto::Ed25519KeyPair key_pair)
      : settings_(std::move(settings)),
        http_client_(std::move(http)),
        key_pair_(std::move(key_pair)) {}

  store::db::SettingsView settings_;
  net::HttpClient http_client_;
  core::crypto::Ed25519KeyPair key_pair_;
  mutable std::mutex other_client_mu_;
  mutable std::optional<net::HttpClient> other_client_;
};

// The registration token: the token file's text when it is a regular file (a link is not
// followed) holding UTF-8, trimmed of Unicode white space at both ends; none otherwise. Blocks.
std::optional<std::string> read_token_file();

}  // namespace quarn::client::backend
