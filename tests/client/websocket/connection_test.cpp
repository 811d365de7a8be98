// The device token, the websocket connection and the outgoing queue: the token cache's lifetime,
// the socket URL and upgrade headers, the signed reply frame, the bounded queue and its closing,
// and `connect_websocket` against the local test backend (request sequence, headers, failure
// classes, the 401 rule) directly and through real proxies (tinyproxy, a TLS CONNECT proxy),
// with the backend's certificate checked inside the tunnel.

#include "client/websocket/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/backend/auth.h"
#include "client/backend/dorvale_client.h"
#include "client/websocket/outgoing_queue.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/runtime.h"
#include "store/db/settings_table.h"
#include "support/client/backend_device.h"
#include "support/core/fixed_signing.h"
#include "support/core/temp_dir.h"
#include "support/core/test_ca.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"

namespace quarn::client::websocket {
namespace {

using namespace std::chrono_literals;
using backend::BackendErrorKind;
using backend::DorvaleClient;
using backend::get_jwt_token;
using backend::JwtTokenCache;
using nlohmann::json;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TestBackend;
namespace asio = boost::asio;

// ---- token cache -----------------------------------------------------------------------------

TEST(JwtTokenCache, ServesTheTokenForJustUnderTwelveHours) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  auto now = t0;
  JwtTokenCache cache([&now] { return now; });
  EXPECT_FALSE(cache.valid_token());
  cache.store("tok-1");
  struct Case {
    std::chrono::milliseconds age;
    bool valid;
  } cases[] = {{0ms, true}, {43'199'900ms, true}, {43'200'000ms, false}, {50'000'000ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    now = t0 + c.age;
    EXPECT_EQ(cache.valid_token().has_value(), c.valid);
  }
  now = t0;
  cache.store("tok-2");
  EXPECT_EQ(cache.valid_token(), "tok-2");
  cache.clear();
  EXPECT_FALSE(cache.valid_token());
}

// ---- URL, address and headers ----------------------------------------------------------------

TEST(SocketUrl, QueryIsReplacedAndTheAddressAlwaysHasAPort) {
  struct Case {
    const char* url;
    const char* device;
    const char* path_and_query;
    std::optional<std::string> address;
  } cases[] = {
      {"wss://h.example/v2/device?old=1&x=2", "dvc_1", "/v2/device?device_id=dvc_1",
       "h.example:443"},
      {"ws://h.example:8080/v2/device", "dvc_1", "/v2/device?device_id=dvc_1", "h.example:8080"},
      {"wss://[::1]:9443/d", "dvc_1", "/d?device_id=dvc_1", "[::1]:9443"},
      {"https://10.0.0.1/d", "dvc_1", "/d?device_id=dvc_1", "10.0.0.1:80"},
      {"wss://h/d", "a b#c", "/d?device_id=a%20b%23c", "h:443"},
      {"foo:opaque", "dvc_1", "opaque?device_id=dvc_1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const core::Url url = socket_url_for(core::Url::parse(c.url).value(), c.device);
    EXPECT_EQ(url.request_target(), c.path_and_query);
    EXPECT_EQ(connect_address(url), c.address);
  }
}

// The upgrade request goes where the websocket URL's serialisation says: its path as written
// (what a URI would escape kept, "..%2f" a segment), the query replaced, and its serialised host
// on the connection and in the Host header, even where a host name holds what DNS names do not.
TEST(SocketUrl, TheUpgradeRequestCarriesTheStandardsSerialisation) {
  constexpr const char* kId = "dvc_0123456789abcdef0123456789abcdef";
  struct Case {
    const char* sockets_url;
    const char* connection_host;
    const char* host_header;
    const char* path;
  } cases[] = {
      {"wss://s.test/v2/%zz/%/|d|[e]/device?old={x}#f", "s.test", "s.test:443",
       "/v2/%zz/%/|d|[e]/device"},
      {"ws://s.test/a/..%2f/v2/device", "s.test", "s.test:80", "/a/..%2f/v2/device"},
      {"wss://S.test:443\\v2\\{device}^", "s.test", "s.test:443", "/v2/%7Bdevice%7D%5E"},
      {"wss://a{b.com:8443/v2/device", "a{b.com", "a{b.com:8443", "/v2/device"},
      {"wss://a`b}c.com/v2/device", "a`b}c.com", "a`b}c.com:443", "/v2/device"},
      {"wss://[0:0::1]/d", "::1", "[::1]:443", "/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sockets_url);
    quarn::testing::FakeHttpTransport http;
    http.script(
        quarn::testing::FakeHttpTransport::reply(200, R"({"challenge":"c","challengeToken":"t"})"));
    quarn::testing::BackendDevice device(kId);
    ASSERT_TRUE(store::db::settings_db::validate_and_set("sockets_url", c.sockets_url).ok());
    auto client = device.rebuild_client();
    JwtTokenCache cache;
    cache.store("jwt");
    ConnectOptions options;
    options.token_cache = &cache;
    core::Runtime rt(1);
    auto conn = rt.block_on(connect_websocket(
        client->settings().get(store::db::setting::dorvale_url),
        client->settings().get(store::db::setting::sockets_url), std::nullopt, client, options));
    EXPECT_FALSE(conn.ok()) << "the fake answers 200, not 101";
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/devices/auth-challenge");
    const auto& upgrade = requests[1];
    EXPECT_EQ(upgrade.target, std::string(c.path) + "?device_id=" + kId);
    EXPECT_EQ(upgrade.host, c.connection_host);
    ASSERT_NE(upgrade.header("Host"), nullptr);
    EXPECT_EQ(*upgrade.header("Host"), c.host_header);
  }
}

TEST(UpgradeHeaders, ElevenHeadersInTheirOrder) {
  UpgradeHeaders h{"h:443", "a2V5", "ct", "sig", "kid", "beta", "jwt"};
  const net::Headers expected = {{"Host", "h:443"},
                                 {"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "a2V5"},
                                 {"X-Auth-Challenge-Token", "ct"},
                                 {"X-Auth-Challenge-Signature", "sig"},
                                 {"X-KIV-Key-Ids", "kid"},
                                 {"X-Release-Channel", "beta"},
                                 {"User-Agent", "KIV quarn 5.11.9"},
                                 {"Authorization", "Bearer jwt"}};
  const auto got = h.to_headers();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].value, expected[i].value);
  }
}

TEST(MaskCredentials, HidesPasswordsInUrlsAndProxyTextsOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"key":"proxy","value":"http://bob:s3cret@proxy:3128"})",
       R"({"key":"proxy","value":"http://***@proxy:3128"})"},
      {R"({"data":"{\"key\":\"proxy\",\"value\":\"bob:s3cret@proxy:3128\"}"})",
       R"({"data":"{\"key\":\"proxy\",\"value\":\"***@proxy:3128\"}"})"},
      {"wss://u:p@h/x and https://h/y", "wss://***@h/x and https://h/y"},
      // Every character the URL grammar allows in a password: sub-delimiters, ":" and escapes.
      {R"({"key":"proxy","value":"http://kivuser:Sub;Delim=Pw2@127.0.0.1:38889"})",
       R"({"key":"proxy","value":"http://***@127.0.0.1:38889"})"},
      {"http://u:a!b$c&d'e(f)g*h+i,j;k=l:m%40n%2Fo-p.q_r~s@[::1]:3128/x",
       "http://***@[::1]:3128/x"},
      {R"({"data":"{\"value\":\"https://u:p&w=1;x@h\"}"})",
       R"({"data":"{\"value\":\"https://***@h\"}"})"},
      {"Err(\"proxy http://u:(p)@h refused\")", "Err(\"proxy http://***@h refused\")"},
      {"mail john@example.com stays", "mail john@example.com stays"},
      {"https://user@h/ has no password", "https://user@h/ has no password"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_credentials(c.in), c.out);
  }
}

