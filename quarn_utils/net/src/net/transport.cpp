// Connections: TCP with a deadline, TLS over any AnyStream (so TLS inside a TLS proxy tunnel is
// the same code), HTTP CONNECT tunnels, and the TLS client context. The Beast and OpenSSL
// templates of the transport live in this one translation unit.

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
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
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "net/connect.h"
#include "net/deadline.h"
#include "net/transport_detail.h"

namespace quarn::net {

namespace {
constexpr std::string_view kLogTarget = "quarn_utils::net::connect";

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Host names must be plain ASCII names: no percent-decoded control bytes, spaces or other
// characters that would change what goes into SNI, the Host header or the resolver.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (unsigned char c : h) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

struct HostPort {
  std::string host;
  bool ipv6 = false;
};

Result<HostPort, HttpError> host_of(const boost::urls::url_view& u, std::string_view what) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return HostPort{u.host_address(), false};
    case boost::urls::host_type::ipv6:
      return HostPort{u.host_address(), true};
    case boost::urls::host_type::name: {
      std::string name = u.host_name();
      if (!valid_host_name(name)) {
        return fail(
            HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid host", what)));
      }
      return HostPort{std::move(name), false};
    }
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has no host", what)));
  }
}

Result<std::uint16_t, HttpError> port_of(const boost::urls::url_view& u, std::uint16_t dflt,
                                         std::string_view what, bool* given) {
  *given = false;
  if (!u.has_port() || u.port().empty()) return dflt;
  const auto text = u.port();
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || v > 65535) {
      return fail(
          HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid port", what)));
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v == 0 || v > 65535) {
    return fail(HttpError(HttpErrorKind::InvalidUrl, fmt::format("{} has an invalid port", what)));
  }
  *given = true;
  return static_cast<std::uint16_t>(v);
}

std::string bracketed(const std::string& host, bool ipv6) { return ipv6 ? "[" + host + "]" : host; }

// A TLS layer over any AnyStream. Reads report a peer that closed the TCP connection without
// TLS close_notify (stream_truncated) as a plain end of stream: many servers skip close_notify,
// and HTTP's own framing (Content-Length, chunked) still catches a message cut short.
class TlsStream final : public AnyStream::Impl {
 public:
  TlsStream(AnyStream next, ssl::context& ctx) : s_(std::move(next), ctx) {}

  ssl::stream<AnyStream>& stream() { return s_; }

  AnyStream::executor_type get_executor() override { return s_.get_executor(); }

  void read_some(const MutableBufferList& buffers, AnyStream::IoHandler handler) override {
    auto ex = asio::get_associated_executor(handler, s_.get_executor());
    auto slot = handler.get_cancellation_slot();
    s_.async_read_some(
        buffers, asio::bind_executor(
                     ex, asio::bind_cancellation_slot(
                             slot, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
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
          s_.next_layer().close();
          std::move(h)(ec);
        })));
  }

  void close() override { s_.next_layer().close(); }
  bool is_open() const override { return s_.next_layer().is_open(); }
  tcp::socket* tcp_socket() override {
    auto* impl = s_.next_layer().impl();
    return impl ? impl->tcp_socket() : nullptr;
  }

 private:
  ssl::stream<AnyStream> s_;
};

std::mutex opener_mu;
std::shared_ptr<const ConnectionOpener> opener;  // guarded by opener_mu; null: the network

std::shared_ptr<const ConnectionOpener> installed_opener() {
  std::lock_guard<std::mutex> lock(opener_mu);
  return opener;
}

HttpError offline_error(HttpErrorKind kind, std::string message, const error_code& ec) {
  return HttpError(kind, std::move(message), Error(ec.message()));
}

