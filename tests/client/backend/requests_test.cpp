// The backend requests against the local test backend over TLS: the task fetch, the result
// delivery, the event push, the telemetry post and the registration, each with its path,
// headers, body and signature (checked by the backend's own verifier), and each failure kind;
// the user agent, the proxy setting (a real tinyproxy) and the environment proxies ignored.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/crypto/base64.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "net/sigv4/sign_kiv.h"
#include "support/client/backend_device.h"
#include "support/core/registration_form.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/shared_backend.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"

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
  json answer = {{"tasks",
                  {command_task("x"), command_task("a", "dvc_other"), command_task("b", kDevice),
                   command_task("b", kDevice), command_task("c")}}};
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
  EXPECT_TRUE(logs.contains(logger::Level::Debug, "[DorvaleClient::get_tasks] 5 tasks received"));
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
