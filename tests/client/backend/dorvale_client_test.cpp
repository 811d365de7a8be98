// The backend client object: construction from the settings table and its fatal failures, the
// settings accessors and their reload, the registration test, the challenge signature, the error
// values and the resolution of backend addresses.

#include "client/backend/dorvale_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/backend/auth.h"
#include "core/crypto/base64.h"
#include "core/crypto/hex.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "net/sign_kiv.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"
#include "store/db/settings_table.h"
#include "support/client/backend_device.h"
#include "support/core/registration_form.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"
#include "support/store/temp_database.h"

namespace quarn::client::backend {
namespace {

using namespace std::chrono_literals;
using quarn::testing::CaptureLogger;
using quarn::testing::TempDatabase;

class ClientTest : public ::testing::Test {
 protected:
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::db::settings_db::set(key, value).ok()) << key;
  }
  void SetUp() override {
    set("device_id", "dvc_a");
    set("device_keypair_pem", keypair_);
  }

  core::Runtime rt_{2};
  TempDatabase db_;
  std::string keypair_ = store::db::generate_keypair_pem();
};

TEST_F(ClientTest, AccessorsCopyTheStoredSettingsAndTheirDefaults) {
  set("dorvale_url", "https://backend.example/api/");
  set("sockets_url", "wss://sockets.example/v2/device");
  set("max_events", "7");
  set("max_notifications", "300");
  set("max_events_debounce", R"({"secs":5,"nanos":500})");
  set("keep_downloads_for_minutes", "0");
  set("release_channel", "beta");
  set("socket_life_line_seconds", "99");
  set("new_connection_config",
      R"({"dorvale_url":"https://next.example/","sockets_url":"wss://next.example/ws"})");
  auto client = DorvaleClient::create();

  EXPECT_EQ(client->device_id(), "dvc_a");
  EXPECT_EQ(client->settings().get(store::db::setting::has_registered_device_id), std::nullopt);
  EXPECT_EQ(client->settings().get(store::db::setting::dorvale_url).href(),
            "https://backend.example/api/");
  EXPECT_EQ(client->settings().get(store::db::setting::sockets_url).href(),
            "wss://sockets.example/v2/device");
  EXPECT_EQ(client->settings().get(store::db::setting::max_events), 7);
  EXPECT_EQ(client->settings().get(store::db::setting::max_notifications), 300);
  EXPECT_EQ(client->settings().get(store::db::setting::max_events_debounce).to_nanoseconds(),
            5s + 500ns);
  EXPECT_EQ(client->settings().keep_downloads_for(), std::optional<std::chrono::seconds>(0s));
  EXPECT_EQ(client->settings().get(store::db::setting::release_channel), "beta");
  EXPECT_EQ(client->settings().get(store::db::setting::socket_life_line_seconds),
            std::optional<std::uint64_t>(99));
  EXPECT_EQ(client->settings().get(store::db::setting::telemetry_interval_seconds), std::nullopt);
  ASSERT_TRUE(client->settings().get(store::db::setting::new_connection_config).has_value());
  EXPECT_EQ(client->settings().get(store::db::setting::new_connection_config)->dorvale_url->href(),
            "https://next.example/");
  EXPECT_EQ(client->http_client().config().timeout, 60s);
  EXPECT_EQ(client->http_client().config().user_agent, "KIV quarn 5.11.9");
  EXPECT_FALSE(client->http_client().config().proxy.has_value());
}

TEST_F(ClientTest, KeepDownloadsIsMinutesTimesSixtyAndAbsentWhenNotANumber) {
  struct Case {
    const char* stored;
    std::optional<std::chrono::seconds> expected;
  } cases[] = {
      {"0", 0s},
      {"3", 180s},
      {"ten", std::nullopt},
      {"18446744073709551615", std::chrono::seconds::max()},  // capped, not wrapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set("keep_downloads_for_minutes", c.stored);
    auto client = DorvaleClient::create();
    EXPECT_EQ(client->settings().keep_downloads_for(), c.expected);
  }
}

TEST_F(ClientTest, PendingMigrationCountsAsRegisteredUntilAReload) {
  set("new_device_id", "dvc_b");
  auto client = DorvaleClient::create();
  EXPECT_EQ(client->device_id(), "dvc_b");
  EXPECT_EQ(client->settings().get(store::db::setting::has_registered_device_id),
            std::optional<std::string>("dvc_b"));
  EXPECT_TRUE(client->settings().is_registered());

  ASSERT_TRUE(client->settings().reload(false).ok());
  EXPECT_EQ(client->device_id(), "dvc_a");
  EXPECT_FALSE(client->settings().is_registered());

  set("has_registered_device_id", "dvc_a");
  ASSERT_TRUE(client->settings().reload(false).ok());
  EXPECT_TRUE(client->settings().is_registered());
}

TEST_F(ClientTest, RegisteredIdMustMatchByteForByte) {
  set("device_id", "dvc_ABC");
  set("has_registered_device_id", "dvc_abc");
  EXPECT_FALSE(DorvaleClient::create()->settings().is_registered());
  set("has_registered_device_id", "dvc_ABC");
  EXPECT_TRUE(DorvaleClient::create()->settings().is_registered());
}

TEST_F(ClientTest, FailedReloadKeepsEveryValueAndSaysWhy) {
  set("release_channel", "beta");
  auto client = DorvaleClient::create();
  db_.exec("DROP TABLE settings");
  auto reloaded = client->settings().reload(false);
  ASSERT_FALSE(reloaded.ok());
  EXPECT_EQ(reloaded.error().message(), "Unable to read settings from db");
  EXPECT_NE(reloaded.error().cause(), nullptr);
  EXPECT_EQ(client->settings().get(store::db::setting::release_channel), "beta");
  EXPECT_EQ(client->device_id(), "dvc_a");
}

TEST_F(ClientTest, UnreadableSettingsAreFatal) {
  db_.exec("DROP TABLE settings");
  CaptureLogger logs;
  try {
    (void)DorvaleClient::create();
    ADD_FAILURE() << "no panic";
  } catch (const core::Panic& p) {
    EXPECT_EQ(p.message(), "Unable to load settings");
  }
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Unable to load settings: "));
}

TEST_F(ClientTest, UnreadableKeyPairIsFatalWithoutDetail) {
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"padded base64", keypair_ + "="},
      {"not base64", "###"},
      {"no private key block", "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("device_keypair_pem", c.stored);
    CaptureLogger logs;
    try {
      (void)DorvaleClient::create();
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.message(), "Unable to load keypair from agent settings");
    }
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, logger::Level::Error);
    EXPECT_EQ(logs.records()[0].message, "Unable to load keypair from agent settings");
    EXPECT_EQ(logs.records()[0].target, "quarn::dorvale_client");
  }
}