rt::Task<Result<tcp::socket, HttpError>> connect_tcp(const std::string& host, std::uint16_t port,
                                                     std::string shown, bool to_proxy,
                                                     Deadline& deadline) {
  auto ex = co_await asio::this_coro::executor;
  const HttpErrorKind connect_kind = to_proxy ? HttpErrorKind::Proxy : HttpErrorKind::Connect;
  const HttpErrorKind resolve_kind =
      to_proxy ? HttpErrorKind::Proxy : HttpErrorKind::NameResolution;
  const std::string what = to_proxy ? "proxy " + shown : shown;

  if (deadline.expired()) {
    co_return fail(
        HttpError(HttpErrorKind::Timeout, fmt::format("timed out connecting to {}", what)));
  }
  tcp::resolver resolver(ex);
  deadline.watch([&resolver] { resolver.cancel(); });
  const std::string service = std::to_string(port);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, service, nothrow);
  deadline.clear();
  if (deadline.expired()) {
    co_return fail(HttpError(HttpErrorKind::Timeout, fmt::format("timed out resolving {}", what)));
  }
  if (rec == asio::error::operation_aborted) {
    co_return fail(
        HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled resolving {}", what)));
  }
  if (rec) {
    co_return fail(offline_error(resolve_kind, fmt::format("failed to resolve {}", what), rec));
  }
  if (endpoints.empty()) {
    co_return fail(HttpError(resolve_kind, fmt::format("failed to resolve {}: no address", what)));
  }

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
      co_return fail(
          HttpError(HttpErrorKind::Timeout, fmt::format("timed out connecting to {}", what)));
    }
    if (!cec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    if (cec == asio::error::operation_aborted) {
      co_return fail(
          HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled connecting to {}", what)));
    }
    last = cec;
  }
  co_return fail(offline_error(connect_kind, fmt::format("failed to connect to {}", what), last));
}

// Why the handshake failed. A failed certificate check names its reason ("certificate verify
// failed: self-signed certificate"), which OpenSSL's own error text leaves out ("certificate
// verify failed (SSL routines)").
std::string tls_failure_text(ssl::stream<AnyStream>& s, const error_code& ec) {
  const long vr = SSL_get_verify_result(s.native_handle());
  if (vr != X509_V_OK) {
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(vr));
  }
  return ec.message();
}

rt::Task<Result<AnyStream, HttpError>> tls_handshake(AnyStream inner, const std::string& host,
                                                     ssl::context& ctx, Deadline& deadline,
                                                     HttpErrorKind kind, std::string what) {
  auto impl = std::make_unique<TlsStream>(std::move(inner), ctx);
  auto& s = impl->stream();
  // SNI carries names only; an IP literal is never sent as a server name.
  if (!is_ip_literal(host) && SSL_set_tlsext_host_name(s.native_handle(), host.c_str()) != 1) {
    co_return fail(HttpError(kind, fmt::format("TLS set-up for {} failed", what),
                             Error(openssl_error_text())));
  }
  s.set_verify_mode(ssl::verify_peer);
  // Asio's host-name check leaves OpenSSL's verify result at "ok" when only the name is wrong;
  // record the mismatch so the error says why.
  s.set_verify_callback([check = ssl::host_name_verification(host)](
                            bool preverified, ssl::verify_context& vc) mutable {
    const bool ok = check(preverified, vc);
    if (!ok && preverified) {
      X509_STORE_CTX_set_error(vc.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
    }
    return ok;
  });
  deadline.watch([&s] { s.next_layer().close(); });
  auto [ec] = co_await s.async_handshake(ssl::stream_base::client, nothrow);
  deadline.clear();
  if (deadline.expired()) {
    co_return fail(HttpError(HttpErrorKind::Timeout,
                             fmt::format("timed out in the TLS handshake with {}", what)));
  }
  if (ec == asio::error::operation_aborted) {
    co_return fail(HttpError(HttpErrorKind::Cancelled,
                             fmt::format("cancelled in the TLS handshake with {}", what)));
  }
  if (ec) {
    co_return fail(HttpError(kind, fmt::format("TLS handshake with {} failed", what),
                             Error(tls_failure_text(s, ec))));
  }
  co_return AnyStream(std::move(impl));
}

rt::Task<Result<void, HttpError>> connect_tunnel(AnyStream& stream, const detail::Origin& target,
                                                 const ProxyConfig& proxy, Deadline& deadline) {
  const std::string authority = target.authority();
  const std::string shown = proxy.display();
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";

  deadline.watch([&stream] { stream.close(); });
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(req), nothrow);
  if (wec) {
    deadline.clear();
    if (deadline.expired() || wec == asio::error::operation_aborted) {
      co_return fail(detail::stream_error(wec, deadline, "sending CONNECT to proxy " + shown));
    }
    co_return fail(offline_error(HttpErrorKind::Proxy,
                                 fmt::format("failed to send CONNECT to proxy {}", shown), wec));
  }
  boost::beast::flat_buffer buffer(16 * 1024);
  http::response_parser<http::empty_body> parser;
  // A 2xx reply to CONNECT has no body: the tunnel starts right after the header.
  parser.skip(true);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, nothrow);
  deadline.clear();
  if (rec) {
    if (deadline.expired() || rec == asio::error::operation_aborted) {
      co_return fail(
          detail::stream_error(rec, deadline, "waiting for the CONNECT reply of proxy " + shown));
    }
    co_return fail(offline_error(
        HttpErrorKind::Proxy, fmt::format("proxy {} gave no valid reply to CONNECT", shown), rec));
  }
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return fail(HttpError(HttpErrorKind::Proxy,
                             fmt::format("proxy {} refused the tunnel to {}: status {} {}", shown,
                                         authority, status, std::string(parser.get().reason()))));
  }
  // Bytes after the reply header would belong to the tunnel, but nothing may come from the
  // target before we speak: a proxy that sends them is broken or hostile.
  if (buffer.size() != 0) {
    co_return fail(
        HttpError(HttpErrorKind::Proxy,
                  fmt::format("proxy {} sent {} unexpected bytes after its CONNECT reply", shown,
                              buffer.size())));
  }
  co_return Result<void, HttpError>{};
}

}  // namespace

