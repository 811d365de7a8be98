// The release manifest: its reader (keys, optional updater values, the array form, faults) and
// its fetch against the local test backend (query, headers, 404, signed and unsigned answers, the
// machine's proxy configuration with a real proxy).

#include "net/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "json/rules.h"
#include "net/dorvale_public_key.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using quarn::testing::TestBackend;

// ---- reader ----

TEST(ManifestReaderTest, ReadsObjectsAndTheFullArrayForm) {
  struct Case {
    const char* name;
    const char* text;
    Manifest expected;
  } cases[] = {
      {"all keys, unknown ones skipped",
       R"({"version":"5.12.0","sha256":"ab","url":"https://x/a.msi","updater_version":"1.2.0",
           "updater_sha256":"cd","updater_url":"https://x/u.msi","extra":{"deep":[1,[2,{"x":null}]]}})",
       {"5.12.0", "ab", "https://x/a.msi", "1.2.0", "cd", "https://x/u.msi"}},
      {"no updater", R"( {"url":"u","sha256":"s","version":"v"} )", {"v", "s", "u", {}, {}, {}}},
      {"null updater values",
       R"({"version":"v","sha256":"s","url":"u","updater_url":null})",
       {"v", "s", "u", {}, {}, {}}},
      {"array form", R"(["v","s","u",null,"us",null])", {"v", "s", "u", {}, "us", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manifest::deserialize(c.text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, c.expected);
    // Written back (an absent updater value as null), it reads as the same manifest.
    auto again = Manifest::deserialize(quarn::json::to_json(*m));
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*again, *m);
  }
}

TEST(ManifestReaderTest, UnknownValuesAreSkippedAtAnyDepth) {
  std::string nested_objects;
  for (int i = 0; i < 50000; ++i) nested_objects += R"({"a":)";
  nested_objects += "1.5" + std::string(50000, '}');
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') +
                           R"(,"y":)" + nested_objects +
                           R"(,"version":"v","sha256":"s","url":"u"})";
  auto m = Manifest::deserialize(deep);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->version, "v");
}

// The reader's texts and places: the place follows the value, key or brace that is at fault.
TEST(ManifestReaderTest, FaultsAreNamedWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"no url", R"({"version":"v","sha256":"s"})", "missing field `url` at line 1 column 28"},
      {"nothing", R"({})", "missing field `version` at line 1 column 2"},
      {"sha256 before url", R"({"version":"v"})", "missing field `sha256` at line 1 column 15"},
      {"repeated key", R"({"version":"v","version":"w","sha256":"s","url":"u"})",
       "duplicate field `version` at line 1 column 24"},
      {"null version", R"({"version":null,"sha256":"s","url":"u"})",
       "invalid type: null, expected a string at line 1 column 15"},
      {"number updater", R"({"version":"v","sha256":"s","url":"u","updater_version":5})",
       "invalid type: integer `5`, expected a string at line 1 column 57"},
      {"float shown with its fraction",
       R"({"version":"v","sha256":"s","url":"u","updater_version":1e3})",
       "invalid type: floating point `1000.0`, expected a string at line 1 column 59"},
      {"object url", "{\"version\":\"v\",\n\"sha256\":\"s\",\n\"url\":{}}",
       "invalid type: map, expected a string at line 3 column 7"},
      {"short array", R"(["v","s","u"])",
       "invalid length 3, expected struct Manifest with 6 elements at line 1 column 13"},
      {"long array", R"(["v","s","u",null,null,null,1])",
       "trailing characters at line 1 column 29"},
      {"not a record", R"("v")",
       "invalid type: string \"v\", expected struct Manifest at line 1 column 3"},
      {"trailing text", R"({"version":"v","sha256":"s","url":"u"} x)",
       "trailing characters at line 1 column 40"},
      {"cut short", R"({"version":"v")", "EOF while parsing an object at line 1 column 14"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"leading zero", "{\"version\":\"v\",\n \"sha256\":01}",
       "invalid number at line 2 column 12"},
      {"trailing comma", R"({"version":"v","sha256":"s","url":"u",})",
       "trailing comma at line 1 column 39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manifest::deserialize(c.text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.error);
  }
}

// ---- fetch ----

class PollManifestTest : public quarn::testing::SharedBackendTest {
 protected:
  void SetUp() override {
    backend().reset();
    const std::string key = backend().public_key();
    const std::string key_id = backend().key_id();
    sigv4::set_key_setting_source(
        [key, key_id](std::string_view setting) -> std::optional<std::string> {
          if (setting == "dorvale_public_key") return key;
          if (setting == "dorvale_public_key_id") return key_id;
          return std::nullopt;
        });
    sigv4::testing::reset_dorvale_public_key();
  }
  void TearDown() override {
    sigv4::set_key_setting_source(nullptr);
    sigv4::testing::reset_dorvale_public_key();
  }

  core::Url manifest_url(const std::string& channel = "stable") const {
    return core::Url::parse(backend().https_url() + "v1/devices/release-channels/" + channel +
                            "/manifest.json")
        .value();
  }

  TempDir dir_;
  ScopedEnv data_{"KIV_DATA_DIR", dir_.path().string()};
  ScopedEnv ca_{"SSL_CERT_FILE", backend().ca_file().string()};
  const json manifest_ = {{"version", "5.12.0"},
                          {"sha256", "ab"},
                          {"url", "https://x/a.msi"},
                          {"updater_version", "1.2.0"},
                          {"updater_sha256", "cd"}};
};

