// The agent binary in console mode against the local test backend: registration, the
// self-update at start, the instance check and the end on Ctrl-C.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "store/db/settings_defaults.h"
#include "support/core/agent_process.h"
#include "support/core/notify_socket.h"
#include "support/core/registration_form.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::TestBackend;

// Waits for the n-th "Waiting for Ctrl-C..." of the log (one per start).
bool wait_for_ctrl_c_line(const AgentSetup& setup, std::size_t n, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string log = quarn::testing::read_file(setup.log_file());
    std::size_t count = 0;
    for (auto at = log.find("Waiting for Ctrl-C..."); at != std::string::npos;
         at = log.find("Waiting for Ctrl-C...", at + 1)) {
      ++count;
    }
    if (count >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void stop_with_ctrl_c(AgentProcess& agent) {
  agent.send_signal(SIGINT);
  EXPECT_EQ(agent.wait_for_exit(30s), 0) << agent.stderr_text();
}

class StartupTest : public ::testing::Test {
 protected:
  TestBackend backend_;
  AgentSetup setup_{backend_};
};

TEST_F(StartupTest, RegistersOnceWithTheTokenFileAndStopsOnCtrlC) {
  setup_.write_token("tok-start-1\n");
  {
    AgentProcess agent(setup_.options());
    ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << agent.stderr_text();
    stop_with_ctrl_c(agent);
  }
  // The manifest was asked for first (the backend has none: 404) ...
  const auto manifests = backend_.requests("manifest");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0]["query"], "os=windows");
  EXPECT_EQ(manifests[0]["response"]["status"], 404);
  // ... then the device registered with its token, id and key, in the form's key order.
  const auto registrations = backend_.requests("register");
  ASSERT_EQ(registrations.size(), 1u);
  std::map<std::string, std::string> form = quarn::testing::registration_form(registrations[0]);
  EXPECT_EQ(form["token"], "tok-start-1");
  EXPECT_EQ(form["deviceId"], setup_.device_id);
  EXPECT_EQ(form["os"], "windows");
  EXPECT_EQ(registrations[0]["response"]["status"], 200);
  EXPECT_FALSE(fs::exists(setup_.data_dir() / "token"));
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_NE(log.find("[INFO] -> Registration successful."), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-start-1"), std::string::npos) << "the token reached the log";

  // The next start does not register again (and needs no token).
  AgentProcess again(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 2, 60s)) << again.stderr_text();
  EXPECT_EQ(backend_.requests("register").size(), 1u);
  stop_with_ctrl_c(again);
}

TEST_F(StartupTest, RefusedRegistrationIsRetriedAfterTheLoggedWait) {
  setup_.write_token("tok-start-2");
  backend_.script("register", {{"status", 409}, {"body", "{\"error\":\"busy\"}"}});
  AgentProcess agent(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << agent.stderr_text();
  stop_with_ctrl_c(agent);
  EXPECT_EQ(backend_.requests("register").size(), 2u);
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[WARN\] -> Device registration failed, reattempt in 1(\.\d{1,3})?s\. )"
                      R"(Error: Registration status: 409 - error: \{"error":"busy"\})")))
      << log;
}

