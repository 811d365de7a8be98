// The backend client object: construction from the settings table and its fatal failures, the
// settings accessors and their reload, the registration test, the challenge signature, the error
// values and the resolution of backend addresses.

#include "client/backend/dorvale_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/backend/auth.h"
#include "core/crypto/hex.h"
#include "core/panic.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"
#include "store/db/settings_table.h"
#include "support/client/backend_device.h"
#include "support/logger/capture_logger.h"
#include "support/net/fake_http_transport.h"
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
