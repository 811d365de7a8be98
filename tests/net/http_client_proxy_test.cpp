// The HTTP client through proxies: tinyproxy (http absolute form, CONNECT), a TLS proxy of our
// own (TLS inside TLS), and misbehaving proxies.

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "net/http_client.h"
#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/net/test_http_server.h"

namespace quarn::net {
namespace {

// Proxy options with one change from the defaults.
template <class F>
quarn::testing::TestConnectProxy::Options proxy_options(F change) {
  // Starts from the default options and applies one change through the callback, e.g. turning on
  // TLS.
  quarn::testing::TestConnectProxy::Options o;
  change(o);
  return o;
}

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
  // Builds a client with a 10 s timeout through the given proxy. A failed build throws with the
  // error's text, so a test stops at once.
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
    // Runs the asynchronous send to completion on the fixture's runtime.
    return rt.block_on(c.send(std::move(r)));
  }
  std::string with_credentials(const std::string& proxy_url) {
    const auto at = proxy_url.find("://") + 3;
    return proxy_url.substr(0, at) + "user:secret@" + proxy_url.substr(at);
  }

  // Points `SSL_CERT_FILE` at the test CA so the client trusts the test servers' certificates.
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
  // A plain-http request through a proxy uses the absolute URL as its target. The Host header
  // keeps the backend's host and port, and the credentials go as Basic proxy authorization.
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
  // The proxy tunnel succeeds, but the backend certificate names another host, so the error kind
  // is Tls, not Proxy.
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Tls) << r.error().display();
}

TEST_F(ProxyTest, TinyproxyBasicAuth) {
  // Tinyproxy built with "user secret" requires those credentials.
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
  // A client without credentials is refused, and its error text carries the proxy's 407 status.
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
  // A single CONNECT to the backend's address, carrying the Basic credentials over the proxy's own
  // TLS.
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
  // Each way a proxy can fail must come out as a Proxy error marked as a connect failure. Its text
  // must name the cause without showing the password or its base64 form.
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
  // Only http-style proxy URLs are accepted. The build fails as InvalidUrl, and its message does
  // not repeat the password.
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
  // A 300 KiB body goes through the tunnel. The callback adds up the chunk sizes, which must equal
  // the file written to disk.
  auto r = rt.block_on(c.download(get(secure.url("/f")), dir / "f",
                                  [&](std::string_view chunk) { seen += chunk.size(); }));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(seen, body.size());
  EXPECT_EQ(quarn::testing::read_file(dir / "f"), body);
}

}  // namespace
}  // namespace quarn::net