TEST_F(ClientTest, UnusableProxyIsLoggedWithoutItsTextAndLeftOut) {
  struct Case {
    const char* stored;
    bool usable;
  } cases[] = {
      {"http://user:hunter2@127.0.0.1:3128", true},
      {"127.0.0.1:3128", true},
      {"socks5://user:hunter2@127.0.0.1:1080", false},
      {"http://user:hunter2@proxy:99999", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set("proxy", c.stored);
    CaptureLogger logs;
    auto client = DorvaleClient::create();
    if (c.usable) {
      EXPECT_EQ(client->http_client().config().proxy, std::optional<std::string>(c.stored));
      EXPECT_TRUE(logs.records().empty());
    } else {
      EXPECT_FALSE(client->http_client().config().proxy.has_value());
      EXPECT_TRUE(logs.contains(logger::Level::Error, "Unable to parse proxy url"));
    }
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("hunter2"), std::string::npos);
  }
}

TEST_F(ClientTest, ChallengeIsSignedWithTheDeviceKeyDeterministically) {
  auto client = DorvaleClient::create();
  model::api::AuthChallenge challenge{"0a1b2c", "token-not-signed"};
  const std::string sig = client->sign(challenge);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(client->sign(challenge), sig);
  auto raw = core::crypto::hex_decode(sig);
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(client->key_pair().public_key().verify(std::string_view("0a1b2c"), *raw));
  EXPECT_FALSE(client->key_pair().public_key().verify(std::string_view("token-not-signed"), *raw));
}

// ---- error values ----

TEST(ErrorValuesTest, DisplayTexts) {
  EXPECT_EQ(display(BackendErrorKind::ServerError), "Server error");
  EXPECT_EQ(display(BackendErrorKind::ClientError), "Client error");
  EXPECT_EQ(display(BackendErrorKind::DeviceOffline), "Device is offline");

  EXPECT_EQ(DorvaleClientError::network("refused").display(), "Network error: refused");
  EXPECT_EQ(DorvaleClientError::verification(net::sigv4::VerifyError::MissingDate).display(),
            "Verification error: x-kiv-date header is required");
  EXPECT_EQ(DorvaleClientError::http("tasks: a, error: x", 404).display(),
            "HTTP 404 error: tasks: a, error: x");
  EXPECT_EQ(DorvaleClientError::signing("s").display(), "Signing error: s");
  EXPECT_EQ(DorvaleClientError::parsing("p").display(), "Parsing error: p");
  EXPECT_EQ(DorvaleClientError::url_construction("u").display(), "URL construction error: u");

  EXPECT_EQ(NotifyError::http_error(304).debug(), "HttpError(304)");
  EXPECT_EQ(NotifyError::offline().debug(), "Offline");
  EXPECT_EQ(NotifyError::signature().debug(), "Signature");
  EXPECT_EQ(NotifyError::unexpected().debug(), "Unexpected");
}

