#include "net/proxy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>

#include "net/transport_detail.h"

namespace quarn::net {

namespace {

std::string base64(std::string_view in) {
  // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, hence
  // the extra byte; "u:pw" (4 bytes) needs 8 + 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned count excludes the NUL, so the resize drops it; a negative count leaves an empty
  // string.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Percent-decoded user information: the Basic credentials are the plain texts.
std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded; any other "%" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the authority of the proxy text writes a port ("p:3128", "http://u:pw@[::1]:80/"),
// default or not: the URL itself drops a default port, and the websocket's proxy address must
// name one.
bool writes_port(std::string_view text) {
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find_first_of("/?#\\"));
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  // Cutting after "]" keeps the colons inside an IPv6 address from counting as a port separator.
  if (const auto bracket = text.rfind(']'); bracket != std::string_view::npos) {
    text.remove_prefix(bracket + 1);
  }
  const auto colon = text.find(':');
  // A colon with nothing after it ("p:") does not count as a written port.
  return colon != std::string_view::npos && colon + 1 < text.size();
}

}  // namespace

std::string ProxyConfig::display() const {
  // A host holding ":" is an IPv6 address and is shown in brackets so that the port stays
  // readable.
  return fmt::format("{}://{}:{}", tls ? "https" : "http",
                     detail::bracketed(host, host.find(':') != std::string::npos), port);
}

core::Result<ProxyConfig, HttpError> parse_proxy_url(std::string_view text) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = core::Url::parse(full);
  if (!parsed) {
    // The text itself is not repeated: it may hold a password.
    return core::fail(HttpError(HttpErrorKind::InvalidUrl, "proxy URL is not a valid URL"));
  }
  const core::Url& u = *parsed;
  ProxyConfig p;
  if (u.scheme() == "http") {
    p.tls = false;
  } else if (u.scheme() == "https") {
    p.tls = true;
  } else {
    return core::fail(
        HttpError(HttpErrorKind::InvalidUrl, "proxy URL scheme must be http or https"));
  }
  auto host = detail::host_of(u, "proxy URL");
  if (!host) return core::fail(std::move(host).error());
  p.host = std::move(host->host);
  auto port = detail::port_of(u, "proxy URL");
  if (!port) return core::fail(std::move(port).error());
  p.port = *port;
  // The written text is read, not the parsed URL, because the parsed URL drops a default port such
  // as 80 for http.
  p.port_given = writes_port(full);
  if (u.path() != "/" || u.query() || u.fragment()) {
    return core::fail(
        HttpError(HttpErrorKind::InvalidUrl, "proxy URL must not have a path, query or fragment"));
  }
  if (u.has_credentials()) {
    // The parts are decoded first so that "p%40ss" is sent as "p@ss" inside the Basic credentials.
    const std::string creds = percent_decoded(u.username()) + ":" + percent_decoded(u.password());
    p.authorization = "Basic " + base64(creds);
  }
  return p;
}

}  // namespace quarn::net