// ---- signed reply frame ----------------------------------------------------------------------

TEST(SignedReplyFrame, CarriesTheDataEscapedWithItsHashAndSortedKeys) {
  auto key = testing::fixed_signing_key();
  ASSERT_TRUE(key.ok());
  const auto when = testing::kFixedSigningTime;
  struct Case {
    std::string name;
    std::string data;
    std::string sent;  // the data the frame carries
  } cases[] = {
      {"plain", R"({"settings":[]})", R"({"settings":[]})"},
      {"quotes, backslash, line break", "{\"a\":\"q\\\"b\\\\c\nd\"}", "{\"a\":\"q\\\"b\\\\c\nd\"}"},
      {"ill-formed UTF-8", std::string("{\"a\":\"x\xff\"}"), "{\"a\":\"x\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = signed_reply_frame(c.data, "get_settings_ack", "dvc_9", *key, when);
    json frame = json::parse(text);
    EXPECT_EQ(frame.dump(), text);  // compact, keys in ascending order at both levels
    EXPECT_EQ(frame["event"], "get_settings_ack");
    EXPECT_EQ(frame["ref"], nullptr);
    EXPECT_EQ(frame["topic"], "device:dvc_9");
    const json& payload = frame["payload"];
    ASSERT_EQ(payload.size(), 4u);
    EXPECT_EQ(payload["data"], c.sent);
    const auto digest = core::crypto::sha512(c.sent);
    EXPECT_EQ(payload["hash"],
              core::crypto::hex_encode(core::crypto::ByteView(digest.data(), digest.size())));
    EXPECT_EQ(payload["prefix"], "KIV-ED25519-SHA512\n20231114T221320Z\ndvc_9/dorvale/v1\n");
    EXPECT_EQ(payload["signature"].get<std::string>().size(), 128u);
  }
}

// ---- outgoing queue --------------------------------------------------------------------------

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

class OutgoingQueueTest : public ::testing::Test {
 protected:
  core::Runtime rt_{2};
};

TEST_F(OutgoingQueueTest, SixtyFifthPutWaitsForRoomAndOrderIsKept) {
  auto order = rt_.block_on([]() -> core::Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto q = OutgoingQueue::make(ex);
    for (int i = 0; i < 64; ++i) {
      core::Status put = co_await q.sender.put(std::to_string(i));
      EXPECT_TRUE(put.ok());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto sender = q.sender;
    auto late = [](OutgoingSender s, std::shared_ptr<std::atomic<bool>> flag) -> core::Task<void> {
      core::Status put = co_await s.put("64");
      EXPECT_TRUE(put.ok());
      *flag = true;
    };
    asio::co_spawn(ex, late(sender, done), rethrow);
    asio::steady_timer timer(ex, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_FALSE(*done) << "the 65th put must wait while 64 frames are queued";
    std::vector<std::string> out;
    auto first = co_await q.receiver.take();
    out.push_back(first->text);
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_TRUE(*done);
    for (int i = 0; i < 64; ++i) {
      auto item = co_await q.receiver.take();
      out.push_back(item->text);
    }
    co_return out;
  }());
  ASSERT_EQ(order.size(), 65u);
  for (int i = 0; i < 65; ++i) EXPECT_EQ(order[i], std::to_string(i));
}

TEST_F(OutgoingQueueTest, ClosingFailsWaitingAndLaterPutsWithChannelClosed) {
  rt_.block_on([]() -> core::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto q = OutgoingQueue::make(ex, 1);
    core::Status first = co_await q.sender.put("a");
    EXPECT_TRUE(first.ok());
    auto result = std::make_shared<std::optional<core::Status>>();
    auto waiting = [](OutgoingSender s,
                      std::shared_ptr<std::optional<core::Status>> r) -> core::Task<void> {
      *r = co_await s.put("b");
    };
    asio::co_spawn(ex, waiting(q.sender, result), rethrow);
    asio::steady_timer timer(ex, 30ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_FALSE(result->has_value());
    q.receiver.close();
    timer.expires_after(30ms);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_TRUE(result->has_value()) << "a put waiting for room must end when the queue closes";
    if (result->has_value()) {
      EXPECT_EQ((*result)->error().message(), "channel closed");
    }
    core::Status later = co_await q.sender.put("c");
    EXPECT_EQ(later.error().message(), "channel closed");
    EXPECT_TRUE(q.sender.is_closed());
    auto taken = co_await q.receiver.take();
    EXPECT_FALSE(taken.has_value());
  }());
}

// ---- against the test backend ----------------------------------------------------------------

std::vector<std::string> endpoints_of(const json& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["endpoint"]);
  return out;
}

std::string header(const json& record, std::string_view name) {
  for (const auto& h : record["headers"]) {
    if (boost::iequals(h[0].get<std::string>(), name)) return h[1];
  }
  return "<absent>";
}

class ConnectWebsocketTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    backend().reset();
    device_.emplace(backend(), "dvc_ws0123456789abcdef0123456789ab");
  }
  void TearDown() override { device_.reset(); }

  BackendDevice& device() { return *device_; }

  std::vector<std::string> endpoints_since(std::size_t before) {
    json all = backend().requests();
    std::vector<std::string> out;
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i]["endpoint"]);
    return out;
  }

  // One connection attempt; gives the upgrade's status. The websocket is dropped inside the
  // attempt: it must not outlive the event loop it was made on.
  core::Result<unsigned, ConnectError> connect(std::optional<std::string> proxy = std::nullopt,
                                               std::optional<std::string> base = std::nullopt,
                                               std::optional<std::string> socket = std::nullopt) {
    ConnectOptions options;
    options.token_cache = &cache_;
    options.connect_timeout = 5s;
    options.handshake_timeout = handshake_timeout_;
    const core::Url base_url = core::Url::parse(base ? *base : backend().https_url()).value();
    const core::Url socket_url = core::Url::parse(socket ? *socket : backend().wss_url()).value();
    return rt_.block_on([](core::Url b, core::Url s, std::optional<std::string> p,
                           std::shared_ptr<DorvaleClient> c,
                           ConnectOptions o) -> core::Task<core::Result<unsigned, ConnectError>> {
      auto conn = co_await connect_websocket(b, s, std::move(p), std::move(c), o);
      if (!conn) co_return core::fail(std::move(conn).error());
      EXPECT_TRUE(conn->ws && conn->ws->is_open());
      co_return conn->status;
    }(base_url, socket_url, std::move(proxy), device().client(), options));
  }

  // A CA file trusted for both the backend's certificates and the test CA's (proxies, servers).
  void trust_both_cas() {
    quarn::testing::write_file(dir_ / "cas.pem",
                               quarn::testing::read_file(backend().ca_file()) +
                                   quarn::testing::read_file(quarn::testing::test_ca().ca_cert));
    both_.emplace("SSL_CERT_FILE", (dir_ / "cas.pem").string());
  }

  core::Runtime rt_{2};
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  JwtTokenCache cache_{[this] { return now_; }};
  std::optional<BackendDevice> device_;
  quarn::testing::TempDir dir_;
  std::optional<ScopedEnv> both_;
  std::chrono::milliseconds handshake_timeout_ = 5s;
};