// "https:/host/" is accepted as a browser reads it, "https://host/", and stored as given: the
// agent reads it the same way and registers there.
TEST_F(StartupTest, ABackendUrlWithOneSlashIsReadAsABrowserReadsIt) {
  std::string one_slash = backend_.https_url();
  ASSERT_EQ(one_slash.rfind("https://", 0), 0u);
  one_slash.erase(6, 1);
  AgentProcess set(setup_.options({"set-setting", "dorvale_url", one_slash}));
  ASSERT_EQ(set.wait_for_exit(30s), 0) << set.stderr_text();
  EXPECT_EQ(set.stdout_text(), "Setting 'dorvale_url' set to '" + one_slash + "'\n");
  EXPECT_EQ(setup_.db.query("SELECT value FROM settings WHERE key = 'dorvale_url'")[0][0],
            one_slash);

  setup_.write_token("tok-one-slash");
  AgentProcess agent(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << agent.stderr_text();
  stop_with_ctrl_c(agent);
  const auto registrations = backend_.requests("register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["response"]["status"], 200);
}

// URL settings are taken as the URL standard reads them and requested as it writes them: the
// backend receives the settings' paths as written (a lone "%", "%zz", "|", "[" and "]" kept,
// "..%2f" a segment like any other), with the API paths resolved against them, and nothing is
// encoded a second time.
TEST_F(StartupTest, UrlSettingsAreRequestedAsTheStandardWritesThem) {
  const std::string origin = backend_.https_url().substr(0, backend_.https_url().size() - 1);
  const std::string host = origin.substr(std::string("https://").size());
  const std::string wss = backend_.wss_url();
  const std::pair<std::string, std::string> settings[] = {
      {"dorvale_url", origin + "/a%zz/%/|x|[y]/..%2f/b?q={z}#f"},
      {"sockets_url", wss.substr(0, wss.find("/v2/device")) + "/s%zz/|t|[u]/..%2f/v2/device?v={2}"},
  };
  for (const auto& [key, value] : settings) {
    AgentProcess set(setup_.options({"set-setting", key, value}));
    ASSERT_EQ(set.wait_for_exit(30s), 0) << set.stderr_text();
    EXPECT_EQ(set.stdout_text(), "Setting '" + key + "' set to '" + value + "'\n");
  }
  setup_.set("log_level", "DEBUG");
  setup_.write_token("tok-urls");
  AgentProcess agent(setup_.options());
  ASSERT_TRUE(backend_.wait_for("connections", {{"joined", true}}, 1, 60s))
      << agent.stderr_text() << quarn::testing::read_file(setup_.log_file());
  stop_with_ctrl_c(agent);

  auto header = [](const nlohmann::json& record, const std::string& name) {
    for (const auto& h : record["headers"]) {
      if (h[0] == name) return h[1].get<std::string>();
    }
    return std::string("<absent>");
  };
  const std::string base = "/a%zz/%/|x|[y]/..%2f/";
  struct Expected {
    const char* endpoint;
    std::string path;
    std::string query;
  };
  const Expected expected[] = {
      {"manifest", base + "v1/devices/release-channels/stable/manifest.json", "os=windows"},
      {"register", base + "v1/devices/register", ""},
      {"auth_challenge", base + "v1/devices/auth-challenge", ""},
      {"auth_token", "/v1/devices/auth-token", ""},
      {"websocket", "/s%zz/|t|[u]/..%2f/v2/device", "device_id=" + setup_.device_id},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.endpoint);
    const auto records = backend_.requests(e.endpoint);
    ASSERT_FALSE(records.empty());
    for (const auto& r : records) {
      EXPECT_EQ(r["path"], e.path);
      EXPECT_EQ(r["query"], e.query);
      EXPECT_EQ(header(r, "Host"), host);
    }
  }
  EXPECT_TRUE(backend_.requests("unknown").empty()) << backend_.requests("unknown").dump();
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_NE(
      log.find("Getting auth for websocket connection: " + wss.substr(0, wss.find("/v2/device")) +
               "/s%zz/|t|[u]/..%2f/v2/device?device_id=" + setup_.device_id),
      std::string::npos)
      << log;
}

// A stored URL holding a C1 control (written into the table by hand, or taken by an earlier
// version) is not used: the start says so at ERROR, the value shown escaped, with the built-in
// URL it uses instead, and leaves the value stored. get-all-settings shows it escaped, as JSON
// escapes it.
TEST_F(StartupTest, StoredUrlsTheAgentRefusesAreSaidAtStartAndShownEscaped) {
  const std::string api = "https://dorvale\xC2\x85.example/";  // NEL
  const std::string ws =
      "wss://sockets.example/\xC2\x9B"
      "2J/v2/device";  // CSI
  setup_.set("dorvale_url", api);
  setup_.set("sockets_url", ws);
  setup_.mark_registered();
  {
    AgentProcess agent(setup_.options());
    const bool said =
        quarn::testing::wait_for_file_text(setup_.log_file(), "Invalid stored sockets_url", 60s);
    // The built-in backend is not there: the agent is stopped, not asked to end.
    agent.send_signal(SIGKILL);
    EXPECT_TRUE(agent.wait_for_exit(30s).has_value());
    ASSERT_TRUE(said) << agent.stderr_text() << quarn::testing::read_file(setup_.log_file());
  }
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_NE(log.find("[ERROR] -> Invalid stored dorvale_url: control character in URL, got: "
                     "https://dorvale\\u{85}.example/; using the built-in " +
                     store::db::default_dorvale_url().href() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR] -> Invalid stored sockets_url: control character in URL, got: "
                     "wss://sockets.example/\\u{9b}2J/v2/device; using the built-in " +
                     store::db::default_sockets_url().href() + "\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\xC2\x85"), std::string::npos);
  EXPECT_EQ(log.find("\xC2\x9B"), std::string::npos);
  // Nothing stored was changed.
  EXPECT_EQ(setup_.db.query("SELECT value FROM settings WHERE key = 'dorvale_url'")[0][0], api);
  EXPECT_EQ(setup_.db.query("SELECT value FROM settings WHERE key = 'sockets_url'")[0][0], ws);

  AgentProcess all(setup_.options({"get-all-settings"}));
  ASSERT_EQ(all.wait_for_exit(30s), 0) << all.stderr_text();
  const std::string shown = all.stdout_text();
  EXPECT_NE(shown.find("\n  \"dorvale_url\": \"https://dorvale\\u0085.example/\",\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\n  \"sockets_url\": \"wss://sockets.example/\\u009b2J/v2/device\""),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\n  \"device_id\": \"" + setup_.device_id + "\",\n"), std::string::npos)
      << shown;
}

