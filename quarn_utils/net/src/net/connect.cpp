// Connections: TCP with a deadline, TLS over any AnyStream (so TLS inside a TLS proxy tunnel is
// the same code), HTTP CONNECT tunnels. The Beast and OpenSSL templates of the transport live in
// this one translation unit.

#include "net/connect.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <mutex>
#include <string>

#include "core/deadline.h"
#include "core/shown_text.h"
#include "logger/logger.h"
#include "net/transport_detail.h"

namespace quarn::net {

namespace {
constexpr std::string_view kLogTarget = "quarn_utils::net::connect";

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
// Awaiting with this token yields a tuple starting with the error code instead of throwing, so
// each step can sort errors into timeout, cancellation or failure.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using detail::openssl_error_text;

// The host counts as a literal when Asio parses it as an IPv4 or IPv6 address.
bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// TLS close_notify (stream_truncated) as a plain end of stream: many servers skip close_notify,
// and HTTP's own framing (Content-Length, chunked) still catches a message cut short.
class TlsStream final : public AnyStream::Impl {
 public:
  TlsStream(AnyStream next, ssl::context& ctx) : s_(std::move(next), ctx) {}

  ssl::stream<AnyStream>& stream() { return s_; }

  AnyStream::executor_type get_executor() override { return s_.get_executor(); }

  void read_some(const MutableBufferList& buffers, AnyStream::IoHandler handler) override {
    // The handler's executor and cancellation slot are taken before it is moved into the lambda,
    // so the wrapped completion still runs where the caller expects and can still be cancelled.
    auto ex = asio::get_associated_executor(handler, s_.get_executor());
    auto slot = handler.get_cancellation_slot();
    s_.async_read_some(
        buffers, asio::bind_executor(
                     ex, asio::bind_cancellation_slot(
                             slot, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
                               // A missing close_notify is reported to readers as an ordinary end
                               // of stream.
                               if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
                               std::move(h)(ec, n);
                             })));
  }

