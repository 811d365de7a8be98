/*
 * Tests the HTTP client end to end against a local TestHttpServer that records each request it
 * receives and answers with a scripted reply. The reply is either a full http_reply or raw bytes,
 * and some replies then close the connection or hang. Each test builds a client through the
 * fixture and runs its coroutine send on a two-thread Runtime with block_on. It then checks the
 * Response or HttpError kind, and also what the server saw: header order, number of connections,
 * and how many idle connections the client's pool kept. The crash tests send fatal reports through
 * the client's transport and capture standard error. The download tests add a temporary directory
 * and exercise download, open/next_chunk and read_body.
 */
#include "net/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>

#include "core/crash_reporter.h"
#include "core/runtime.h"
#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/net/test_http_server.h"

namespace quarn::net {
namespace {

// Asks the system resolver for IPv4 addresses of name and reports whether the first one is
// 127.0.0.1. Any lookup failure gives false, so the case that depends on it is left out rather
// than failing.
bool resolves_to_loopback(const char* name) {
  addrinfo hints{};
  // Restricting the lookup to AF_INET makes ai_addr a sockaddr_in, which the cast below relies on.
  // A name with no IPv4 answer gives a lookup failure and so false.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
  // Only the first address in the list is compared. INADDR_LOOPBACK is in host byte order, so
  // htonl is needed to match s_addr, which is in network order.
  const bool loopback =
      found != nullptr &&
      reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return loopback;
}

using namespace std::chrono_literals;
using quarn::testing::http_reply;
using quarn::testing::ReceivedRequest;
using quarn::testing::Reply;
using quarn::testing::ServerTls;
using quarn::testing::TestHttpServer;

// Removes an environment variable for the scope and restores it after.
Request make(std::string method, const std::string& url) {
  Request r;
  r.method = std::move(method);
  r.url = core::Url::parse(url).value();
  return r;
}

// Returns n pseudo-random bytes from the fixed seed 42, so every call with the same n gives the
// same body. Each byte keeps the low 8 bits of one 32-bit draw.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Fixture giving each test its own Runtime, plus helpers to build a client and to send and wait.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client(HttpClientConfig config = {}) {
    // An empty user_agent is replaced with "KIV quarn test", so requests carry a User-Agent.
    // Calling HttpClient::build directly skips this default.
    if (config.user_agent.empty()) config.user_agent = "KIV quarn test";
    auto c = HttpClient::build(std::move(config));
    // A failed build is turned into an exception, so the test stops with the error's display text
    // instead of using an empty result.
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
  }
  core::Result<Response, HttpError> send(const HttpClient& c, Request r) {
    // block_on drives the coroutine returned by send on rt and waits on the calling thread for its
    // Result.
    return rt.block_on(c.send(std::move(r)));
  }

