#include "net/http_types.h"

#include <gtest/gtest.h>

#include "net/connect.h"

namespace quarn::net {
namespace {

TEST(FormUrlencode, EncodesLikeAnHtmlForm) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {{{"task_ids[]", "a"}, {"task_ids[]", "b"}}, "task_ids%5B%5D=a&task_ids%5B%5D=b"},
      {{{"device_id", "a b+c&d=e"}}, "device_id=a+b%2Bc%26d%3De"},
      {{{"k", "*-._~"}}, "k=*-._%7E"},
      {{{"k", "\xC3\xA9"}}, "k=%C3%A9"},
      {{{"", ""}}, "="},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(form_urlencode(c.pairs), c.expected);
  }
}

TEST(RequestBodies, SetBodyAndContentType) {
  Request r;
  r.add_header("X-First", "1");
  r.set_form_body({{"a", "1"}});
  EXPECT_EQ(r.body, "a=1");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].name, "X-First");
  EXPECT_EQ(*find_header(r.headers, "CONTENT-TYPE"), "application/x-www-form-urlencoded");

  Request j;
  j.set_json_body(R"({"a":1})");
  EXPECT_EQ(j.body, R"({"a":1})");
  EXPECT_EQ(*find_header(j.headers, "content-type"), "application/json");
}

TEST(Headers, LookupIgnoresCaseAndKeepsOrder) {
  Headers h = {{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(*find_header(h, "SET-COOKIE"), "a=1");
  EXPECT_EQ(header_values(h, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(has_header(h, "x-other"));
  EXPECT_EQ(find_header(h, "missing"), nullptr);
}

TEST(StatusDisplay, CodeAndReasonPhrase) {
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(200), "200 OK");
  EXPECT_EQ(status_display(503), "503 Service Unavailable");
  EXPECT_EQ(status_display(599), "599 <unknown status code>");
}

TEST(DescribeResponse, HidesUserInfoAndCookies) {
  Response r;
  r.url = boost::urls::url("https://user:secret@example.com/x?y=1");
  r.status = 401;
  r.headers = {{"Set-Cookie", "session=abc"}, {"x-kiv-date", "20240101T000000Z"}};
  const std::string text = describe_response(r);
  EXPECT_NE(text.find("https://example.com/x?y=1"), std::string::npos) << text;
  EXPECT_NE(text.find("401"), std::string::npos);
  EXPECT_NE(text.find("20240101T000000Z"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("session=abc"), std::string::npos) << text;
}

TEST(ParseProxyUrl, AcceptedForms) {
  struct Case {
    std::string text;
    bool tls;
    std::string host;
    std::uint16_t port;
    bool auth;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", false, "proxy.example", 3128, false},
      {"http://proxy.example:3128/", false, "proxy.example", 3128, false},
      {"https://proxy.example", true, "proxy.example", 443, false},
      {"http://proxy.example", false, "proxy.example", 80, false},
      {"127.0.0.1:8080", false, "127.0.0.1", 8080, false},
      {"HTTP://user:pa%3Ass@[::1]:9", false, "::1", 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse_proxy_url(c.text);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->tls, c.tls);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(!p->authorization.empty(), c.auth);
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
