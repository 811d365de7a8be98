// What the connection code takes from a URL: the origin to connect to, checked host names and
// ports, and the URL as logs may show it.

#include "net/url.h"

#include <fmt/format.h>

#include <boost/url/url.hpp>
#include <cctype>
#include <string>

#include "net/transport_detail.h"

namespace quarn::net {

namespace {

// Host names must be plain ASCII names: no percent-decoded control bytes, spaces or other
// characters that would change what goes into SNI, the Host header or the resolver.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string redact_url(const boost::urls::url_view& url) {
  boost::urls::url copy(url);
  copy.remove_userinfo();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

namespace detail {

Result<HostPort, HttpError> host_of(const boost::urls::url_view& u, std::string_view what) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return HostPort{u.host_address(), false};
    case boost::urls::host_type::ipv6:
      return HostPort{u.host_address(), true};
    case boost::urls::host_type::name: {
      std::string name = u.host_name();
      if (!valid_host_name(name)) {
        return fail(
            HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid host", what)));
      }
      return HostPort{std::move(name), false};
    }
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has no host", what)));
  }
}

Result<std::uint16_t, HttpError> port_of(const boost::urls::url_view& u, std::uint16_t dflt,
                                         std::string_view what, bool* given) {
  *given = false;
  if (!u.has_port() || u.port().empty()) return dflt;
  const auto text = u.port();
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > 65535) {
      return fail(
          HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid port", what)));
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v == 0 || v > 65535) {
    return fail(HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid port", what)));
  }
  *given = true;
  return static_cast<std::uint16_t>(v);
}

std::string bracketed(const std::string& host, bool ipv6) { return ipv6 ? "[" + host + "]" : host; }

std::string Origin::host_header() const {
  if (default_port) return bracketed(host, ipv6);
  return fmt::format("{}:{}", bracketed(host, ipv6), port);
}

std::string Origin::authority() const { return fmt::format("{}:{}", bracketed(host, ipv6), port); }

Result<Origin, HttpError> origin_of(const boost::urls::url_view& url) {
  Origin o;
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
      o.tls = false;
      o.scheme = "http";
      break;
    case boost::urls::scheme::https:
      o.tls = true;
      o.scheme = "https";
      break;
    case boost::urls::scheme::ws:
      o.tls = false;
      o.scheme = "ws";
      break;
    case boost::urls::scheme::wss:
      o.tls = true;
      o.scheme = "wss";
      break;
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl,
                            fmt::format("URL '{}' is not an http or https URL", redact_url(url))));
  }
  const std::string shown = fmt::format("URL '{}'", redact_url(url));
  auto host = host_of(url, shown);
  if (!host) return fail(std::move(host).error());
  o.host = std::move(host->host);
  o.ipv6 = host->ipv6;
  bool given = false;
  auto port = port_of(url, o.tls ? 443 : 80, shown, &given);
  if (!port) return fail(std::move(port).error());
  o.port = *port;
  o.default_port = !given || o.port == (o.tls ? 443 : 80);
  return o;
}

}  // namespace detail

}  // namespace quarn::net