  core::Runtime rt{2};  // declared first: clients made in a test are dropped before it
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReadsTheResponse) {
  TestHttpServer server([](const ReceivedRequest& r) {
    // The reply echoes the request body after "created:", so the response body shows exactly the
    // bytes the client sent.
    return http_reply(201, "created:" + r.body, {{"X-Reply", "yes"}, {"x-kiv-date", "d"}});
  });
  auto c = client();
  Request req = make("POST", server.url("/v1/devices/tasks?x=1"));
  // Duplicate names stay separate headers, in the order they were added, and each name keeps the
  // case the caller gave it.
  req.add_header("X-B", "2").add_header("x-a", "1").add_header("X-B", "3");
  // The form body is percent-encoded, with "[" and "]" sent as %5B and %5D. It also brings a
  // lowercase content-type header, which the list below expects after the caller's headers and
  // before User-Agent.
  req.set_form_body({{"task_ids[]", "a"}, {"task_ids[]", "b"}});
  auto r = send(c, req);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created:task_ids%5B%5D=a&task_ids%5B%5D=b");
  EXPECT_EQ(*find_header(r->headers, "x-reply"), "yes");
  // The response carries the URL it was fetched from, query included.
  EXPECT_EQ(r->url.href(), server.url("/v1/devices/tasks?x=1"));

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/devices/tasks?x=1");
  std::vector<std::string> names;
  for (const auto& h : got[0].headers) names.push_back(h.name);
  // Host first, then the caller's headers in its order, then the client's own.
  const std::vector<std::string> expected = {"Host",         "X-B",        "x-a",           "X-B",
                                             "content-type", "User-Agent", "Content-Length"};
  EXPECT_EQ(names, expected);
  // Host holds the address and port literally as they appear in the URL.
  EXPECT_EQ(*find_header(got[0].headers, "host"), "127.0.0.1:" + std::to_string(server.port()));
  // header_values matches the name regardless of case and keeps the order the values were sent:
  // "2" then "3".
  EXPECT_EQ(header_values(got[0].headers, "x-b"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(*find_header(got[0].headers, "user-agent"), "KIV quarn test");
}

TEST_F(HttpClientTest, CallerUserAgentWinsAndEmptyConfigSendsNone) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(200, ""); });
  auto with_default = client();
  Request req = make("GET", server.url("/"));
  // A User-Agent set by the caller replaces the default instead of being sent alongside it, as the
  // single-value check on got[0] shows.
  req.add_header("User-Agent", "KIV quarn 5.11.9");
  ASSERT_TRUE(send(with_default, req).ok());

  // A default HttpClientConfig passed straight to build leaves user_agent empty, and such a client
  // sends no User-Agent at all.
  HttpClientConfig none;
  auto bare = HttpClient::build(none);
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(send(*bare, make("GET", server.url("/"))).ok());

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(header_values(got[0].headers, "user-agent"),
            std::vector<std::string>{"KIV quarn 5.11.9"});
  EXPECT_FALSE(has_header(got[1].headers, "user-agent"));
}

// Every case must fail with its given kind, and the server must count no connection at all. This
// shows validation happens before any connect.
TEST_F(HttpClientTest, UnsafeOrInvalidRequestsAreRefusedBeforeSending) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(200, ""); });
  auto c = client();
  struct Case {
    std::string name;
    Request request;
    HttpErrorKind kind;
  };
  auto with_header = [&](std::string n, std::string v) {
    Request r = make("GET", server.url("/"));
    r.add_header(std::move(n), std::move(v));
    return r;
  };
  // The NUL case builds the string with an explicit length of 10; a plain literal would end at the
  // NUL and drop "b".
  std::vector<Case> cases = {
      {"CRLF in a value", with_header("X-Release-Channel", "stable\r\nX-Injected: 1"),
       HttpErrorKind::InvalidRequest},
      {"control character", with_header("Authorization", std::string("Bearer a\0b", 10)),
       HttpErrorKind::InvalidRequest},
      {"bad header name", with_header("Bad Name", "x"), HttpErrorKind::InvalidRequest},
      {"caller framing", with_header("Content-Length", "5"), HttpErrorKind::InvalidRequest},
      {"bad method", make("GE T", server.url("/")), HttpErrorKind::InvalidRequest},
      {"ftp scheme", make("GET", "ftp://127.0.0.1/x"), HttpErrorKind::InvalidUrl},
      // A URL reads "http:///x" as "http://x/": an http URL always has a host.
      {"no URL", Request{}, HttpErrorKind::InvalidUrl},
      {"file URL without a host", make("GET", "file:///x"), HttpErrorKind::InvalidUrl},
      {"port zero", make("GET", "http://127.0.0.1:0/"), HttpErrorKind::InvalidUrl},
  };
  // Named c2 so as not to shadow the client c. Each case's request is copied into send.
  for (auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto r = send(c, c2.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c2.kind) << r.error().display();
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpClientTest, TrustRequiresTheCaAndTheRightHostName) {
  const auto& ca = quarn::testing::test_ca();
  TestHttpServer good([](const ReceivedRequest&) { return http_reply(200, "secure"); },
                      ServerTls::Server);
  TestHttpServer wrong([](const ReceivedRequest&) { return http_reply(200, "secure"); },
                       ServerTls::WrongHost);
  struct Case {
    std::string name;
    bool trust_ca;
    std::string url;
    bool ok;
    std::string reason;  // part of the error text
  };
  std::vector<Case> cases = {
      {"trusted through SSL_CERT_FILE", true, good.url("/"), true, ""},
      {"CA not trusted", false, good.url("/"), false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another host", true, wrong.url("/"), false,
       "certificate verify failed: hostname mismatch"},
  };
  // The certificate's DNS name is checked too, where this machine resolves "localhost".
  if (resolves_to_loopback("localhost")) {
    // Same server and port, but reached through the name localhost, so hostname checking is done
    // against a DNS name rather than an IP address.
    cases.push_back({"localhost name also matches", true,
                     "https://localhost:" + std::to_string(good.port()) + "/", true, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SSL_CERT_FILE is unset for every case first, so a value inherited from the environment
    // cannot make the untrusted case pass.
    quarn::testing::UnsetEnv unset("SSL_CERT_FILE");
    std::optional<quarn::testing::ScopedEnv> trust;
    // The optional lets the ScopedEnv exist only for trusted cases; it ends with the loop
    // iteration.
    if (c.trust_ca) trust.emplace("SSL_CERT_FILE", ca.ca_cert.string());
    auto cl = client();  // the CA store is read when the client is built
    auto r = send(cl, make("GET", c.url));
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), HttpErrorKind::Tls);
      // A failed TLS verification counts as a connect failure, since no request was sent.
      EXPECT_TRUE(r.error().is_connect_failure());
      // The reason only has to appear somewhere in the display text; other text may surround it.
      EXPECT_NE(r.error().display().find(c.reason), std::string::npos) << r.error().display();
    }
  }
}