TEST(AuthChallengeErrorTest, KindAndStatusFollowTheFailure) {
  core::Runtime rt(2);
  net::HttpClientConfig config;
  config.timeout = 300ms;
  auto client = net::HttpClient::build(config);
  ASSERT_TRUE(client.ok());

  quarn::testing::TestHttpServer hanging([](const quarn::testing::ReceivedRequest&) {
    quarn::testing::Reply r;
    r.after = quarn::testing::Reply::After::Hang;
    return r;
  });
  struct Case {
    const char* name;
    std::string url;
    BackendErrorKind kind;
  } transport_cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/",
       BackendErrorKind::DeviceOffline},
      {"time-out", hanging.url("/v1/devices/auth-challenge"), BackendErrorKind::ClientError},
  };
  for (const auto& c : transport_cases) {
    SCOPED_TRACE(c.name);
    net::Request request;
    request.method = "POST";
    request.url = core::Url::parse(c.url).value();
    auto sent = rt.block_on(client->send(std::move(request)));
    ASSERT_FALSE(sent.ok());
    const AuthChallengeError e = auth_challenge_error(sent.error());
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message().rfind("AuthChallengeError, status code: 0. ", 0), 0u) << e.message();
    EXPECT_EQ(e.display(), display(c.kind));
    EXPECT_EQ(e.to_error().display(), std::string(display(c.kind)) + ": " + e.message());
  }

  struct StatusCase {
    unsigned status;
    BackendErrorKind kind;
  } status_cases[] = {{503, BackendErrorKind::ServerError},
                      {401, BackendErrorKind::ClientError},
                      {404, BackendErrorKind::ClientError}};
  for (const auto& c : status_cases) {
    SCOPED_TRACE(c.status);
    net::Response response;
    response.status = c.status;
    response.url =
        core::Url::parse("https://user:pw@backend.example/v1/devices/auth-challenge").value();
    const AuthChallengeError e = auth_challenge_error(response);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(
        e.message().rfind("AuthChallengeError, status code: " + std::to_string(c.status) + ". ", 0),
        0u)
        << e.message();
    EXPECT_EQ(e.message().find("pw@"), std::string::npos) << e.message();
  }
}

TEST(UrlJoinTest, ResolvesReferencesByTheUrlStandard) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  } cases[] = {
      {"https://h/", "v1/devices/tasks", "https://h/v1/devices/tasks"},
      {"https://h", "v1/devices/tasks", "https://h/v1/devices/tasks"},
      {"https://h/api/", "v1/devices/tasks", "https://h/api/v1/devices/tasks"},
      {"https://h/api", "v1/devices/register", "https://h/v1/devices/register"},
      {"https://h/api/", "/v1/devices/receiver/", "https://h/v1/devices/receiver/"},
      {"https://h:8443/api/?q=1#f", "/v1/devices/telemetry/",
       "https://h:8443/v1/devices/telemetry/"},
      {"https://h/a/b/", "../c", "https://h/a/c"},
      // "..%2f" is a segment like any other, and what a URI would escape stays as written.
      {"https://h.test/a/..%2f/b", "v1/devices/register",
       "https://h.test/a/..%2f/v1/devices/register"},
      {"https://h/%zz/|x|/", "/v1/devices/receiver/", "https://h/v1/devices/receiver/"},
      {"https://h/%zz/|x|/", "v1/devices/tasks", "https://h/%zz/|x|/v1/devices/tasks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    auto joined = url_join(core::Url::parse(c.base).value(), c.reference);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    EXPECT_EQ(joined->href(), c.expected);
  }
  EXPECT_FALSE(url_join(core::Url::parse("https://h/").value(), "http://[::1").ok());
  EXPECT_FALSE(url_join(core::Url::parse("mailto:x").value(), "v1/devices/tasks").ok());
}

