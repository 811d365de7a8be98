#pragma once

// The fixture of an end-to-end suite: one local test backend for the whole suite (reset before
// each test), and for each test a fresh data folder (AgentSetup) for a device that is either
// already known to the backend (registered, its public key given to the backend, the agent's
// instance count answered "1") or still to register with a token. The agent is started by the
// test and stopped after it (SIGINT, then killed when it has not ended within 30 s).
//
//   class MyTest : public quarn::testing::AgentEndToEndTest {
//     void SetUp() override { AgentEndToEndTest::SetUp(); setup_->set("log_level", "TRACE"); }
//   };
//   TEST_F(MyTest, Joins) { start_and_join(); ... }

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/core/agent_process.h"
#include "support/net/shared_backend.h"
#include "support/store/agent_setup.h"

namespace quarn::testing {

class AgentEndToEndTest : public SharedBackendTest {
 protected:
  // A device the backend already knows.
  AgentEndToEndTest() = default;
  // A device that registers with this token when the agent starts.
  explicit AgentEndToEndTest(std::string registration_token)
      : registration_token_(std::move(registration_token)) {}

  void SetUp() override;
  void TearDown() override;

  // Starts the agent in the data folder with `env` added to its environment and `path_first`
  // put before the stand-ins on its PATH.
  void start_agent(const std::map<std::string, std::string>& env = {},
                   const std::vector<std::filesystem::path>& path_first = {});
  // Starts the agent (as start_agent) and waits (at most 60 s) for the backend to record
  // `joined_before` + 1 joined channels; gives the last one's connection record. A test failure,
  // with the agent's standard error and log, when it does not join (then null).
  nlohmann::json start_and_join(std::size_t joined_before = 0,
                                const std::map<std::string, std::string>& env = {},
                                const std::vector<std::filesystem::path>& path_first = {});
  // The agent's log file so far.
  std::string log() const;

  std::optional<AgentSetup> setup_;
  std::optional<AgentProcess> agent_;

 private:
  std::string registration_token_;
};

}  // namespace quarn::testing
