#include "support/store/agent_setup.h"

#include <gtest/gtest.h>

#include "core/crypto/device_keypair.h"
#include "core/data_dir.h"
#include "store/db/init.h"
#include "store/db/settings_db.h"

namespace quarn::testing {

AgentSetup::AgentSetup(TestBackend& backend) : backend_(backend) {
  // The log-settings callback is ignored.
  store::db::init_database([](const store::db::settings_db::LogSettings&) {});
  for (const auto& [key, value] : backend.agent_settings()) set(key, value);
  // `device_id` is empty when the setting is missing.
  device_id = store::db::settings_db::get("device_id").value_or("");
  standins.answer(kPowerShellProgram, {});
}

void AgentSetup::set(const std::string& key, const std::string& value) {
  core::Status st = store::db::settings_db::set(key, value);
  // A failed write is a non-fatal expectation, so setup continues.
  EXPECT_TRUE(st) << key << ": " << st.error().display();
}

void AgentSetup::mark_registered() { set("has_registered_device_id", device_id); }

bool AgentSetup::make_known_to_backend() {
  mark_registered();
  auto pair = core::crypto::read_device_keypair(
      store::db::settings_db::get("device_keypair_pem").value_or(""));
  EXPECT_TRUE(pair.ok());
  // Returning false lets the caller's `ASSERT` stop the test.
  if (!pair) return false;
  backend_.add_device(device_id, pair->public_key().pem());
  // This answers the agent's instance-count query with "1"; other PowerShell calls keep the empty
  // default.
  standins.answer_when(kPowerShellProgram, "Get-Process -Name 'kiv-lumo-agent'",
                       {.stdout_bytes = "1\r\n"});
  return true;
}

void AgentSetup::write_token(const std::string& text) {
  write_file(core::data_dir::token_file(), text);
}

AgentProcess::Options AgentSetup::options(std::vector<std::string> args) const {
  AgentProcess::Options o;
  o.args = std::move(args);
  o.data_dir = db.dir();
  o.ssl_cert_file = backend_.ca_file();
  o.path_prefix = {Standins::tools_dir()};
  o.env["KIV_STANDIN_DIR"] = standins.dir().string();
  return o;
}

}  // namespace quarn::testing
