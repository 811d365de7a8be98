/*
 * Routes every connection the process opens to in-memory streams that share one State. For each
 * attempt, State::admit decides whether a refusal is due. Otherwise a FakeConnection collects the
 * written bytes, parses one HTTP request, records it through State::answer and turns the next
 * queued (or fallback) Answer into bytes for later reads. The opener lambda and every connection
 * hold State through a shared_ptr, and one mutex guards it, so tests can script and inspect from
 * their own thread. After its one answer the fake marks its side done, so later reads see end of
 * stream and later writes fail.
 */
#include "support/net/fake_http_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "net/connect.h"

namespace quarn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Answer = FakeHttpTransport::Answer;
using Request = FakeHttpTransport::Request;
using IoHandler = net::AnyStream::IoHandler;
using ShutdownHandler = net::AnyStream::ShutdownHandler;

// The queue is taken from the front by both admit (refusals only) and answer (whatever is at the
// front), so a refusal queued behind a reply is reached only once a request has used that reply.
struct FakeHttpTransport::State {
  mutable std::mutex mu;
  std::deque<Answer> queue;
  Answer fallback;
  std::vector<Request> requests;
  std::size_t connections = 0;

  // At a connection attempt: false when the next answer is a refusal (then used up).
  bool admit() {
    std::lock_guard<std::mutex> lock(mu);
    // With an empty queue, a Refuse fallback refuses every attempt and is never used up; refused
    // attempts are not counted in connections.
    if (queue.empty() && fallback.kind == Answer::Kind::Refuse) return false;
    if (!queue.empty() && queue.front().kind == Answer::Kind::Refuse) {
      queue.pop_front();
      return false;
    }
    ++connections;
    return true;
  }
  // Records a request and gives its answer.
  Answer answer(Request request) {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(request));
    // The fallback is copied, not consumed, so it answers any number of requests once the queue
    // runs dry.
    if (queue.empty()) return fallback;
    // An answer of kind Refuse taken here, rather than by admit, produces no reply bytes, so the
    // connection behaves as for Drop.
    Answer next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
};

namespace {

// Serialises a reply head and body. For example, status 500 with body "down" gives Content-Length:
// 4, then Connection: close, then the caller's headers in their given order, a blank line and the
// body.
std::string wire_of(const Answer& a) {
  std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                net::status_display(a.status), a.body.size());
  for (const auto& h : a.headers) out += h.name + ": " + h.value + "\r\n";
  return out + "\r\n" + a.body;
}

// One connection: the agent's side of it. Runs on the connection's strand.
class FakeConnection final : public net::AnyStream::Impl {
 public:
  FakeConnection(std::shared_ptr<FakeHttpTransport::State> state, std::string host,
                 asio::any_io_executor ex)
      : state_(std::move(state)), host_(std::move(host)), ex_(std::move(ex)) {
    // Removes Beast's default body size limit so that request bodies of any size parse fully.
    parser_.body_limit(boost::none);
  }

  net::AnyStream::executor_type get_executor() override { return ex_; }

  void read_some(const net::MutableBufferList& buffers, IoHandler handler) override {
    // After close, reads fail with bad_descriptor; the completion is posted like every other.
    if (closed_) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    // Nothing to hand out yet and the answer not yet produced: the buffers and handler are parked
    // for write_some to complete. Only one read can be parked at a time.
    if (out_.empty() && !peer_closed_) {
      // The answer comes once the whole request has been written.
      pending_buffers_.emplace(buffers);
      pending_read_ = std::move(handler);
      return;
    }
    serve(buffers, std::move(handler));
  }

