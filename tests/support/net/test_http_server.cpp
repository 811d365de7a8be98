#include "support/net/test_http_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/core/test_ca.h"

// Declared for posix_spawnp below so that tinyproxy inherits this process's environment.
extern char** environ;

namespace quarn::testing {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// A completion token that returns errors in a tuple instead of throwing, so each coroutine checks
// its results and ends with co_return.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::unique_ptr<ssl::context> server_context(ServerTls tls) {
  // No TLS gives a null context, and sessions test for that. ServerTls::Server selects the server
  // pair; any other value selects the wrong-host pair.
  if (tls == ServerTls::None) return nullptr;
  const auto& ca = test_ca();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  const auto& cert = tls == ServerTls::Server ? ca.server_cert : ca.wrong_host_cert;
  const auto& key = tls == ServerTls::Server ? ca.server_key : ca.wrong_host_key;
  ctx->use_certificate_chain_file(cert.string());
  ctx->use_private_key_file(key.string(), ssl::context::pem);
  return ctx;
}

// Opens the acceptor on 127.0.0.1, a free port; gives that port.
std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
  // Port 0 lets the kernel choose a free port, which local_endpoint reports after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

// Everything a server runs: one event loop thread, its sockets closed on stop.
class Loop {
 public:
  // The work guard keeps run() from returning while the loop has nothing to do, so the thread
  // stays up waiting for accepts.
  Loop() : work_(asio::make_work_guard(ioc_)) {}
  ~Loop() { stop(); }
  void start() {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void stop() {
    // Runs only once: after the join the thread is no longer joinable, so the destructor's call
    // returns early. ioc_.stop() makes run() return even with coroutines still suspended.
    if (!thread_.joinable()) return;
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

ReceivedRequest to_received(const http::request<http::string_body>& req) {
  // Copies method, target, headers in Beast's iteration order, and body; serve later replaces the
  // headers with the raw wire order.
  ReceivedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  r.body = req.body();
  return r;
}

// Header lines of a raw request head, in wire order.
net::Headers raw_headers(const std::string& head) {
  net::Headers out;
  // Starts after the first CRLF, which skips the request line. Each line is split at its first
  // colon, and only leading spaces and tabs are trimmed from the value. For example, "A:  2" gives
  // ("A", "2"), and lines without a colon are skipped.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 <= head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      out.push_back({line.substr(0, colon), value});
    }
    // The last line runs to the end of the head, which has no CRLF after it.
    if (end >= head.size()) break;
    pos = end;
  }
  return out;
}

// Completion of a server coroutine: test servers report an escaped exception instead of hiding it.
void report(std::exception_ptr e) {
  // A null pointer means the coroutine finished normally.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "test server coroutine failed: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "test server coroutine failed\n");
  }
}

asio::awaitable<void> hang_forever() {
  // A 24-hour timer keeps the connection open and silent; stopping the loop ends the wait sooner.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(nothrow);
}

}  // namespace

Reply http_reply(unsigned status, std::string body, const net::Headers& extra) {
  // The reason phrase is net::status_display with its first four characters dropped. With no
  // Connection header, the client may keep the connection for further requests.
  std::string raw = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", status,
                                net::status_display(status).substr(4), body.size());
  for (const auto& h : extra) raw += h.name + ": " + h.value + "\r\n";
  raw += "\r\n";
  raw += body;
  return Reply{std::move(raw)};
}

