#pragma once

// The agent's two HTTP clients are finished the same way: the agent's user agent on top of the
// caller's settings, and a client that cannot be built is fatal (there is nothing the agent could
// do without it).

#include <string_view>

#include "net/http_client.h"

namespace quarn::client::backend {

// "KIV quarn 5.11.9".
inline constexpr std::string_view kUserAgent = "KIV quarn " QUARN_VERSION;

// Sets the user agent on `config` and builds the client. When the client cannot be built (an
// unusable proxy or TLS set-up) logs ERROR "Failed building HTTP client: <reason>" and panics
// with "Failed building HTTP client". Reads the CA files (blocks a few milliseconds).
net::HttpClient build_client(net::HttpClientConfig config);

// The client for package assets and installers: a 10,800-second whole-request time-out, the
// user agent, no proxy (the `proxy` setting is not applied). Panics as build_client does.
net::HttpClient build_download_client();

}  // namespace quarn::client::backend
