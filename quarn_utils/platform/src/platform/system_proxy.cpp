/*
 * Chooses the proxy for a target URL from a SystemProxy and builds a SystemProxy from an
 * environment lookup. from_lookup takes the first non-blank value of each variable group and
 * normalises no_proxy entries: the port is cut, the text lower-cased and outer dots removed. This
 * lets for_url match a target's lower-case host against the entries by equality or by a suffix at
 * a label boundary.
 */
#include "platform/system_proxy.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace quarn::platform {

namespace {

// The host as the URL serialises it, lower case, without the brackets of an IPv6 literal.
std::string host_of(const core::Url& url) {
  std::string host = boost::algorithm::to_lower_copy(url.host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// "host:port" loses the port; "[v6]:port" and "[v6]" lose the brackets; a bare IPv6 literal is
// kept as it is.
std::string strip_port(std::string entry) {
  // Examples: "[::1]:80" gives "::1" and "proxy:8080" gives "proxy", while "::1" has a second
  // colon and is kept whole.
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close != std::string::npos) return entry.substr(1, close - 1);
    return entry;
  }
  const auto colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    entry.resize(colon);
  }
  return entry;
}

bool bypassed(const std::vector<std::string>& no_proxy, const std::string& host) {
  // Example: entry "example.com" and host "a.example.com": 13 > 11, the suffix matches and the
  // byte before it, at index 1, is '.'. Because entries lose their leading dots, ".example.com"
  // also matches "example.com" itself through equality.
  for (const std::string& entry : no_proxy) {
    if (entry == "*") return true;
    if (host == entry) return true;
    // A suffix counts only at a label boundary: "example.com" covers "a.example.com" but not
    // "badexample.com".
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> SystemProxy::for_url(const core::Url& target) const {
  const std::string& scheme = target.scheme();
  const std::optional<std::string>* proxy = nullptr;
  // ws and wss follow http and https. Any other scheme, and a scheme whose proxy is unset,
  // connects directly without consulting no_proxy.
  if (scheme == "https" || scheme == "wss") {
    proxy = &https;
  } else if (scheme == "http" || scheme == "ws") {
    proxy = &http;
  } else {
    return std::nullopt;
  }
  if (!*proxy) return std::nullopt;
  if (bypassed(no_proxy, host_of(target))) return std::nullopt;
  return **proxy;
}

SystemProxy SystemProxy::from_lookup(
    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto first = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    for (std::string_view name : names) {
      auto value = getenv(name);
      // Trimming before the emptiness test lets a blank lower-case variable fall through to the
      // upper-case one.
      if (value) boost::algorithm::trim(*value);
      if (value && !value->empty()) return value;
    }
    return std::nullopt;
  };
  SystemProxy out;
  out.https = first({"https_proxy", "HTTPS_PROXY"});
  out.http = first({"http_proxy"});
  if (auto list = first({"no_proxy", "NO_PROXY"})) {
    std::size_t start = 0;
    // Example: " A.com, .b.com:443,," yields "a.com" and "b.com". The empty pieces are dropped,
    // including the one after the trailing comma, where start equals size.
    while (start <= list->size()) {
      const auto comma = list->find(',', start);
      const auto end = comma == std::string::npos ? list->size() : comma;
      std::string entry = boost::algorithm::trim_copy(list->substr(start, end - start));
      entry = boost::algorithm::to_lower_copy(strip_port(std::move(entry)));
      while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
      while (!entry.empty() && entry.back() == '.') entry.pop_back();
      if (!entry.empty()) out.no_proxy.push_back(std::move(entry));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace quarn::platform