TEST_F(HttpClientTest, TlsBodyEndingWithoutCloseNotifyIsComplete) {
  // A close-delimited body over TLS from a server that drops the TCP connection without TLS
  // close_notify: the body is what arrived.
  quarn::testing::ScopedEnv trust("SSL_CERT_FILE", quarn::testing::test_ca().ca_cert.string());
  TestHttpServer server(
      [](const ReceivedRequest&) {
        // The reply has neither Content-Length nor chunking, so the body ends only at the close
        // that Reply::After::Close performs after sending.
        return Reply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", 0ms,
                     Reply::After::Close};
      },
      ServerTls::Server);
  auto c = client();
  auto r = send(c, make("GET", server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "until the end");
}

TEST_F(HttpClientTest, ResponseFraming) {
  struct Case {
    std::string name;
    std::string method;
    std::string raw;
    unsigned status;
    std::string body;
  };
  // The chunked case sends chunks of sizes 5 and 1, then the zero terminator. The HEAD and 304
  // cases announce a length but send no body, and the client must not wait for those bytes.
  const Case cases[] = {
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n",
       200, "hello!"},
      {"interim 100 first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       204, ""},
      {"HEAD announces a body it does not carry", "HEAD",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 200, ""},
      {"304 has no body", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and client per case keep connection state from one case out of the next.
    TestHttpServer server([&](const ReceivedRequest&) { return Reply{c.raw}; });
    auto cl = client();
    auto r = send(cl, make(c.method, server.url("/")));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  TestHttpServer server([](const ReceivedRequest& r) {
    if (r.target == "/old") return http_reply(302, "", {{"Location", "/new"}});
    return http_reply(200, "followed");
  });
  auto c = client();
  auto r = send(c, make("GET", server.url("/old")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(*find_header(r->headers, "location"), "/new");
  // The server saw only one request: the client returned the 302 and its Location instead of going
  // on to /new.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A 503 comes back as ok() with is_success false; the client does not turn error statuses into
// HttpErrors.
TEST_F(HttpClientTest, ErrorStatusesAreResponses) {
  TestHttpServer server(
      [](const ReceivedRequest&) { return http_reply(503, R"({"error":"busy"})"); });
  auto c = client();
  auto r = send(c, make("GET", server.url("/")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->is_success());
  EXPECT_EQ(r->body, R"({"error":"busy"})");
}

TEST_F(HttpClientTest, WholeRequestTimeOut) {
  struct Case {
    std::string name;
    Reply reply;
  };
  // Hang keeps the connection open without sending anything more. The second case sends the head
  // and 7 of the 1000 promised body bytes, so the timeout must also cover reading the body, not
  // just waiting for the head.
  const Case cases[] = {
      {"no answer at all", Reply{"", 0ms, Reply::After::Hang}},
      {"head, then the body stalls",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", 0ms, Reply::After::Hang}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    HttpClientConfig config;
    config.timeout = 300ms;
    auto cl = client(config);
    const auto start = std::chrono::steady_clock::now();
    auto r = send(cl, make("GET", server.url("/")));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), HttpErrorKind::Timeout) << r.error().display();
    EXPECT_TRUE(r.error().is_timeout());
    EXPECT_FALSE(r.error().is_connect_failure());
    // The bounds allow for scheduling slack: at least 250ms for a 300ms timeout, and well under
    // 3s.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    // A timed-out connection is dropped rather than put back in the pool.
    EXPECT_EQ(cl.idle_connections(), 0u);
  }
}

TEST_F(HttpClientTest, UnreachableServersAreConnectFailures) {
  auto c = client();
  // A label longer than 63 characters cannot be put in a DNS query: the resolver fails at once
  // without sending anything, so this stays hermetic.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/";
  struct Case {
    std::string name;
    std::string url;
    HttpErrorKind kind;
  };
  // unused_port yields a local port with no listener, so the connect is refused at once.
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/",
       HttpErrorKind::Connect},
      {"unresolvable", unresolvable, HttpErrorKind::NameResolution},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    auto r = send(c, make("GET", c2.url));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c2.kind) << r.error().display();
    // A refused connect and a failed name lookup both count as connect failures, unlike the
    // timeout and cut-off body cases.
    EXPECT_TRUE(r.error().is_connect_failure());
  }
}

// The server promises 100 bytes, sends 9 and closes. Because the head had already arrived, this is
// an Io error rather than a connect failure.
TEST_F(HttpClientTest, CutOffBodyIsAnIoError) {
  TestHttpServer server([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", 0ms,
                 Reply::After::Close};
  });
  auto c = client();
  auto r = send(c, make("GET", server.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Io) << r.error().display();
  EXPECT_FALSE(r.error().is_connect_failure());
}

// An answer that is not an HTTP status line yields a Protocol error.
TEST_F(HttpClientTest, MalformedAnswerIsAProtocolError) {
  TestHttpServer server([](const ReceivedRequest&) {
    return Reply{"SMTP ready\r\n\r\n", 0ms, Reply::After::Close};
  });
  auto c = client();
  auto r = send(c, make("GET", server.url("/")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Protocol) << r.error().display();
}

// Three requests in a row, alternating between c and its copy, all travel over one connection.
// After the last one, that connection waits idle in the shared pool.
TEST_F(HttpClientTest, KeepAliveReusesConnections) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(200, "ok"); });
  auto c = client();
  auto copy = c;  // copies share the pool
  for (int i = 0; i < 3; ++i) {
    // i = 0 and 2 use c, and i = 1 uses copy.
    auto r = send(i % 2 == 0 ? c : copy, make("GET", server.url("/")));
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClient) {
  TestHttpServer server([](const ReceivedRequest& r) { return http_reply(200, r.target); });
  auto c = client();
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread builds its own paths; the client c is shared by
    // reference across all threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = rt.block_on(c.send(make("GET", server.url(path))));
        // The server echoes the target, so a body equal to path shows each response matched its
        // own request, even over pooled connections.
        if (r.ok() && r->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Reuse check: 8 × 10 = 80 requests must open fewer than 40 connections.
  EXPECT_LT(server.connections(), static_cast<std::size_t>(kThreads * kEach / 2));  // reuse
  EXPECT_LE(c.idle_connections(), 4u);  // the per-origin bound of idle connections
}

TEST_F(HttpClientTest, ConnectionsTheServerEndsAreNotReused) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      // Announced: the client must not keep the connection.
      {"Connection: close",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}},
      // Unannounced: the server just closes the idle connection; the next request must still work.
      {"silent close",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0ms, Reply::After::Close}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const ReceivedRequest&) { return c.reply; });
    auto cl = client();
    // The second request is the one that shows whether the first connection was wrongly kept.
    for (int i = 0; i < 2; ++i) {
      auto r = send(cl, make("GET", server.url("/")));
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(r->body, "ok");
      std::this_thread::sleep_for(20ms);  // let the server's close arrive
    }
    // Two connections for two requests: in both cases the second request needed a new connection.
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

