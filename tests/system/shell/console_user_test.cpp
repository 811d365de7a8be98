#include "system/shell/console_user.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/folder_handle.h"
#include "support/core/access_lists.h"
#include "support/core/no_acl_volume.h"
#include "support/core/temp_dir.h"
#include "support/core/test_user.h"

// Platform headers.
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::system::shell {
namespace {

namespace fs = std::filesystem;
using quarn::testing::access_list_text;
using quarn::testing::ListKind;
using quarn::testing::rights_of;
using quarn::testing::ScopedEnv;
using quarn::testing::set_access_list;
using quarn::testing::TempDir;
using quarn::testing::TestUser;

// A step folder deep in folders of the test's own, as the agent's are: top / above / loc (the
// download location) / task / step, with a file in the step folder. `top` lets every account pass
// (the machine's folders above a location usually do); what lies between is arranged per case.
class FolderGrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "access lists of root's folders for other users need root";
    console_ = std::make_unique<TestUser>();
    other_ = std::make_unique<TestUser>();
    if (!console_->ok() || !other_->ok()) GTEST_SKIP() << "could not create the test users";
    ASSERT_EQ(::chmod(top_.path().c_str(), 0711), 0);
    env_ = std::make_unique<ScopedEnv>(std::string(kTestConsoleUserVariable), console_->name());
    auto user = find_console_user();
    ASSERT_TRUE(user.ok()) << user.error().display();
    user_.emplace(*user);
  }

  struct Tree {
    fs::path above, loc, task, step;
  };
  // A fresh tree below `top` named `name`, each folder root's and private (0700).
  Tree make_tree(const std::string& name, const std::string& location = "loc") {
    return make_tree_in(top_.path(), name, location);
  }
  Tree make_tree_in(const fs::path& base, const std::string& name,
                    const std::string& location = "loc") {
    Tree t;
    t.above = base / name;
    t.loc = t.above / location;
    t.task = t.loc / "task";
    t.step = t.task / "step";
    fs::create_directories(t.step);
    for (const fs::path& p : {t.above, t.loc, t.task, t.step}) ::chmod(p.c_str(), 0700);
    quarn::testing::write_file(t.step / "asset.txt", "asset");
    ::chmod((t.step / "asset.txt").c_str(), 0600);
    return t;
  }

  std::shared_ptr<const platform::Folder> held(const fs::path& p) {
    auto opened = platform::open_folder(p);
    EXPECT_TRUE(opened.ok()) << p;
    return std::make_shared<const platform::Folder>(std::move(*opened));
  }

  // The grant of the step folder, with the location (an operator's folder) and the task folder
  // (private to the agent) as the agent's own above it.
  core::Result<void, GrantError> grant(const Tree& t) {
    auto step = held(t.step);
    return grant_folder_access(*user_, *step, {{held(t.task), true}, {held(t.loc), false}});
  }

  // Everything a refused grant must leave as it was.
  struct Snapshot {
    std::vector<std::string> lists;
    std::vector<std::string> rights;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(const Tree& t) {
    Snapshot s;
    for (const fs::path& p : {t.above, t.loc, t.task, t.step, t.step / "asset.txt"}) {
      s.lists.push_back(access_list_text(p) + " / " + access_list_text(p, ListKind::Default));
      s.rights.push_back(rights_of(*console_, p) + " " + rights_of(*other_, p));
    }
    return s;
  }

  TempDir top_;
  std::unique_ptr<TestUser> console_, other_;
  std::unique_ptr<ScopedEnv> env_;
  std::optional<ConsoleUser> user_;
};

std::string user_entry(const TestUser& u, const char* perms) {
  return "u:" + std::to_string(u.uid()) + ":" + perms;
}

// The folders above the agent's own are never changed: the user passes them already (as the
// kernel decides it: by others' rights, a group of theirs or an entry of their own under the
// mask) or the grant is refused, naming them, with nothing changed anywhere.
TEST_F(FolderGrantTest, AFolderAboveThatIsNotTheAgentsIsPassedAsItIsOrTheGrantIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool passes;
  };
  const std::string other_rwx = user_entry(*other_, "rwx");
  const std::string console_x = user_entry(*console_, "--x");
  const Case cases[] = {
      {"everyone may pass", [](const fs::path& p) { ::chmod(p.c_str(), 0711); }, true},
      {"a group of theirs may pass",
       [&](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, console_->group_id()), 0);
         ::chmod(p.c_str(), 0710);
       },
       true},
      {"their own entry, let through by the mask",
       [&](const fs::path& p) {
         set_access_list(p, "u::rwx," + console_x + ",g::---,m::--x,o::---");
       },
       true},
      {"private to root", [](const fs::path&) {}, false},
      {"their own entry, switched off by the mask",
       [&](const fs::path& p) {
         set_access_list(p, "u::rwx," + console_x + ",g::---,m::---,o::---");
       },
       false},
      {"another account's entry, switched off by the mask",
       [&](const fs::path& p) {
         set_access_list(p, "u::rwx," + other_rwx + ",g::---,m::---,o::---");
       },
       false},
      // A group entry of theirs that does not let them through shuts out what others may do.
      {"a group of theirs that may not pass, others may",
       [&](const fs::path& p) {
         ASSERT_EQ(::chown(p.c_str(), 0, console_->group_id()), 0);
         ::chmod(p.c_str(), 0701);
       },
       false},
      // With the group bits (the mask) all off the kernel skips the list: the mode alone decides.
      {"an entry of theirs that shuts them out, under a mask of ---, others may pass",
       [&](const fs::path& p) {
         set_access_list(p, "u::rwx," + user_entry(*console_, "---") + ",g::---,m::---,o::--x");
       },
       true},
      {"a group of theirs with an entry under a mask of ---, others may not pass",
       [&](const fs::path& p) {
         set_access_list(
             p, "u::rwx,g:" + std::to_string(console_->group_id()) + ":--x,g::---,m::---,o::---");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t = make_tree("case" + std::to_string(n++));
    c.arrange(t.above);
    const Snapshot before = snapshot(t);
    // The judgement is the kernel's own.
    ASSERT_EQ(rights_of(*console_, t.above).back() == 'x', c.passes)
        << rights_of(*console_, t.above);
    auto granted = grant(t);
    if (c.passes) {
      ASSERT_TRUE(granted.ok()) << granted.error().refusal << granted.error().code;
      EXPECT_EQ(rights_of(*console_, t.step / "asset.txt"), "r-x");
      EXPECT_EQ(snapshot(t).lists[0], before.lists[0]);  // `above` as it was
      EXPECT_EQ(rights_of(*other_, t.above), before.rights[0].substr(4));
      continue;
    }
    ASSERT_FALSE(granted.ok());
    EXPECT_EQ(granted.error().stage, GrantError::Stage::Refused);
    EXPECT_EQ(granted.error().refusal,
              "user '" + console_->name() + "' cannot pass through '" + t.above.string() +
                  "', which the agent does not change: give that user a way through (x for them "
                  "in an access-list entry, for a group of theirs, or for everyone)");
    EXPECT_EQ(snapshot(t), before);
  }
}