TEST_F(StartupTest, MissingTokenFileIsFatal) {
  AgentProcess agent(setup_.options());
  EXPECT_EQ(agent.wait_for_exit(60s), 101) << agent.stderr_text();
  // The message names the file, so whoever installs the agent knows where the token belongs.
  const std::string token_file = (setup_.options().data_dir / "token").string();
  EXPECT_NE(agent.stderr_text().find("Unable to read required token file " + token_file),
            std::string::npos)
      << agent.stderr_text();
  EXPECT_NE(quarn::testing::read_file(setup_.log_file())
                .find("[ERROR] -> Unable to read required token file " + token_file),
            std::string::npos);
  EXPECT_TRUE(backend_.requests("register").empty());
  // This is where a new installation stops the first time: the place is named within the
  // repository, and the line after the message says what to do.
  const std::string err = agent.stderr_text();
  EXPECT_NE(err.find("panicked at agent/client/src/client/backend/dorvale_client.cpp:"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(fs::path(QUARN_TESTS_SOURCE_DIR).parent_path().string()), std::string::npos)
      << err;
  EXPECT_NE(err.find("Unable to read required token file " + token_file +
                     "\nWrite the registration token that the backend issued into " + token_file +
                     " (mode 0600), then start the agent again"),
            std::string::npos)
      << err;
}

// A fatal error of the real start is posted to the crash-report endpoint before the process ends.
TEST_F(StartupTest, AFatalStartIsReportedToTheCrashEndpoint) {
  quarn::testing::TestHttpServer listener(
      [](const quarn::testing::ReceivedRequest&) { return quarn::testing::http_reply(200, ""); });
  auto options = setup_.options();
  options.env["KIV_CRASH_REPORT_URL"] = listener.url("/api/1/store/");
  AgentProcess agent(options);
  EXPECT_EQ(agent.wait_for_exit(60s), 101) << agent.stderr_text();
  const auto got = listener.requests();
  ASSERT_EQ(got.size(), 1u) << agent.stderr_text();
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/1/store/");
  EXPECT_NE(got[0].body.find("Unable to read required token file"), std::string::npos)
      << got[0].body;
}

TEST_F(StartupTest, SecondInstanceExitsWithOne) {
  setup_.standins.answer_when(quarn::testing::kPowerShellProgram,
                              "Get-Process -Name 'kiv-lumo-agent'", {.stdout_bytes = " 2\r\n"});
  AgentProcess agent(setup_.options());
  EXPECT_EQ(agent.wait_for_exit(30s), 1) << agent.stderr_text();
  EXPECT_NE(agent.stderr_text().find(
                "KIV Lumo Agent: There's currently another instance of the agent running"),
            std::string::npos)
      << agent.stderr_text();
  // Nothing else started: no store start (no log), no backend traffic.
  EXPECT_FALSE(fs::exists(setup_.log_file()));
  EXPECT_TRUE(backend_.requests().empty());
}

// Two agents on one data folder would both register, connect and run every task: the second
// stops at once with the instance check's text while the first runs on. The settings commands
// still work beside the running agent, and a start after the first has died (even killed) runs.
TEST_F(StartupTest, ASecondAgentOnTheSameDataFolderStopsWhileTheFirstRuns) {
  setup_.mark_registered();
  std::optional<AgentProcess> first(std::in_place, setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << first->stderr_text();

  AgentProcess second(setup_.options());
  EXPECT_EQ(second.wait_for_exit(30s), 1) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find(
                "KIV Lumo Agent: There's currently another instance of the agent running"),
            std::string::npos)
      << second.stderr_text();
  EXPECT_TRUE(first->running());
  // The second reached neither the store nor the backend: one start's requests and lines.
  EXPECT_EQ(backend_.requests("manifest").size(), 1u);
  EXPECT_FALSE(wait_for_ctrl_c_line(setup_, 2, 0s));

  AgentProcess get(setup_.options({"get-setting", "device_id"}));
  EXPECT_EQ(get.wait_for_exit(30s), 0) << get.stderr_text();
  EXPECT_EQ(get.stdout_text(), setup_.device_id + "\n");

  first->send_signal(SIGKILL);
  EXPECT_EQ(first->wait_for_exit(30s), 128 + SIGKILL);
  first.reset();
  AgentProcess again(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 2, 60s)) << again.stderr_text();
  stop_with_ctrl_c(again);
}