TEST_F(HttpClientTest, CancellingTheAwaitAbandonsTheRequest) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{"", 0ms, Reply::After::Hang}; });
  auto c = client();
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  std::optional<core::Result<Response, HttpError>> out;
  // The lambda takes the client and request by value, so the coroutine owns them once co_spawn
  // returns. It hands back the result inside an optional.
  auto wrapped = [](HttpClient cl,
                    Request r) -> core::Task<std::optional<core::Result<Response, HttpError>>> {
    auto result = co_await cl.send(std::move(r));
    co_return std::optional<core::Result<Response, HttpError>>(std::move(result));
  };
  boost::asio::co_spawn(
      ioc, wrapped(c, make("GET", server.url("/"))),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&out](std::exception_ptr e, auto r) {
        // out is set only if the coroutine ended without an exception; otherwise it stays empty
        // and the ASSERT below fails.
        if (!e) out = std::move(r);
      }));
  boost::asio::steady_timer timer(ioc, 100ms);
  timer.async_wait([&cancel](boost::system::error_code) {
    // Fires after 100ms, while the server is still hanging, and requests terminal cancellation.
    cancel.emit(boost::asio::cancellation_type::terminal);
  });
  const auto start = std::chrono::steady_clock::now();
  // run returns once both the coroutine and the timer are done. The 5s bound shows cancellation
  // cut the hang short.
  ioc.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error().kind(), HttpErrorKind::Cancelled) << out->error().display();
  // The abandoned connection is not pooled.
  EXPECT_EQ(c.idle_connections(), 0u);
}