// On the agent's own folders the mask grows by what the user's entry needs and nothing more: an
// entry of another account that the mask keeps off stays off. On the operator's folder (the
// location) such an entry refuses the grant; on a folder private to the agent it is dropped.
TEST_F(FolderGrantTest, NoEntryOfAnotherAccountIsSwitchedOnByTheMask) {
  struct Case {
    const char* name;
    bool on_location;  // else on the task folder
    std::string list;  // with "OTHER" for the other account's entry
    bool refused;
    std::string other_entry_after;  // in the list after a grant ("" for none)
    // For a refusal: the entries named and the operator's remedy, "LOC" for the location.
    std::string why = {};
  };
  const std::string named_other =
      "user '" + other_->name() + "' (id " + std::to_string(other_->uid()) + ")";
  const Case cases[] = {
      {"location: an entry kept off", true, "u::rwx,OTHER:rwx,g::---,m::---,o::---", true, "",
       "(" + named_other +
           " rwx; mask ---); to let the user in, cut it to what the mask lets through now, "
           "keeping the mask as it is (setfacl -n -m 'u:" +
           std::to_string(other_->uid()) + ":---' 'LOC')"},
      {"location: an entry let through already", true, "u::rwx,OTHER:r-x,g::---,m::r-x,o::---",
       false, "r-x"},
      {"location: a group entry kept off", true, "u::rwx,g::r-x,m::---,o::---", true, "",
       "(its group r-x; mask ---); to let the user in, cut it to what the mask lets through now, "
       "keeping the mask as it is (setfacl -n -m 'g::---' 'LOC')"},
      {"location: entries an earlier grant left, under a mask chmod cut to ---", true,
       "u::rwx,OTHER:--x,g:" + std::to_string(other_->group_id()) + ":r-x,g::---,m::---,o::---",
       true, "",
       "(" + named_other + " --x, group '" + other_->group() + "' (id " +
           std::to_string(other_->group_id()) +
           ") r-x; mask ---); to let the user in, cut them to what the mask lets through now, "
           "keeping the mask as it is (setfacl -n -m 'u:" +
           std::to_string(other_->uid()) + ":---,g:" + std::to_string(other_->group_id()) +
           ":---' 'LOC')"},
      {"task folder: an entry kept off", false, "u::rwx,OTHER:rwx,g::---,m::---,o::---", false, ""},
      {"task folder: an entry partly let through", false, "u::rwx,OTHER:rwx,g::---,m::r--,o::---",
       false, "r--"},
  };
  const std::string other = "u:" + std::to_string(other_->uid());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t = make_tree("mask" + std::to_string(n++));
    ::chmod(t.above.c_str(), 0711);
    const fs::path target = c.on_location ? t.loc : t.task;
    std::string list = c.list;
    if (const auto at = list.find("OTHER"); at != std::string::npos) list.replace(at, 5, other);
    set_access_list(target, list);
    const Snapshot before = snapshot(t);
    auto granted = grant(t);
    if (c.refused) {
      ASSERT_FALSE(granted.ok());
      EXPECT_EQ(granted.error().stage, GrantError::Stage::Refused);
      std::string why = c.why;
      for (auto at = why.find("LOC"); at != std::string::npos; at = why.find("LOC"))
        why.replace(at, 3, target.string());
      EXPECT_EQ(granted.error().refusal,
                "'" + target.string() +
                    "': its mask keeps off entries that letting the user in would switch on " +
                    why);
      EXPECT_EQ(snapshot(t), before);
      continue;
    }
    ASSERT_TRUE(granted.ok()) << granted.error().refusal << granted.error().code;
    // The other account may do on every folder what it could before, no more.
    const Snapshot now = snapshot(t);
    for (std::size_t i = 0; i < before.rights.size(); ++i) {
      EXPECT_EQ(now.rights[i].substr(4), before.rights[i].substr(4)) << i;
    }
    const std::string after = access_list_text(target);
    const auto entry = after.find(other + ":");
    if (c.other_entry_after.empty()) {
      EXPECT_EQ(entry, std::string::npos) << after;
    } else {
      EXPECT_NE(after.find(other + ":" + c.other_entry_after), std::string::npos) << after;
    }
    EXPECT_NE(after.find(user_entry(*console_, "--x")), std::string::npos) << after;
    EXPECT_EQ(rights_of(*console_, t.step / "asset.txt"), "r-x");
  }
}

