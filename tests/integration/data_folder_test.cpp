// The real agent binary started on a data folder that another account controls, or with links
// planted in the places of its files: it refuses to start (naming what it refused) and touches
// nothing behind the links; an empty folder of another account is taken over.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;

constexpr uid_t kNobody = 65534;

struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the agent in console mode on `data`; with no token file it ends at the latest there.
Outcome run_agent(const fs::path& data) {
  AgentProcess agent({.data_dir = data});
  Outcome out;
  out.code = agent.wait_for_exit(60s).value_or(-1);
  out.err = agent.stderr_text();
  return out;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

const char* kRefusedFolder = "Unable to use the data folder: Refusing folder ";
const char* kTokenMissing = "Unable to read required token file";

TEST(DataFolderTest, AFolderOfAnotherAccountIsRefusedUnlessEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  TempDir root;

  // The other account made the folder and a database in it: the agent must not write its key
  // there, nor read that database.
  const fs::path owned = root / "owned";
  fs::create_directory(owned);
  write_file(owned / "KIVLumoAgent.db", "");
  ASSERT_EQ(::chown(owned.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((owned / "KIVLumoAgent.db").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((owned / "KIVLumoAgent.db").c_str(), 0666), 0);
  Outcome refused = run_agent(owned);
  EXPECT_EQ(refused.code, 101) << refused.err;
  EXPECT_NE(refused.err.find(kRefusedFolder + owned.string() +
                             ": owned by another account (user id 65534) and not empty"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(fs::file_size(owned / "KIVLumoAgent.db"), 0u);
  EXPECT_EQ(stat_of(owned).st_uid, kNobody);
  EXPECT_FALSE(fs::exists(owned / "KIVLumoAgent.log"));

  // An empty one becomes the agent's own, and the start goes on to the token file.
  const fs::path empty = root / "empty";
  fs::create_directory(empty);
  ASSERT_EQ(::chown(empty.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(empty.c_str(), 0777), 0);
  Outcome taken = run_agent(empty);
  EXPECT_EQ(taken.code, 101) << taken.err;
  EXPECT_NE(taken.err.find(kTokenMissing), std::string::npos) << taken.err;
  EXPECT_EQ(stat_of(empty).st_uid, ::geteuid());
  EXPECT_EQ(stat_of(empty).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(empty / "KIVLumoAgent.db").st_uid, ::geteuid());
  EXPECT_EQ(stat_of(empty / "KIVLumoAgent.db").st_mode & 07777, 0600u);
}

// A data folder that the first start would make in a folder another account controls: that
// account could swap the folders made there for links while the agent sets them up, so the start
// ends before anything is made. A path going back with ".." from a folder still missing would
// need that folder to stay (the agent reaches the data folder by its path) and would make
// another folder private than the one it names: refused too.
TEST(DataFolderTest, AFolderTheStartCannotMakeSafelyStopsItBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  TempDir root;
  const fs::path theirs = root / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const fs::path mine = root / "mine";
  fs::create_directory(mine);
  struct Case {
    fs::path data;
    std::string refusal;
  } cases[] = {
      {theirs / "KIV" / "KIVLumoAgent", "Unable to create folder " + (theirs / "KIV").string() +
                                            ": '" + theirs.string() +
                                            "' belongs to another account (user id 65534)"},
      {mine / "new" / "x" / ".." / "KIVLumoAgent",
       "Unable to create folder " + (mine / "new" / "x" / ".." / "KIVLumoAgent").string() +
           ": '..' follows '" + (mine / "new" / "x").string() + "', which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.string());
    Outcome out = run_agent(c.data);
    EXPECT_EQ(out.code, 101) << out.err;
    EXPECT_NE(out.err.find("Unable to use the data folder: " + c.refusal + "\n"), std::string::npos)
        << out.err;
  }
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_TRUE(fs::is_empty(mine));
}

TEST(DataFolderTest, LinksInThePlacesOfItsFilesAreRefusedAndTheirTargetsKept) {
  struct Case {
    const char* name;    // the file replaced by a link
    bool start_refused;  // the start ends at the link (else the file is only not used)
  } cases[] = {
      {"KIVLumoAgent.db", true},
      {"KIVLumoAgent.db-journal", true},
      {"KIVLumoAgent.db-wal", true},
      {"KIVLumoAgent.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path data = root / "data";
    fs::create_directory(data);
    const fs::path target = root / "target";
    write_file(target, "kept");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    fs::create_symlink(target, data / c.name);

    Outcome out = run_agent(data);
    EXPECT_EQ(out.code, 101) << out.err;
    if (c.start_refused) {
      EXPECT_NE(out.err.find("Refusing " + (data / c.name).string() + ": it is a link"),
                std::string::npos)
          << out.err;
    } else {
      EXPECT_NE(out.err.find("Unable to open the log file"), std::string::npos) << out.err;
      EXPECT_NE(out.err.find(kTokenMissing), std::string::npos) << out.err;
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_EQ(stat_of(target).st_mode & 07777, 0644u);
    EXPECT_TRUE(fs::is_symlink(data / c.name));
  }
}

// The settings commands refuse what the agent's start refuses, with the start's own line: exit
// code 1 and the reason on standard error (no panic), and nothing changed behind the link.
TEST(DataFolderTest, TheSettingsCommandsRefuseALinkAsTheAgentDoes) {
  TempDir root;
  const fs::path real = root / "real";
  ASSERT_EQ(run_agent(real).code, 101);  // creates the store, then stops for want of a token
  ASSERT_TRUE(fs::exists(real / "KIVLumoAgent.db"));
  const fs::path linked_folder = root / "linked-folder";
  fs::create_directory_symlink(real, linked_folder);
  const fs::path linked_store = root / "linked-store";
  fs::create_directory(linked_store);
  ASSERT_EQ(::chmod(linked_store.c_str(), 0700), 0);
  fs::create_symlink(real / "KIVLumoAgent.db", linked_store / "KIVLumoAgent.db");

  struct Case {
    fs::path data;
    std::string refusal;
  } cases[] = {
      {linked_folder, kRefusedFolder + linked_folder.string() + ": not a folder (a link?)"},
      {linked_store, "Unable to use the database: Refusing " +
                         (linked_store / "KIVLumoAgent.db").string() + ": it is a link"},
  };
  const std::vector<std::vector<std::string>> commands = {{"get-setting", "device_id"},
                                                          {"set-setting", "max_events", "5"},
                                                          {"remove-setting", "device_id"},
                                                          {"get-all-settings"},
                                                          {"reset-device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.string());
    // The agent's own start first: the line the commands must give.
    Outcome agent = run_agent(c.data);
    EXPECT_EQ(agent.code, 101) << agent.err;
    EXPECT_NE(agent.err.find(c.refusal), std::string::npos) << agent.err;
    for (const auto& command : commands) {
      SCOPED_TRACE(command.front());
      AgentProcess run({.args = command, .data_dir = c.data});
      EXPECT_EQ(run.wait_for_exit(60s), 1) << run.stderr_text();
      EXPECT_EQ(run.stderr_text(), c.refusal + "\n");
      EXPECT_EQ(run.stdout_text(), "");
    }
  }
  // Nothing changed in the store behind the links.
  AgentProcess max_events({.args = {"get-setting", "max_events"}, .data_dir = real});
  EXPECT_EQ(max_events.wait_for_exit(60s), 1);
  EXPECT_EQ(max_events.stderr_text(), "Setting 'max_events' not found\n");
  AgentProcess device_id({.args = {"get-setting", "device_id"}, .data_dir = real});
  EXPECT_EQ(device_id.wait_for_exit(60s), 0) << device_id.stderr_text();
  EXPECT_FALSE(device_id.stdout_text().empty());
}

}  // namespace
}  // namespace quarn