// Every common proxy variable, in both cases, points at a port with no listener, so any use of
// them would fail. A successful "direct" reply shows the client connects straight to the server.
TEST_F(HttpClientTest, EnvironmentProxiesAreIgnored) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(200, "direct"); });
  const std::string dead = "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port());
  quarn::testing::ScopedEnv e1("http_proxy", dead), e2("HTTP_PROXY", dead), e3("https_proxy", dead),
      e4("HTTPS_PROXY", dead), e5("ALL_PROXY", dead), e6("all_proxy", dead);
  auto c = client();
  auto r = send(c, make("GET", server.url("/")));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->body, "direct");
}

TEST_F(HttpClientTest, SendBlockingWorksOnAPlainThread) {
  TestHttpServer server([](const ReceivedRequest& r) { return http_reply(200, r.method); });
  auto c = client();
  core::Result<Response, HttpError> out = core::fail(HttpError(HttpErrorKind::Io, "not run"));
  // The call runs on a thread that is not one of the Runtime's. out starts as an Io error, so if
  // it were never assigned the check below would fail.
  std::thread t([&] { out = c.send_blocking(make("PUT", server.url("/manifest"))); });
  t.join();
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->body, "PUT");

  HttpClientConfig quick;
  quick.timeout = 200ms;
  // The blocking path also honours the configured timeout, here 200ms against a server that never
  // answers.
  TestHttpServer silent([](const ReceivedRequest&) { return Reply{"", 0ms, Reply::After::Hang}; });
  auto q = client(quick);
  auto timed_out = q.send_blocking(make("GET", silent.url("/")));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().kind(), HttpErrorKind::Timeout);
}

