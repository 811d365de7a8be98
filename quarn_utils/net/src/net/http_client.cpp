// The HTTP client: request framing and response parsing with Beast over AnyStream, whole-request
// deadlines, the keep-alive pool, downloads to files and the blocking form.

#include "net/http_client.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/crash_reporter.h"
#include "core/deadline.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "net/connect.h"
#include "net/transport_detail.h"
#include "net/url.h"
#include "platform/os_error.h"

namespace quarn::net {

namespace {
constexpr std::string_view kLogTarget = "quarn_utils::net::http_client";

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxBody = 64 * 1024 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kIdlePerOrigin = 4;
constexpr std::size_t kIdleTotal = 32;
constexpr auto kIdleFor = std::chrono::seconds(30);
constexpr int kMaxInterim = 8;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 && c < 0x80) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

// Field values may hold visible characters, blanks, tabs and bytes above 0x7F; a CR or LF would
// let a value inject headers of its own.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// A request target cannot hold a space or a control character, which would end it or the line.
// A parsed URL never gives one; this keeps the request line whole whatever the value.
bool is_request_target(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Errors after which a reused idle connection is known to have been closed by the server
// before it saw the request: the request is sent again on a new connection.
bool stale_connection_error(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor;
}

HttpError with_url(const HttpError& e, const std::string& shown) {
  // Keeps the kind; the URL goes first so logs read "request to URL failed: ...".
  return HttpError(e.kind(), fmt::format("request to {} failed", shown), e.to_error());
}

// The request head as it goes on the wire. Written by hand rather than through Beast's fields
// container, which groups repeated names together: headers go out exactly in the caller's order.
core::Result<std::string, HttpError> build_request_head(const Request& r, const detail::Origin& o,
                                                        const std::optional<ProxyConfig>& proxy,
                                                        const std::string& user_agent) {
  if (!is_token(r.method)) {
    return core::fail(
        HttpError(HttpErrorKind::InvalidRequest, "the request method is not a valid token"));
  }
  // The URL's own path and query as it serialises them: what was set is what is requested.
  std::string target = r.url.request_target();
  if (target.empty()) target = "/";
  if (!is_request_target(target)) {
    return core::fail(HttpError(HttpErrorKind::InvalidRequest, "the request target is not valid"));
  }
  // Through a proxy, plain-http requests name the whole URL (absolute form); https goes through
  // a CONNECT tunnel and keeps the origin form.
  const bool absolute = proxy.has_value() && !o.tls;
  if (absolute) target = o.scheme + "://" + o.host_header() + target;

  std::string head = r.method + " " + target + " HTTP/1.1\r\n";
  auto add = [&head](std::string_view name, std::string_view value) {
    head.append(name);
    head.append(": ");
    head.append(value);
    head.append("\r\n");
  };
  if (!has_header(r.headers, "host")) add("Host", o.host_header());
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) {
      return core::fail(HttpError(HttpErrorKind::InvalidRequest,
                                  fmt::format("header name '{}' is not valid", h.name)));
    }
    if (!is_field_value(h.value)) {
      return core::fail(
          HttpError(HttpErrorKind::InvalidRequest,
                    fmt::format("the value of header '{}' is not a valid header value", h.name)));
    }
    // The framing headers are the client's: a caller's value could desynchronise the message.
    if (boost::beast::iequals(h.name, "content-length") ||
        boost::beast::iequals(h.name, "transfer-encoding")) {
      return core::fail(HttpError(HttpErrorKind::InvalidRequest,
                                  fmt::format("header '{}' is set by the client", h.name)));
    }
    add(h.name, h.value);
  }
  if (!user_agent.empty() && !has_header(r.headers, "user-agent")) {
    if (!is_field_value(user_agent)) {
      return core::fail(
          HttpError(HttpErrorKind::InvalidRequest, "the user agent is not a valid header value"));
    }
    add("User-Agent", user_agent);
  }
  if (absolute && !proxy->authorization.empty()) add("Proxy-Authorization", proxy->authorization);
  // Methods that carry a body announce even an empty one; the others only a non-empty one.
  const bool body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (!r.body.empty() || body_method) add("Content-Length", std::to_string(r.body.size()));
  head.append("\r\n");
  return head;
}

std::string pool_key(const detail::Origin& o) { return o.scheme + "://" + o.authority(); }

std::optional<Clock::time_point> deadline_for(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return Clock::now() + timeout;
}

struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
  std::FILE* release() {
    std::FILE* out = f;
    f = nullptr;
    return out;
  }
};

}  // namespace

// ---- client state and the keep-alive pool ----

struct HttpClient::State {
  HttpClientConfig config;
  std::optional<ProxyConfig> proxy;
  TlsContextPtr tls;
  std::optional<asio::any_io_executor> executor;  // set: bound, connections are reused

  struct Idle {
    AnyStream stream;
    Clock::time_point since;
  };
  mutable std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;
  std::size_t idle_count = 0;

  // A healthy idle connection for `key`, or an empty stream.
  AnyStream take_idle(const std::string& key) {
    for (;;) {
      AnyStream candidate;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return {};
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        --idle_count;
        if (it->second.empty()) idle.erase(it);
        if (Clock::now() - entry.since > kIdleFor) continue;  // dropped, closing it
        candidate = std::move(entry.stream);
      }
      if (candidate.idle_healthy()) return candidate;
    }
  }

  void put_idle(const std::string& key, AnyStream stream) {
    std::vector<AnyStream> dropped;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    // Expired connections go now rather than when their origin is next asked for.
    const auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      auto& entries = it->second;
      while (!entries.empty() && now - entries.front().since > kIdleFor) {
        dropped.push_back(std::move(entries.front().stream));
        entries.pop_front();
        --idle_count;
      }
      it = entries.empty() ? idle.erase(it) : std::next(it);
    }
    auto& list = idle[key];
    list.push_back(Idle{std::move(stream), Clock::now()});
    ++idle_count;
    if (list.size() > kIdlePerOrigin) {
      dropped.push_back(std::move(list.front().stream));
      list.pop_front();
      --idle_count;
    }
    while (idle_count > kIdleTotal) {
      auto oldest = idle.end();
      for (auto it = idle.begin(); it != idle.end(); ++it) {
        if (!it->second.empty() &&
            (oldest == idle.end() || it->second.front().since < oldest->second.front().since)) {
          oldest = it;
        }
      }
      if (oldest == idle.end()) break;
      dropped.push_back(std::move(oldest->second.front().stream));
      oldest->second.pop_front();
      --idle_count;
      if (oldest->second.empty()) idle.erase(oldest);
    }
  }
};

// ---- one exchange ----

struct ResponseStream::State {
  std::shared_ptr<HttpClient::State> client;  // null: the connection is not kept afterwards
  std::string pool_key;
  std::string shown_url;
  asio::any_io_executor strand;
  AnyStream stream;
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::unique_ptr<core::Deadline> deadline;
  std::vector<char> chunk;
  // The pieces handed out before `chunk`, kept alive while a body reader's sink may still use
  // them; `chunk` takes turns with them (see `turn_piece`).
  std::vector<std::vector<char>> spare_chunks;
  std::size_t next_spare = 0;
  Response head;
  std::size_t body_limit = 0;  // 0: none
  std::size_t body_read = 0;
  std::optional<error_code> pending_error;
  bool done = false;
  bool failed = false;

  ~State() {
    // Disarm first: the timer may be about to close `stream`.
    deadline.reset();
  }

  // The body has been read to its end: keep the connection when the server allows it.
  void finish() {
    done = true;
    if (deadline) deadline->clear();
    const bool reusable = client != nullptr && parser && parser->keep_alive() &&
                          buffer.size() == 0 && stream.is_open() &&
                          !(deadline && deadline->expired());
    if (reusable) {
      client->put_idle(pool_key, std::move(stream));
    } else {
      stream.close();
    }
  }

  // Makes `chunk` the buffer handed out longest ago, of `piece` bytes, keeping the last
  // `pieces - 1` pieces handed out intact.
  void turn_piece(std::size_t piece, std::size_t pieces) {
    if (spare_chunks.size() != pieces - 1) {
      spare_chunks.resize(pieces - 1);
      next_spare = 0;
    }
    std::swap(chunk, spare_chunks[next_spare]);
    next_spare = (next_spare + 1) % spare_chunks.size();
    if (chunk.size() != piece) chunk.resize(piece);
  }

  // The exchange ends here: its connection is closed and never reused.
  void abandon() {
    failed = true;
    if (deadline) deadline->clear();
    stream.close();
  }

  HttpError fail_stream(const error_code& ec, const std::string& what) {
    HttpError e = detail::stream_error(ec, *deadline, what + " " + shown_url);
    abandon();
    return e;
  }