  void write_some(const ConstBufferList& buffers, AnyStream::IoHandler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

  void shutdown(AnyStream::ShutdownHandler handler) override {
    auto ex = asio::get_associated_executor(handler, s_.get_executor());
    auto slot = handler.get_cancellation_slot();
    s_.async_shutdown(asio::bind_executor(
        ex,
        asio::bind_cancellation_slot(slot, [this, h = std::move(handler)](error_code ec) mutable {
          // The peer closing the TCP connection instead of answering close_notify ends the
          // connection just as well.
          if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = {};
          // The layer below is closed whatever the outcome of the close_notify exchange.
          s_.next_layer().close();
          std::move(h)(ec);
        })));
  }

  void close() override { s_.next_layer().close(); }
  bool is_open() const override { return s_.next_layer().is_open(); }
  // The search goes down through the wrapped stream's own impl, so `idle_healthy` reaches the TCP
  // socket even under two TLS layers; it yields null for an empty inner stream.
  tcp::socket* tcp_socket() override {
    auto* impl = s_.next_layer().impl();
    return impl ? impl->tcp_socket() : nullptr;
  }

 private:
  ssl::stream<AnyStream> s_;
};

std::mutex opener_mu;
// Callers copy the shared pointer under the lock and call the opener without holding it, so a
// replacement during a call does not destroy the one in use.
std::shared_ptr<const ConnectionOpener> opener;  // guarded by opener_mu; null: the network

std::shared_ptr<const ConnectionOpener> installed_opener() {
  std::lock_guard<std::mutex> lock(opener_mu);
  return opener;
}

// The Asio error text is kept as the cause beneath the readable message.
HttpError offline_error(HttpErrorKind kind, std::string message, const error_code& ec) {
  return HttpError(kind, std::move(message), core::Error(ec.message()));
}

// Resolves the host and tries the endpoints in order, returning the first that connects with Nagle
// turned off. Failures are filed as Proxy when `to_proxy` is set, else as NameResolution or
// Connect.
core::Task<core::Result<tcp::socket, HttpError>> connect_tcp(const std::string& host,
                                                             std::uint16_t port, std::string shown,
                                                             bool to_proxy,
                                                             core::Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  const HttpErrorKind connect_kind = to_proxy ? HttpErrorKind::Proxy : HttpErrorKind::Connect;
  const HttpErrorKind resolve_kind =
      to_proxy ? HttpErrorKind::Proxy : HttpErrorKind::NameResolution;
  const std::string what = to_proxy ? "proxy " + shown : shown;

  // A deadline already past fails before any resolving starts.
  if (deadline.expired()) {
    co_return core::fail(
        HttpError(HttpErrorKind::Timeout, fmt::format("timed out connecting to {}", what)));
  }
  tcp::resolver resolver(ex);
  // The deadline's callback cancels the resolver, so the expiry check must come before the
  // operation_aborted check, or a timeout would be reported as a cancellation.
  deadline.watch([&resolver] { resolver.cancel(); });
  const std::string service = std::to_string(port);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, nothrow);
  deadline.clear();
  if (deadline.expired()) {
    co_return core::fail(
        HttpError(HttpErrorKind::Timeout, fmt::format("timed out resolving {}", what)));
  }
  if (rec == asio::error::operation_aborted) {
    co_return core::fail(
        HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled resolving {}", what)));
  }
  if (rec) {
    co_return core::fail(
        offline_error(resolve_kind, fmt::format("failed to resolve {}", what), rec));
  }
  if (endpoints.empty()) {
    co_return core::fail(
        HttpError(resolve_kind, fmt::format("failed to resolve {}: no address", what)));
  }

  // Only the last endpoint's error is reported: if two addresses both refuse, the message carries
  // the second refusal.
  error_code last;
  for (const auto& entry : endpoints) {
    tcp::socket socket(ex);
    deadline.watch([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    auto [cec] = co_await socket.async_connect(entry.endpoint(), nothrow);
    deadline.clear();
    if (deadline.expired()) {
      co_return core::fail(
          HttpError(HttpErrorKind::Timeout, fmt::format("timed out connecting to {}", what)));
    }
    if (!cec) {
      error_code ignored;
      // Failing to set TCP_NODELAY does not fail the connection.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    if (cec == asio::error::operation_aborted) {
      co_return core::fail(
          HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled connecting to {}", what)));
    }
    last = cec;
  }
  co_return core::fail(
      offline_error(connect_kind, fmt::format("failed to connect to {}", what), last));
}

// Why the handshake failed. A failed certificate check names its reason ("certificate verify
// failed: self-signed certificate"), which OpenSSL's own error text leaves out ("certificate
// verify failed (SSL routines)").
std::string tls_failure_text(ssl::stream<AnyStream>& s, const error_code& ec) {
  // A non-OK verify result means the certificate check decided the failure, whatever `ec` says.
  const long vr = SSL_get_verify_result(s.native_handle());
  if (vr != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(vr));
  }
  return ec.message();
}

core::Task<core::Result<AnyStream, HttpError>> tls_handshake(AnyStream inner,
                                                             const std::string& host,
                                                             ssl::context& ctx,
                                                             core::Deadline& deadline,
                                                             HttpErrorKind kind, std::string what) {
  auto impl = std::make_unique<TlsStream>(std::move(inner), ctx);
  auto& s = impl->stream();
  // SNI carries names only; an IP literal is never sent as a server name.
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(s.native_handle(), host.c_str()) != 1) {
    co_return core::fail(HttpError(kind, fmt::format("TLS set-up for {} failed", what),
                                   core::Error(openssl_error_text())));
  }
  // The peer's chain is checked against the trust store of `ctx`.
  s.set_verify_mode(ssl::verify_peer);
  // Asio's host-name check leaves OpenSSL's verify result at "ok" when only the name is wrong;
  // record the mismatch so the error says why.
  s.set_verify_callback([check = ssl::host_name_verification(host)](
                            bool preverified, ssl::verify_context& vc) mutable {
    const bool ok = check(preverified, vc);
    // The mismatch is recorded only when the chain itself passed, so a chain error is not
    // overwritten and still names its own reason.
    if (!ok && preverified) {
      X509_STORE_CTX_set_error(vc.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return ok;
  });
  // Expiry closes the stream underneath, which aborts the handshake.
  deadline.watch([&s] { s.next_layer().close(); });
  auto [ec] = co_await s.async_handshake(ssl::stream_base::client, nothrow);
  deadline.clear();
  if (deadline.expired()) {
    co_return core::fail(HttpError(HttpErrorKind::Timeout,
                                   fmt::format("timed out in the TLS handshake with {}", what)));
  }
  if (ec == asio::error::operation_aborted) {
    co_return core::fail(HttpError(HttpErrorKind::Cancelled,
                                   fmt::format("cancelled in the TLS handshake with {}", what)));
  }
  if (ec) {
    co_return core::fail(HttpError(kind, fmt::format("TLS handshake with {} failed", what),
                                   core::Error(tls_failure_text(s, ec))));
  }
  // The TLS layer is handed over only on success; on any failure it and the inner stream are
  // destroyed here.
  co_return AnyStream(std::move(impl));
}

core::Task<core::Result<void, HttpError>> connect_tunnel(AnyStream& stream,
                                                         const detail::Origin& target,
                                                         const ProxyConfig& proxy,
                                                         core::Deadline& deadline) {
  const std::string authority = target.authority();
  const std::string shown = proxy.display();
  // The authority goes verbatim into both the request line and Host, and the Proxy-Authorization
  // value is sent as given.
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";

  // One watch covers both the write and the reply read; after a successful write it stays armed
  // until the read ends.
  deadline.watch([&stream] { stream.close(); });
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(req), nothrow);
  if (wec) {
    deadline.clear();
    // Timeouts and cancellations go through `stream_error` so they get their own kinds; other
    // write errors are proxy failures.
    if (deadline.expired() || wec == asio::error::operation_aborted) {
      co_return core::fail(
          detail::stream_error(wec, deadline, "sending CONNECT to proxy " + shown));
    }
    co_return core::fail(offline_error(
        HttpErrorKind::Proxy, fmt::format("failed to send CONNECT to proxy {}", shown), wec));
  }
  // The argument caps the buffer, so a reply header beyond 16 KiB makes the read fail.
  boost::beast::flat_buffer buffer(16 * 1024);
  http::response_parser<http::empty_body> parser;
  // A 2xx reply to CONNECT has no body: the tunnel starts right after the header.
  parser.skip(true);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, nothrow);
  deadline.clear();
  if (rec) {
    if (deadline.expired() || rec == asio::error::operation_aborted) {
      co_return core::fail(
          detail::stream_error(rec, deadline, "waiting for the CONNECT reply of proxy " + shown));
    }
    co_return core::fail(offline_error(
        HttpErrorKind::Proxy, fmt::format("proxy {} gave no valid reply to CONNECT", shown), rec));
  }
  const unsigned status = parser.get().result_int();
  // Only a 2xx status opens the tunnel; for example a 407 fails with the status and escaped
  // reason.
  if (status < 200 || status > 299) {
    co_return core::fail(
        HttpError(HttpErrorKind::Proxy,
                  fmt::format("proxy {} refused the tunnel to {}: status {} {}", shown, authority,
                              status, core::shown_escaped(parser.get().reason()))));
  }
  // Bytes after the reply header would belong to the tunnel, but nothing may come from the
  // target before we speak: a proxy that sends them is broken or hostile.
  if (buffer.size() != 0) {
    co_return core::fail(
        HttpError(HttpErrorKind::Proxy,
                  fmt::format("proxy {} sent {} unexpected bytes after its CONNECT reply", shown,
                              buffer.size())));
  }
  co_return core::Result<void, HttpError>{};
}

}  // namespace

void set_connection_opener(ConnectionOpener replacement) {
  auto next =
      replacement ? std::make_shared<const ConnectionOpener>(std::move(replacement)) : nullptr;
  std::lock_guard<std::mutex> lock(opener_mu);
  opener = std::move(next);
}

namespace detail {

// Sorts a stream failure in a fixed order: an expired deadline first, then cancellation, then
// Beast HTTP parse errors as Protocol, and anything else as Io.
HttpError stream_error(const error_code& ec, const core::Deadline& deadline,
                       const std::string& what) {
  if (deadline.expired()) {
    return HttpError(HttpErrorKind::Timeout, fmt::format("timed out {}", what));
  }
  if (ec == asio::error::operation_aborted) {
    return HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled {}", what));
  }
  // end_of_stream and partial_message share the HTTP category but mean the peer closed, so they
  // count as Io. bad_version, for example, counts as Protocol.
  if (ec.category() == error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return HttpError(HttpErrorKind::Protocol, fmt::format("invalid HTTP {}", what),
                     core::Error(ec.message()));
  }
  return HttpError(HttpErrorKind::Io, fmt::format("connection failed {}", what),
                   core::Error(ec.message()));
}

core::Task<core::Result<AnyStream, HttpError>> open_connection(
    const Origin& target, const std::optional<ProxyConfig>& proxy, bool tunnel_plain,
    core::Deadline& deadline, ssl::context& tls) {
  // An installed opener replaces the whole path: proxy, deadline and TLS settings are not used.
  if (auto opener = installed_opener()) {
    auto ex = co_await asio::this_coro::executor;
    const ConnectionTarget to{target.scheme, target.host, target.port};
    auto opened = (*opener)(to, ex);
    co_return std::move(opened);
  }
  const std::string shown = target.authority();
  if (!proxy) {
    QLOG_DEBUG("Connecting to {}", shown);
    auto sock = co_await connect_tcp(target.host, target.port, shown, false, deadline);
    if (!sock) co_return core::fail(std::move(sock).error());
    AnyStream stream = AnyStream::from_tcp(std::move(*sock));
    // A direct plain target needs nothing beyond TCP.
    if (!target.tls) co_return std::move(stream);
    co_return co_await tls_handshake(std::move(stream), target.host, tls, deadline,
                                     HttpErrorKind::Tls, shown);
  }

  const std::string proxy_shown = proxy->display();
  QLOG_DEBUG("Connecting to {} through proxy {}", shown, proxy_shown);
  auto sock = co_await connect_tcp(proxy->host, proxy->port, proxy_shown, true, deadline);
  if (!sock) co_return core::fail(std::move(sock).error());
  AnyStream stream = AnyStream::from_tcp(std::move(*sock));
  // With a TLS proxy, a TLS target ends up with TLS inside TLS, both on the same context.
  if (proxy->tls) {
    auto secured = co_await tls_handshake(std::move(stream), proxy->host, tls, deadline,
                                          HttpErrorKind::Proxy, "proxy " + proxy_shown);
    if (!secured) co_return core::fail(std::move(secured).error());
    stream = std::move(*secured);
  }
  // Without tunnelling, a plain target gets the proxy stream itself, so requests go to the proxy
  // in proxy form.
  if (!target.tls && !tunnel_plain) co_return std::move(stream);
  auto tunnel = co_await connect_tunnel(stream, target, *proxy, deadline);
  if (!tunnel) co_return core::fail(std::move(tunnel).error());
  // A plain target reached through a tunnel needs no second handshake.
  if (!target.tls) co_return std::move(stream);
  co_return co_await tls_handshake(std::move(stream), target.host, tls, deadline,
                                   HttpErrorKind::Tls, shown);
}

}  // namespace detail

namespace {

core::Task<core::Result<AnyStream, HttpError>> connect_on_strand(
    detail::Origin origin, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point at, TlsContextPtr tls) {
  auto ex = co_await asio::this_coro::executor;
  core::Deadline deadline(ex, at);
  // `tunnel_plain` is always true here, so every proxied connection opened this way uses CONNECT.
  auto r = co_await detail::open_connection(origin, proxy, true, deadline, *tls);
  co_return std::move(r);
}

core::Task<core::Result<AnyStream, HttpError>> connect_origin(
    detail::Origin origin, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point deadline, TlsContextPtr tls) {
  if (!tls) {
    // Without a caller-supplied context a fresh client context is made for this connection.
    auto made = make_client_tls_context();
    if (!made) co_return core::fail(std::move(made).error());
    tls = std::move(*made);
  }
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // The connection work runs on its own strand so the deadline timer can close the socket
  // without racing the operation it interrupts.
  auto task = connect_on_strand(std::move(origin), std::move(proxy), deadline, tls);
  auto out = co_await detail::run_on(strand, std::move(task));
  co_return std::move(out);
}

}  // namespace

core::Task<core::Result<AnyStream, HttpError>> connect(
    core::Url target, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point deadline, TlsContextPtr tls) {
  // A URL without a usable origin fails before any network work.
  auto origin = detail::origin_of(target);
  if (!origin) co_return core::fail(std::move(origin).error());
  auto connecting = connect_origin(std::move(*origin), std::move(proxy), deadline, std::move(tls));
  co_return co_await std::move(connecting);
}

core::Task<core::Result<AnyStream, HttpError>> connect(
    ConnectionTarget target, std::optional<ProxyConfig> proxy,
    std::chrono::steady_clock::time_point deadline, TlsContextPtr tls) {
  // The websocket schemes are accepted as well, though the message names only http and https.
  if (target.scheme != "http" && target.scheme != "https" && target.scheme != "ws" &&
      target.scheme != "wss") {
    co_return core::fail(HttpError(HttpErrorKind::InvalidUrl,
                                   fmt::format("scheme '{}' is not http or https", target.scheme)));
  }
  if (target.host.empty() || target.port == 0) {
    co_return core::fail(HttpError(HttpErrorKind::InvalidUrl, "the target has no host or port"));
  }
  // The host goes into the CONNECT line and the server name as it is: what a URL's host can
  // never hold is refused.
  for (unsigned char c : target.host) {
    // Control characters, space, DEL, '/' and '@' are refused: "a b" or "user@host" fail here
    // before any connection is tried.
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '@') {
      co_return core::fail(HttpError(HttpErrorKind::InvalidUrl, "the target's host is not valid"));
    }
  }
  auto connecting =
      connect_origin(detail::origin_of(target), std::move(proxy), deadline, std::move(tls));
  co_return co_await std::move(connecting);
}

}  // namespace quarn::net