// Whatever lies in the data folder can be removed under the running agent (an earlier version's
// lock file, say): the second agent still stops, and the folder holds nothing new for it.
TEST_F(StartupTest, ASecondAgentStopsEvenWithEveryLockFileRemoved) {
  setup_.mark_registered();
  const fs::path old_lock = setup_.data_dir() / "KIVLumoAgent.lock";
  quarn::testing::write_file(old_lock, "");
  AgentProcess first(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << first.stderr_text();
  fs::remove(old_lock);

  AgentProcess second(setup_.options());
  EXPECT_EQ(second.wait_for_exit(30s), 1) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find(
                "KIV Lumo Agent: There's currently another instance of the agent running"),
            std::string::npos)
      << second.stderr_text();
  EXPECT_TRUE(first.running());
  EXPECT_EQ(backend_.requests("manifest").size(), 1u);
  EXPECT_FALSE(fs::exists(old_lock));
  stop_with_ctrl_c(first);
}

// With the default log kind a console shows nothing of the agent's progress by itself: it is
// told once where the log goes, and the log says at its default level when the agent has joined
// its channel. Here the system log is the test's socket, or absent (the log falls back to the
// file).
TEST_F(StartupTest, TheConsoleIsToldWhereTheLogGoesWhichSaysWhenTheAgentIsConnected) {
  // Registered with the backend by the first start, so that it takes the device's key.
  setup_.write_token("tok-log");
  const std::string joined = "Connected: joined the channel device:" + setup_.device_id;
  const std::string advice =
      "; to see the log here: kiv-lumo-agent set-setting log_provider "
      "Terminal\n";
  {
    SCOPED_TRACE("no system log");
    AgentProcess agent(setup_.options());
    ASSERT_TRUE(quarn::testing::wait_for_file_text(setup_.log_file(), "[INFO] -> " + joined, 60s))
        << agent.stderr_text() << quarn::testing::read_file(setup_.log_file());
    EXPECT_EQ(agent.stdout_text(),
              "KIV Lumo Agent logs at INFO and above to " + setup_.log_file().string() + advice);
    stop_with_ctrl_c(agent);
  }
  {
    SCOPED_TRACE("the system log");
    quarn::testing::NotifySocket system_log;
    auto options = setup_.options();
    options.env["KIV_EVENT_LOG_SOCKET"] = system_log.path();
    AgentProcess agent(options);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> record = system_log.next(1s);
      seen = record && record->starts_with("<30>") &&
             record->ends_with(" KIVLumoAgent[" + std::to_string(agent.pid()) + "]: " + joined);
    }
    EXPECT_TRUE(seen) << agent.stderr_text();
    EXPECT_EQ(agent.stdout_text(),
              "KIV Lumo Agent logs at INFO and above to the system-log socket " +
                  system_log.path() + " (source KIVLumoAgent)" + advice);
    stop_with_ctrl_c(agent);
  }
}