  HttpError body_limit_error() {
    abandon();
    return HttpError(
        HttpErrorKind::Protocol,
        fmt::format("the response body from {} exceeds {} bytes", shown_url, body_limit));
  }
};

namespace {

using StatePtr = std::unique_ptr<ResponseStream::State>;

using WireBuffers = std::array<asio::const_buffer, 2>;

// The exchange's state before it has a connection. Its deadline runs from now.
StatePtr new_exchange(const asio::any_io_executor& ex,
                      const std::shared_ptr<HttpClient::State>& client, const Request& request,
                      const detail::Origin& origin, bool reuse) {
  auto st = std::make_unique<ResponseStream::State>();
  st->strand = ex;
  st->shown_url = redact_url(request.url);
  st->pool_key = pool_key(origin);
  st->deadline = std::make_unique<core::Deadline>(ex, deadline_for(client->config.timeout));
  if (reuse) st->client = client;
  st->head.url = request.url;
  st->head.url.remove_credentials();
  return st;
}

// Gives the exchange a connection: an idle one kept for the origin when `take_idle` and there is
// one, else a new one. True when the connection was reused.
core::Task<core::Result<bool, HttpError>> connect_exchange(ResponseStream::State& st,
                                                           HttpClient::State& client,
                                                           const detail::Origin& origin,
                                                           bool take_idle) {
  AnyStream stream;
  if (take_idle) stream = client.take_idle(st.pool_key);
  const bool reused = static_cast<bool>(stream);
  if (!reused) {
    auto opened =
        co_await detail::open_connection(origin, client.proxy, false, *st.deadline, *client.tls);
    if (!opened) co_return core::fail(with_url(opened.error(), st.shown_url));
    stream = std::move(*opened);
  }
  st.stream = std::move(stream);
  st.buffer.clear();
  AnyStream* s = &st.stream;
  st.deadline->watch([s] { s->close(); });
  co_return reused;
}

// A failure on a reused connection that shows the server had closed it before it saw the
// request (`nothing_read`: not a byte of an answer arrived): the connection is dropped and true
// given, so the request goes again on a new one.
bool drop_stale(ResponseStream::State& st, bool reused, const error_code& ec, bool nothing_read) {
  if (!reused || !stale_connection_error(ec) || !nothing_read || st.deadline->expired()) {
    return false;
  }
  st.deadline->clear();
  st.stream.close();
  QLOG_DEBUG("Idle connection to {} was closed by the server; sending again", st.pool_key);
  return true;
}

// Reads the response head into the exchange's parser; interim answers (100 Continue, 103 Early
// Hints) are passed over.
core::Task<error_code> read_response_head(ResponseStream::State& st, bool head_request) {
  for (int interim = 0;; ++interim) {
    st.parser.emplace();
    st.parser->header_limit(kHeaderLimit);
    st.parser->body_limit(boost::none);
    // A HEAD answer announces a body it does not carry.
    if (head_request) st.parser->skip(true);
    auto [ec, got] = co_await http::async_read_header(st.stream, st.buffer, *st.parser, nothrow);
    if (ec) co_return ec;
    const unsigned status = st.parser->get().result_int();
    if (status < 100 || status > 199 || status == 101 || interim >= kMaxInterim) {
      co_return error_code{};
    }
  }
}

// Sends the request on the exchange's connection and reads the response head. True once the
// head is there; false when a stale reused connection was dropped and the request should go
// again.
core::Task<core::Result<bool, HttpError>> send_and_read_head(ResponseStream::State& st,
                                                             const WireBuffers& wire, bool reused,
                                                             bool head_request) {
  auto [wec, written] = co_await asio::async_write(st.stream, wire, nothrow);
  if (wec) {
    if (drop_stale(st, reused, wec, true)) co_return false;
    co_return core::fail(st.fail_stream(wec, "sending the request to"));
  }
  const error_code rec = co_await read_response_head(st, head_request);
  if (rec) {
    const bool nothing_read = !st.parser->got_some() && st.buffer.size() == 0;
    if (drop_stale(st, reused, rec, nothing_read)) co_return false;
    co_return core::fail(st.fail_stream(rec, "reading the response from"));
  }
  co_return true;
}

// Sends the request and reads the response head. Runs on a strand (the deadline's).
core::Task<core::Result<StatePtr, HttpError>> start_exchange(
    std::shared_ptr<HttpClient::State> client, Request request, bool reuse) {
  auto origin = detail::origin_of(request.url);
  if (!origin) co_return core::fail(std::move(origin).error());
  auto wire = build_request_head(request, *origin, client->proxy, client->config.user_agent);
  if (!wire) co_return core::fail(std::move(wire).error());
  const WireBuffers wire_buffers = {asio::buffer(*wire), asio::buffer(request.body)};

  auto ex = co_await asio::this_coro::executor;
  StatePtr st = new_exchange(ex, client, request, *origin, reuse);
  const bool head_request = request.method == "HEAD";
  // Only the first try may take an idle connection: a second one follows a stale idle one.
  for (int attempt = 0;; ++attempt) {
    auto connecting = connect_exchange(*st, *client, *origin, reuse && attempt == 0);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return core::fail(std::move(connected).error());
    auto sending = send_and_read_head(*st, wire_buffers, *connected, head_request);
    auto answered = co_await std::move(sending);
    if (!answered) co_return core::fail(std::move(answered).error());
    if (*answered) break;
  }

  auto& msg = st->parser->get();
  st->head.status = msg.result_int();
  for (const auto& field : msg) {
    st->head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  if (st->parser->is_done()) st->finish();
  co_return std::move(st);
}

// Reads the next piece of the body, of at most `piece` bytes; with `fill` it goes on reading until
// the piece is full or the body ends (fewer, larger pieces for a caller that streams a whole
// body). Runs on the exchange's strand.
core::Task<core::Result<std::string_view, HttpError>> read_chunk(ResponseStream::State& st,
                                                                 std::size_t piece, bool fill) {
  if (st.done) co_return std::string_view{};
  if (st.pending_error) {
    const error_code ec = *st.pending_error;
    st.pending_error.reset();
    co_return core::fail(st.fail_stream(ec, "reading the response body from"));
  }
  if (st.failed) {
    co_return core::fail(HttpError(HttpErrorKind::Io, "the response stream has already failed"));
  }
  if (st.chunk.size() != piece) st.chunk.resize(piece);
  // Beast reads at most the free capacity of the dynamic buffer; left at its size after the
  // header (about a kilobyte) every body read would fetch only that much.
  if (st.buffer.capacity() < piece) st.buffer.reserve(piece);
  auto& p = *st.parser;
  for (;;) {
    if (p.is_done()) {
      st.finish();
      co_return std::string_view{};
    }
    p.get().body().data = st.chunk.data();
    p.get().body().size = st.chunk.size();
    error_code ec;
    while (!ec && !p.is_done() && p.get().body().size > 0) {
      auto [rec, n] = co_await http::async_read_some(st.stream, st.buffer, p, nothrow);
      ec = rec == http::error::need_buffer ? error_code{} : rec;
      if (!fill) break;
    }
    const std::size_t got = st.chunk.size() - p.get().body().size;
    if (ec) {
      if (got == 0) co_return core::fail(st.fail_stream(ec, "reading the response body from"));
      // Hand out what arrived before the failure; the failure comes with the next call.
      st.pending_error = ec;
    }
    if (got == 0) continue;
    st.body_read += got;
    if (st.body_limit != 0 && st.body_read > st.body_limit) {
      co_return core::fail(st.body_limit_error());
    }
    if (!ec && p.is_done()) st.finish();
    co_return std::string_view(st.chunk.data(), got);
  }
}

core::Task<core::Result<Response, HttpError>> send_on_strand(
    std::shared_ptr<HttpClient::State> client, Request request, bool reuse) {
  auto started = co_await start_exchange(std::move(client), std::move(request), reuse);
  if (!started) co_return core::fail(std::move(started).error());
  StatePtr st = std::move(*started);
  st->body_limit = kMaxBody;
  std::string body;
  for (;;) {
    auto chunk = co_await read_chunk(*st, kChunkSize, false);
    if (!chunk) co_return core::fail(std::move(chunk).error());
    if (chunk->empty()) break;
    body.append(chunk->data(), chunk->size());
  }
  Response out = std::move(st->head);
  out.body = std::move(body);
  co_return std::move(out);
}

// Each exchange runs on a strand of its own, shared with its deadline timer: on the bound
// executor when the client has one, else on the caller's.
asio::any_io_executor exchange_strand(const HttpClient::State& client,
                                      const asio::any_io_executor& current) {
  return asio::make_strand(client.executor ? *client.executor : current);
}

}  // namespace

// ---- ResponseStream ----

ResponseStream::ResponseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

const Response& ResponseStream::head() const { return state_->head; }

core::Task<core::Result<std::string_view, HttpError>> ResponseStream::next_chunk() {
  State* st = state_.get();
  // Reads run on the exchange's strand, where the deadline timer may close the connection.
  auto task = read_chunk(*st, kChunkSize, false);
  auto out = co_await detail::run_on(st->strand, std::move(task));
  co_return std::move(out);
}

namespace {

// A body of known length read straight from the connection into the piece: Beast's parser
// would copy it through its own buffer 64 KiB at a time, one completion (and often one thread
// wake-up) each, where a loopback or LAN socket has megabytes ready.
core::Task<core::Result<bool, HttpError>> drain_fixed_length(
    ResponseStream::State& st, std::function<bool(std::string_view)>& sink, std::size_t piece,
    std::size_t pieces) {
  std::uint64_t remaining = st.parser->content_length_remaining().value_or(0);
  if (st.body_limit != 0 && st.body_read + remaining > st.body_limit) {
    co_return core::fail(st.body_limit_error());
  }
  while (remaining > 0) {
    // The sink may still be using the pieces before (see read_body).
    st.turn_piece(piece, pieces);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, remaining));
    std::size_t filled = 0;
    // Body bytes that arrived with the header come first.
    if (st.buffer.size() > 0) {
      filled = asio::buffer_copy(asio::buffer(st.chunk.data(), want), st.buffer.data());
      st.buffer.consume(filled);
    }
    while (filled < want) {
      auto [ec, n] = co_await st.stream.async_read_some(
          asio::buffer(st.chunk.data() + filled, want - filled), nothrow);
      filled += n;
      if (ec) {
        // What arrived before the failure is handed on first; whether the sink wants more no
        // longer matters.
        if (filled > 0) sink(std::string_view(st.chunk.data(), filled));
        co_return core::fail(st.fail_stream(ec, "reading the response body from"));
      }
    }
    remaining -= filled;
    st.body_read += filled;
    if (!sink(std::string_view(st.chunk.data(), filled))) {
      st.abandon();
      co_return false;
    }
  }
  // The parser never saw the body; it was read to its end all the same.
  st.finish();
  co_return true;
}