std::uint16_t unused_port() {
  // The acceptor is closed on return, so the port is free only at that moment; TinyProxy therefore
  // retries when it is taken.
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// ---- TestHttpServer ----

struct TestHttpServer::Impl {
  Handler handler;
  std::unique_ptr<ssl::context> tls;
  Loop loop;
  tcp::acceptor acceptor{loop.ioc()};
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<ReceivedRequest> requests;
  std::atomic<std::size_t> connections{0};

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      // The raw head first, so the test sees header lines exactly as sent (Beast's own fields
      // group repeated names together); then Beast parses the whole request.
      std::string raw;
      // Bytes read past the previous request on a kept-alive connection are moved into raw, so the
      // next head starts with them.
      if (buffer.size() > 0) {
        raw.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
        buffer.consume(buffer.size());
      }
      if (raw.find("\r\n\r\n") == std::string::npos) {
        // async_read_until may read past the head into raw; those bytes are copied back into
        // buffer below so Beast sees the head and any body start.
        auto [hec, hn] =
            co_await asio::async_read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n", nothrow);
        if (hec) co_return;
      }
      const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
      buffer.commit(asio::buffer_copy(buffer.prepare(raw.size()), asio::buffer(raw)));
      http::request_parser<http::string_body> parser;
      // Accepts request bodies up to 256 MiB.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
      // A read error, including the client closing the connection, ends the session without a
      // reply.
      if (ec) co_return;
      auto req = parser.release();
      ReceivedRequest received = to_received(req);
      received.headers = raw_headers(head);
      {
        // The lock is released before the handler runs, so a handler may itself call requests().
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back(received);
      }
      // The handler runs on the loop thread, so a slow handler delays every connection of this
      // server.
      Reply reply = handler(received);
      if (reply.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
        co_await t.async_wait(nothrow);
      }
      // The delay happens after the request is recorded and before any byte of the reply is sent.
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(reply.raw), nothrow);
      if (wec) co_return;
      // Hang keeps the connection open after the reply and ignores any further request on it.
      if (reply.after == Reply::After::Hang) {
        co_await hang_forever();
        co_return;
      }
      // Otherwise the loop waits for another request on the same connection.
      if (reply.after == Reply::After::Close || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      error_code ec;
      // Both directions are shut down after serving, and the error is ignored because the peer may
      // already be gone.
      socket.shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(socket), *tls);
    // A failed handshake drops the connection silently; it was already counted at accept.
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(s);
    error_code ignored;
    // On TLS sessions the TCP layer is shut down directly, without a TLS close_notify.
    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      // Counted at accept, before any TLS handshake or request, so connections that send nothing
      // are included.
      ++connections;
      // Each session is its own coroutine, so accepting continues; an escaped exception is printed
      // by report.
      asio::co_spawn(loop.ioc(), session(std::move(socket)), report);
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler, ServerTls tls) : impl_(std::make_unique<Impl>()) {
  // Handler and TLS context are set before the accept loop starts, since sessions read them from
  // the loop thread.
  impl_->handler = std::move(handler);
  impl_->tls = server_context(tls);
  impl_->port = listen_on_loopback(impl_->acceptor);
  asio::co_spawn(impl_->loop.ioc(), impl_->accept_loop(), report);
  impl_->loop.start();
}

// The loop thread is stopped and joined before Impl's members are destroyed, so no coroutine
// touches them afterwards.
TestHttpServer::~TestHttpServer() { impl_->loop.stop(); }

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
  // path is appended verbatim, so it should begin with "/".
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "https" : "http", impl_->port, path);
}

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::size_t TestHttpServer::connections() const { return impl_->connections.load(); }

// ---- TestConnectProxy ----

struct TestConnectProxy::Impl {
  Options options;
  std::unique_ptr<ssl::context> tls;
  Loop loop;
  tcp::acceptor acceptor{loop.ioc()};
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<ReceivedRequest> requests;

  template <class From, class To>
  static asio::awaitable<void> pump(From& from, To& to) {
    // Forwards in chunks of up to 16 KiB; any read error, end of stream included, ends this
    // direction.
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
      if (ec || n == 0) break;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), nothrow);
      if (wec) break;
    }
    error_code ignored;
    // Half-closes only the sending side of the lowest-layer TCP socket, TLS stream or not, so the
    // other side sees end of stream while the opposite direction keeps flowing.
    boost::beast::get_lowest_layer(to).shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& client) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // One request per client connection: after it, the connection either carries the tunnel or
    // ends.
    auto [ec, n] = co_await http::async_read(client, buffer, parser, nothrow);
    if (ec) co_return;
    auto req = parser.release();
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before any check, so refused CONNECTs and other methods appear in requests() too.
      requests.push_back(to_received(req));
    }
    // Returns the write error so the caller can stop when the client has gone.
    auto reply = [&](std::string raw) -> asio::awaitable<error_code> {
      auto [wec, wn] = co_await asio::async_write(client, asio::buffer(raw), nothrow);
      co_return wec;
    };
    if (req.method() != http::verb::connect) {
      co_await reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    if (options.require_auth) {
      auto it = req.find(http::field::proxy_authorization);
      // The whole header value, scheme included, must equal the configured string exactly.
      if (it == req.end() || it->value() != *options.require_auth) {
        co_await reply(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
            "realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
    }
    if (options.status != 200) {
      co_await reply(
          fmt::format("HTTP/1.1 {} Refused\r\nContent-Length: 0\r\n\r\n", options.status));
      co_return;
    }
    std::string target(req.target());
    // Splits at the last colon, so "[::1]:443" gives host "::1" once the brackets are removed, and
    // service "443".
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, eps] = co_await resolver.async_resolve(host, target.substr(colon + 1), nothrow);
    // Resolution and connection failures both answer 502 Bad Gateway.
    if (rec) {
      co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    tcp::socket upstream(co_await asio::this_coro::executor);
    auto [cec, ep] = co_await asio::async_connect(upstream, eps, nothrow);
    if (cec) {
      co_await reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    // extra_after_reply bytes reach the client immediately after the 200 head, before any
    // tunnelled data.
    if (co_await reply("HTTP/1.1 200 Connection established\r\n\r\n" + options.extra_after_reply)) {
      co_return;
    }
    // Bytes the client sent after the CONNECT head, which Beast already buffered, go upstream
    // first or they would be lost.
    if (buffer.size() > 0) {
      auto [wec, wn] = co_await asio::async_write(upstream, buffer.data(), nothrow);
      if (wec) co_return;
    }
    // Both directions on this single-threaded loop; the session ends when both are done.
    auto ex = co_await asio::this_coro::executor;
    // A timer that never expires serves as an event: the pumps refer to client, upstream and
    // remaining in this frame, so the frame waits here until the last pump cancels the timer.
    asio::steady_timer both_done(ex, std::chrono::steady_clock::time_point::max());
    int remaining = 2;
    auto run = [&](auto task) -> asio::awaitable<void> {
      co_await std::move(task);
      // The loop runs on one thread, so the counter needs no lock.
      if (--remaining == 0) both_done.cancel();
    };
    auto up = run(pump(client, upstream));
    auto down = run(pump(upstream, client));
    asio::co_spawn(ex, std::move(up), report);
    asio::co_spawn(ex, std::move(down), report);
    co_await both_done.async_wait(nothrow);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await serve(socket);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(socket), *tls);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, nothrow);
    if (ec) co_return;
    co_await serve(s);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(loop.ioc(), session(std::move(socket)), report);
    }
  }
};