// The command a refused grant prints is pasted into a root shell as it stands, whatever the
// location's name and the accounts' names hold: it runs nothing else, keeps every account's rights
// on the location as the kernel judges them, and the next grant lets the user in, still opening
// the location to nobody else.
TEST_F(FolderGrantTest, TheCommandARefusalPrintsKeepsEveryAccountsRightsAndOpensTheWay) {
  TestUser bob{TestUser::WithSpace{}};
  TestUser carol, dave;
  if (!bob.ok() || !carol.ok() || !dave.ok()) GTEST_SKIP() << "could not create the test users";
  ASSERT_NE(bob.name().find(' '), std::string::npos);
  const std::string b = std::to_string(bob.uid());
  const std::string d = std::to_string(dave.group_id());
  struct Case {
    const char* name;
    std::string list;   // the location's; its group is carol's own
    std::string after;  // the list once the printed command ran
  };
  const Case cases[] = {
      // Dropping bob's entry (setfacl -x) would work the mask out again: r-x for carol's group.
      {"a user and the owning group, both kept off", "u::rwx,u:" + b + ":r-x,g::r-x,m::---,o::---",
       "u::rwx,u:" + b + ":---,g::---,m::---,o::---"},
      // Only bob's x would be switched on; dave's group's write stays off under the grown mask.
      {"a group that holds write alone",
       "u::rwx,u:" + b + ":r-x,g::---,g:" + d + ":-w-,m::---,o::---",
       "u::rwx,u:" + b + ":---,g::---,g:" + d + ":-w-,m::---,o::---"},
      {"entries let through in part", "u::rwx,u:" + b + ":rwx,g::r-x,g:" + d + ":r-x,m::r--,o::---",
       "u::rwx,u:" + b + ":r--,g::r--,g:" + d + ":r--,m::r--,o::---"},
  };
  auto others = [&](const fs::path& p) {
    return rights_of(bob, p) + " " + rights_of(carol, p) + " " + rights_of(dave, p) + " " +
           rights_of(*other_, p);
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree t = make_tree("cmd" + std::to_string(n++), "it's $(touch marker) \"dl\"");
    ::chmod(t.above.c_str(), 0711);
    ASSERT_EQ(::chown(t.loc.c_str(), 0, carol.group_id()), 0);
    set_access_list(t.loc, c.list);
    const std::string rights_before = others(t.loc);

    auto refused = grant(t);
    ASSERT_FALSE(refused.ok());
    ASSERT_EQ(refused.error().stage, GrantError::Stage::Refused);
    const std::string& why = refused.error().refusal;
    if (why.find("u:" + b + ":") != std::string::npos) {
      EXPECT_NE(why.find("user '" + bob.name() + "' (id " + b + ")"), std::string::npos) << why;
    }
    const auto commands = quarn::testing::printed_setfacl_commands(why);
    ASSERT_EQ(commands.size(), 1u) << why;
    TempDir shell_dir;
    std::string output;
    EXPECT_EQ(quarn::testing::run_in_shell(commands[0], shell_dir.path(), &output), 0)
        << commands[0] << ": " << output;
    EXPECT_FALSE(fs::exists(shell_dir / "marker"));
    EXPECT_FALSE(fs::exists(t.above / "marker"));
    EXPECT_EQ(access_list_text(t.loc), c.after);
    EXPECT_EQ(others(t.loc), rights_before);

    auto granted = grant(t);
    ASSERT_TRUE(granted.ok()) << granted.error().refusal << granted.error().code;
    EXPECT_EQ(rights_of(*console_, t.step / "asset.txt"), "r-x");
    EXPECT_EQ(others(t.loc), rights_before);
  }
}

