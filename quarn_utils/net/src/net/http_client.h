#pragma once

// The HTTP/1.1 client of the agent (Beast underneath, no thread per transfer).
//
// - Whole-request time-out: from the start of a request (connecting included) until the last
//   byte of the response body has been read; when it passes the request fails with Timeout.
// - Proxy: only the one named in the configuration, for every scheme; http targets through it
//   use absolute-form requests, https targets a CONNECT tunnel. Environment proxy variables
//   (http_proxy, https_proxy, ALL_PROXY, ...) are never read.
// - Redirects are never followed: a 3xx is an ordinary response.
// - TLS: see `make_client_tls_context` (system roots plus $SSL_CERT_FILE, host names checked).
// - Keep-alive: a client bound to a runtime keeps idle connections per origin for reuse (at most
//   4 per origin, 30 seconds each); copies of a client share them. A request that fails on a
//   reused connection before any byte of the answer arrives is sent once more on a new one.
//   A bound client must be dropped before its runtime.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crash_reporter.h"
#include "core/error.h"
#include "core/runtime.h"
#include "net/http_error.h"
#include "net/http_types.h"

namespace quarn::net {

struct HttpClientConfig {
  // Whole-request time-out; zero means none.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Sent as "User-Agent" unless the request sets one; empty sends none.
  std::string user_agent;
  // Proxy URL for requests of every scheme (see `parse_proxy_url`); empty: direct.
  std::optional<std::string> proxy;
  // Where connections live and requests run. Empty: the current runtime's workers when a
  // runtime exists (connections are then kept for reuse), else the calling coroutine's
  // executor without reuse.
  std::optional<boost::asio::any_io_executor> executor;
};

// A response whose body has not been read yet. Move-only; dropping it before the end closes
// the connection.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  // Status and headers (body empty).
  const Response& head() const;
  // The next piece of the body, valid until the next call; an empty view at the end of the
  // body. Transport errors (Timeout, Io, Protocol, Cancelled) end the stream.
  core::Task<core::Result<std::string_view, HttpError>> next_chunk();
  // Reads the rest of the body in one go on the connection's own strand (no thread hop per
  // piece), handing `sink` each piece in order, up to `piece_size` bytes at a time. `pieces`
  // buffers (at least two) take turns: a view stays valid until `pieces - 1` further calls of
  // the sink have returned, so the sink may hand pieces to other threads and wait for the
  // oldest only when its buffer is about to be filled again. The sink runs on a runtime worker:
  // it must not block for long. True once the body has ended; false when the sink returned
  // false (the rest is not read and the connection is closed). Transport errors as
  // `next_chunk`.
  core::Task<core::Result<bool, HttpError>> read_body(std::function<bool(std::string_view)> sink,
                                                      std::size_t piece_size,
                                                      std::size_t pieces = 2);

  struct State;
  explicit ResponseStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  // Fails with InvalidUrl when the proxy URL cannot be used, or Tls when no TLS context can be
  // made. Reads the CA files (blocking, a few milliseconds).
  static core::Result<HttpClient, HttpError> build(HttpClientConfig config);

  // Sends the request and reads the whole response (at most 64 MiB of body; more is a Protocol
  // error). Asynchronous; cancelling the await abandons the request (Cancelled).
  core::Task<core::Result<Response, HttpError>> send(Request request) const;

  // Sends the request and returns once the response head has arrived; the body is read through
  // the returned stream, within the same whole-request time-out.
  core::Task<core::Result<ResponseStream, HttpError>> open(Request request) const;

  // Streams the response body into the file at `path` (created or truncated; its folder must
  // exist), calling `on_chunk` with every piece in order (for hashing); the body is never held
  // in memory whole. A status outside 200-299 returns the response head with the file left
  // untouched and the body unread. Errors: the transport kinds, FileCreate, FileWrite. A file
  // cut short by an error stays on disk as written so far.
  core::Task<core::Result<Response, HttpError>> download(
      Request request, std::filesystem::path path,
      std::function<void(std::string_view)> on_chunk = nullptr) const;

  // The blocking form of `send`: runs the request on its own event loop on the calling thread
  // (never reusing connections). Must not be called from a runtime worker; use the blocking
  // pool or a plain thread.
  core::Result<Response, HttpError> send_blocking(Request request) const;

  const HttpClientConfig& config() const;
  // Idle connections kept for reuse (for tests and diagnostics).
  std::size_t idle_connections() const;

  struct State;

 private:
  explicit HttpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Installs the crash reporter's transport: a blocking JSON POST of the report's body
// (`crash_report_json`) to the endpoint with a 10-second time-out, direct (no proxy). Call once
// at start-up.
void install_crash_transport();

// The body of a crash report: one JSON object with "release", "level" ("fatal"), "message",
// "location", "stacktrace" and "timestamp" (a number), in that order.
std::string crash_report_json(const core::crash::Report& report);

}  // namespace quarn::net
