#pragma once

// An in-memory backend for unit tests of the logic above the HTTP client (the backend client,
// result delivery, the metrics and event jobs). While one exists, every connection the process
// opens goes to it instead of the network (net::set_connection_opener), whatever the URL, scheme
// or proxy: no server, no TLS, no thread of its own. Each connection carries one request: the
// fake reads it whole, records it, writes the next scripted answer (or the default one) and
// closes its side.
//
//   FakeHttpTransport http;
//   http.script(FakeHttpTransport::reply(500, "down"));
//   ... run the code under test ...
//   EXPECT_EQ(http.requests().at(0).target, "/v1/devices/receiver/");
//
// Answers go to requests in the order the requests arrive; a refusal goes to the next connection
// attempt. One fake at a time: its end gives the connections back to the network. For the
// backend's signatures and its own checks of the agent's, use the Python test backend
// (support/net/test_backend.h).

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"

namespace quarn::testing {

class FakeHttpTransport {
 public:
  struct Answer {
    enum class Kind {
      Reply,   // status, headers and body, then the connection closes
      Drop,    // the request is read, then the connection closes without an answer
      Refuse,  // the connection is refused: nothing reaches the fake
    };
    Kind kind = Kind::Reply;
    unsigned status = 200;
    net::Headers headers;
    std::string body;
  };
  // A complete answer: Content-Length, "Connection: close", then `headers`.
  static Answer reply(unsigned status, std::string body = {}, net::Headers headers = {});
  static Answer drop();
  static Answer refuse();

  struct Request {
    std::string host;  // of the connection's target
    std::string method;
    std::string target;  // path and query, as on the request line
    net::Headers headers;
    std::string body;
    // The first value of the header (case ignored), or nullptr.
    const std::string* header(std::string_view name) const;
    // The body as JSON (a test failure and null when it is not JSON).
    nlohmann::json json() const;
  };

  // Installs the fake for the whole process.
  FakeHttpTransport();
  // Restores the network.
  ~FakeHttpTransport();
  FakeHttpTransport(const FakeHttpTransport&) = delete;
  FakeHttpTransport& operator=(const FakeHttpTransport&) = delete;

  // Queues `answer` `count` times, after those already queued.
  void script(const Answer& answer, int count = 1);
  // The answer once the queue is empty (at first: 200 with an empty body).
  void set_default(Answer answer);
  // Every request read so far, in arrival order.
  std::vector<Request> requests() const;
  // Connections opened so far (refused ones not counted).
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::testing
