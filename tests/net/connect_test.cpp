// `connect`: a websocket running on connections from it, directly and through proxies, and the
// deadline that bounds it.

#include "net/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "core/runtime.h"
#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/net/test_http_server.h"

namespace quarn::net {
namespace {

using quarn::testing::proxy_options;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A websocket echo server over TLS on one thread (written with Beast's own TLS stream).
class WssEchoServer {
 public:
  // Binding port 0 gives a free ephemeral port, which `port()` reports once the server is built.
  WssEchoServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto& ca = quarn::testing::test_ca();
    ctx_.use_certificate_chain_file(ca.server_cert.string());
    ctx_.use_private_key_file(ca.server_key.string(), ssl::context::pem);
    // The thread serves exactly one client and then ends. Any error just returns, and the test
    // sees the failure on the client side.
    thread_ = std::thread([this] {
      tcp::socket socket(ioc_);
      error_code ec;
      acceptor_.accept(socket, ec);
      // This is set before the error check, so the destructor knows that accept has returned
      // whatever its outcome.
      accepted_ = true;
      if (ec) return;
      websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx_);
      // The TLS handshake runs on the layer below, then the websocket accepts the upgrade over it.
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return;
      ws.accept(ec);
      if (ec) return;
      for (;;) {
        boost::beast::flat_buffer buf;
        ws.read(buf, ec);
        if (ec) return;  // the client closed
        // Each reply is sent as a text frame holding the bytes just read.
        ws.text(true);
        ws.write(buf.data(), ec);
        if (ec) return;
      }
    });
  }
  // A blocking accept does not end when another thread closes the acceptor: when no client came
  // (the test failed before connecting), connect once to let the server thread finish.
  ~WssEchoServer() {
    if (!accepted_.load()) {
      tcp::socket wake(ioc_);
      error_code ec;
      // Errors are only collected, so a failed wake-up cannot throw from the destructor before
      // `join`.
      wake.connect(acceptor_.local_endpoint(ec), ec);
      wake.close(ec);
    }
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// Connects, performs the websocket handshake, sends "ping" and returns the echoed text. Each
// failure is returned as a text naming its step, so the `EXPECT_EQ` that compares the result with
// "ping" shows where it went wrong.
std::string echo_over(const std::string& url, std::optional<ProxyConfig> proxy, core::Runtime& rt) {
  return rt.block_on([](std::string u, std::optional<ProxyConfig> p) -> core::Task<std::string> {
    const core::Url target = core::Url::parse(u).value();
    auto stream = co_await connect(target, p, std::chrono::steady_clock::now() + 10s);
    if (!stream) co_return "connect failed: " + stream.error().display();
    websocket::stream<AnyStream> ws(std::move(*stream));
    // The Host value uses the URL's port, or its scheme's default port when the URL gives none.
    const std::string host = target.host() + ":" + std::to_string(*target.port_or_default());
    auto [hec] = co_await ws.async_handshake(host, "/v2/device?device_id=x", nothrow);
    if (hec) co_return "handshake failed: " + hec.message();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(std::string("ping")), nothrow);
    if (wec) co_return "write failed: " + wec.message();
    boost::beast::flat_buffer buf;
    auto [rec, rn] = co_await ws.async_read(buf, nothrow);
    if (rec) co_return "read failed: " + rec.message();
    std::string got = boost::beast::buffers_to_string(buf.data());
    const websocket::close_reason reason(websocket::close_code::normal);
    // The normal close handshake must succeed as well, so a server that drops the connection still
    // fails the test.
    auto [cec] = co_await ws.async_close(reason, nothrow);
    if (cec) co_return "close failed: " + cec.message();
    co_return got;
  }(url, std::move(proxy)));
}

class ConnectTest : public ::testing::Test {
 protected:
  // Points `SSL_CERT_FILE` at the test CA so that client TLS trusts the certificates the test
  // servers present.
  quarn::testing::ScopedEnv trust{"SSL_CERT_FILE", quarn::testing::test_ca().ca_cert.string()};
  core::Runtime rt{2};
};

TEST_F(ConnectTest, WebsocketDirect) {
  WssEchoServer server;
  EXPECT_EQ(echo_over("wss://127.0.0.1:" + std::to_string(server.port()) + "/v2/device",
                      std::nullopt, rt),
            "ping");
}

TEST_F(ConnectTest, WebsocketThroughTinyproxy) {
  WssEchoServer server;
  quarn::testing::TinyProxy proxy;
  auto p = parse_proxy_url(proxy.url());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(echo_over("wss://127.0.0.1:" + std::to_string(server.port()) + "/v2/device", *p, rt),
            "ping");
}

TEST_F(ConnectTest, WebsocketThroughATlsProxy) {
  WssEchoServer server;
  // The proxy listens over TLS itself, so the websocket's TLS runs inside the proxy's TLS.
  quarn::testing::TestConnectProxy proxy(proxy_options([](auto& o) { o.tls = true; }));
  auto p = parse_proxy_url(proxy.url());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(echo_over("wss://127.0.0.1:" + std::to_string(server.port()) + "/v2/device", *p, rt),
            "ping");
  // Exactly one CONNECT shows the connection was tunnelled, not sent directly or retried.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

TEST_F(ConnectTest, PlainTargetsAlsoTunnelThroughTheProxy) {
  // A ws:// target through a proxy cannot use an absolute-form request: `connect` tunnels.
  quarn::testing::TestHttpServer server(
      [](const quarn::testing::ReceivedRequest&) { return quarn::testing::http_reply(200, "x"); });
  quarn::testing::TestConnectProxy proxy(quarn::testing::TestConnectProxy::Options{});
  auto p = parse_proxy_url(proxy.url());
  ASSERT_TRUE(p.ok());
  auto ok = rt.block_on([](std::string u, ProxyConfig pc) -> core::Task<bool> {
    auto s =
        co_await connect(core::Url::parse(u).value(), pc, std::chrono::steady_clock::now() + 10s);
    co_return s.ok();
  }("ws://127.0.0.1:" + std::to_string(server.port()) + "/", *p));
  EXPECT_TRUE(ok);
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The CONNECT target is the target's host:port, the authority form.
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(server.port()));
}

// A proxy's refusal names its status and reason phrase; the phrase is the proxy's text (HTTP lets
// it hold bytes beyond ASCII, a C1 line break among them), shown escaped.
TEST_F(ConnectTest, AProxysRefusalShowsItsReasonEscaped) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A one-shot fake proxy that reads the request head up to its blank line and answers 403 with a
  // crafted reason phrase.
  std::thread proxy([&acceptor, &ioc] {
    tcp::socket socket(ioc);
    error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    std::string request;
    asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    // The reason phrase holds U+0085 in UTF-8, text laid out like a log line, and a lone 0xFF
    // byte, which is not valid UTF-8.
    const std::string reply =
        "HTTP/1.1 403 No\xc2\x85"
        "2026-01-01 [INFO] -> forged\xff\r\nContent-Length: 0\r\n\r\n";
    asio::write(socket, asio::buffer(reply), ec);
  });
  const std::string proxy_url =
      "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto p = parse_proxy_url(proxy_url);
  ASSERT_TRUE(p.ok());
  const std::string error = rt.block_on([](ProxyConfig pc) -> core::Task<std::string> {
    // Port 1 is never contacted: the proxy refuses first, and the error names the tunnel target.
    auto s = co_await connect(core::Url::parse("wss://127.0.0.1:1/").value(), pc,
                              std::chrono::steady_clock::now() + 10s);
    co_return s ? std::string("connected") : s.error().display();
  }(*p));
  // Joined only after `block_on` returns, when the fake proxy has already written its reply.
  proxy.join();
  EXPECT_EQ(error, "proxy " + proxy_url +
                       " refused the tunnel to 127.0.0.1:1: status 403 "
                       "No\\u{85}2026-01-01 [INFO] -> forged\\xff");
}

TEST_F(ConnectTest, DeadlineBoundsTheTlsHandshake) {
  // A server that accepts the TCP connection and never answers the TLS ClientHello.
  asio::io_context ioc;
  // Nothing calls accept, but the kernel still completes the TCP connection, so `connect` gets as
  // far as the TLS handshake and waits there for a reply.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  const auto start = std::chrono::steady_clock::now();
  auto result = rt.block_on([](std::uint16_t p) -> core::Task<std::string> {
    auto s =
        co_await connect(core::Url::parse("wss://127.0.0.1:" + std::to_string(p) + "/").value(),
                         std::nullopt, std::chrono::steady_clock::now() + 300ms);
    if (s) co_return "connected";
    co_return std::string(kind_name(s.error().kind()));
  }(port));
  EXPECT_EQ(result, "time-out");
  // The 3 s ceiling leaves slack over 300 ms for a slow machine while still proving the deadline
  // cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace quarn::net