TEST_F(HttpClientTest, CrashTransportPostsTheReport) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(200, ""); });
  // Makes crash reports go through the HTTP client. The guard from start sets the endpoint and
  // release, and the server has recorded the report by the time the block ends.
  install_crash_transport();
  {
    auto guard = core::crash::start(server.url("/api/1/store/"), "quarn@5.11.9");
    core::crash::report_fatal("boom", "main.cpp:1", "frame 0");
  }
  // The transport is reset so later tests do not send reports through this one.
  core::crash::set_transport(nullptr);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/1/store/");
  EXPECT_EQ(*find_header(got[0].headers, "content-type"), "application/json");
  // The message appears as a quoted JSON string, and the release appears as it was given to start.
  EXPECT_NE(got[0].body.find("\"boom\""), std::string::npos);
  EXPECT_NE(got[0].body.find("quarn@5.11.9"), std::string::npos);
}

// The body holds the report's fields in their order, escaped; bytes that are not UTF-8 (a stack
// trace may hold any) come out as U+FFFD, so the body is always JSON.
TEST(CrashReportJsonTest, FieldsInOrderAlwaysValidJson) {
  // The fields are release, a message holding a quote and a newline, location, a stack trace
  // holding a 0x01 control byte and the invalid byte 0xFF, and a timestamp.
  core::crash::Report report{"quarn@5.11.9", "it \"broke\"\n", "main.cpp:1",
                             std::string("frame 0\x01 \xFF end"), 1765000000};
  const std::string body = crash_report_json(report);
  EXPECT_EQ(body, R"({"release":"quarn@5.11.9","level":"fatal","message":"it \"broke\"\n",)"
                  R"("location":"main.cpp:1","stacktrace":"frame 0\u0001 )"
                  "\xEF\xBF\xBD"
                  R"( end",)"
                  R"("timestamp":1765000000})");
}

// A report that does not get through is said on standard error, the one place the fatal path
// writes to; one that does leaves nothing there.
TEST_F(HttpClientTest, CrashTransportSaysWhyAReportDidNotGetThrough) {
  TestHttpServer refusing([](const ReceivedRequest&) { return http_reply(500, "down"); });
  TestHttpServer taking([](const ReceivedRequest&) { return http_reply(200, ""); });
  struct Case {
    std::string endpoint;
    std::string said;  // empty: nothing
  };
  // The 500 endpoint must produce a message naming the status, and a string that is not a URL must
  // produce a message with the common prefix. The 200 endpoint must produce nothing.
  const Case cases[] = {
      {refusing.url("/api/1/store/"),
       "Unable to send the crash report: the endpoint answered 500\n"},
      {"no address at all", "Unable to send the crash report: "},
      {taking.url("/api/1/store/"), ""},
  };
  install_crash_transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ::testing::internal::CaptureStderr();
    {
      auto guard = core::crash::start(c.endpoint, "quarn@5.11.9");
      core::crash::report_fatal("boom", "main.cpp:1", "frame 0");
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      // rfind at position 0 checks that said starts with c.said, since the unreachable case's
      // message goes on with a reason not fixed here.
      EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
  }
  core::crash::set_transport(nullptr);
  // Each reachable server received exactly one report.
  EXPECT_EQ(refusing.requests().size(), 1u);
  EXPECT_EQ(taking.requests().size(), 1u);
}

// ---- downloads ----

class DownloadTest : public HttpClientTest {
 protected:
  // Fresh directory for each test's target files.
  quarn::testing::TempDir dir;
};