TEST_F(StartupTest, ZeroScanPermitsAreTakenAsOneAndZeroDownloadersStartNone) {
  setup_.mark_registered();
  setup_.set("concurrent_package_downloads", "0");
  setup_.set("concurrent_scans", "0");
  setup_.set("log_level", "TRACE");
  AgentProcess agent(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << agent.stderr_text();
  // The download clean-up still runs; its first pass may log just after the start's last line.
  EXPECT_TRUE(quarn::testing::wait_for_file_text(
      setup_.log_file(), "[polling::clean_downloads_loop] Cleaning up old downloads", 30s))
      << quarn::testing::read_file(setup_.log_file());
  stop_with_ctrl_c(agent);
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_NE(log.find("[WARN] -> concurrent_scans is 0; using 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("concurrent_package_downloads"), std::string::npos) << log;
  EXPECT_EQ(log.find("Spawning background downloader"), std::string::npos) << log;
}

TEST_F(StartupTest, NewerSignedReleaseIsInstalledThenThrottled) {
  setup_.mark_registered();
  const std::string installer = "signed agent installer";
  const std::string path = backend_.put_file("KIVLumoAgent-5.12.0.msi", installer);
  backend_.set_manifest("stable",
                        {{"version", "5.12.0"},
                         {"sha256", core::crypto::hex_encode(core::crypto::sha256(installer))},
                         {"url", backend_.https_url() + path.substr(1)}});
  const fs::path updates = setup_.data_dir() / "Updates";
  {
    AgentProcess agent(setup_.options());
    // The installer runs after the 10-second pause; the agent then waits for it to end the
    // process, as a real installer does. Here the test ends it.
    ASSERT_TRUE(quarn::testing::wait_until(
        [&] { return !setup_.standins.calls(quarn::testing::kMsiexecProgram).empty(); }, 60s))
        << agent.stderr_text();
    agent.send_signal(SIGKILL);
    agent.wait_for_exit(10s);
  }
  const auto calls = setup_.standins.calls(quarn::testing::kMsiexecProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "/i", (updates / "KIVLumoAgent-5.12.0.msi").string(), "/quiet",
                               "/qn", "/norestart", "/L*V", (updates / "install.log").string()}));
  EXPECT_EQ(quarn::testing::read_file(updates / "KIVLumoAgent-5.12.0.msi"), installer);
  EXPECT_EQ(backend_.requests("download").size(), 1u);
  const std::string log = quarn::testing::read_file(setup_.log_file());
  EXPECT_NE(log.find("New agent version found, current: '5.11.9' new: '5.12.0'"), std::string::npos)
      << log;

  // Within the hour the same release is not attempted again: the start goes on to the end.
  AgentProcess again(setup_.options());
  ASSERT_TRUE(wait_for_ctrl_c_line(setup_, 1, 60s)) << again.stderr_text();
  stop_with_ctrl_c(again);
  EXPECT_EQ(setup_.standins.calls(quarn::testing::kMsiexecProgram).size(), 1u);
  EXPECT_EQ(backend_.requests("download").size(), 1u);
  EXPECT_EQ(backend_.requests("manifest").size(), 2u);
}

}  // namespace
}  // namespace quarn
