#pragma once

// A data folder ready for the real agent binary: a migrated store with a device identity,
// pointed at a local test backend over TLS (addresses, backend key, CA file), and the stand-ins
// of PowerShell and msiexec on the agent's PATH. PowerShell answers nothing by default (so the
// instance count passes and every machine fact is "Unknown").

#include <string>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/standins.h"
#include "support/net/test_backend.h"
#include "support/store/temp_database.h"

namespace quarn::testing {

class AgentSetup {
 public:
  explicit AgentSetup(TestBackend& backend);

  const std::filesystem::path& data_dir() const { return db.dir(); }
  std::filesystem::path log_file() const { return db.dir() / "KIVLumoAgent.log"; }
  // Stores a setting directly (no validation).
  void set(const std::string& key, const std::string& value);
  // Records the current identity as registered, so no token is needed.
  void mark_registered();
  // A device the backend already knows: registered, its public key given to the backend, and the
  // agent's instance count at start answered "1" (this one alone). False (with a test failure)
  // when the stored key pair cannot be read.
  bool make_known_to_backend();
  void write_token(const std::string& text);
  // Options to start the agent in this folder with these arguments.
  AgentProcess::Options options(std::vector<std::string> args = {}) const;

  TempDatabase db;
  Standins standins;
  std::string device_id;

 private:
  TestBackend& backend_;
};

}  // namespace quarn::testing
