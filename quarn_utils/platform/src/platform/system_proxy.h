#pragma once

// The operating system's proxy configuration, for the few requests that follow it instead of the
// agent's own `proxy` setting (the websocket token request, the release manifest fetch).
//
// Linux stand-in for the Windows per-machine proxy configuration: the conventional environment
// of the process, read once (at the first call of `system_proxy`, which start-up makes early):
// `https_proxy` (or `HTTPS_PROXY`) for https targets, `http_proxy` for http targets (the upper
// case form is left alone, as curl does: CGI servers set it from a request header), and
// `no_proxy` (or `NO_PROXY`): a comma-separated list of host names, domain suffixes
// (".example.com" or "example.com" cover the sub-domains too), literal addresses and "*" for
// every host; an entry's ":port" is ignored.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"

namespace quarn::platform {

struct SystemProxy {
  std::optional<std::string> https;   // proxy URL for https targets
  std::optional<std::string> http;    // proxy URL for http targets
  std::vector<std::string> no_proxy;  // lower case, without dots at either end

  // The proxy URL to use for a request to `target`, or none for a direct connection.
  std::optional<std::string> for_url(const core::Url& target) const;

  // Built from an environment lookup (a variable that is unset or empty counts as absent).
  static SystemProxy from_lookup(
      const std::function<std::optional<std::string>(std::string_view)>& getenv);
};

// The process's configuration, read on the first call and kept for the process's lifetime.
const SystemProxy& system_proxy();

}  // namespace quarn::platform