TEST_F(ConnectWebsocketTest, FirstAttemptAsksTwoChallengesAndATokenThenUpgradesWithOrderedHeaders) {
  auto conn = connect();
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_EQ(*conn, 101u);

  json requests = backend().requests();
  EXPECT_EQ(endpoints_of(requests), (std::vector<std::string>{"auth_challenge", "auth_challenge",
                                                              "auth_token", "websocket"}));
  // The challenge: an unsigned form post with the device id.
  const json& challenge = requests[0];
  EXPECT_EQ(challenge["method"], "POST");
  EXPECT_EQ(challenge["path"], "/v1/devices/auth-challenge");
  EXPECT_EQ(challenge["form"], json::array({json::array({"device_id", device().id()})}));
  EXPECT_EQ(header(challenge, "Authorization"), "<absent>");
  EXPECT_EQ(header(challenge, "x-kiv-date"), "<absent>");
  // The token request.
  const json& token = requests[2];
  EXPECT_EQ(token["method"], "GET");
  EXPECT_EQ(token["path"], "/v1/devices/auth-token");
  EXPECT_EQ(header(token, "X-KIV-Key-Ids"), backend().key_id());
  EXPECT_EQ(header(token, "User-Agent"), "KIV quarn 5.11.9");
  // The upgrade: exactly the eleven headers, in this order.
  const json& upgrade = requests[3];
  EXPECT_EQ(upgrade["path"], "/v2/device");
  EXPECT_EQ(upgrade["query"], "device_id=" + device().id());
  std::vector<std::string> names;
  for (const auto& h : upgrade["headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                       "Sec-WebSocket-Key", "X-Auth-Challenge-Token", "X-Auth-Challenge-Signature",
                       "X-KIV-Key-Ids", "X-Release-Channel", "User-Agent", "Authorization"}));
  EXPECT_EQ(header(upgrade, "Host"), "127.0.0.1:" + std::to_string(backend().https_port()));
  EXPECT_EQ(header(upgrade, "Connection"), "Upgrade");
  EXPECT_EQ(header(upgrade, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(header(upgrade, "X-Auth-Challenge-Signature").size(), 128u);
  EXPECT_EQ(header(upgrade, "X-KIV-Key-Ids"), backend().key_id());
  EXPECT_EQ(header(upgrade, "X-Release-Channel"), "stable");
  EXPECT_EQ(header(upgrade, "User-Agent"), "KIV quarn 5.11.9");
  EXPECT_EQ(header(upgrade, "Authorization"), "Bearer " + *cache_.valid_token());
  EXPECT_TRUE(backend().connections().back()["accepted"].get<bool>());

  // With the token cached the next attempt asks one challenge; 12 hours later two again.
  std::size_t before = backend().requests().size();
  auto second = connect();
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(endpoints_since(before), (std::vector<std::string>{"auth_challenge", "websocket"}));
  before = backend().requests().size();
  now_ += 43'200s;
  auto third = connect();
  ASSERT_TRUE(third.ok()) << third.error().display();
  EXPECT_EQ(endpoints_since(before), (std::vector<std::string>{"auth_challenge", "auth_challenge",
                                                               "auth_token", "websocket"}));
}

TEST_F(ConnectWebsocketTest, FailureClassesAndThe401Rule) {
  struct Case {
    const char* name;
    const char* endpoint;
    json answer;
    std::optional<BackendErrorKind> kind;
    std::string text;
    bool token_kept;
  } cases[] = {
      {"challenge 503",
       "auth_challenge",
       {{"status", 503}, {"body", "busy"}},
       BackendErrorKind::ServerError,
       "Server error: AuthChallengeError, status code: 503. ",
       true},
      {"challenge 401",
       "auth_challenge",
       {{"status", 401}, {"body", "no"}},
       BackendErrorKind::ClientError,
       "Client error: AuthChallengeError, status code: 401. ",
       true},
      {"challenge not a challenge",
       "auth_challenge",
       {{"status", 200}, {"body", {{"x", 1}}}},
       std::nullopt,
       "Unable to parse auth challenge: ",
       true},
      {"upgrade 503",
       "websocket",
       {{"status", 503}, {"body", "busy"}},
       BackendErrorKind::ServerError,
       "Server error: Status code: 503. ",
       true},
      {"upgrade 403",
       "websocket",
       {{"status", 403}, {"body", "no"}},
       BackendErrorKind::ClientError,
       "Client error: Status code: 403. ",
       true},
      {"upgrade 401",
       "websocket",
       {{"status", 401}, {"body", "no"}},
       BackendErrorKind::ClientError,
       "Client error: Status code: 401. ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.store("previous-token");
    backend().script(c.endpoint, c.answer);
    CaptureLogger logs;
    auto conn = connect();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().kind, c.kind);
    EXPECT_EQ(conn.error().display().substr(0, c.text.size()), c.text) << conn.error().display();
    EXPECT_EQ(cache_.valid_token().has_value(), c.token_kept);
    EXPECT_EQ(logs.contains(logger::Level::Info, "Clearing JWT token cache due to 401 auth error"),
              !c.token_kept);
    backend().control("script/clear", json::object());
  }
}

// The challenge answer is not signed: one nested far deeper than any stack, read while the debug
// log shows the answer, is refused like any other bad answer, and the token is masked in the log.
TEST_F(ConnectWebsocketTest, DeeplyNestedChallengeAnswerIsRefusedNotACrash) {
  constexpr std::size_t kDepth = 300'000;
  std::string deep = R"({"challengeToken":"tok-secret","x":)";
  deep.append(kDepth, '[');
  deep.append(kDepth, ']');
  deep += '}';
  backend().script("auth_challenge", {{"status", 200}, {"body", deep}});
  CaptureLogger logs(logger::Level::Debug);
  auto conn = connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().display().find("Unable to parse auth challenge"), std::string::npos)
      << conn.error().display().substr(0, 200);
  EXPECT_TRUE(logs.contains(logger::Level::Debug,
                            R"(Auth challenge response's body: {"challengeToken":"***","x":[[[)"));
  EXPECT_FALSE(logs.contains("tok-secret"));
  backend().control("script/clear", json::object());
}