// A backend address is requested as the URL standard writes it: the request line carries the
// base's path as serialised (a lone "%", "%zz", "|", "[", "]" kept as written, "..%2f" a segment
// like any other) with the API path resolved against it, and the connection and the Host header
// its serialised host, whatever characters a URI would have escaped there.
TEST(RequestUrlsTest, BackendRequestsGoWhereTheStandardSerialisesTheBase) {
  struct Case {
    const char* dorvale_url;
    const char* connection_host;
    const char* host_header;
    const char* prefix;  // of the paths of relative references ("v1/devices/tasks")
  };
  const Case cases[] = {
      {"https://h.test/a%zz/%/", "h.test", "h.test", "/a%zz/%/"},
      {"https://h.test/a|b[c]^{d}/", "h.test", "h.test", "/a|b[c]%5E%7Bd%7D/"},
      {"https://h.test/a/..%2f/b", "h.test", "h.test", "/a/..%2f/"},
      {"https://h.test/a/..%2F/b/", "h.test", "h.test", "/a/..%2F/b/"},
      {"HTTPS://H.test:443\\api\\?q={x}|y#f", "h.test", "h.test", "/api/"},
      {"https://a{b.com/", "a{b.com", "a{b.com", "/"},
      {"https://a`b.com:8443/", "a`b.com", "a`b.com:8443", "/"},
      {"https://a}b.com/x/", "a}b.com", "a}b.com", "/x/"},
      {"https://a\"b.com/", "a\"b.com", "a\"b.com", "/"},
      {"https://[0:0::1]:9/", "::1", "[::1]:9", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dorvale_url);
    quarn::testing::FakeHttpTransport http;
    http.script(
        quarn::testing::FakeHttpTransport::reply(200, R"({"challenge":"c","challengeToken":"t"})"));
    quarn::testing::BackendDevice device("dvc_0123456789abcdef0123456789abcdef");
    // Accepted when set ...
    ASSERT_TRUE(store::db::settings_db::validate_and_set("dorvale_url", c.dorvale_url).ok());
    auto client = device.rebuild_client();
    // ... and requested as the URL it is.
    core::Runtime rt(1);
    ASSERT_TRUE(rt.block_on(get_auth_challenge(
                                *client, client->settings().get(store::db::setting::dorvale_url)))
                    .ok());
    (void)rt.block_on(client->get_tasks({"a"}));
    (void)rt.block_on(client->notify_progress({}));
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string prefix = c.prefix;
    const std::string targets[] = {prefix + "v1/devices/auth-challenge",
                                   prefix + "v1/devices/tasks", "/v1/devices/receiver/"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].target, targets[i]);
      EXPECT_EQ(requests[i].host, c.connection_host);
      ASSERT_NE(requests[i].header("Host"), nullptr);
      EXPECT_EQ(*requests[i].header("Host"), c.host_header);
    }
  }
}

}  // namespace
}  // namespace quarn::client::backend

// The backend requests against the local test backend over TLS: the task fetch, the result
// delivery, the event push, the telemetry post and the registration, each with its path,
// headers, body and signature (checked by the backend's own verifier), and each failure kind;
// the user agent, the proxy setting (a real tinyproxy) and the environment proxies ignored.
namespace quarn::client::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::BackendDevice;
using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TestBackend;

constexpr const char* kDevice = "dvc_0123456789abcdef0123456789abcdef";

std::string header(const json& record, std::string_view name) {
  for (const auto& h : record["headers"]) {
    const std::string n = h[0];
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return h[1];
    }
  }
  return "<absent>";
}

json command_task(const std::string& id, const json& device_id = nullptr) {
  return {{"id", id},
          {"isAsync", false},
          {"deviceId", device_id},
          {"taskType", "Command"},
          {"execute", {{"command", "Get-Date"}}}};
}

class BackendRequestsTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    backend().reset();
    device_.emplace(backend(), kDevice);
  }
  void TearDown() override { device_.reset(); }

  void set(const std::string& key, const std::string& value) { device_->set(key, value); }
  DorvaleClient& client() { return *device_->client(); }
  template <class T>
  T run(core::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  std::string dead_url() const {
    return "https://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/";
  }

  core::Runtime rt_{2};
  std::optional<BackendDevice> device_;
};

// ---- task fetch ----

TEST_F(BackendRequestsTest, TaskFetchIsASignedFormPostAndItsAnswerIsVerified) {
  backend().add_task(command_task("a"));
  backend().add_task(command_task("b", kDevice));
  auto fetched = run(client().get_tasks({"a", "b", "unknown"}));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].id, "a");
  EXPECT_EQ((*fetched)[1].id, "b");

  json rec = backend().requests("tasks").back();
  EXPECT_EQ(rec["method"], "POST");
  EXPECT_EQ(rec["path"], "/v1/devices/tasks");
  EXPECT_EQ(rec["body"], "task_ids%5B%5D=a&task_ids%5B%5D=b&task_ids%5B%5D=unknown");
  EXPECT_EQ(header(rec, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(rec, "user-agent"), "KIV quarn 5.11.9");
  EXPECT_EQ(header(rec, "X-KIV-Key-Ids"), backend().key_id());
  EXPECT_TRUE(rec["signature"]["valid"].get<bool>()) << rec["signature"].dump();
  EXPECT_EQ(rec["signature"]["credential"], kDevice);
  EXPECT_EQ(rec["signature"]["signed_headers"], "content-type;host;x-kiv-date;x-kiv-key-ids");
}

TEST_F(BackendRequestsTest, TaskFetchWithoutIdsSendsNothing) {
  auto fetched = run(client().get_tasks({}));
  ASSERT_TRUE(fetched.ok());
  EXPECT_TRUE(fetched->empty());
  EXPECT_TRUE(backend().requests("tasks").empty());
}