core::Task<core::Result<bool, HttpError>> drain_on_strand(
    ResponseStream::State& st, std::function<bool(std::string_view)> sink, std::size_t piece,
    std::size_t pieces) {
  if (!st.done && !st.failed && !st.pending_error && st.parser && !st.parser->is_done() &&
      !st.parser->chunked() && st.parser->content_length_remaining()) {
    auto fixed = drain_fixed_length(st, sink, piece, pieces);
    co_return co_await std::move(fixed);
  }
  for (;;) {
    st.turn_piece(piece, pieces);
    auto chunk = co_await read_chunk(st, piece, true);
    if (!chunk) co_return core::fail(std::move(chunk).error());
    if (chunk->empty()) co_return true;
    if (!sink(*chunk)) {
      // The rest of the body is not wanted: the connection cannot be reused.
      st.abandon();
      co_return false;
    }
  }
}

}  // namespace

core::Task<core::Result<bool, HttpError>> ResponseStream::read_body(
    std::function<bool(std::string_view)> sink, std::size_t piece_size, std::size_t pieces) {
  State* st = state_.get();
  // One hop onto the exchange's strand for the whole body, not one per piece.
  auto task = drain_on_strand(*st, std::move(sink), std::max<std::size_t>(piece_size, 1),
                              std::max<std::size_t>(pieces, 2));
  auto out = co_await detail::run_on(st->strand, std::move(task));
  co_return std::move(out);
}