// On a file system that keeps no access lists the grant is refused before anything changes,
// whether the file system says so on reading a list or only on writing one (FUSE ones give a
// list made from the mode), and the refusal says what the operator can do: choose another
// download location, or, where the folder lies in the data folder (the default location), set
// one.
TEST_F(FolderGrantTest, AFileSystemWithoutAccessListsRefusesTheGrantAndSaysWhatApplies) {
  using Kind = quarn::testing::NoAclVolume::Kind;
  for (const Kind kind : {Kind::Btrfs, Kind::Fuse}) {
    SCOPED_TRACE(kind == Kind::Btrfs ? "btrfs noacl" : "FUSE without xattrs");
    quarn::testing::NoAclVolume volume(kind);
    if (!volume.mounted()) {
      std::cout << "skipped: " << volume.why_not() << "\n";
      continue;
    }
    for (const bool in_data_folder : {false, true}) {
      const Tree t = make_tree_in(volume.path(), in_data_folder ? "data" : "elsewhere");
      const Snapshot before = snapshot(t);
      auto step = held(t.step);
      auto granted = grant_folder_access(
          *user_, *step, {{held(t.task), true}, {held(t.loc), false, in_data_folder}});
      ASSERT_FALSE(granted.ok());
      EXPECT_EQ(granted.error().stage, GrantError::Stage::Refused);
      const std::string why =
          "'" + t.step.string() +
          "': its file system keeps no access lists, so the user cannot be let in without "
          "letting in every other account; ";
      EXPECT_EQ(granted.error().refusal,
                why + (in_data_folder
                           ? "it lies in the data folder, where the download location is unless "
                             "another is set: set download_location to a folder on a file system "
                             "that keeps them"
                           : "choose a download location on a file system that keeps them"));
      EXPECT_EQ(snapshot(t), before);
    }
  }
}

// What a grant leaves on folders without entries of anyone else's: the user passes the agent's
// folders above and reads the step folder and what is in it, now and later; nobody else gains
// anything, and the mode shows the mask's pass-through alone.
TEST_F(FolderGrantTest, TheUserPassesTheAgentsFoldersAndReadsTheStepFolder) {
  const Tree t = make_tree("plain");
  ::chmod(t.above.c_str(), 0711);
  ASSERT_TRUE(grant(t).ok());
  const std::string console = std::to_string(console_->uid());
  EXPECT_EQ(access_list_text(t.loc), "u::rwx,u:" + console + ":--x,g::---,m::--x,o::---");
  EXPECT_EQ(access_list_text(t.task), access_list_text(t.loc));
  EXPECT_EQ(access_list_text(t.loc, ListKind::Default), "");
  EXPECT_EQ(access_list_text(t.step), "u::rwx,u:" + console + ":r-x,g::---,m::r-x,o::---");
  EXPECT_EQ(access_list_text(t.step, ListKind::Default), access_list_text(t.step));
  EXPECT_EQ(access_list_text(t.step / "asset.txt"),
            "u::rw-,u:" + console + ":r-x,g::---,m::r-x,o::---");
  for (const fs::path& p : {t.loc, t.task}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u) << p;
    EXPECT_EQ(rights_of(*console_, p), "--x") << p;
  }
  EXPECT_EQ(rights_of(*console_, t.step), "r-x");
  EXPECT_EQ(rights_of(*other_, t.step / "asset.txt"), "---");
  // A second grant finds the way open and changes nothing.
  const Snapshot once = snapshot(t);
  ASSERT_TRUE(grant(t).ok());
  EXPECT_EQ(snapshot(t), once);
}

}  // namespace
}  // namespace quarn::system::shell