TEST_F(BackendRequestsTest, TaskFetchFailuresHaveTheirKinds) {
  using Kind = DorvaleClientError::Kind;
  struct Case {
    const char* name;
    json answer;
    Kind kind;
    std::optional<net::sigv4::VerifyError> verify;
    std::string text_prefix;
    std::uint16_t status = 0;
  } cases[] = {
      {"404 error body",
       {{"status", 404}, {"body", {{"error", "unknown task"}}}},
       Kind::Http,
       std::nullopt,
       "tasks: a,b, error: unknown task",
       404},
      {"503 html",
       {{"status", 503}, {"body", "<html>busy</html>"}, {"content_type", "text/html"}},
       Kind::Http,
       std::nullopt,
       "tasks: a,b, error: expected value",
       503},
      // The answer is not signed and its text goes into the log: shown escaped.
      {"error text with a line break",
       {{"status", 404}, {"body", {{"error", "gone\r\n2026-01-01 [INFO] -> forged\x1b[2J"}}}},
       Kind::Http,
       std::nullopt,
       "tasks: a,b, error: gone\\r\\n2026-01-01 [INFO] -> forged\\x1b[2J",
       404},
      {"bad signature",
       {{"sign", "bad"}},
       Kind::Verification,
       net::sigv4::VerifyError::InvalidSignature,
       ""},
      {"wrong key",
       {{"sign", "wrong_key"}},
       Kind::Verification,
       net::sigv4::VerifyError::InvalidSignature,
       ""},
      {"tampered body",
       {{"sign", "tamper"}},
       Kind::Verification,
       net::sigv4::VerifyError::InvalidSignature,
       ""},
      {"no date",
       {{"sign", "no_date"}},
       Kind::Verification,
       net::sigv4::VerifyError::MissingDate,
       ""},
      {"unsigned",
       {{"sign", "none"}},
       Kind::Verification,
       net::sigv4::VerifyError::MissingDate,
       ""},
      {"short signature",
       {{"sign", "short"}},
       Kind::Verification,
       net::sigv4::VerifyError::InvalidCredentialsSignature,
       ""},
      {"unparsable signed body",
       {{"status", 200}, {"body", "not json"}, {"sign", "good"}},
       Kind::Parsing,
       std::nullopt,
       "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().script("tasks", c.answer);
    auto fetched = run(client().get_tasks({"a", "b"}));
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error().kind(), c.kind) << fetched.error().display();
    EXPECT_EQ(fetched.error().verify_error(), c.verify);
    EXPECT_EQ(fetched.error().text().rfind(c.text_prefix, 0), 0u) << fetched.error().text();
    EXPECT_EQ(fetched.error().status(), c.status);
  }

  // A dropped connection (every attempt: a request failing on a reused connection is sent once
  // more on a new one).
  backend().set_default("tasks", {{"drop", true}});
  auto fetched = run(client().get_tasks({"a", "b"}));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), Kind::Network);
}

TEST_F(BackendRequestsTest, VerifiedEmptyAnswersGiveNoTasks) {
  for (const char* body : {"{}", "[]", R"({"tasks":[]})"}) {
    SCOPED_TRACE(body);
    backend().script("tasks", {{"status", 200}, {"body", body}, {"sign", "good"}});
    auto fetched = run(client().get_tasks({"a"}));
    ASSERT_TRUE(fetched.ok()) << fetched.error().display();
    EXPECT_TRUE(fetched->empty());
  }
}

TEST_F(BackendRequestsTest, TasksNotAskedForOrMeantForAnotherDeviceAreDropped) {
  // The ids of a dropped task are not ours, shown escaped.
  json answer = {{"tasks",
                  {command_task("x"), command_task("a", "dvc_other"), command_task("b", kDevice),
                   command_task("b", kDevice), command_task("x\r\n2026-01-01 forged"),
                   command_task("c", "dvc\n2026-01-01 forged"), command_task("c")}}};
  backend().script("tasks", {{"status", 200}, {"body", answer}, {"sign", "good"}});
  CaptureLogger logs;
  auto fetched = run(client().get_tasks({"a", "b", "c"}));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].id, "b");
  EXPECT_EQ((*fetched)[1].id, "c");
  EXPECT_TRUE(logs.contains(logger::Level::Warn, "Dropping task x: it was not requested"));
  EXPECT_TRUE(
      logs.contains(logger::Level::Warn, "Dropping task a: it is meant for device dvc_other"));
  EXPECT_TRUE(logs.contains(logger::Level::Warn, "Dropping task b: it was received twice"));
  EXPECT_TRUE(logs.contains(logger::Level::Warn,
                            "Dropping task x\\r\\n2026-01-01 forged: it was not requested"));
  EXPECT_TRUE(logs.contains(logger::Level::Warn,
                            "Dropping task c: it is meant for device dvc\\n2026-01-01 forged"));
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "[DorvaleClient::get_tasks] 7 tasks received"));
}