// The challenge answer is the server's text, not signed: the debug log shows it escaped, and a
// line break or an escape sequence in it starts no line of its own.
TEST_F(ConnectWebsocketTest, TheChallengeAnswerIsLoggedEscaped) {
  backend().script("auth_challenge",
                   {{"status", 200},
                    {"body", "busy\r\n2026-01-01 00:00:00 [INFO] -> forged\x1b[2J"},
                    {"content_type", "text/plain"}});
  CaptureLogger logs(logger::Level::Debug);
  auto conn = connect();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(logs.contains(
      logger::Level::Debug,
      "Auth challenge response's body: busy\\r\\n2026-01-01 00:00:00 [INFO] -> forged\\x1b[2J"));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find_first_of("\r\n\x1b"), std::string::npos) << r.message;
  }
  backend().control("script/clear", json::object());
}

TEST_F(ConnectWebsocketTest, TokenAnswerStatusIsNotLookedAtOnlyItsBody) {
  auto client = device().client();
  backend().script("auth_token", {{"status", 500}, {"body", {{"token", "from-a-500"}}}});
  auto token = rt_.block_on(get_jwt_token(*client, cache_));
  ASSERT_TRUE(token.ok()) << token.error().display();
  EXPECT_EQ(*token, "from-a-500");
  EXPECT_EQ(cache_.valid_token(), "from-a-500");

  now_ += 50'000s;  // expired: the next call asks again
  backend().script("auth_token", {{"status", 403}, {"body", {{"error", "denied"}}}});
  auto refused = rt_.block_on(get_jwt_token(*client, cache_));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().kind);
  // The refusal keeps the status and the backend's reason, then the reader's finding.
  EXPECT_EQ(refused.error().display().rfind(
                "Token request status: 403 - error: \"denied\": no token in the answer: missing "
                "field `token` at line 1 column ",
                0),
            0u)
      << refused.error().display();
  EXPECT_FALSE(cache_.valid_token());
}