// ---- Deadline ----

Deadline::Deadline(asio::any_io_executor strand, std::optional<Clock::time_point> at)
    : st_(std::make_shared<State>(std::move(strand))), at_(at) {
  if (!at_) return;
  st_->timer.expires_at(*at_);
  st_->timer.async_wait([st = st_](error_code ec) {
    if (ec) return;
    std::lock_guard<std::mutex> lock(st->mu);
    st->fired = true;
    if (st->on_expire) {
      auto action = std::move(st->on_expire);
      st->on_expire = nullptr;
      action();
    }
  });
}

Deadline::~Deadline() {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->on_expire = nullptr;
  st_->timer.cancel();
}

bool Deadline::expired() const {
  if (!at_) return false;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->fired) return true;
  }
  return Clock::now() >= *at_;
}

void Deadline::watch(std::function<void()> on_expire) {
  if (!at_) return;
  std::unique_lock<std::mutex> lock(st_->mu);
  if (st_->fired || Clock::now() >= *at_) {
    st_->fired = true;
    lock.unlock();
    on_expire();
    return;
  }
  st_->on_expire = std::move(on_expire);
}

void Deadline::clear() {
  if (!at_) return;
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->on_expire = nullptr;
}

// ---- AnyStream ----

bool AnyStream::idle_healthy() {
  if (!impl_ || !impl_->is_open()) return false;
  tcp::socket* s = impl_->tcp_socket();
  if (s == nullptr) return true;  // in-memory streams have nothing to probe
  error_code ec;
  s->non_blocking(true, ec);
  if (ec) return false;
  char probe;
  const std::size_t n = s->receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  s->non_blocking(false, ignored);
  // Healthy only when a read would block: no end of stream, no error, no stray bytes (a TLS
  // close_notify or an unsolicited answer means the server has moved on).
  return ec == asio::error::would_block && n == 0;
}

void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  ec = {};
  stream.close();
}

// ---- TLS context ----