TEST_F(BackendRequestsTest, OfflineFetchIsANetworkErrorAndLogsItsCause) {
  set("dorvale_url", dead_url());
  CaptureLogger logs;
  auto fetched = run(client().get_tasks({"a"}));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), DorvaleClientError::Kind::Network);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "[DorvaleClient::get_tasks] fail caused by: "));
}

TEST_F(BackendRequestsTest, BasePathKeepsRelativeReferencesBelowItOnly) {
  set("dorvale_url", backend().https_url() + "api/");
  backend().add_task(command_task("a"));
  ASSERT_TRUE(run(client().get_tasks({"a"})).ok());
  EXPECT_EQ(backend().requests("tasks").back()["path"], "/api/v1/devices/tasks");
  ASSERT_TRUE(run(client().notify_progress({})).ok());
  EXPECT_EQ(backend().requests("receiver").back()["path"], "/v1/devices/receiver/");
}

// ---- result delivery ----

TEST_F(BackendRequestsTest, ResultsAreDeliveredSignedAndTracedPretty) {
  model::results::TaskResult result(
      model::results::CommandResult::create("t1", "ok", std::nullopt, 0));
  const json expected = json::parse(*result.to_json());
  CaptureLogger logs;
  auto sent = run(client().notify_progress({result}));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();

  EXPECT_EQ(backend().received()["results"], json::array({expected}));
  json rec = backend().requests("receiver").back();
  EXPECT_EQ(rec["path"], "/v1/devices/receiver/");
  EXPECT_EQ(rec["body"], std::string(R"({"deviceId":")") + kDevice + R"(","tasks":[)" +
                             *result.to_json() + "]}");
  EXPECT_EQ(header(rec, "content-type"), "application/json");
  EXPECT_EQ(header(rec, "user-agent"), "KIV quarn 5.11.9");
  EXPECT_TRUE(rec["signature"]["valid"].get<bool>()) << rec["signature"].dump();
  EXPECT_TRUE(logs.contains(logger::Level::Trace, "Notifying server : {\n  \"deviceId\": "));
}

TEST_F(BackendRequestsTest, DeliveryFailuresHaveTheirKinds) {
  struct Case {
    const char* name;
    json answer;
    NotifyError expected;
  } cases[] = {
      {"not modified", {{"status", 304}, {"body", ""}}, NotifyError::http_error(304)},
      {"server error", {{"status", 500}, {"body", {{"error", "x"}}}}, NotifyError::http_error(500)},
      {"refused signature",
       {{"status", 401}, {"body", {{"error", "x"}}}},
       NotifyError::http_error(401)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().script("receiver", c.answer);
    CaptureLogger logs;
    auto sent = run(client().notify_progress({}));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.expected) << sent.error().debug();
    EXPECT_TRUE(logs.contains(logger::Level::Trace, "FAILED Notifying server. Tasks: "));
    EXPECT_TRUE(logs.contains(logger::Level::Trace, " Response: Response { url: "));
  }
  backend().set_default("receiver", {{"drop", true}});
  CaptureLogger logs;
  auto sent = run(client().notify_progress({}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), NotifyError::unexpected());
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Unexpected response on notify_progress: "));
  backend().control("script/clear", json::object());

  // Any 2xx is a success; the answer is not read.
  backend().script("receiver", {{"status", 202}, {"body", "whatever"}});
  EXPECT_TRUE(run(client().notify_progress({})).ok());
}

// What a step's command printed reaches the trace lines of a delivery inside the results' JSON,
// which leaves NEL, the other C1 controls and the line and paragraph separators as they are:
// written as JSON escapes, they break neither line, and the JSON traced is the JSON sent.
TEST_F(BackendRequestsTest, DeliveryTraceLinesEscapeWhatBreaksALine) {
  const std::string printed =
      "a\xC2\x85"
      "b\xE2\x80\xA8"
      "c\xE2\x80\xA9"
      "d\xC2\x9B"
      "2J";
  model::results::TaskResult result(
      model::results::ProgressEvent::create("t1", printed, std::string("s1"), 0));
  const std::string prefixes[] = {"Notifying server : ", "FAILED Notifying server. Tasks: "};
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "delivered");
    if (fails) backend().script("receiver", {{"status", 500}, {"body", {{"error", "x"}}}});
    CaptureLogger logs;
    (void)run(client().notify_progress({result}));
    const std::string sent = backend().requests("receiver").back()["body"].get<std::string>();
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      if (r.level == logger::Level::Trace && r.message.starts_with(prefixes[fails])) {
        lines.push_back(r.message.substr(prefixes[fails].size()));
      }
    }
    ASSERT_EQ(lines.size(), 1u);
    std::string traced = lines[0];
    if (fails) traced = traced.substr(0, traced.rfind(" Response: "));
    EXPECT_NE(traced.find(R"(a\u0085b\u2028c\u2029d\u009b2J)"), std::string::npos) << traced;
    for (const char* breaker : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x9B"}) {
      EXPECT_EQ(lines[0].find(breaker), std::string::npos);
    }
    EXPECT_EQ(json::parse(traced), json::parse(sent));
  }
}

