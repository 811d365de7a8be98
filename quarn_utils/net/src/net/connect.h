#pragma once

// Opening connections: `connect` gives a connected (and for https/wss targets TLS-handshaken and
// certificate-checked) `AnyStream`, directly or through an http or https proxy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "core/url.h"
#include "net/any_stream.h"
#include "net/http_error.h"
#include "net/proxy.h"
#include "net/trust_store.h"

namespace quarn::net {

// ---- where connections go ----

// The origin a connection is opened to (the target's, not the proxy's).
struct ConnectionTarget {
  std::string scheme;  // lower case: http, https, ws, wss
  std::string host;    // IPv6 addresses without brackets
  std::uint16_t port = 0;
};

// Opens a connection to the origin of `target` (schemes http/ws: plain; https/wss: TLS with SNI
// and host-name verification) within `deadline`. The host goes to the resolver, the server name
// and the CONNECT line as the URL serialises it.
// With a proxy the connection goes to the proxy (TLS to it for an https proxy), asks it for a
// CONNECT tunnel to the target (with Proxy-Authorization when the proxy URL has credentials) and
// runs the target's TLS inside the tunnel. `tls` null builds a fresh context.
// Errors: InvalidUrl, NameResolution, Connect, Tls, Proxy, Timeout, Cancelled.
core::Task<core::Result<AnyStream, HttpError>> connect(
    core::Url target, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point deadline, TlsContextPtr tls = nullptr);
// The same for a target given by its parts (scheme http, https, ws or wss).
core::Task<core::Result<AnyStream, HttpError>> connect(
    ConnectionTarget target, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point deadline, TlsContextPtr tls = nullptr);

// Gives the connected stream for a target, past any proxy and TLS: its peer sees the plain bytes
// of the requests. Runs on the connection's strand (`executor`, which the stream must use) and
// must not block.
using ConnectionOpener = std::function<core::Result<AnyStream, HttpError>(
    const ConnectionTarget& target, boost::asio::any_io_executor executor)>;

// Every connection of the process (HTTP requests and websockets, whatever the proxy setting) is
// opened on the network as described above, unless an opener is installed here; then the opener
// makes them all. Unit tests of the logic above the transport install an in-memory backend this
// way. An empty opener restores the network; connections already open are left as they are.
void set_connection_opener(ConnectionOpener opener);

}  // namespace quarn::net