std::string header(const json& record, const std::string& name) {
  for (const auto& h : record["headers"]) {
    std::string n = h[0];
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) return h[1];
  }
  return "<absent>";
}

TEST_F(PollManifestTest, NoManifestIsNoErrorAndSendsTheQueryAndHeaders) {
  CaptureLogger logs;
  auto polled = poll_manifest(manifest_url(), std::nullopt);
  ASSERT_TRUE(polled.ok()) << polled.error().display();
  EXPECT_FALSE(polled->has_value());
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "No release manifest available"));
  EXPECT_TRUE(logs.contains(logger::Level::Info, "Polling manifest from " + manifest_url().href()));

  json rec = backend().requests("manifest").back();
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["path"], "/v1/devices/release-channels/stable/manifest.json");
  EXPECT_EQ(rec["query"], "os=windows");
  EXPECT_EQ(header(rec, "x-kiv-key-ids"), backend().key_id());
  EXPECT_EQ(header(rec, "device-id"), "");
  EXPECT_EQ(header(rec, "user-agent"), "<absent>");
  EXPECT_EQ(header(rec, "authorization"), "<absent>");
}

TEST_F(PollManifestTest, SignedManifestIsReturnedAndAnExistingQueryIsKept) {
  backend().set_manifest("beta", manifest_);
  core::Url url = manifest_url("beta");
  url.set_query("a=1");
  auto polled = poll_manifest(url, std::string("dvc_x"));
  ASSERT_TRUE(polled.ok()) << polled.error().display();
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ(**polled, (Manifest{"5.12.0", "ab", "https://x/a.msi", "1.2.0", "cd", std::nullopt}));
  json rec = backend().requests("manifest").back();
  EXPECT_EQ(rec["query"], "a=1&os=windows");
  EXPECT_EQ(header(rec, "device-id"), "dvc_x");
}

TEST_F(PollManifestTest, AnswersThatDoNotVerifyOrReadAreErrors) {
  backend().set_manifest("stable", manifest_);
  struct Case {
    const char* name;
    json answer;
    std::string error;
  } cases[] = {
      {"unsigned",
       {{"sign", "none"}},
       "Manifest signature can't be verified: x-kiv-date header is required"},
      {"no date",
       {{"sign", "no_date"}},
       "Manifest signature can't be verified: x-kiv-date header is required"},
      {"bad signature",
       {{"sign", "bad"}},
       "Manifest signature can't be verified: signature is not valid for the message"},
      {"wrong key",
       {{"sign", "wrong_key"}},
       "Manifest signature can't be verified: signature is not valid for the message"},
      {"tampered",
       {{"sign", "tamper"}},
       "Manifest signature can't be verified: signature is not valid for the message"},
      {"server error",
       {{"status", 503}, {"body", "down"}},
       "Manifest signature can't be verified: x-kiv-date header is required"},
      {"signed but no url",
       {{"status", 200}, {"body", {{"version", "v"}, {"sha256", "s"}}}, {"sign", "good"}},
       "missing field `url` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend().script("manifest", c.answer);
    auto polled = poll_manifest(manifest_url(), std::nullopt);
    ASSERT_FALSE(polled.ok());
    EXPECT_EQ(polled.error().message(), c.error);
  }
}

// The fetch goes where the machine's proxy configuration sends the manifest address: through a
// real proxy, refused by a proxy that does not answer, direct when no_proxy names the host or only
// http targets have a proxy.
TEST_F(PollManifestTest, TheSystemProxyConfigurationIsFollowed) {
  backend().set_manifest("stable", manifest_);
  quarn::testing::TinyProxy tinyproxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(quarn::testing::unused_port());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool arrives;
  };
  const Case cases[] = {
      {"https_proxy: tinyproxy", {{"https_proxy", tinyproxy.url()}}, true},
      {"HTTPS_PROXY: tinyproxy", {{"HTTPS_PROXY", tinyproxy.url()}}, true},
      {"https_proxy: no answer", {{"https_proxy", dead}}, false},
      {"no_proxy names the host", {{"https_proxy", dead}, {"no_proxy", "127.0.0.1"}}, true},
      {"http_proxy only", {{"http_proxy", dead}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto system_proxy = platform::SystemProxy::from_lookup(
        [&c](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    net::HttpClientConfig config;
    config.timeout = 10s;
    auto polled = poll_manifest(manifest_url(), std::nullopt, config, system_proxy);
    if (c.arrives) {
      ASSERT_TRUE(polled.ok()) << polled.error().display();
      ASSERT_TRUE(polled->has_value());
      EXPECT_EQ((*polled)->version, "5.12.0");
    } else {
      EXPECT_FALSE(polled.ok());
    }
  }
}

TEST_F(PollManifestTest, TransportFailuresAreReturned) {
  const std::string dead =
      "https://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/m.json";
  auto polled = poll_manifest(core::Url::parse(dead).value(), std::nullopt);
  EXPECT_FALSE(polled.ok());

  backend().script("manifest", {{"delay_ms", 3000}});
  net::HttpClientConfig config;
  config.timeout = 300ms;
  polled = poll_manifest(manifest_url(), std::nullopt, config);
  ASSERT_FALSE(polled.ok());
}

}  // namespace
}  // namespace quarn::net