namespace {

// The roots every client context trusts, parsed once for the process: the system bundle alone
// costs about 20 ms and most of a megabyte of heap per parse. OpenSSL's store is safe to share
// between contexts and threads. It is built again only when $SSL_CERT_FILE names another file
// (tests point it at their own CAs).
struct TrustStoreCell {
  std::mutex mu;
  X509_STORE* store = nullptr;
  std::string built_for;
  // Why a CA file could not be used, not logged yet: a store prepared before the logger started
  // reports them when it is first used, as one built then would.
  std::vector<std::string> pending_warnings;
};

TrustStoreCell& trust_store_cell() {
  // Never destroyed: a start-up that ends early may leave the preparing thread still at work.
  static TrustStoreCell* cell = new TrustStoreCell;
  return *cell;
}

std::string ssl_cert_file() {
  const char* extra_env = std::getenv("SSL_CERT_FILE");
  return extra_env != nullptr ? extra_env : "";
}

}  // namespace

bool is_hashed_ca_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const std::filesystem::directory_entry& entry : it) {
    // c_rehash names: eight hex digits of the subject hash, a dot, a sequence number.
    const std::string name = entry.path().filename().string();
    const std::size_t dot = name.find('.');
    if (dot != 8 || name.size() == 9) continue;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!std::all_of(name.begin(), name.begin() + 8, hex)) continue;
    if (!std::all_of(name.begin() + 9, name.end(), digit)) continue;
    if (entry.is_regular_file(ec)) return true;  // follows the usual link to the PEM file
  }
  return false;
}

namespace {

// Builds the store for `extra` into the cell when it holds none for it. Logs nothing. The cell's
// lock is held.
void build_trust_store_locked(TrustStoreCell& cell, const std::string& extra) {
  if (cell.store != nullptr && extra == cell.built_for) return;
  X509_STORE* fresh = X509_STORE_new();
  if (fresh == nullptr) return;
  std::vector<std::string> warnings;
  // The system store: the compiled-in hashed folder and bundle, not the environment overrides,
  // so that $SSL_CERT_FILE adds to the system's roots instead of replacing them. The folder is
  // read lazily, a root when a chain needs it; the bundle (the same roots, from the same
  // update-ca-certificates run) is parsed whole, which costs about 20 ms and most of a megabyte
  // of heap, so it is read only when the folder holds no hashed roots.
  const char* bundle = X509_get_default_cert_file();
  const char* folder = X509_get_default_cert_dir();
  std::error_code fec;
  const bool folder_hashed = folder != nullptr && is_hashed_ca_folder(folder);
  if (!folder_hashed && bundle != nullptr && std::filesystem::exists(bundle, fec)) {
    if (X509_STORE_load_file(fresh, bundle) != 1) {
      warnings.push_back(fmt::format("Unable to load the system CA bundle '{}': {}", bundle,
                                     openssl_error_text()));
    }
  }
  if (folder != nullptr && std::filesystem::is_directory(folder, fec)) {
    if (X509_STORE_load_path(fresh, folder) != 1) {
      warnings.push_back(
          fmt::format("Unable to use the system CA folder '{}': {}", folder, openssl_error_text()));
    }
  }
  if (!extra.empty() && X509_STORE_load_file(fresh, extra.c_str()) != 1) {
    warnings.push_back(fmt::format("Unable to load CA certificates from SSL_CERT_FILE '{}': {}",
                                   extra, openssl_error_text()));
  }
  ERR_clear_error();
  // Contexts made with the old store keep their own reference to it.
  if (cell.store != nullptr) X509_STORE_free(cell.store);
  cell.store = fresh;
  cell.built_for = extra;
  cell.pending_warnings = std::move(warnings);
}

// The shared store for the current $SSL_CERT_FILE, built when needed, its warnings logged. Gives
// a new reference; null when no store can be made.
X509_STORE* shared_trust_store() {
  const std::string extra = ssl_cert_file();
  TrustStoreCell& cell = trust_store_cell();
  std::vector<std::string> warnings;
  X509_STORE* store = nullptr;
  {
    std::lock_guard<std::mutex> lock(cell.mu);
    build_trust_store_locked(cell, extra);
    if (cell.store == nullptr || cell.built_for != extra) return nullptr;
    warnings = std::move(cell.pending_warnings);
    cell.pending_warnings.clear();
    store = cell.store;
    X509_STORE_up_ref(store);
  }
  for (const std::string& warning : warnings) QLOG_WARN("{}", warning);
  return store;
}

}  // namespace

