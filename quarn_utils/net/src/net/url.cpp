// What the connection code takes from a URL: the origin to connect to, its host and port, and
// the URL as logs may show it.

#include "net/url.h"

#include <fmt/format.h>

#include <string>

#include "net/transport_detail.h"

namespace quarn::net {

// Works on a copy, so the caller's URL keeps its user information and fragment; only the
// serialised copy drops them.
std::string redact_url(const core::Url& url) {
  core::Url copy(url);
  copy.remove_credentials();
  copy.remove_fragment();
  return copy.href();
}

namespace detail {

core::Result<HostPort, HttpError> host_of(const core::Url& u, std::string_view what) {
  switch (u.host_kind()) {
    case core::Url::HostKind::Ipv6:
      // The URL stores an IPv6 host in brackets, and substr(1, size - 2) strips them: "[::1]"
      // gives host "::1" with ipv6 true.
      return HostPort{u.host().substr(1, u.host().size() - 2), true};
    case core::Url::HostKind::Ipv4:
    case core::Url::HostKind::Domain:
    case core::Url::HostKind::Opaque:
      return HostPort{u.host(), false};
    // A URL with no host or an empty host falls through to the InvalidUrl failure below.
    case core::Url::HostKind::None:
    case core::Url::HostKind::Empty:
      break;
  }
  return core::fail(HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has no host", what)));
}

core::Result<std::uint16_t, HttpError> port_of(const core::Url& u, std::string_view what) {
  const std::optional<std::uint16_t> port = u.port_or_default();
  // port_or_default gives no value for a scheme without a default port; an explicit port 0 is
  // refused the same way.
  if (!port || *port == 0) {
    return core::fail(
        HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid port", what)));
  }
  return *port;
}

std::string bracketed(const std::string& host, bool ipv6) { return ipv6 ? "[" + host + "]" : host; }

std::string Origin::host_header() const {
  if (default_port) return bracketed(host, ipv6);
  return fmt::format("{}:{}", bracketed(host, ipv6), port);
}

std::string Origin::authority() const { return fmt::format("{}:{}", bracketed(host, ipv6), port); }

core::Result<Origin, HttpError> origin_of(const core::Url& url) {
  Origin o;
  const std::string& scheme = url.scheme();
  // Only these four schemes are accepted; any other one fails before host or port is looked at.
  if (scheme == "http" || scheme == "ws") {
    o.tls = false;
  } else if (scheme == "https" || scheme == "wss") {
    o.tls = true;
  } else {
    return core::fail(
        HttpError(HttpErrorKind::InvalidUrl,
                  fmt::format("URL '{}' is not an http or https URL", redact_url(url))));
  }
  o.scheme = scheme;
  // Built once so that both the host and the port error name the URL in its redacted form.
  const std::string shown = fmt::format("URL '{}'", redact_url(url));
  auto host = host_of(url, shown);
  if (!host) return core::fail(std::move(host).error());
  o.host = std::move(host->host);
  o.ipv6 = host->ipv6;
  auto port = port_of(url, shown);
  if (!port) return core::fail(std::move(port).error());
  o.port = *port;
  o.default_port = o.port == (o.tls ? 443 : 80);
  return o;
}

Origin origin_of(const ConnectionTarget& target) {
  Origin o;
  o.scheme = target.scheme;
  // The scheme is not checked here: anything other than https or wss is treated as plain.
  o.tls = target.scheme == "https" || target.scheme == "wss";
  // A host name never holds ":" (a forbidden host character): one that does is an IPv6 address.
  o.ipv6 = target.host.find(':') != std::string::npos;
  o.host = target.host;
  o.port = target.port;
  o.default_port = o.port == (o.tls ? 443 : 80);
  return o;
}

}  // namespace detail

}  // namespace quarn::net