TEST_F(DownloadTest, StreamsALargeBodyToTheFileInChunks) {
  // 3 MiB plus 17 bytes, so the body does not end on a piece boundary.
  const std::string body = random_bytes(3 * 1024 * 1024 + 17);
  TestHttpServer server([&](const ReceivedRequest&) { return http_reply(200, body); });
  auto c = client();
  std::string seen;
  std::size_t chunks = 0, largest = 0;
  const auto path = dir / "asset.bin";
  // download writes the body to path and hands each piece to the callback as it arrives.
  auto r =
      rt.block_on(c.download(make("GET", server.url("/asset")), path, [&](std::string_view chunk) {
        ++chunks;
        largest = std::max(largest, chunk.size());
        seen.append(chunk);
      }));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 200);
  // The returned Response has an empty body, because the bytes went to the file and the callback
  // instead.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(seen, body);
  // At most 64 KiB per piece means 3 MiB needs at least 48 pieces; the test asks only for more
  // than 10.
  EXPECT_GT(chunks, 10u);
  EXPECT_LE(largest, 64u * 1024);
  EXPECT_EQ(quarn::testing::read_file(path), body);
}

TEST_F(DownloadTest, ErrorStatusLeavesTheExistingFileUntouched) {
  TestHttpServer server([](const ReceivedRequest&) { return http_reply(404, "not here"); });
  auto c = client();
  const auto path = dir / "asset.bin";
  // The file exists beforehand. A 404 still gives an ok result with that status, but the callback
  // is never called and the file keeps its old content.
  quarn::testing::write_file(path, "previous content");
  bool called = false;
  auto r = rt.block_on(c.download(make("GET", server.url("/asset")), path,
                                  [&](std::string_view) { called = true; }));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(called);
  EXPECT_EQ(quarn::testing::read_file(path), "previous content");
}

TEST_F(DownloadTest, FailuresKeepWhatWasWrittenAndSayWhy) {
  TestHttpServer cut([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'), 0ms,
                 Reply::After::Close};
  });
  auto c = client();
  const auto path = dir / "partial.bin";
  // A download with no callback. The 1000 bytes received before the server cut off must stay in
  // the file.
  auto r = rt.block_on(c.download(make("GET", cut.url("/")), path));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::Io) << r.error().display();
  EXPECT_EQ(quarn::testing::read_file(path), std::string(1000, 'x'));

  TestHttpServer fine([](const ReceivedRequest&) { return http_reply(200, "data"); });
  // The parent directory does not exist, so creating the file fails with FileCreate.
  auto missing = rt.block_on(c.download(make("GET", fine.url("/")), dir / "no-such-dir" / "f.bin"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), HttpErrorKind::FileCreate);
  EXPECT_NE(missing.error().display().find("No such file or directory"), std::string::npos)
      << missing.error().display();
  // The system's message alone, without its number.
  EXPECT_TRUE(missing.error().display().ends_with("': No such file or directory"))
      << missing.error().display();
}

TEST_F(DownloadTest, StreamingReadKeepsTheHeadSeparate) {
  TestHttpServer server([](const ReceivedRequest&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Y: z\r\n\r\nabcde"};
  });
  auto c = client();
  auto body = rt.block_on([](HttpClient cl, std::string url) -> core::Task<std::string> {
    // open returns once the head is parsed, giving a stream whose head() holds the status and
    // headers and whose next_chunk yields body pieces.
    auto opened = co_await cl.open(make("GET", url));
    if (!opened) co_return "open failed: " + opened.error().display();
    ResponseStream s = std::move(*opened);
    std::string out =
        std::to_string(s.head().status) + " " + *find_header(s.head().headers, "x-y") + " ";
    for (;;) {
      auto chunk = co_await s.next_chunk();
      if (!chunk) co_return "read failed: " + chunk.error().display();
      // An empty piece marks the end of the body.
      if (chunk->empty()) break;
      out.append(*chunk);
    }
    co_return out;
  }(c, server.url("/")));
  EXPECT_EQ(body, "200 z abcde");
  // Reading the body to its end puts the connection back in the pool, so one idle connection
  // remains.
  EXPECT_EQ(c.idle_connections(), 1u);
}