TEST_F(BackendRequestsTest, DeliveryToANonListeningAddressIsOfflineAndQuiet) {
  set("dorvale_url", dead_url());
  CaptureLogger logs;
  auto sent = run(client().notify_progress({}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), NotifyError::offline());
  for (const auto& r : logs.records()) EXPECT_GT(r.level, logger::Level::Warn) << r.message;
}

// ---- events and telemetry ----

TEST_F(BackendRequestsTest, EventsArePushedSignedAndErrorsCarryTheBackendText) {
  model::events::SystemEvent e;
  e.event_id = 4624;
  e.level = "Information";
  e.message = "logon";
  e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1738367999));
  CaptureLogger logs;
  auto pushed = run(client().push_events({e}));
  ASSERT_TRUE(pushed.ok()) << pushed.error().display();
  EXPECT_EQ(backend().received()["events"], json::array({json::parse(e.serialize())}));
  json rec = backend().requests("events").back();
  EXPECT_EQ(rec["path"], "/v1/devices/receiver/");
  EXPECT_TRUE(rec["signature"]["valid"].get<bool>());
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Notifying server of 1 events"));

  backend().script("events", {{"status", 400}, {"body", {{"error", "bad event"}}}});
  pushed = run(client().push_events({e}));
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().message(), "Event push error message: 400 - error: bad event");
  backend().script("events", {{"status", 400}, {"body", {{"error", "bad\n2026-01-01 forged"}}}});
  pushed = run(client().push_events({e}));
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().message(),
            "Event push error message: 400 - error: bad\\n2026-01-01 forged");

  backend().script("events", {{"status", 302}, {"body", ""}, {"headers", {{"Location", "/x"}}}});
  // A redirect is not followed, so the events were not taken: the push fails and they stay queued.
  pushed = run(client().push_events({e}));
  ASSERT_FALSE(pushed.ok());
  EXPECT_EQ(pushed.error().message().rfind("Event push error message: 302 - error: ", 0), 0u)
      << pushed.error().message();

  set("dorvale_url", dead_url());
  device_->rebuild_client();
  EXPECT_FALSE(run(client().push_events({e})).ok());
}

TEST_F(BackendRequestsTest, TelemetryIsPostedSignedAndErrorsNameTheReference) {
  model::api::MetricsMessage m{
      std::chrono::system_clock::time_point(std::chrono::seconds(1738367999)),
      {{model::results::MetricKind::Start, "",
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1738367999120))}}};
  auto posted = run(client().post_telemetry(m));
  ASSERT_TRUE(posted.ok()) << posted.error().display();
  EXPECT_EQ(backend().received()["telemetry"], json::array({json::parse(m.serialize())}));
  json rec = backend().requests("telemetry").back();
  EXPECT_EQ(rec["path"], "/v1/devices/telemetry/");
  EXPECT_EQ(rec["body"], m.serialize());
  EXPECT_TRUE(rec["signature"]["valid"].get<bool>());

  backend().script("telemetry",
                   {{"status", 503}, {"body", "<html>"}, {"content_type", "text/html"}});
  posted = run(client().post_telemetry(m));
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message().rfind(
                "Error 503 posting to '/v1/devices/telemetry/': expected value", 0),
            0u)
      << posted.error().message();
}

// ---- registration ----

TEST_F(BackendRequestsTest, RegistrationSendsTheFormUnsignedAndRemovesTheToken) {
  const auto token_file = core::data_dir::token_file();
  quarn::testing::write_file(token_file, "\xe2\x80\x83 tok-secret-123\r\n");
  CaptureLogger logs;
  auto registered = run(client().register_device());
  ASSERT_TRUE(registered.ok()) << registered.error().display();
  EXPECT_EQ(*registered, kDevice);
  EXPECT_FALSE(std::filesystem::exists(token_file));

  json rec = backend().requests("register").back();
  EXPECT_EQ(rec["path"], "/v1/devices/register");
  EXPECT_EQ(header(rec, "user-agent"), "KIV quarn 5.11.9");
  EXPECT_EQ(header(rec, "authorization"), "<absent>");
  EXPECT_EQ(header(rec, "x-kiv-date"), "<absent>");
  std::map<std::string, std::string> form = quarn::testing::registration_form(rec);
  EXPECT_EQ(form["token"], "tok-secret-123");
  EXPECT_EQ(form["deviceId"], kDevice);
  EXPECT_EQ(form["os"], "windows");
  auto pem = core::crypto::base64url_decode_unpadded(form["devicePubkey"]);
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(std::string(pem->begin(), pem->end()), device_->key().public_key_pem());

  EXPECT_TRUE(logs.contains(logger::Level::Info, "Registration successful"));
  EXPECT_TRUE(
      logs.contains(logger::Level::Debug, "Registering with body RegisterBody { token: \"***\""));
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message.find("tok-secret"), std::string::npos) << r.message;
}