TestConnectProxy::TestConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->tls = server_context(impl_->options.tls ? ServerTls::Server : ServerTls::None);
  impl_->port = listen_on_loopback(impl_->acceptor);
  asio::co_spawn(impl_->loop.ioc(), impl_->accept_loop(), report);
  impl_->loop.start();
}

TestConnectProxy::~TestConnectProxy() { impl_->loop.stop(); }

std::uint16_t TestConnectProxy::port() const { return impl_->port; }

std::string TestConnectProxy::url() const {
  return impl_->tls ? fmt::format("https://127.0.0.1:{}", impl_->port)
                    : fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::vector<ReceivedRequest> TestConnectProxy::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// ---- TinyProxy ----

namespace {

// Whether the server on `port` answers a CONNECT as tinyproxy does (any status, its name in the
// reply): a free port picked for it may have been taken by another test's server meanwhile.
bool answers_as_tinyproxy(std::uint16_t port) {
  // Probes with a real connection; a connection failure means nothing listens there yet.
  asio::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // Port 1 is the CONNECT target, and only the text of the answer matters.
  const std::string probe = "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n";
  asio::write(s, asio::buffer(probe), ec);
  if (ec) return false;
  // A bounded read: the socket times out rather than wait for ever on a silent server.
  timeval limit{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char buffer[1024];
  for (;;) {
    // Reads until any error, the receive timeout and end of stream included, or until more than
    // 4096 bytes arrive.
    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
    reply.append(buffer, n);
    if (ec || reply.size() > 4096) break;
  }
  // The name is searched case-insensitively anywhere in the reply.
  std::transform(reply.begin(), reply.end(), reply.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return reply.find("tinyproxy") != std::string::npos;
}

}  // namespace

TinyProxy::TinyProxy(std::optional<std::string> basic_auth) {
  const std::string conf = (dir_ / "tinyproxy.conf").string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is only free when picked, so another process may bind it before tinyproxy does;
    // hence up to five attempts.
    port_ = unused_port();
    {
      // The config file is rewritten on each attempt, and the stream closes at the end of this
      // block, before tinyproxy reads it.
      std::ofstream out(conf);
      out << "Port " << port_ << "\n"
          << "Listen 127.0.0.1\n"
          << "Allow 127.0.0.1\n"
          << "Timeout 30\n"
          << "MaxClients 50\n"
          << "LogLevel Critical\n"
          << "DisableViaHeader Yes\n";
      if (basic_auth) out << "BasicAuth " << *basic_auth << "\n";
    }
    // Under setpriv (as the other children of the tests) it dies with the test process.
    std::vector<std::string> args = {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
                                     "tinyproxy",        "-d",          "-c",   conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout and stderr go to /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Only a failure to spawn setpriv throws at once; a tinyproxy that cannot start shows up in
    // the loop below.
    if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
    // Wait until it listens and answers as itself; a port taken by someone else meanwhile
    // means another port.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 probes; each may wait up to 2 s for a reply on top of the 10 ms pause.
      int status = 0;
      // WNOHANG checks without blocking; an exited child is reaped here and the next port is
      // tried.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // it could not start (the port was taken): try another
        break;
      }
      if (answers_as_tinyproxy(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The destructor does not run for a constructor that throws.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // A child that never answered as tinyproxy is killed and reaped so the next attempt starts
      // clean.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Reached only after all five attempts fail.
  throw std::runtime_error("tinyproxy did not start listening on 127.0.0.1 (5 ports tried)");
}

TinyProxy::~TinyProxy() {
  // pid_ stays positive only for a child that answered; it is sent SIGTERM and reaped so no zombie
  // remains.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TinyProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace quarn::testing
