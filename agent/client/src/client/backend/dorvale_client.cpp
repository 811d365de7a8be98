/*
 * Builds the backend client from the settings and serves its requests: the signed task fetch,
 * result delivery, event push and telemetry post, and the unsigned registration. Construction
 * reads the device key pair and sets up a 60-second HTTP client that uses the `proxy` setting only
 * when it parses. Each request resolves its path against the `dorvale_url` setting read at call
 * time, builds a form or JSON body, signs it with the device key under the device id, sends it on
 * the shared HTTP client and maps the outcome to its own error type. Only the task fetch verifies
 * the answer's signature, and it then filters the tasks against the ids it asked for. Registration
 * reads the token file on the blocking pool, gathers machine facts, posts the form and deletes the
 * token file only after a 2xx answer.
 */
#include "client/backend/dorvale_client.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <system_error>

#include "client/backend/agent_http_client.h"
#include "core/crypto/base64.h"
#include "core/crypto/device_keypair.h"
#include "core/crypto/utf8.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "core/shown_text.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "model/text/format_utils.h"
#include "net/proxy.h"
#include "net/url.h"
#include "platform/no_follow_files.h"
#include "system/machine/windows_utils.h"

namespace quarn::client::backend {

namespace {

constexpr std::string_view kLogTarget = "quarn::dorvale_client";

constexpr std::string_view kTasksRef = "v1/devices/tasks";
constexpr std::string_view kReceiverRef = "/v1/devices/receiver/";
constexpr std::string_view kTelemetryRef = "/v1/devices/telemetry/";
constexpr std::string_view kRegisterRef = "v1/devices/register";

// The comma-joined ids are used only in log lines and error texts: {"a","b"} gives "a,b".
std::string join_ids(const std::vector<std::string>& ids) {
  return fmt::format("{}", fmt::join(ids, ","));
}

// The "error" text of an error answer, or why the answer is no such document; shown escaped, as
// the answer is not signed and the text goes into the log.
std::string error_detail(const std::string& body) {
  auto parsed = model::api::ErrorBody::deserialize(body);
  // When the body is not an error document, the parser's own message is shown in place of the
  // "error" text, so the caller's message still carries a reason.
  if (!parsed) return core::shown_escaped(parsed.error().message());
  return core::shown_escaped(parsed->error);
}

// Drops what the answer to a task fetch should not carry: tasks not asked for, second copies of
// an id, and tasks meant for another device. The backend's signature only proves who answered,
// not that the answer belongs to this request.
std::vector<model::Task> match_to_request(std::vector<model::Task> received,
                                          const std::vector<std::string>& asked,
                                          const std::string& device_id) {
  // `wanted` holds views into `asked`, which outlives the loop. `seen` owns copies because each
  // kept task, with its id, is moved into `out`.
  std::set<std::string_view> wanted(asked.begin(), asked.end());
  std::set<std::string> seen;
  std::vector<model::Task> out;
  out.reserve(received.size());
  for (auto& task : received) {
    // The ids of a task that is dropped are not ours: shown escaped.
    if (!wanted.contains(task.id)) {
      QLOG_WARN("[DorvaleClient::get_tasks] Dropping task {}: it was not requested",
                core::shown_escaped(task.id));
      continue;
    }
    // A task that names no device passes this check; only a named, different device is dropped.
    if (task.device_id && *task.device_id != device_id) {
      QLOG_WARN("[DorvaleClient::get_tasks] Dropping task {}: it is meant for device {}",
                core::shown_escaped(task.id), core::shown_escaped(*task.device_id));
      continue;
    }
    // This check runs after the two other filters, so only a kept copy marks an id as seen. If the
    // first copy names another device, a later copy for this device is still kept.
    if (!seen.insert(task.id).second) {
      QLOG_WARN("[DorvaleClient::get_tasks] Dropping task {}: it was received twice",
                core::shown_escaped(task.id));
      continue;
    }
    out.push_back(std::move(task));
  }
  return out;
}

}  // namespace

// ---- failures ----

std::string_view display(BackendErrorKind kind) {
  // The return after the switch covers a value outside the enumerators, such as one cast from an
  // integer; it reads as a client error.
  switch (kind) {
    case BackendErrorKind::ServerError:
      return "Server error";
    case BackendErrorKind::ClientError:
      return "Client error";
    case BackendErrorKind::DeviceOffline:
      return "Device is offline";
  }
  return "Client error";
}

AuthChallengeError auth_challenge_error(const net::HttpError& error) {
  // A connection that never came up is DeviceOffline; a time-out or a failure while sending or
  // reading is ClientError. Status 0 marks that no answer arrived.
  const BackendErrorKind kind =
      error.is_connect_failure() ? BackendErrorKind::DeviceOffline : BackendErrorKind::ClientError;
  return AuthChallengeError(kind,
                            fmt::format("AuthChallengeError, status code: 0. {}", error.display()));
}

AuthChallengeError auth_challenge_error(const net::Response& response) {
  const unsigned status = response.status;
  // Only 500-599 counts as a server error: 503 gives ServerError and "server", while 404 gives
  // ClientError and "client". The URL passes through `net::redact_url` before it enters the
  // message.
  const bool server = status >= 500 && status <= 599;
  const BackendErrorKind kind =
      server ? BackendErrorKind::ServerError : BackendErrorKind::ClientError;
  return AuthChallengeError(
      kind,
      fmt::format("AuthChallengeError, status code: {}. HTTP status {} error ({}) for url ({})",
                  status, server ? "server" : "client", net::status_display(status),
                  net::redact_url(response.url)));
}

std::string DorvaleClientError::display() const {
  switch (kind_) {
    case Kind::Network:
      return "Network error: " + text_;
    case Kind::Verification:
      // Verification stores no text of its own. Its detail comes from the stored VerifyError, and
      // is empty if none was stored.
      return "Verification error: " +
             std::string(verify_ ? net::sigv4::display(*verify_) : std::string_view());
    case Kind::Http:
      return fmt::format("HTTP {} error: {}", status_, text_);
    case Kind::Signing:
      return "Signing error: " + text_;
    case Kind::Parsing:
      return "Parsing error: " + text_;
    case Kind::UrlConstruction:
      return "URL construction error: " + text_;
  }
  return text_;
}

std::string NotifyError::debug() const {
  switch (kind_) {
    case Kind::HttpError:
      return fmt::format("HttpError({})", status_);
    case Kind::Offline:
      return "Offline";
    case Kind::Signature:
      return "Signature";
    case Kind::Unexpected:
      return "Unexpected";
  }
  return "Unexpected";
}

core::Result<core::Url> url_join(const core::Url& base, std::string_view reference) {
  // Only the parser's message is kept, so callers can wrap it as a plain string or a
  // URL-construction error.
  auto resolved = base.resolve(reference);
  if (!resolved) return core::fail(resolved.error().message());
  return resolved;
}

// ---- construction ----

std::shared_ptr<DorvaleClient> DorvaleClient::create() {
  // A load failure ends the process. The log line carries the reason, which the panic text omits.
  auto loaded = store::db::SettingsView::load(true);
  if (!loaded) {
    QLOG_ERROR("Unable to load settings: {}", loaded.error().message());
    core::panic("Unable to load settings");
  }
  return create(std::move(*loaded));
}

std::shared_ptr<DorvaleClient> DorvaleClient::create(store::db::SettingsView settings) {
  // The key pair and the proxy come from this one read of the record. Later requests read the view
  // again at each call.
  const auto record = settings.current();
  auto key_pair =
      core::crypto::read_device_keypair(record->get(store::db::setting::device_keypair_pem));
  if (!key_pair) {
    // Which step failed is not said: the text concerns the private key.
    QLOG_ERROR("Unable to load keypair from agent settings");
    core::panic("Unable to load keypair from agent settings");
  }

  net::HttpClientConfig config;
  config.timeout = std::chrono::seconds(60);
  // A missing proxy setting and one that fails to parse both leave `config.proxy` unset, so the
  // client connects directly.
  if (const auto proxy = record->get(store::db::setting::proxy)) {
    if (net::parse_proxy_url(*proxy)) {
      config.proxy = *proxy;
    } else {
      // No detail: the value may hold credentials.
      QLOG_ERROR("Unable to parse proxy url");
    }
  }
  net::HttpClient http = backend::build_client(std::move(config));

  // Uses `new` rather than `std::make_shared` because the constructor is private.
  return std::shared_ptr<DorvaleClient>(
      new DorvaleClient(std::move(settings), std::move(http), std::move(*key_pair)));
}

core::Result<net::HttpClient, net::HttpError> DorvaleClient::http_client_via(
    const std::optional<std::string>& proxy) const {
  // The shared client is read without the lock. Only the cached second client is guarded by
  // `other_client_mu_`.
  if (http_client_.config().proxy == proxy) return http_client_;
  std::lock_guard<std::mutex> lock(other_client_mu_);
  if (other_client_ && other_client_->config().proxy == proxy) return *other_client_;
  net::HttpClientConfig config = http_client_.config();
  config.proxy = proxy;
  auto built = net::HttpClient::build(std::move(config));
  // A failed build leaves any earlier second client cached and returns the build error.
  if (!built) return core::fail(std::move(built).error());
  // Only one other client is kept. Alternating between two proxies that both differ from the
  // shared one rebuilds a client on each switch.
  other_client_ = *built;
  return std::move(*built);
}

// ---- settings ----

std::string DorvaleClient::device_id() const {
  // Read at each call, so a changed `device_id` setting applies to the next request.
  return settings_.get(store::db::setting::device_id);
}

std::string DorvaleClient::sign(const model::api::AuthChallenge& challenge) const {
  return net::sigv4::sign_bytes_hex(key_pair_, std::string_view(challenge.challenge));
}

// ---- requests ----

core::Task<core::Result<std::vector<model::Task>, DorvaleClientError>> DorvaleClient::get_tasks(
    std::vector<std::string> ids) const {
  // The URL is resolved before the empty check, so a bad `dorvale_url` fails the call even when no
  // ids are given.
  auto url = url_join(settings_.get(store::db::setting::dorvale_url), kTasksRef);
  if (!url) co_return core::fail(DorvaleClientError::url_construction(url.error().message()));
  if (ids.empty()) co_return std::vector<model::Task>();

  const std::string joined = join_ids(ids);
  QLOG_DEBUG("Getting tasks from dorvale: {}", joined);

  net::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  std::vector<std::pair<std::string, std::string>> form;
  form.reserve(ids.size());
  // Each id becomes its own pair under the same key: ["a","b"] gives two "task_ids[]" fields.
  for (const auto& id : ids) form.emplace_back("task_ids[]", id);
  request.set_form_body(form);

  // This one copy both signs the request and filters the answer, so both use the same id even if
  // the setting changes during the await.
  const std::string device = device_id();
  auto signed_request = net::sigv4::sign_request_for_dorvale(std::move(request), device, key_pair_);
  if (!signed_request) {
    co_return core::fail(
        DorvaleClientError::signing(fmt::format("Error signing request for tasks: {}. {}", joined,
                                                net::sigv4::display(signed_request.error()))));
  }

  auto response = co_await http_client_.send(std::move(*signed_request));
  if (!response) {
    const net::HttpError& e = response.error();
    // The log gets the inner cause's text, or "None" when the transport error has no cause. The
    // returned error carries the error's full display.
    const std::string cause = e.cause() != nullptr ? e.cause()->display() : std::string("None");
    QLOG_ERROR("[DorvaleClient::get_tasks] fail caused by: {}", cause);
    co_return core::fail(DorvaleClientError::network(e.display()));
  }

  const unsigned status = response->status;
  // An error answer is reported before verification, so its body is never verified. Its detail is
  // shown escaped.
  if (response->is_error()) {
    co_return core::fail(DorvaleClientError::http(
        fmt::format("tasks: {}, error: {}", joined, error_detail(response->body)),
        static_cast<std::uint16_t>(status)));
  }

  // Headers and body are handed over whole. Only the body that comes back from verification is
  // parsed.
  auto verified =
      net::sigv4::verify_response(std::move(response->headers), std::move(response->body));
  if (!verified) co_return core::fail(DorvaleClientError::verification(verified.error()));

  auto parsed = model::api::GetTasksResponse::deserialize(*verified);
  if (!parsed) co_return core::fail(DorvaleClientError::parsing(parsed.error().message()));

  QLOG_DEBUG("[DorvaleClient::get_tasks] {} tasks received", parsed->tasks.size());
  // Filtering uses the ids as asked, so the list can be shorter than the answer, but it only holds
  // tasks whose ids are in `ids`.
  co_return match_to_request(std::move(parsed->tasks), ids, device);
}

core::Task<core::Result<void, NotifyError>> DorvaleClient::notify_progress(
    std::vector<model::results::TaskResult> results) const {
  // The body's device id is also the signing credential, so the signature and the body name the
  // same device.
  model::api::ReceiverBody body{device_id(), std::move(results)};
  auto url = url_join(settings_.get(store::db::setting::dorvale_url), kReceiverRef);
  // A bad URL maps to Unexpected, because NotifyError has no URL kind.
  if (!url) co_return core::fail(NotifyError::unexpected());

  net::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.set_json_body(body.serialize());
  auto signed_request =
      net::sigv4::sign_request_for_dorvale(std::move(request), body.device_id, key_pair_);
  if (!signed_request) {
    QLOG_ERROR("Unexpected response on sign_request_for_dorvale {}",
               net::sigv4::display(signed_request.error()));
    co_return core::fail(NotifyError::signature());
  }

  auto response = co_await http_client_.send(std::move(*signed_request));
  if (!response) {
    // Only a failure to connect is Offline; a time-out or a failure after connecting is Unexpected
    // and is logged.
    if (response.error().is_connect_failure()) co_return core::fail(NotifyError::offline());
    QLOG_ERROR("Unexpected response on notify_progress: {}", response.error().display());
    co_return core::fail(NotifyError::unexpected());
  }

  if (response->is_success()) {
    // A result carries what a step's command printed, which a LoggedOnUser step's user decides.
    QLOG_TRACE("Notifying server : {}",
               json::with_line_breakers_escaped(model::api::receiver_body_to_json(body)));
    co_return core::Result<void, NotifyError>();
  }
  QLOG_TRACE("FAILED Notifying server. Tasks: {} Response: {}",
             json::with_line_breakers_escaped(model::api::receiver_body_to_json(body)),
             net::describe_response(*response));
  // Any answer outside 2xx, including a redirect, becomes HttpError with its status. The body only
  // appears in the trace.
  co_return core::fail(NotifyError::http_error(static_cast<std::uint16_t>(response->status)));
}

core::Task<core::Status> DorvaleClient::push_events(
    std::vector<model::events::SystemEvent> events) const {
  // The count is logged before the URL is checked, so it appears even for attempts that fail at
  // once.
  QLOG_INFO("Notifying server of {} events", events.size());
  auto url = url_join(settings_.get(store::db::setting::dorvale_url), kReceiverRef);
  if (!url) co_return core::fail(url.error().message());

  model::api::EventsBody body{device_id(), std::move(events)};
  net::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.set_json_body(body.serialize());
  auto signed_request =
      net::sigv4::sign_request_for_dorvale(std::move(request), body.device_id, key_pair_);
  if (!signed_request) {
    co_return core::fail(
        fmt::format("Event push signature error: {}", net::sigv4::display(signed_request.error())));
  }

  auto response = co_await http_client_.send(std::move(*signed_request));
  // A transport failure keeps its own error, converted with `to_error`.
  if (!response) co_return core::fail(response.error().to_error());
  // Only a 2xx answer took the events; a redirect is not followed, so the events it answered
  // were never stored and must stay queued.
  if (!response->is_success()) {
    co_return core::fail(fmt::format("Event push error message: {} - error: {}", response->status,
                                     error_detail(response->body)));
  }
  co_return core::Status();
}

core::Task<core::Status> DorvaleClient::post_telemetry(model::api::MetricsMessage message) const {
  auto url = url_join(settings_.get(store::db::setting::dorvale_url), kTelemetryRef);
  if (!url) co_return core::fail(url.error().message());

  net::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.set_json_body(message.serialize());
  auto signed_request =
      net::sigv4::sign_request_for_dorvale(std::move(request), device_id(), key_pair_);
  if (!signed_request) {
    co_return core::fail(fmt::format("Signature error posting to '{}': {}", kTelemetryRef,
                                     net::sigv4::display(signed_request.error())));
  }

  auto response = co_await http_client_.send(std::move(*signed_request));
  if (!response) co_return core::fail(response.error().to_error());
  // Only a 2xx answer accepted the rows; a redirect or an informational answer did not.
  if (!response->is_success()) {
    co_return core::fail(fmt::format("Error {} posting to '{}': {}", response->status,
                                     kTelemetryRef, error_detail(response->body)));
  }
  co_return core::Status();
}

// ---- registration ----

namespace {

// Unlike the other requests, this one is sent without a device signature; the form carries the
// token and the public key.
core::Task<core::Status> post_registration(const net::HttpClient& http, core::Url url,
                                           model::api::RegisterBody body) {
  QLOG_INFO("Registering device with server");
  QLOG_DEBUG("Registering with body {}", body.debug());
  net::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.set_form_body(body.form_pairs());
  auto response = co_await http.send(std::move(request));
  // The attempt's error is logged by its outermost text alone, so that text carries the
  // transport's reason too (a certificate not trusted, a refused connection, a name not found,
  // the time-out): without it every failure reads the same.
  if (!response) co_return core::fail(core::Error(response.error().display()));
  // Only a 2xx answer registered the device: the one-time token is removed after this, so a
  // redirect (not followed) must not count as done. The body is the server's text, logged with
  // the failure: shown escaped.
  if (!response->is_success()) {
    co_return core::fail(fmt::format("Registration status: {} - error: {}", response->status,
                                     core::shown_escaped(response->body)));
  }
  co_return core::Status();
}

}  // namespace

std::optional<std::string> read_token_file() {
  // A link could hand the token of another file (or a device that never ends) to the backend:
  // only a regular file is read.
  auto text = platform::read_file_no_follow(core::data_dir::token_file());
  // The reason is never shown: the token file is a secret.
  if (!text || !core::crypto::is_valid_utf8(*text)) return std::nullopt;
  // Trimming drops a trailing newline left by an editor or by echo. A file of only white space
  // gives an empty string, not none.
  return std::string(core::trim_unicode_space(*text));
}

core::Task<core::Result<std::string>> DorvaleClient::register_device() const {
  QLOG_INFO("Gathering device registration info");
  auto url = url_join(settings_.get(store::db::setting::dorvale_url), kRegisterRef);
  if (!url) co_return core::fail(url.error().message());

  // The PEM text is encoded as base64url without padding, so no '+', '/' or '=' reaches the form.
  const std::string pubkey = core::crypto::base64url_encode_unpadded(key_pair_.public_key().pem());

  std::optional<std::string> token;
  bool read_failed = false;
  // An exception from the blocking task counts as an unreadable file and leads to the same panic
  // as a missing one.
  try {
    token = co_await core::spawn_blocking(read_token_file);
  } catch (const std::exception&) {
    read_failed = true;
  }
  if (read_failed || !token) {
    // The path tells the person installing the agent where the token belongs; the first start
    // of a new installation ends here, so the advice says how to go on.
    const std::string path = core::data_dir::token_file().string();
    const std::string message = "Unable to read required token file " + path;
    QLOG_ERROR("{}", message);
    core::panic_with_advice(message, "Write the registration token that the backend issued into " +
                                         path +
                                         " (mode 0600), then start the agent again (README: \"Run "
                                         "against a real backend\").");
  }

  std::string device = device_id();
  const std::filesystem::path root = platform::system_root();
  // The machine facts are gathered under the platform's system root, which is computed at each
  // attempt.
  system::machine::MachineFacts facts = co_await system::machine::gather_machine_facts(root);

  model::api::RegisterBody body;
  body.token = std::move(*token);
  body.device_id = std::move(device);
  body.machine_id = std::move(facts.machine_id);
  body.manufacturer = std::move(facts.manufacturer);
  body.model = std::move(facts.model);
  body.name = std::move(facts.name);
  body.os = std::move(facts.os);
  body.os_version = std::move(facts.os_version);
  body.os_product_type = std::move(facts.os_product_type);
  body.serial_number = std::move(facts.serial_number);
  body.timezone = std::move(facts.timezone);
  body.device_pubkey = pubkey;
  body.bios_asset_tag = std::move(facts.bios_asset_tag);

  // On failure the token file stays in place, so a later attempt can read it again.
  auto sent = co_await post_registration(http_client_, std::move(*url), std::move(body));
  if (!sent) co_return core::fail(std::move(sent).error());

  QLOG_INFO("Registration successful");
  auto remove_token = [] {
    // A link in the token's place is removed itself, never what it points to.
    return platform::remove_file_no_follow(core::data_dir::token_file());
  };
  // Removal is tried only after a 2xx answer. Its failure is logged but does not fail the
  // registration, because the backend has already accepted the device.
  std::error_code removed;
  try {
    removed = co_await core::spawn_blocking(remove_token);
  } catch (const std::exception&) {
    // An exception from the blocking task is turned into an I/O error code, so it is logged like
    // any other removal failure.
    removed = std::make_error_code(std::errc::io_error);
  }
  if (removed) QLOG_ERROR("Failed to delete token file: {}", removed.message());
  // The id is read again from the settings, because the local `device` was moved into the body.
  co_return device_id();
}

}  // namespace quarn::client::backend
