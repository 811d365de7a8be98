// The agent binary against backends it cannot reach or that refuse it: every failed attempt says
// why in the log (the certificate, the refused connection, the unknown name, the backend's
// refusal), not only that a request failed; so does a line about a program that is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/test_ca.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::TestBackend;

// The first line of the log that holds `start`, once it is written (at most `timeout`).
std::string wait_for_log_line(const AgentSetup& setup, const std::string& start,
                              std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string log = quarn::testing::read_file(setup.log_file());
    if (const auto at = log.find(start); at != std::string::npos) {
      const auto end = log.find('\n', at);
      if (end != std::string::npos) return log.substr(at, end - at);
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(20ms);
  }
}

class ConnectionFailuresTest : public ::testing::Test {
 protected:
  TestBackend backend_;
  AgentSetup setup_{backend_};
};

TEST_F(ConnectionFailuresTest, AFailedRegistrationNamesItsCause) {
  // A TLS server whose certificate names another host, signed by the trusted test CA.
  quarn::testing::TestHttpServer wrong_host(
      [](const quarn::testing::ReceivedRequest&) { return quarn::testing::http_reply(200, ""); },
      quarn::testing::ServerTls::WrongHost);
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/";
  struct Case {
    std::string what;
    std::string dorvale_url;
    std::filesystem::path trusted_ca;  // SSL_CERT_FILE; empty: the system's roots alone
    std::string cause;                 // a regular expression for what follows "register failed: "
  };
  const Case cases[] = {
      {"a CA the agent does not trust", backend_.https_url(), "",
       R"(TLS handshake with 127\.0\.0\.1:\d+ failed: certificate verify failed: )"
       R"(unable to get local issuer certificate)"},
      {"a certificate for another host", wrong_host.url(), quarn::testing::test_ca().ca_cert,
       R"(TLS handshake with 127\.0\.0\.1:\d+ failed: certificate verify failed: )"
       R"(hostname mismatch)"},
      {"a closed port", closed, backend_.ca_file(),
       R"(failed to connect to 127\.0\.0\.1:\d+: Connection refused)"},
      {"a name that does not resolve", "https://kiv-agent-test.invalid/", backend_.ca_file(),
       R"(failed to resolve kiv-agent-test\.invalid:443: .+)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(setup_.log_file());
    setup_.set("dorvale_url", c.dorvale_url);
    setup_.write_token("tok-failures");
    AgentProcess::Options options = setup_.options();
    options.ssl_cert_file = c.trusted_ca;
    if (c.trusted_ca.empty()) options.env["SSL_CERT_FILE"] = "";
    AgentProcess agent(options);
    const std::string line =
        wait_for_log_line(setup_, "[WARN] -> Device registration failed, reattempt in ", 60s);
    ASSERT_FALSE(line.empty()) << quarn::testing::read_file(setup_.log_file())
                               << agent.stderr_text();
    // So does the update check before it, which asks the same backend for the manifest.
    const std::string update =
        wait_for_log_line(setup_, "[ERROR] -> Autoupdate check failed: ", 0s);
    EXPECT_TRUE(std::regex_search(
        update,
        std::regex(R"(Autoupdate check failed: request to )" +
                   std::regex_replace(c.dorvale_url, std::regex(R"([.?*+()\[\]])"), R"(\$&)") +
                   R"(\S+ failed: )" + c.cause + "$")))
        << update;
    // The line keeps its form; the error after the request's URL says why.
    EXPECT_TRUE(std::regex_search(
        line,
        std::regex(R"(Device registration failed, reattempt in 1(\.\d{1,3})?s\. Error: )"
                   R"(request to )" +
                   std::regex_replace(c.dorvale_url, std::regex(R"([.?*+()\[\]])"), R"(\$&)") +
                   R"(v1/devices/register failed: )" + c.cause + "$")))
        << line;
  }
}

// Without powershell.exe on PATH the machine facts are "Unknown" and the registration goes on;
// each fact's line names the program that is missing.
TEST_F(ConnectionFailuresTest, AMissingPowerShellIsNamed) {
  setup_.write_token("tok-no-powershell");
  AgentProcess::Options options = setup_.options();
  options.path_prefix.clear();
  options.env["PATH"] = "/usr/bin:/bin";
  AgentProcess agent(options);
  EXPECT_EQ(wait_for_log_line(setup_, "[WARN] -> Unable to get device_hash: ", 60s),
            "[WARN] -> Unable to get device_hash: powershell.exe: No such file or directory (2)")
      << quarn::testing::read_file(setup_.log_file()) << agent.stderr_text();
  EXPECT_FALSE(wait_for_log_line(setup_, "Registration successful.", 60s).empty())
      << quarn::testing::read_file(setup_.log_file());
}

TEST_F(ConnectionFailuresTest, ARefusedTokenRequestGivesTheStatusAndTheBackendsReason) {
  setup_.mark_registered();
  backend_.script("auth_token",
                  {{"status", 401}, {"body", {{"error", "challenge signature does not verify"}}}});
  AgentProcess agent(setup_.options());
  const std::string line = wait_for_log_line(setup_, "Error connecting: ", 60s);
  ASSERT_FALSE(line.empty()) << quarn::testing::read_file(setup_.log_file()) << agent.stderr_text();
  EXPECT_NE(line.find("Error connecting: Token request status: 401 - error: \"challenge signature "
                      "does not verify\": no token in the answer: missing field `token`"),
            std::string::npos)
      << line;
}

// The lines of `log` that hold `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

// A refusal's body is the server's text, logged with the failure: a line break or an escape
// sequence in it is shown escaped, and no line of the log is the one it tries to write.
TEST_F(ConnectionFailuresTest, ARefusedRegistrationsBodyIsLoggedEscaped) {
  const std::string forged = "2026-01-01T00:00:00.000Z [INFO] -> forged line";
  backend_.script("register", {{"status", 400},
                               {"body", "bad token\r\n" + forged + "\x1b[2J\xc2\x85" + forged},
                               {"content_type", "text/plain"}});
  setup_.write_token("tok-forged-body");
  AgentProcess agent(setup_.options());
  const std::string line =
      wait_for_log_line(setup_, "[WARN] -> Device registration failed, reattempt in ", 60s);
  ASSERT_FALSE(line.empty()) << quarn::testing::read_file(setup_.log_file()) << agent.stderr_text();
  EXPECT_TRUE(line.ends_with("Error: Registration status: 400 - error: bad token\\r\\n" + forged +
                             "\\x1b[2J\\u{85}" + forged))
      << line;
  // Each line that holds the forged text holds it escaped, after the agent's own start.
  const std::string log = quarn::testing::read_file(setup_.log_file());
  const std::vector<std::string> holding = lines_with(log, "forged line");
  EXPECT_FALSE(holding.empty());
  for (const std::string& l : holding) {
    EXPECT_FALSE(l.starts_with("2026-01-01T00:00:00.000Z")) << l;
    EXPECT_NE(l.find("Registration status: 400 - error: bad token\\r\\n"), std::string::npos) << l;
    EXPECT_EQ(l.find_first_of("\r\x1b"), std::string::npos) << l;
  }
}

// A release channel of ".." written into the table by hand would send the manifest request to
// the folder above the release channels: the update check fails instead, and asks nothing.
TEST_F(ConnectionFailuresTest, ADotDotReleaseChannelFailsTheUpdateCheckWithoutARequest) {
  setup_.mark_registered();
  setup_.set("release_channel", "..");
  AgentProcess agent(setup_.options());
  EXPECT_EQ(wait_for_log_line(setup_, "[ERROR] -> Autoupdate check failed: ", 60s),
            "[ERROR] -> Autoupdate check failed: Url should not fail, expect is safe: Invalid "
            "release_channel, expects a text other than '.' and '..', got: ..")
      << quarn::testing::read_file(setup_.log_file()) << agent.stderr_text();
  // The start goes on past the check (to the websocket), and no request named a manifest.
  ASSERT_TRUE(backend_.wait_for("requests", {{"endpoint", "auth_challenge"}}, 1, 60s))
      << quarn::testing::read_file(setup_.log_file());
  for (const auto& r : backend_.requests()) {
    EXPECT_EQ(r["path"].get<std::string>().find("manifest"), std::string::npos) << r.dump();
  }
}

}  // namespace
}  // namespace quarn
