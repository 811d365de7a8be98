#pragma once

// Internal pieces shared by the connection code (connect, url, proxy, trust_store) and the HTTP
// client. Not for other modules.

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/runtime.h"
#include "net/any_stream.h"
#include "net/connect.h"
#include "net/http_error.h"
#include "net/io_deadline.h"

namespace quarn::net::detail {

// ---- URL parts ----

// The host of a URL: a checked name or an IP address.
struct HostPort {
  std::string host;  // IPv6 without brackets
  bool ipv6 = false;
};

// The host of `u`; a name must be plain ASCII (letters, digits, "-", ".", "_"), so no decoded
// control byte or space reaches SNI, the Host header or the resolver. Fails with InvalidUrl
// ("<what> has no host", "<what> has an invalid host").
Result<HostPort, HttpError> host_of(const boost::urls::url_view& u, std::string_view what);

// The port of `u`, `dflt` when it names none (`*given` then false). Fails with InvalidUrl
// ("<what> has an invalid port") for anything but a decimal number 1..65535.
Result<std::uint16_t, HttpError> port_of(const boost::urls::url_view& u, std::uint16_t dflt,
                                         std::string_view what, bool* given);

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

// Fails with InvalidUrl unless `url` is absolute with scheme http, https, ws or wss and a host.
Result<Origin, HttpError> origin_of(const boost::urls::url_view& url);

// Opens a connection to `target` (see `connect`) on the calling coroutine, which must run on the
// strand of `deadline`. With a proxy and a plain (http/ws) target, `tunnel_plain` false stops at
// the proxy connection (the HTTP client then sends absolute-form requests), true asks for a
// CONNECT tunnel as for TLS targets.
rt::Task<Result<AnyStream, HttpError>> open_connection(const Origin& target,
                                                       const std::optional<ProxyConfig>& proxy,
                                                       bool tunnel_plain, Deadline& deadline,
                                                       boost::asio::ssl::context& tls);

// The error for a failed read or write on an established connection: Timeout when the deadline
// has passed, Cancelled for an aborted operation, Protocol for malformed HTTP, else Io.
HttpError stream_error(const error_code& ec, const Deadline& deadline, const std::string& what);

// `task` with its result wrapped in an optional: co_spawn hands results over in a
// default-constructible slot, which Result is not.
template <class T>
rt::Task<std::optional<T>> in_optional(rt::Task<T> task) {
  T out = co_await std::move(task);
  co_return std::optional<T>(std::move(out));
}

// Runs `task` on `strand` (where a deadline timer may close the connection it works on) and
// resumes the caller with its result.
template <class T>
rt::Task<T> run_on(boost::asio::any_io_executor strand, rt::Task<T> task) {
  auto wrapped = in_optional(std::move(task));
  auto out = co_await boost::asio::co_spawn(strand, std::move(wrapped), boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace quarn::net::detail