TEST_F(ConnectWebsocketTest, OfflineBackendMissingHostAndBasePaths) {
  // Nothing listens: the challenge cannot connect.
  const std::string dead =
      "https://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/";
  auto offline = connect(std::nullopt, dead);
  ASSERT_FALSE(offline.ok());
  EXPECT_EQ(offline.error().kind, BackendErrorKind::DeviceOffline);
  EXPECT_NE(offline.error().display().find("status code: 0"), std::string::npos);

  // A websocket URL without a host fails after its challenge, before any token request.
  std::size_t before = backend().requests().size();
  auto no_host = connect(std::nullopt, std::nullopt, "foo:opaque");
  ASSERT_FALSE(no_host.ok());
  EXPECT_FALSE(no_host.error().kind);
  EXPECT_EQ(no_host.error().display(), "Websocket host missing");
  EXPECT_EQ(endpoints_since(before), std::vector<std::string>{"auth_challenge"});

  // The connection's challenge goes to the given base (its path kept up to the last "/"); the
  // token's challenge and the token request go to the stored dorvale_url.
  before = backend().requests().size();
  auto api = connect(std::nullopt, backend().https_url() + "api/");
  ASSERT_TRUE(api.ok()) << api.error().display();
  json requests = backend().requests();
  ASSERT_EQ(requests.size(), before + 4);
  EXPECT_EQ(requests[before]["path"], "/api/v1/devices/auth-challenge");
  EXPECT_EQ(requests[before + 1]["path"], "/v1/devices/auth-challenge");
  EXPECT_EQ(requests[before + 2]["path"], "/v1/devices/auth-token");
}

