#include "net/proxy.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <string>

#include "net/transport_detail.h"

namespace quarn::net {

namespace {

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string ProxyConfig::display() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http",
                     detail::bracketed(host, host.find(':') != std::string::npos), port);
}

Result<ProxyConfig, HttpError> parse_proxy_url(std::string_view text) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    // The text itself is not repeated: it may hold a password.
    return fail(HttpError(HttpErrorKind::InvalidUrl, "proxy URL is not a valid URL"));
  }
  const boost::urls::url_view u = *parsed;
  ProxyConfig p;
  switch (u.scheme_id()) {
    case boost::urls::scheme::http:
      p.tls = false;
      break;
    case boost::urls::scheme::https:
      p.tls = true;
      break;
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl, "proxy URL scheme must be http or https"));
  }
  auto host = detail::host_of(u, "proxy URL");
  if (!host) return fail(std::move(host).error());
  p.host = std::move(host->host);
  auto port = detail::port_of(u, p.tls ? 443 : 80, "proxy URL", &p.port_given);
  if (!port) return fail(std::move(port).error());
  p.port = *port;
  if (!(u.encoded_path().empty() || u.encoded_path() == "/") || u.has_query() || u.has_fragment()) {
    return fail(
        HttpError(HttpErrorKind::InvalidUrl, "proxy URL must not have a path, query or fragment"));
  }
  if (u.has_userinfo()) {
    const std::string creds = u.user() + ":" + u.password();
    p.authorization = "Basic " + base64(creds);
  }
  return p;
}

}  // namespace quarn::net
