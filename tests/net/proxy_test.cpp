#include "net/proxy.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::net {
namespace {

TEST(ParseProxyUrl, AcceptedForms) {
  struct Case {
    std::string text;
    bool tls;
    std::string host;
    std::uint16_t port;
    bool auth;
    bool port_given;  // the text names a port, its scheme's default included
  };
  const Case cases[] = {
      {"http://proxy.example:3128", false, "proxy.example", 3128, false, true},
      {"http://proxy.example:3128/", false, "proxy.example", 3128, false, true},
      {"https://proxy.example", true, "proxy.example", 443, false, false},
      {"http://proxy.example", false, "proxy.example", 80, false, false},
      {"http://proxy.example:80", false, "proxy.example", 80, false, true},
      {"https://u:p@proxy.example:/", true, "proxy.example", 443, true, false},
      {"127.0.0.1:8080", false, "127.0.0.1", 8080, false, true},
      {"HTTP://user:pa%3Ass@[::1]:9", false, "::1", 9, true, true},
      {"http://[::1]", false, "::1", 80, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_proxy_url(c.text);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(!p->authorization.empty(), c.auth);
    EXPECT_EQ(p->port_given, c.port_given);
    EXPECT_EQ(p->display().find("user"), std::string::npos);
  }
  // user "user", password "pa:ss" (percent-decoded before encoding).
  EXPECT_EQ(parse_proxy_url("http://user:pa%3Ass@p:1")->authorization, "Basic dXNlcjpwYTpzcw==");
}

TEST(ParseProxyUrl, RejectedFormsNeverEchoTheText) {
  const std::string cases[] = {
      "socks5://user:hunter2@p:1080",   "http://user:hunter2@:3128",
      "http://user:hunter2@p:99999",    "http://user:hunter2@p:3128/path",
      "http://user:hunter2@p:3128?q",   "http://user:hunter2@p:0",
      "http://user:hunter2@p%0d%0aX:1", "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto p = parse_proxy_url(text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), HttpErrorKind::InvalidUrl);
    EXPECT_EQ(p.error().display().find("hunter2"), std::string::npos) << p.error().display();
  }
}

}  // namespace
}  // namespace quarn::net
