// The machine's proxy configuration read from the conventional environment: which variable
// serves which scheme, and which hosts `no_proxy` sends direct.

#include "platform/system_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace quarn::platform {
namespace {

// Builds the proxy from a fixed map rather than the process environment, so nothing of the real
// environment leaks into a case. A name absent from the map reads as unset (nullopt), which is
// distinct from a name set to a blank value.
SystemProxy from(std::map<std::string, std::string> env) {
  return SystemProxy::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Worked cases: a blank https_proxy (" ") gives way to HTTPS_PROXY, while HTTP_PROXY is never
// consulted. no_proxy "example.com" sends api.EXAMPLE.com direct regardless of case, but not
// badexample.com, because a suffix must start at a dot. An entry's port, a leading dot and
// surrounding spaces do not stop a match.
TEST(SystemProxy, VariablesAndBypassList) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* target;
    std::optional<std::string> proxy;
  } cases[] = {
      {"nothing set", {}, "https://api.example.com/v1", std::nullopt},
      {"https_proxy for https",
       {{"https_proxy", "http://p:3128"}},
       "https://api.example.com/",
       "http://p:3128"},
      {"HTTPS_PROXY when the lower case is unset",
       {{"HTTPS_PROXY", "http://P:1"}},
       "https://h/",
       "http://P:1"},
      {"lower case wins",
       {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}},
       "https://h/",
       "http://a:1"},
      {"empty lower case falls back",
       {{"https_proxy", " "}, {"HTTPS_PROXY", "http://b:2"}},
       "https://h/",
       "http://b:2"},
      {"https_proxy is not for http", {{"https_proxy", "http://p:1"}}, "http://h/", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "http://p:2"}}, "http://h/", "http://p:2"},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://p:2"}}, "http://h/", std::nullopt},
      {"wss follows https", {{"https_proxy", "http://p:1"}}, "wss://h/", "http://p:1"},
      {"other schemes go direct", {{"https_proxy", "http://p:1"}}, "ftp://h/", std::nullopt},
      {"no_proxy exact host",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "a.com,h"}},
       "https://h:8443/",
       std::nullopt},
      {"no_proxy domain covers sub-domains",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "https://api.EXAMPLE.com/",
       std::nullopt},
      {"no_proxy leading dot",
       {{"https_proxy", "http://p:1"}, {"NO_PROXY", " .example.com "}},
       "https://example.com/",
       std::nullopt},
      {"no_proxy suffix only at a dot",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "example.com"}},
       "https://badexample.com/",
       "http://p:1"},
      {"no_proxy star",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "*"}},
       "https://h/",
       std::nullopt},
      {"no_proxy entry with a port",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1:9"}},
       "https://127.0.0.1:443/",
       std::nullopt},
      {"no_proxy IPv6 literal",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "::1"}},
       "https://[::1]:8443/",
       std::nullopt},
  };
  // Each case gets a fresh proxy; value() assumes every target parses, and an expected nullopt
  // means the connection goes direct.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from(c.env).for_url(core::Url::parse(c.target).value()), c.proxy);
  }
}

}  // namespace
}  // namespace quarn::platform
