#include "net/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime.h"
#include "net/http_client.h"
#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/net/test_http_server.h"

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

// The HTTP client through proxies: tinyproxy (http absolute form, CONNECT), a TLS proxy of our
// own (TLS inside TLS), and misbehaving proxies.
namespace quarn::net {
namespace {

using quarn::testing::proxy_options;
using namespace std::chrono_literals;
using quarn::testing::http_reply;
using quarn::testing::ReceivedRequest;
using quarn::testing::Reply;
using quarn::testing::ServerTls;
using quarn::testing::TestConnectProxy;
using quarn::testing::TestHttpServer;
using quarn::testing::TinyProxy;

Request get(const std::string& url) {
  Request r;
  r.url = core::Url::parse(url).value();
  return r;
}

// "user:secret" in base64, as a Basic Proxy-Authorization value.
constexpr const char* kBasic = "Basic dXNlcjpzZWNyZXQ=";

class ProxyTest : public ::testing::Test {
 protected:
  HttpClient client(const std::string& proxy) {
    HttpClientConfig config;
    config.timeout = 10s;
    config.user_agent = "KIV quarn test";
    config.proxy = proxy;
    auto c = HttpClient::build(std::move(config));
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
  }
  core::Result<Response, HttpError> send(const HttpClient& c, Request r) {
    return rt.block_on(c.send(std::move(r)));
  }
  std::string with_credentials(const std::string& proxy_url) {
    const auto at = proxy_url.find("://") + 3;
    return proxy_url.substr(0, at) + "user:secret@" + proxy_url.substr(at);
  }

  quarn::testing::ScopedEnv trust{"SSL_CERT_FILE", quarn::testing::test_ca().ca_cert.string()};
  core::Runtime rt{2};
};

TEST_F(ProxyTest, PlainHttpGoesInAbsoluteFormWithCredentials) {
  // A server standing in for the proxy sees exactly what the client sends it.
  TestHttpServer fake_proxy([](const ReceivedRequest&) { return http_reply(200, "via proxy"); });
  auto c = client(with_credentials(fake_proxy.url("")));
  auto r = send(c, get("http://backend.example:8080/v1/devices/tasks?a=b"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "via proxy");
  auto got = fake_proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "http://backend.example:8080/v1/devices/tasks?a=b");
  EXPECT_EQ(*find_header(got[0].headers, "host"), "backend.example:8080");
  EXPECT_EQ(*find_header(got[0].headers, "proxy-authorization"), kBasic);
}

TEST_F(ProxyTest, TinyproxyCarriesHttpAndHttps) {
  TinyProxy proxy;
  TestHttpServer plain(
      [](const ReceivedRequest& r) { return http_reply(200, "plain " + r.target); });
  TestHttpServer secure(
      [](const ReceivedRequest& r) { return http_reply(200, "secure " + r.target); },
      ServerTls::Server);
  auto c = client(proxy.url());
  auto p = send(c, get(plain.url("/a?x=1")));
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->body, "plain /a?x=1");
  auto s = send(c, get(secure.url("/b")));
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->body, "secure /b");
  // The https request reached the server through a tunnel, not in absolute form.
  EXPECT_EQ(secure.requests().at(0).target, "/b");
}

TEST_F(ProxyTest, BackendCertificateIsCheckedInsideTheTunnel) {
  TinyProxy proxy;
  TestHttpServer wrong([](const ReceivedRequest&) { return http_reply(200, "x"); },
                       ServerTls::WrongHost);
  auto c = client(proxy.url());
  auto r = send(c, get(wrong.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Tls) << r.error().display();
}

TEST_F(ProxyTest, TinyproxyBasicAuth) {
  TinyProxy proxy("user secret");
  TestHttpServer secure([](const ReceivedRequest&) { return http_reply(200, "in"); },
                        ServerTls::Server);
  auto good = client(with_credentials(proxy.url()));
  auto r = send(good, get(secure.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "in");

  auto no_creds = client(proxy.url());
  auto refused = send(no_creds, get(secure.url("/")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), HttpErrorKind::Proxy) << refused.error().display();
  EXPECT_NE(refused.error().display().find("407"), std::string::npos) << refused.error().display();
}

TEST_F(ProxyTest, TlsProxyCarriesTlsInsideTls) {
  TestConnectProxy proxy(proxy_options([](auto& o) {
    o.tls = true;
    o.require_auth = kBasic;
  }));
  TestHttpServer secure([](const ReceivedRequest&) { return http_reply(200, "tls in tls"); },
                        ServerTls::Server);
  auto c = client(with_credentials(proxy.url()));
  auto r = send(c, get(secure.url("/deep")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "tls in tls");
  auto connects = proxy.requests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].method, "CONNECT");
  EXPECT_EQ(connects[0].target, "127.0.0.1:" + std::to_string(secure.port()));
  EXPECT_EQ(*find_header(connects[0].headers, "proxy-authorization"), kBasic);
}

TEST_F(ProxyTest, ProxyFailuresAreOfflineAndNeverShowCredentials) {
  TestHttpServer secure([](const ReceivedRequest&) { return http_reply(200, ""); },
                        ServerTls::Server);
  TestConnectProxy refusing(proxy_options([](auto& o) { o.status = 403; }));
  TestConnectProxy chatty(proxy_options([](auto& o) { o.extra_after_reply = "surprise"; }));
  TestConnectProxy wants_auth(proxy_options([](auto& o) { o.require_auth = "Basic other"; }));
  struct Case {
    std::string name;
    std::string proxy;
    std::string in_text;
  };
  const Case cases[] = {
      {"nothing listens",
       with_credentials("http://127.0.0.1:" + std::to_string(quarn::testing::unused_port())),
       "failed to connect to proxy"},
      {"tunnel refused", with_credentials(refusing.url()), "403"},
      {"bytes after the reply", with_credentials(chatty.url()), "unexpected bytes"},
      {"credentials rejected", with_credentials(wants_auth.url()), "407"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(c.proxy);
    auto r = send(cl, get(secure.url("/")));
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().display();
    EXPECT_EQ(r.error().kind(), HttpErrorKind::Proxy) << text;
    EXPECT_TRUE(r.error().is_connect_failure());
    EXPECT_NE(text.find(c.in_text), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ"), std::string::npos) << text;
  }
}

TEST_F(ProxyTest, BadProxyUrlFailsTheBuild) {
  HttpClientConfig config;
  config.proxy = "ftp://user:secret@p:21";
  auto c = HttpClient::build(config);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), HttpErrorKind::InvalidUrl);
  EXPECT_EQ(c.error().display().find("secret"), std::string::npos);
}

TEST_F(ProxyTest, DownloadThroughTheTunnel) {
  TinyProxy proxy;
  const std::string body(300 * 1024, 'q');
  TestHttpServer secure([&](const ReceivedRequest&) { return http_reply(200, body); },
                        ServerTls::Server);
  quarn::testing::TempDir dir;
  auto c = client(proxy.url());
  std::size_t seen = 0;
  auto r = rt.block_on(c.download(get(secure.url("/f")), dir / "f",
                                  [&](std::string_view chunk) { seen += chunk.size(); }));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(seen, body.size());
  EXPECT_EQ(quarn::testing::read_file(dir / "f"), body);
}

}  // namespace
}  // namespace quarn::net