TEST_F(ConnectWebsocketTest, AnUpgradeLeftUnansweredTimesOut) {
  quarn::testing::TestHttpServer silent([](const quarn::testing::ReceivedRequest&) {
    return quarn::testing::Reply{"", 0ms, quarn::testing::Reply::After::Hang};
  });
  handshake_timeout_ = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto conn = connect(std::nullopt, std::nullopt,
                      "ws://127.0.0.1:" + std::to_string(silent.port()) + "/v2/device");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().display(), "conn::handshake timed out");
  EXPECT_FALSE(conn.error().kind);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(silent.requests()[0].target, "/v2/device?device_id=" + device().id());
}

TEST_F(ConnectWebsocketTest, ThroughTinyproxyForWsAndWss) {
  quarn::testing::TinyProxy proxy;
  struct Case {
    const char* name;
    std::string base;
    std::string socket;
    std::string proxy;
  } cases[] = {
      {"ws", backend().http_url(), backend().ws_url(), proxy.url()},
      {"wss", backend().https_url(), backend().wss_url(), proxy.url()},
      {"no scheme", backend().https_url(), backend().wss_url(),
       "127.0.0.1:" + std::to_string(proxy.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logs;
    auto conn = connect(c.proxy, c.base, c.socket);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    EXPECT_TRUE(
        logs.contains(logger::Level::Debug,
                      "Establishing a socket connection (plain http proxy) - http://127.0.0.1:"));
    EXPECT_TRUE(backend().connections().back()["accepted"].get<bool>());
  }
}

// The token request follows the machine's proxy configuration, whatever the connection's own
// proxy is; the challenges keep to the backend client's (here none).
TEST_F(ConnectWebsocketTest, TokenRequestFollowsTheSystemProxyOnly) {
  quarn::testing::TinyProxy proxy("agent s3cret-pw");
  const std::string port = std::to_string(proxy.port());
  const std::string good = "http://agent:s3cret-pw@127.0.0.1:" + port;
  const std::string bad = "http://agent:wrong@127.0.0.1:" + port;
  struct Case {
    const char* name;
    platform::SystemProxy system;
    std::optional<std::string> connection_proxy;
    bool token_fetched;
  } cases[] = {
      {"https_proxy with its credentials", {good, std::nullopt, {}}, std::nullopt, true},
      {"https_proxy refusing", {bad, std::nullopt, {}}, std::nullopt, false},
      {"https_proxy refusing, connection through a good proxy",
       {bad, std::nullopt, {}},
       proxy.url(),
       false},
      {"no_proxy names the host", {bad, std::nullopt, {"127.0.0.1"}}, std::nullopt, true},
      {"http_proxy only: not for https", {std::nullopt, bad, {}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.clear();
    ConnectOptions options;
    options.token_cache = &cache_;
    options.system_proxy = &c.system;
    const std::size_t before = backend().requests().size();
    auto conn =
        rt_.block_on([](core::Url b, core::Url s, std::optional<std::string> p,
                        std::shared_ptr<DorvaleClient> cl,
                        ConnectOptions o) -> core::Task<core::Result<unsigned, ConnectError>> {
          auto opened = co_await connect_websocket(b, s, std::move(p), std::move(cl), o);
          if (!opened) co_return core::fail(std::move(opened).error());
          co_return opened->status;
        }(core::Url::parse(backend().https_url()).value(),
                                          core::Url::parse(backend().wss_url()).value(),
                                          c.connection_proxy, device().client(), options));
    if (c.token_fetched) {
      ASSERT_TRUE(conn.ok()) << conn.error().display();
      EXPECT_EQ(endpoints_since(before),
                (std::vector<std::string>{"auth_challenge", "auth_challenge", "auth_token",
                                          "websocket"}));
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_FALSE(conn.error().kind);
      EXPECT_EQ(endpoints_since(before),
                (std::vector<std::string>{"auth_challenge", "auth_challenge"}));
      EXPECT_EQ(conn.error().display().find("s3cret"), std::string::npos);
    }
  }
}

TEST_F(ConnectWebsocketTest, ProxyCredentialsReachTheProxyButNoLog) {
  quarn::testing::TinyProxy proxy("agent s3cret-pw");
  CaptureLogger logs;
  auto conn = connect("http://agent:s3cret-pw@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("s3cret-pw"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(*cache_.valid_token()), std::string::npos) << r.message;
  }
  // The challenge token of the answer is masked in the debug line of its body.
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "\"challengeToken\":\"***\""));
}

TEST_F(ConnectWebsocketTest, TlsProxyTunnelsAndTheBackendCertificateIsChecked) {
  trust_both_cas();
  quarn::testing::TestConnectProxy::Options options;
  options.tls = true;
  quarn::testing::TestConnectProxy tls_proxy(options);
  {
    CaptureLogger logs;
    auto conn = connect(tls_proxy.url());
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    EXPECT_TRUE(
        logs.contains(logger::Level::Debug, "Establishing a socket connection (https proxy) - "));
    ASSERT_FALSE(tls_proxy.requests().empty());
    EXPECT_EQ(tls_proxy.requests().back().method, "CONNECT");
    EXPECT_EQ(tls_proxy.requests().back().target,
              "127.0.0.1:" + std::to_string(backend().https_port()));
  }
  // A websocket server whose certificate names another host: refused inside the tunnel.
  quarn::testing::TestHttpServer wrong_host(
      [](const quarn::testing::ReceivedRequest&) { return quarn::testing::http_reply(500, "x"); },
      quarn::testing::ServerTls::WrongHost);
  quarn::testing::TinyProxy tinyproxy;
  const std::string wrong_socket =
      "wss://127.0.0.1:" + std::to_string(wrong_host.port()) + "/v2/device";
  for (const std::string& p : {tinyproxy.url(), tls_proxy.url()}) {
    SCOPED_TRACE(p);
    auto refused = connect(p, std::nullopt, wrong_socket);
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().kind);
    EXPECT_EQ(wrong_host.requests().size(), 0u) << "no request may reach an unverified server";
  }
}

TEST_F(ConnectWebsocketTest, ProxyFailuresCarryNoKindAndKeepTheToken) {
  quarn::testing::TinyProxy proxy;
  cache_.store("kept");
  backend().script("websocket", {{"status", 401}, {"body", "no"}});
  auto refused = connect(proxy.url());
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().kind);
  EXPECT_NE(refused.error().display().find("Status code: 401."), std::string::npos);
  EXPECT_EQ(cache_.valid_token(), "kept");

  auto no_port = connect("http://127.0.0.1");
  ASSERT_FALSE(no_port.ok());
  EXPECT_FALSE(no_port.error().kind);

  auto dead = connect("127.0.0.1:" + std::to_string(quarn::testing::unused_port()));
  ASSERT_FALSE(dead.ok());
  EXPECT_FALSE(dead.error().kind);
}

