// The real agent binary run by an account that is not the agent's own (nobody) on the agent's
// data folder, as a person does who forgets sudo: the settings commands and the agent's start
// say that this account may not open the store or the folder and what to do, instead of calling
// them missing, and change nothing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db/db_pool.h"
#include "store/db/init.h"
#include "store/db/settings_db.h"
#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"
#include "support/store/temp_database.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::ScopedEnv;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// A folder in /tmp, which every account may pass through (the tests' own temporary folder is
// private to root), removed with its contents.
class PassableTempDir {
 public:
  PassableTempDir() {
    std::string tmpl = "/tmp/quarn-account-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, fs::perms(0755));
  }
  ~PassableTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome run_as_nobody(const fs::path& binary, const fs::path& data,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                   binary.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  AgentProcess agent({.args = argv, .data_dir = data, .binary = kSetpriv});
  Outcome out;
  out.code = agent.wait_for_exit(60s).value_or(-1);
  out.out = agent.stdout_text();
  out.err = agent.stderr_text();
  return out;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class ForeignAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another account";
    if (!fs::exists(kSetpriv)) GTEST_SKIP() << "no " << kSetpriv;
    // nobody runs a copy of the binary beside the data folder: the build folder may lie where
    // other accounts cannot pass (below /root, say).
    fs::copy_file(QUARN_AGENT_BINARY, binary_);
    fs::permissions(binary_, fs::perms(0755));
    // The store as the agent's first start leaves it: folder 0700 and database 0600, root's.
    ScopedEnv env("KIV_DATA_DIR", data_.string());
    store::db::db_pool::testing::reset_pool(quarn::testing::test_pool_options());
    store::db::init_database([](const store::db::settings_db::LogSettings&) {});
    device_id_ = store::db::settings_db::get("device_id").value_or("");
    ASSERT_FALSE(device_id_.empty());
    store::db::db_pool::testing::reset_pool(quarn::testing::test_pool_options());
  }

  // The stored settings, read as root.
  nlohmann::json all_settings() {
    AgentProcess agent({.args = {"get-all-settings"}, .data_dir = data_});
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << agent.stderr_text();
    return nlohmann::json::parse(agent.stdout_text(), nullptr, false);
  }

  PassableTempDir root_;
  fs::path data_ = root_.path() / "KIVLumoAgent";
  fs::path binary_ = root_.path() / "kiv-lumo-agent";
  std::string device_id_;
};

TEST_F(ForeignAccountTest, TheSettingsCommandsSayThisAccountMayNotOpenTheStore) {
  const nlohmann::json before = all_settings();
  ASSERT_TRUE(before.is_object());
  const std::string refused =
      "The agent's store " + (data_ / "KIVLumoAgent.db").string() +
      " cannot be opened by this account (permission denied): run the settings commands as root, "
      "or as the account the agent runs under\n";
  const std::vector<std::vector<std::string>> commands = {{"get-setting", "device_id"},
                                                          {"set-setting", "max_events", "5"},
                                                          {"remove-setting", "device_id"},
                                                          {"get-all-settings"},
                                                          {"reset-device"}};
  struct Case {
    const char* name;
    fs::perms folder;  // the database file stays 0600
  } cases[] = {
      {"the agent's own folder (0700)", fs::perms(0700)},
      {"a folder others may read (0755)", fs::perms(0755)},
  };
  for (const Case& c : cases) {
    fs::permissions(data_, c.folder);
    for (const auto& args : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0]);
      Outcome r = run_as_nobody(binary_, data_, args);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, refused);
    }
  }
  EXPECT_EQ(all_settings(), before);
  EXPECT_EQ(before.value("device_id", ""), device_id_);
}

TEST_F(ForeignAccountTest, TheAgentsStartSaysWhatToDoAndTouchesNothing) {
  const std::set<std::string> before = entries(data_);
  struct Case {
    const char* name;
    fs::perms folder;
    std::string reason;
  } cases[] = {
      {"the agent's own folder (0700)", fs::perms(0700),
       "Unable to use the data folder: Unable to open folder " + data_.string() +
           ": Permission denied (13)"},
      {"a folder others may read (0755)", fs::perms(0755),
       "Unable to use the data folder: Refusing folder " + data_.string() +
           ": owned by another account (user id 0) and not empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(data_, c.folder);
    Outcome r = run_as_nobody(binary_, data_, {});
    EXPECT_EQ(r.code, 101) << r.err;
    EXPECT_NE(
        r.err.find(c.reason + "\nRun the agent as root (or as the account it runs under as a "
                              "service), or give it a data folder of its own with KIV_DATA_DIR.\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(entries(data_), before);
  }
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace quarn