// ---- HttpClient ----

core::Result<HttpClient, HttpError> HttpClient::build(HttpClientConfig config) {
  auto st = std::make_shared<State>();
  if (config.proxy && !config.proxy->empty()) {
    auto proxy = parse_proxy_url(*config.proxy);
    if (!proxy) return core::fail(std::move(proxy).error());
    st->proxy = std::move(*proxy);
  }
  auto tls = make_client_tls_context();
  if (!tls) return core::fail(std::move(tls).error());
  st->tls = std::move(*tls);
  if (config.executor) {
    st->executor = config.executor;
  } else if (core::Runtime* runtime = core::Runtime::current(); runtime != nullptr) {
    st->executor = runtime->executor();
  }
  st->config = std::move(config);
  return HttpClient(std::move(st));
}

const HttpClientConfig& HttpClient::config() const { return state_->config; }

std::size_t HttpClient::idle_connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle_count;
}

core::Task<core::Result<Response, HttpError>> HttpClient::send(Request request) const {
  auto client = state_;
  auto current = co_await asio::this_coro::executor;
  auto strand = exchange_strand(*client, current);
  auto task = send_on_strand(client, std::move(request), client->executor.has_value());
  auto out = co_await detail::run_on(strand, std::move(task));
  co_return std::move(out);
}

