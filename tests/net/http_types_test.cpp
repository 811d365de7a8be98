#include "net/http_types.h"

#include <gtest/gtest.h>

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
  r.url = core::Url::parse("https://user:secret@example.com/x?y=1").value();
  r.status = 401;
  r.headers = {{"Set-Cookie", "session=abc"}, {"x-kiv-date", "20240101T000000Z"}};
  const std::string text = describe_response(r);
  EXPECT_NE(text.find("https://example.com/x?y=1"), std::string::npos) << text;
  EXPECT_NE(text.find("401"), std::string::npos);
  EXPECT_NE(text.find("20240101T000000Z"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("session=abc"), std::string::npos) << text;
}

// The server's header names and values are its text: whatever they hold, the debug line shows
// them escaped and stays one line.
TEST(DescribeResponse, ShowsTheServersHeadersEscaped) {
  Response r;
  r.url = core::Url::parse("https://example.com/x").value();
  r.status = 200;
  r.headers = {{"X-Note", "a\r\n2026-01-01 [INFO] -> forged\x1b[2J\xc2\x85\xff"},
               {"X-\tName", "v"}};
  EXPECT_EQ(describe_response(r),
            "Response { url: \"https://example.com/x\", status: 200, headers: { \"X-Note\": "
            "\"a\\r\\n2026-01-01 [INFO] -> forged\\x1b[2J\\u{85}\\xff\", \"X-\\tName\": \"v\" } }");
}

}  // namespace
}  // namespace quarn::net