// The failure is queue_result's own: it logs it, and the caller gets nothing to act on.
TEST_F(ConnectWebsocketTest, QueueResultOnAClosedQueueLogsAndDropsTheReply) {
  auto client = device().client();
  CaptureLogger logs;
  auto queued = rt_.block_on([](std::shared_ptr<DorvaleClient> c) -> core::Task<bool> {
    auto q = OutgoingQueue::make(co_await asio::this_coro::executor);
    std::string data = "{\"a\":1}";
    std::string event = "get_settings_ack";
    co_await queue_result(*c, data, event, q.sender);
    auto item = co_await q.receiver.take();
    if (!item) co_return false;
    EXPECT_EQ(json::parse(item->text)["payload"]["data"], "{\"a\":1}");
    q.receiver.close();
    std::string late_data = "{\"a\":2}";
    std::string late_event = "socket_scan_result";
    co_await queue_result(*c, late_data, late_event, q.sender);
    co_return true;
  }(client));
  EXPECT_TRUE(queued) << "the first reply reaches the queue";
  EXPECT_TRUE(
      logs.contains(logger::Level::Trace, "Queued result, event: 'get_settings_ack', message: '{"));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Failed to queue result, event: 'socket_scan_result', error: 'channel "
                            "closed', message: '{"));
}

}  // namespace
}  // namespace quarn::client::websocket