// The whole body in pieces of at most the size asked for, in order, for a body of known length
// and a chunked one; with N buffers taking turns, each piece stays intact until N - 1 further
// calls have returned; a sink that says stop ends the read and the connection is not kept.
TEST_F(DownloadTest, ReadBodyHandsOnEveryPieceAndKeepsTheRecentOnesAlive) {
  // 700 KiB plus 5 bytes, that is 716805 bytes.
  const std::string body = random_bytes(700 * 1024 + 5);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The body is split into 8 chunks of 100000 bytes, the last holding 16805. Sizes are written in
  // hex, so 100000 appears as "186a0".
  for (std::size_t at = 0; at < body.size(); at += 100'000) {
    const std::string part = body.substr(at, 100'000);
    chunked += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t pieces;
    bool stop_early;
  } cases[] = {
      {"content length", http_reply(200, body).raw, 2, false},
      {"chunked", chunked, 2, false},
      {"stopped", http_reply(200, body).raw, 2, true},
      {"content length, five buffers", http_reply(200, body).raw, 5, false},
      {"chunked, five buffers", chunked, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const ReceivedRequest&) { return Reply{c.reply}; });
    auto cl = client();
    struct Seen {
      std::string all;
      std::size_t pieces = 0, largest = 0;
      bool recent_intact = true;
      std::optional<bool> ended;
    } seen;
    rt.block_on([](HttpClient h, std::string url, Seen& out, std::size_t pieces,
                   bool stop) -> core::Task<void> {
      auto opened = co_await h.open(make("GET", url));
      if (!opened) co_return;
      ResponseStream s = std::move(*opened);
      // The pieces the reader promises to leave alone, each with a copy of what it held.
      std::deque<std::pair<std::string_view, std::string>> recent;
      // The sink first checks that every remembered piece still matches its copy, then remembers
      // the new one. With pieces buffers it keeps the last pieces - 1: one for two buffers, four
      // for five.
      auto sink = [&](std::string_view piece) {
        for (const auto& [view, copy] : recent) {
          if (view != copy) out.recent_intact = false;
        }
        recent.emplace_back(piece, std::string(piece));
        if (recent.size() > pieces - 1) recent.pop_front();
        out.all.append(piece);
        out.largest = std::max(out.largest, piece.size());
        // Returns false on the second piece when stop is set. Without stop, && short-circuits, so
        // out.pieces is never incremented.
        return !(stop && ++out.pieces == 2);
      };
      // read_body takes pieces of at most 64 KiB and the number of buffers; its result is true
      // when the body ended and false when the sink asked to stop.
      auto reading = s.read_body(sink, 64 * 1024, pieces);
      auto r = co_await std::move(reading);
      // On a read error ended stays empty, which the ASSERT below catches.
      if (r) out.ended = *r;
    }(cl, server.url("/"), seen, c.pieces, c.stop_early));
    ASSERT_TRUE(seen.ended.has_value());
    EXPECT_TRUE(seen.recent_intact);
    EXPECT_LE(seen.largest, 64u * 1024);
    if (c.stop_early) {
      EXPECT_FALSE(*seen.ended);
      // When stopped, what was seen must be a prefix of the body, and the connection is not
      // pooled.
      EXPECT_EQ(seen.all, body.substr(0, seen.all.size()));
      EXPECT_EQ(cl.idle_connections(), 0u);
    } else {
      EXPECT_TRUE(*seen.ended);
      EXPECT_EQ(seen.all, body);
      EXPECT_EQ(cl.idle_connections(), 1u);
    }
  }
}

}  // namespace
}  // namespace quarn::net