Result<TlsContextPtr, HttpError> make_client_tls_context() {
  TlsContextPtr ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(
        HttpError(HttpErrorKind::Tls, "TLS client context cannot be created", Error(e.what())));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = shared_trust_store();
  if (store == nullptr) {
    return fail(HttpError(HttpErrorKind::Tls, "TLS trust store cannot be created"));
  }
  SSL_CTX_set1_cert_store(native, store);
  X509_STORE_free(store);
  return ctx;
}

void prepare_trust_store() {
  const std::string extra = ssl_cert_file();
  TrustStoreCell& cell = trust_store_cell();
  std::lock_guard<std::mutex> lock(cell.mu);
  build_trust_store_locked(cell, extra);
}

// ---- proxies and URLs ----

std::string ProxyConfig::display() const {
  return fmt::format("{}://{}:{}", tls ? "https" : "http",
                     bracketed(host, host.find(':') != std::string::npos), port);
}

Result<ProxyConfig, HttpError> parse_proxy_url(std::string_view text) {
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    // The text itself is not repeated: it may hold a password.
    return fail(HttpError(HttpErrorKind::InvalidUrl, "proxy URL is not a valid URL"));
  }
  const boost::urls::url_view u = *parsed;
  ProxyConfig p;
  switch (u.scheme_id()) {
    case boost::urls::scheme::http:
      p.tls = false;
      break;
    case boost::urls::scheme::https:
      p.tls = true;
      break;
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl, "proxy URL scheme must be http or https"));
  }
  auto host = host_of(u, "proxy URL");
  if (!host) return fail(std::move(host).error());
  p.host = std::move(host->host);
  auto port = port_of(u, p.tls ? 443 : 80, "proxy URL", &p.port_given);
  if (!port) return fail(std::move(port).error());
  p.port = *port;
  if (!(u.encoded_path().empty() || u.encoded_path() == "/") || u.has_query() || u.has_fragment()) {
    return fail(
        HttpError(HttpErrorKind::InvalidUrl, "proxy URL must not have a path, query or fragment"));
  }
  if (u.has_userinfo()) {
    const std::string creds = u.user() + ":" + u.password();
    p.authorization = "Basic " + base64(creds);
  }
  return p;
}

void set_connection_opener(ConnectionOpener replacement) {
  auto next =
      replacement ? std::make_shared<const ConnectionOpener>(std::move(replacement)) : nullptr;
  std::lock_guard<std::mutex> lock(opener_mu);
  opener = std::move(next);
}

std::string redact_url(const boost::urls::url_view& url) {
  boost::urls::url copy(url);
  copy.remove_userinfo();
  copy.remove_fragment();
  return std::string(copy.buffer());
}

namespace detail {

std::string Origin::host_header() const {
  if (default_port) return bracketed(host, ipv6);
  return fmt::format("{}:{}", bracketed(host, ipv6), port);
}

std::string Origin::authority() const { return fmt::format("{}:{}", bracketed(host, ipv6), port); }

Result<Origin, HttpError> origin_of(const boost::urls::url_view& url) {
  Origin o;
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
      o.tls = false;
      o.scheme = "http";
      break;
    case boost::urls::scheme::https:
      o.tls = true;
      o.scheme = "https";
      break;
    case boost::urls::scheme::ws:
      o.tls = false;
      o.scheme = "ws";
      break;
    case boost::urls::scheme::wss:
      o.tls = true;
      o.scheme = "wss";
      break;
    default:
      return fail(HttpError(HttpErrorKind::InvalidUrl,
                            fmt::format("URL '{}' is not an http or https URL", redact_url(url))));
  }
  const std::string shown = fmt::format("URL '{}'", redact_url(url));
  auto host = host_of(url, shown);
  if (!host) return fail(std::move(host).error());
  o.host = std::move(host->host);
  o.ipv6 = host->ipv6;
  bool given = false;
  auto port = port_of(url, o.tls ? 443 : 80, shown, &given);
  if (!port) return fail(std::move(port).error());
  o.port = *port;
  o.default_port = !given || o.port == (o.tls ? 443 : 80);
  return o;
}

