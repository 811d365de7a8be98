#pragma once

// Internal pieces shared by the connection code (connect, url, proxy, trust_store) and the HTTP
// client. Not for other modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/deadline.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/url.h"
#include "net/any_stream.h"
#include "net/connect.h"
#include "net/http_error.h"

namespace quarn::net::detail {

// ---- URL parts ----

// The host of a URL: a checked name or an IP address.
struct HostPort {
  std::string host;  // IPv6 without brackets
  bool ipv6 = false;
};

// The host of `u`: an IP address, or a name as the URL serialises it, which is what the
// resolver, the TLS server name and the Host header get (a URL holds no control character or
// space, see core/url.h). Fails with InvalidUrl ("<what> has no host").
core::Result<HostPort, HttpError> host_of(const core::Url& u, std::string_view what);

// The port of `u`, its scheme's default when it names none. Fails with InvalidUrl ("<what> has
// an invalid port") for port 0 or a scheme without a default.
core::Result<std::uint16_t, HttpError> port_of(const core::Url& u, std::string_view what);

// The host as a URL or an authority writes it: IPv6 in brackets.
std::string bracketed(const std::string& host, bool ipv6);

// OpenSSL's first queued error as text (the queue is cleared).
std::string openssl_error_text();

// ---- connections ----

// Scheme, host and port of a target URL.
struct Origin {
  bool tls = false;    // https / wss
  std::string scheme;  // lower case
  std::string host;    // for resolution and SNI; IPv6 without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
  bool default_port = true;

  // "host" or "host:port" (port only when not the scheme's default); IPv6 in brackets.
  std::string host_header() const;
  // "host:port" with the port always written; IPv6 in brackets.
  std::string authority() const;
};

// Fails with InvalidUrl unless `url` has the scheme http, https, ws or wss and a host.
core::Result<Origin, HttpError> origin_of(const core::Url& url);
// The origin of a target given by its parts.
Origin origin_of(const ConnectionTarget& target);

// Opens a connection to `target` (see `connect`) on the calling coroutine, which must run on the
// strand of `deadline`. With a proxy and a plain (http/ws) target, `tunnel_plain` false stops at
// the proxy connection (the HTTP client then sends absolute-form requests), true asks for a
// CONNECT tunnel as for TLS targets.
core::Task<core::Result<AnyStream, HttpError>> open_connection(
    const Origin& target, const std::optional<ProxyConfig>& proxy, bool tunnel_plain,
    core::Deadline& deadline, boost::asio::ssl::context& tls);

// The error for a failed read or write on an established connection: Timeout when the deadline
// has passed, Cancelled for an aborted operation, Protocol for malformed HTTP, else Io.
HttpError stream_error(const error_code& ec, const core::Deadline& deadline,
                       const std::string& what);

// `task` with its result wrapped in an optional: co_spawn hands results over in a
// default-constructible slot, which Result is not.
template <class T>
core::Task<std::optional<T>> in_optional(core::Task<T> task) {
  T out = co_await std::move(task);
  co_return std::optional<T>(std::move(out));
}

// Runs `task` on `strand` (where a deadline timer may close the connection it works on) and
// resumes the caller with its result.
template <class T>
core::Task<T> run_on(boost::asio::any_io_executor strand, core::Task<T> task) {
  auto wrapped = in_optional(std::move(task));
  auto out = co_await boost::asio::co_spawn(strand, std::move(wrapped), boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace quarn::net::detail
