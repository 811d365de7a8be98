#pragma once

// Proxy URLs, as the settings and the machine's configuration give them.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http_error.h"

namespace quarn::net {

// A proxy: "http://[user:password@]host[:port]" or "https://..." (TLS to the proxy itself).
// Text without a scheme ("host:port") is an http proxy. The default port is 80 for http and
// 443 for https.
struct ProxyConfig {
  bool tls = false;
  std::string host;  // IPv6 addresses without brackets
  std::uint16_t port = 0;
  bool port_given = false;
  // "Basic <base64 of user:password>" when the URL carries user information. Never logged.
  std::string authorization;

  // "http://host:port" / "https://host:port": what logs and errors may show (no credentials).
  std::string display() const;
};

// Reads a proxy URL. Fails (InvalidUrl, with a text that never repeats the credentials) on an
// unknown scheme, a missing host, a bad port, or a path other than "/", a query or a fragment.
core::Result<ProxyConfig, HttpError> parse_proxy_url(std::string_view text);

}  // namespace quarn::net
