/*
 * For each test, resets the shared backend, builds a fresh `AgentSetup`, and then either writes
 * the registration token or makes the device known to the backend. `TearDown` stops any agent
 * still running before the setup is dropped.
 */
#include "support/store/agent_end_to_end.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/core/temp_dir.h"

namespace quarn::testing {

using namespace std::chrono_literals;

void AgentEndToEndTest::SetUp() {
  backend().reset();
  setup_.emplace(backend());
  if (!registration_token_.empty()) {
    setup_->write_token(registration_token_);
    return;
  }
  // On failure, `ASSERT_TRUE` returns from `SetUp`, and the test does not run.
  ASSERT_TRUE(setup_->make_known_to_backend());
}

void AgentEndToEndTest::TearDown() {
  if (agent_ && agent_->running()) {
    agent_->send_signal(SIGINT);
    (void)agent_->wait_for_exit(30s);
  }
  // The agent is reset before `setup_`, so the process is gone before its data folder is released.
  agent_.reset();  // kills what is left of it
  setup_.reset();
}

void AgentEndToEndTest::start_agent(const std::map<std::string, std::string>& env,
                                    const std::vector<std::filesystem::path>& path_first) {
  AgentProcess::Options options = setup_->options();
  options.path_prefix.insert(options.path_prefix.begin(), path_first.begin(), path_first.end());
  for (const auto& [k, v] : env) options.env[k] = v;
  agent_.emplace(std::move(options));
}

nlohmann::json AgentEndToEndTest::start_and_join(
    std::size_t joined_before, const std::map<std::string, std::string>& env,
    const std::vector<std::filesystem::path>& path_first) {
  start_agent(env, path_first);
  // For example, `joined_before` 1 waits for a second joined record, as after a restart.
  auto joined = backend().wait_for("connections", {{"joined", true}}, joined_before + 1, 60s);
  EXPECT_TRUE(joined) << agent_->stderr_text() << log();
  // On timeout this returns null JSON, and the `EXPECT` above has already failed the test.
  return joined ? joined->back() : nlohmann::json();
}

std::string AgentEndToEndTest::log() const { return read_file(setup_->log_file()); }

}  // namespace quarn::testing