core::Task<core::Result<ResponseStream, HttpError>> HttpClient::open(Request request) const {
  auto client = state_;
  auto current = co_await asio::this_coro::executor;
  auto strand = exchange_strand(*client, current);
  auto task = start_exchange(client, std::move(request), client->executor.has_value());
  auto out = co_await detail::run_on(strand, std::move(task));
  if (!out) co_return core::fail(std::move(out).error());
  co_return ResponseStream(std::move(*out));
}

core::Task<core::Result<Response, HttpError>> HttpClient::download(
    Request request, std::filesystem::path path,
    std::function<void(std::string_view)> on_chunk) const {
  auto opened = co_await open(std::move(request));
  if (!opened) co_return core::fail(std::move(opened).error());
  ResponseStream stream = std::move(*opened);
  Response head = stream.head();
  if (!head.is_success()) co_return head;

  FileCloser file{std::fopen(path.string().c_str(), "wb")};
  if (file.f == nullptr) {
    const int err = errno;
    co_return core::fail(HttpError(HttpErrorKind::FileCreate,
                                   fmt::format("failed to create file '{}'", path.string()),
                                   core::Error(platform::os_error_message(err))));
  }
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    if (!chunk) co_return core::fail(std::move(chunk).error());
    if (chunk->empty()) break;
    if (std::fwrite(chunk->data(), 1, chunk->size(), file.f) != chunk->size()) {
      const int err = errno;
      co_return core::fail(HttpError(HttpErrorKind::FileWrite,
                                     fmt::format("failed to write file '{}'", path.string()),
                                     core::Error(platform::os_error_message(err))));
    }
    if (on_chunk) on_chunk(*chunk);
  }
  if (std::fclose(file.release()) != 0) {
    const int err = errno;
    co_return core::fail(HttpError(HttpErrorKind::FileWrite,
                                   fmt::format("failed to write file '{}'", path.string()),
                                   core::Error(platform::os_error_message(err))));
  }
  co_return head;
}

core::Result<Response, HttpError> HttpClient::send_blocking(Request request) const {
  asio::io_context ioc(1);
  std::optional<core::Result<Response, HttpError>> out;
  std::exception_ptr error;
  auto strand = asio::make_strand(ioc.get_executor());
  asio::co_spawn(
      strand, detail::in_optional(send_on_strand(state_, std::move(request), false)),
      [&out, &error](std::exception_ptr e, std::optional<core::Result<Response, HttpError>> r) {
        error = e;
        out = std::move(r);
      });
  ioc.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// ---- crash reports ----

std::string crash_report_json(const core::crash::Report& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("release");
  w.string(report.release);
  w.key("level");
  w.string("fatal");
  w.key("message");
  w.string(report.message);
  w.key("location");
  w.string(report.location);
  w.key("stacktrace");
  w.string(report.stacktrace);
  w.key("timestamp");
  w.number(report.timestamp);
  w.end_object();
  return out;
}

namespace {

// Sends one crash report; gives why it was not delivered, none when it was.
std::optional<std::string> send_crash_report(const std::string& endpoint,
                                             const core::crash::Report& report) {
  auto parsed = core::Url::parse(endpoint);
  if (!parsed) return parsed.error().display();
  HttpClientConfig config;
  config.timeout = std::chrono::seconds(10);
  config.user_agent = "KIV quarn " QUARN_VERSION;
  auto client = HttpClient::build(std::move(config));
  if (!client) return client.error().display();
  Request request;
  request.method = "POST";
  request.url = std::move(*parsed);
  request.set_json_body(crash_report_json(report));
  auto response = client->send_blocking(std::move(request));
  if (!response) return response.error().display();
  if (!response->is_success()) return "the endpoint answered " + std::to_string(response->status);
  return std::nullopt;
}

}  // namespace

void install_crash_transport() {
  core::crash::set_transport([](const std::string& endpoint, const core::crash::Report& report) {
    std::optional<std::string> failure;
    // The fatal path must go on whatever happens here, so nothing may leave.
    try {
      failure = send_crash_report(endpoint, report);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure) return;
    const std::string text = "Unable to send the crash report: " + *failure + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  });
}

}  // namespace quarn::net