HttpError stream_error(const error_code& ec, const Deadline& deadline, const std::string& what) {
  if (deadline.expired()) {
    return HttpError(HttpErrorKind::Timeout, fmt::format("timed out {}", what));
  }
  if (ec == asio::error::operation_aborted) {
    return HttpError(HttpErrorKind::Cancelled, fmt::format("cancelled {}", what));
  }
  if (ec.category() == error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return HttpError(HttpErrorKind::Protocol, fmt::format("invalid HTTP {}", what),
                     Error(ec.message()));
  }
  return HttpError(HttpErrorKind::Io, fmt::format("connection failed {}", what),
                   Error(ec.message()));
}

rt::Task<Result<AnyStream, HttpError>> open_connection(const Origin& target,
                                                       const std::optional<ProxyConfig>& proxy,
                                                       bool tunnel_plain, Deadline& deadline,
                                                       ssl::context& tls) {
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
    if (!sock) co_return fail(std::move(sock).error());
    AnyStream stream = AnyStream::from_tcp(std::move(*sock));
    if (!target.tls) co_return std::move(stream);
    co_return co_await tls_handshake(std::move(stream), target.host, tls, deadline,
                                     HttpErrorKind::Tls, shown);
  }

  const std::string proxy_shown = proxy->display();
  QLOG_DEBUG("Connecting to {} through proxy {}", shown, proxy_shown);
  auto sock = co_await connect_tcp(proxy->host, proxy->port, proxy_shown, true, deadline);
  if (!sock) co_return fail(std::move(sock).error());
  AnyStream stream = AnyStream::from_tcp(std::move(*sock));
  if (proxy->tls) {
    auto secured = co_await tls_handshake(std::move(stream), proxy->host, tls, deadline,
                                          HttpErrorKind::Proxy, "proxy " + proxy_shown);
    if (!secured) co_return fail(std::move(secured).error());
    stream = std::move(*secured);
  }
  if (!target.tls && !tunnel_plain) co_return std::move(stream);
  auto tunnel = co_await connect_tunnel(stream, target, *proxy, deadline);
  if (!tunnel) co_return fail(std::move(tunnel).error());
  if (!target.tls) co_return std::move(stream);
  co_return co_await tls_handshake(std::move(stream), target.host, tls, deadline,
                                   HttpErrorKind::Tls, shown);
}

}  // namespace detail

namespace {

rt::Task<Result<AnyStream, HttpError>> connect_on_strand(boost::urls::url target,
                                                         std::optional<ProxyConfig> proxy,
                                                         std::chrono::steady_clock::time_point at,
                                                         TlsContextPtr tls) {
  auto origin = detail::origin_of(target);
  if (!origin) co_return fail(std::move(origin).error());
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, at);
  auto r = co_await detail::open_connection(*origin, proxy, true, deadline, *tls);
  co_return std::move(r);
}

}  // namespace

rt::Task<Result<AnyStream, HttpError>> connect(boost::urls::url target,
                                               std::optional<ProxyConfig> proxy,
                                               std::chrono::steady_clock::time_point deadline,
                                               TlsContextPtr tls) {
  if (!tls) {
    auto made = make_client_tls_context();
    if (!made) co_return fail(std::move(made).error());
    tls = std::move(*made);
  }
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  // The connection work runs on its own strand so the deadline timer can close the socket
  // without racing the operation it interrupts.
  auto task = connect_on_strand(std::move(target), std::move(proxy), deadline, tls);
  auto out = co_await detail::run_on(strand, std::move(task));
  co_return std::move(out);
}

}  // namespace quarn::net