  void write_some(const net::ConstBufferList& buffers, IoHandler handler) override {
    if (closed_) return complete(std::move(handler), asio::error::bad_descriptor, 0);
    // Once the answer exists, a client writing more sees broken_pipe, as it would on a peer that
    // closed.
    if (peer_closed_) return complete(std::move(handler), asio::error::broken_pipe, 0);
    std::size_t n = 0;
    for (const auto& b : buffers) {
      in_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    // Parsing runs after every write, so a request split over many writes is answered on the write
    // that completes it.
    take_request();
    // A read parked while the request was still incomplete is served here, and its completion is
    // posted before this write's own completion.
    if (pending_read_ && (!out_.empty() || peer_closed_)) {
      serve(*pending_buffers_, std::move(pending_read_));
      pending_buffers_.reset();
    }
    complete(std::move(handler), {}, n);
  }

  // Shutdown closes at once and reports success; there is no close handshake to wait for.
  void shutdown(ShutdownHandler handler) override {
    close();
    asio::post(ex_, asio::append(std::move(handler), error_code{}));
  }

  // A read still parked is completed with operation_aborted so its handler is not lost.
  void close() override {
    closed_ = true;
    if (pending_read_) {
      complete(std::move(pending_read_), asio::error::operation_aborted, 0);
      pending_buffers_.reset();
    }
  }

  bool is_open() const override { return !closed_; }
  asio::ip::tcp::socket* tcp_socket() override { return nullptr; }

 private:
  // Completions are always posted to the connection's executor and never invoked inside the
  // initiating call, as asio expects of asynchronous operations.
  void complete(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(ex_, asio::append(std::move(handler), ec, n));
  }

  // Gives the reader what the fake has written so far; end of stream once it closed its side.
  void serve(const net::MutableBufferList& buffers, IoHandler handler) {
    // An empty out_ reaches here only once the fake's side is done, so this is end of stream; a
    // Drop answer leads straight here.
    if (out_.empty()) return complete(std::move(handler), asio::error::eof, 0);
    std::size_t n = 0;
    for (const auto& b : buffers) {
      // Copies what fits across the buffers and leaves the rest for the next read. For example, a
      // 100-byte answer read into one 64-byte buffer gives 64, then 36, then eof.
      const std::size_t k = std::min(b.size(), out_.size() - n);
      std::copy_n(out_.data() + n, k, static_cast<char*>(b.data()));
      n += k;
      if (n == out_.size()) break;
    }
    out_.erase(0, n);
    complete(std::move(handler), {}, n);
  }

  // Feeds what was written to the request parser; once a request is whole, answers it.
  void take_request() {
    // put may use only part of in_, so the loop repeats until the message is complete or the input
    // runs out.
    while (!parser_.is_done() && !in_.empty()) {
      error_code ec;
      const std::size_t used = parser_.put(asio::buffer(in_), ec);
      in_.erase(0, used);
      // need_more waits for the next write; any bytes put did not use stay in in_.
      if (ec == http::error::need_more) return;
      // A malformed request fails the test and ends the fake's side without an answer, so the next
      // read gets eof.
      if (ec) {
        ADD_FAILURE() << "the fake backend cannot read the request: " << ec.message();
        peer_closed_ = true;
        return;
      }
      // Guards against looping when the parser makes no progress on the remaining bytes.
      if (used == 0) return;
    }
    if (!parser_.is_done()) return;
    const auto& message = parser_.get();
    Request request;
    request.host = host_;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = message.body();
    // The request is recorded before the answer is chosen, so requests() lists it even when the
    // answer is Drop.
    const Answer answer = state_->answer(std::move(request));
    if (answer.kind == Answer::Kind::Reply) out_ = wire_of(answer);
    peer_closed_ = true;  // one request per connection
  }

  std::shared_ptr<FakeHttpTransport::State> state_;
  std::string host_;
  asio::any_io_executor ex_;
  http::request_parser<http::string_body> parser_;
  std::string in_;
  std::string out_;
  bool peer_closed_ = false;  // the fake has written all it will write
  bool closed_ = false;       // closed on the agent's side
  std::optional<net::MutableBufferList> pending_buffers_;
  IoHandler pending_read_;
};

}  // namespace

Answer FakeHttpTransport::reply(unsigned status, std::string body, net::Headers headers) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

Answer FakeHttpTransport::drop() {
  Answer a;
  a.kind = Answer::Kind::Drop;
  return a;
}

Answer FakeHttpTransport::refuse() {
  Answer a;
  a.kind = Answer::Kind::Refuse;
  return a;
}

const std::string* Request::header(std::string_view name) const {
  return net::find_header(headers, name);
}

nlohmann::json Request::json() const {
  // Parsing without exceptions; a discarded value marks a body that is not JSON.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "the request body is not JSON: " << body;
    return nullptr;
  }
  return parsed;
}

FakeHttpTransport::FakeHttpTransport() : state_(std::make_shared<State>()) {
  // The lambda holds its own shared_ptr to State, so the opener and each connection keep State
  // alive independently of this object.
  net::set_connection_opener(
      [state = state_](const net::ConnectionTarget& target,
                       asio::any_io_executor ex) -> core::Result<net::AnyStream, net::HttpError> {
        // A refused attempt creates no stream and returns a Connect-kind HttpError whose cause
        // reads "Connection refused".
        if (!state->admit()) {
          return core::fail(
              net::HttpError(net::HttpErrorKind::Connect,
                             fmt::format("failed to connect to {}:{}", target.host, target.port),
                             core::Error("Connection refused")));
        }
        return net::AnyStream(std::make_unique<FakeConnection>(state, target.host, std::move(ex)));
      });
}

// Clears the opener installed by the constructor; connections already open keep working on their
// own reference to State.
FakeHttpTransport::~FakeHttpTransport() { net::set_connection_opener(nullptr); }

void FakeHttpTransport::script(const Answer& answer, int count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Each copy is queued separately, so count 3 answers the next three requests; a count of zero or
  // less queues nothing.
  for (int i = 0; i < count; ++i) state_->queue.push_back(answer);
}

void FakeHttpTransport::set_default(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fallback = std::move(answer);
}

std::vector<Request> FakeHttpTransport::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy taken under the lock, so the caller can inspect it while connections keep
  // appending.
  return state_->requests;
}

std::size_t FakeHttpTransport::connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->connections;
}

}  // namespace quarn::testing
