#pragma once

// Loopback HTTP servers and proxies for network tests, each on its own thread and event loop:
// - TestHttpServer: HTTP/1.1 (plain or TLS with the test CA's certificates) on 127.0.0.1 port 0,
//   answering each request with the raw bytes a handler returns (so tests can send malformed,
//   slow, cut-off or never-ending answers).
// - TestConnectProxy: a CONNECT-only proxy (plain or TLS), for TLS-in-TLS and for misbehaving
//   proxies.
// - TinyProxy: Debian's tinyproxy started on a free port (http absolute-form and CONNECT).
// These are written with Asio and Beast directly and do not use the code under test.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"
#include "support/core/temp_dir.h"

namespace quarn::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as on the request line
  net::Headers headers;
  std::string body;
};

struct Reply {
  enum class After { KeepAlive, Close, Hang };
  std::string raw;                     // written as is
  std::chrono::milliseconds delay{0};  // wait before writing
  After after = After::KeepAlive;      // Hang: never read or write again (until stop)
};

// A complete answer with Content-Length; `extra` header lines go after it.
Reply http_reply(unsigned status, std::string body, const net::Headers& extra = {});

enum class ServerTls { None, Server, WrongHost };

class TestHttpServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  explicit TestHttpServer(Handler handler, ServerTls tls = ServerTls::None);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class TestConnectProxy {
 public:
  struct Options {
    bool tls = false;                         // TLS towards the client (an https proxy)
    std::optional<std::string> require_auth;  // expected Proxy-Authorization value; else 407
    std::string extra_after_reply;            // bytes sent right after the 200 (misbehaviour)
    unsigned status = 200;                    // reply status to CONNECT
  };
  explicit TestConnectProxy(Options options);
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" (the certificate names localhost).
  std::string url() const;
  // The CONNECT requests received.
  std::vector<ReceivedRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Proxy options with one change from the defaults.
template <class F>
TestConnectProxy::Options proxy_options(F change) {
  TestConnectProxy::Options o;
  change(o);
  return o;
}

// tinyproxy in the foreground on a free port of 127.0.0.1; stopped (by its pid) on destruction.
class TinyProxy {
 public:
  // `basic_auth`: "user password" to require Basic proxy authentication.
  explicit TinyProxy(std::optional<std::string> basic_auth = std::nullopt);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

 private:
  TempDir dir_;  // its configuration
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 where nothing listens (bound and released at once).
std::uint16_t unused_port();

}  // namespace quarn::testing
