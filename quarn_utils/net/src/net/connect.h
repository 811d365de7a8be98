#pragma once

// Opening connections: TLS client settings, proxy URLs, and `connect`, which gives a connected
// (and for https/wss targets TLS-handshaken and certificate-checked) `AnyStream`, directly or
// through an http or https proxy.

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "net/any_stream.h"
#include "net/http_error.h"

namespace boost::asio::ssl {
class context;
}

namespace quarn::net {

using TlsContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A TLS client context: TLS 1.2 or later, server certificates always verified against the
// system's CA store, plus the PEM file named by $SSL_CERT_FILE when that is set (a file that
// cannot be read is logged and skipped). Host names are checked per connection. The roots are
// read once for the process (again only when $SSL_CERT_FILE changes) and shared by every context.
Result<TlsContextPtr, HttpError> make_client_tls_context();

// Builds those roots now (blocking; about 20 ms where the system bundle has to be parsed), so
// that the first connection finds them ready.
// Logs nothing: a CA file that cannot be used is reported when the roots are first used, as
// without this call. For a thread of its own early in the start-up.
void prepare_trust_store();

// Whether `folder` holds roots under OpenSSL's hashed names ("9d04f354.0"), which a store reads
// one by one when a chain needs them.
bool is_hashed_ca_folder(const std::filesystem::path& folder);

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
Result<ProxyConfig, HttpError> parse_proxy_url(std::string_view text);

// Opens a connection to the origin of `target` (schemes http/ws: plain; https/wss: TLS with SNI
// and host-name verification) within `deadline`.
// With a proxy the connection goes to the proxy (TLS to it for an https proxy), asks it for a
// CONNECT tunnel to the target (with Proxy-Authorization when the proxy URL has credentials) and
// runs the target's TLS inside the tunnel. `tls` null builds a fresh context.
// Errors: InvalidUrl, NameResolution, Connect, Tls, Proxy, Timeout, Cancelled.
rt::Task<Result<AnyStream, HttpError>> connect(boost::urls::url target,
                                               std::optional<ProxyConfig> proxy,
                                               std::chrono::steady_clock::time_point deadline,
                                               TlsContextPtr tls = nullptr);

// ---- where connections go ----

// The origin a connection is opened to (the target's, not the proxy's).
struct ConnectionTarget {
  std::string scheme;  // lower case: http, https, ws, wss
  std::string host;    // IPv6 addresses without brackets
  std::uint16_t port = 0;
};

// Gives the connected stream for a target, past any proxy and TLS: its peer sees the plain bytes
// of the requests. Runs on the connection's strand (`executor`, which the stream must use) and
// must not block.
using ConnectionOpener = std::function<Result<AnyStream, HttpError>(
    const ConnectionTarget& target, boost::asio::any_io_executor executor)>;

// Every connection of the process (HTTP requests and websockets, whatever the proxy setting) is
// opened on the network as described above, unless an opener is installed here; then the opener
// makes them all. Unit tests of the logic above the transport install an in-memory backend this
// way. An empty opener restores the network; connections already open are left as they are.
void set_connection_opener(ConnectionOpener opener);

// The URL as errors and logs may show it: without user information.
std::string redact_url(const boost::urls::url_view& url);

}  // namespace quarn::net