TEST_F(BackendRequestsTest, RefusedRegistrationKeepsTheTokenAndNamesTheStatus) {
  const auto token_file = core::data_dir::token_file();
  quarn::testing::write_file(token_file, "tok-secret-123");
  backend().script(
      "register",
      {{"status", 409}, {"body", "already registered"}, {"content_type", "text/plain"}});
  auto registered = run(client().register_device());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message(), "Registration status: 409 - error: already registered");
  EXPECT_TRUE(std::filesystem::exists(token_file));

  // The body is the server's text, bytes that are not UTF-8 included: shown escaped.
  backend().script("register", {{"status", 400},
                                {"body", "bad token\r\n2026-01-01 [INFO] -> forged\x1b[2J"},
                                {"content_type", "text/plain"}});
  registered = run(client().register_device());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message(),
            "Registration status: 400 - error: bad token\\r\\n2026-01-01 [INFO] -> forged\\x1b[2J");

  // A redirect (never followed) did not register the device either: the token stays.
  backend().script("register",
                   {{"status", 302}, {"body", ""}, {"headers", {{"Location", "/elsewhere"}}}});
  registered = run(client().register_device());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message(), "Registration status: 302 - error: ");
  EXPECT_TRUE(std::filesystem::exists(token_file));

  // An unknown token is refused by the backend with 400/401 the same way.
  quarn::testing::write_file(token_file, "   ");
  registered = run(client().register_device());
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message().rfind("Registration status: 4", 0), 0u)
      << registered.error().message();
  EXPECT_EQ(backend().requests("register").back()["form"][0], json({"token", ""}));
}

TEST_F(BackendRequestsTest, MissingOrBinaryTokenFileIsFatal) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {{"missing", std::nullopt}, {"not UTF-8", std::string("tok\xff\xfe")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(core::data_dir::token_file());
    if (c.content) quarn::testing::write_file(core::data_dir::token_file(), *c.content);
    CaptureLogger logs;
    try {
      (void)run(client().register_device());
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      EXPECT_EQ(p.message(),
                "Unable to read required token file " + core::data_dir::token_file().string());
    }
    EXPECT_TRUE(logs.contains(logger::Level::Error, "Unable to read required token file"));
    EXPECT_TRUE(backend().requests("register").empty());
  }
}

// ---- proxies ----

TEST_F(BackendRequestsTest, ProxySettingIsUsedAndEnvironmentProxiesAreIgnored) {
  const std::string dead_proxy =
      "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port());
  ScopedEnv e1("https_proxy", dead_proxy), e2("HTTPS_PROXY", dead_proxy),
      e3("http_proxy", dead_proxy), e4("HTTP_PROXY", dead_proxy), e5("all_proxy", dead_proxy),
      e6("ALL_PROXY", dead_proxy);

  // No setting: straight to the backend, whatever the environment says.
  ASSERT_TRUE(run(client().notify_progress({})).ok());

  // A real proxy with credentials: the request goes through it.
  quarn::testing::TinyProxy proxy("agent s3cret-pw");
  set("proxy", "http://agent:s3cret-pw@127.0.0.1:" + std::to_string(proxy.port()));
  device_->rebuild_client();
  backend().add_task(command_task("a"));
  auto fetched = run(client().get_tasks({"a"}));
  ASSERT_TRUE(fetched.ok()) << fetched.error().display();
  EXPECT_EQ(fetched->size(), 1u);
  ASSERT_TRUE(run(client().notify_progress({})).ok());

  // A proxy that does not answer: the setting is applied, so the device is offline.
  set("proxy", "http://agent:s3cret-pw@127.0.0.1:" + std::to_string(quarn::testing::unused_port()));
  device_->rebuild_client();
  CaptureLogger logs;
  auto sent = run(client().notify_progress({}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), NotifyError::offline());
  fetched = run(client().get_tasks({"a"}));
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().kind(), DorvaleClientError::Kind::Network);
  EXPECT_EQ(fetched.error().display().find("s3cret"), std::string::npos)
      << fetched.error().display();
  for (const auto& r : logs.records())
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace quarn::client::backend
