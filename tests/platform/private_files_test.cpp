#include "platform/private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/made_folders_linux.h"
#include "support/core/access_lists.h"
#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using made_folders::testing::Point;
using quarn::testing::access_list_text;
using quarn::testing::has_access_list;
using quarn::testing::ListKind;
using quarn::testing::set_access_list;

constexpr unsigned kNobody = 65534;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

void own(const fs::path& p, unsigned uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

// Sets the maker's hook for a scope.
class ScopedHook {
 public:
  explicit ScopedHook(made_folders::testing::Hook hook) {
    made_folders::testing::set_hook(std::move(hook));
  }
  ~ScopedHook() { made_folders::testing::set_hook({}); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

// The data folder's missing parents (/var/lib/KIV on a first start) let every account pass and
// none list them, whatever the umask and whatever their parent hands down: they never stand
// between a console user the agent lets into its folders and those folders. The data folder
// takes no entry either. A parent already there stays as it is.
TEST(PrivateFolderTest, MissingParentsOfTheDataFolderLetEveryonePassAndNobodyList) {
  quarn::testing::TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0750), 0);
  if (::geteuid() == 0) {
    set_access_list(top.path(), "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---", ListKind::Default);
  }
  const fs::path data = top / "KIV" / "deeper" / "KIVLumoAgent";
  const mode_t umask_before = ::umask(077);
  auto made = make_private_folder(data);
  ::umask(umask_before);
  ASSERT_TRUE(made.ok()) << made.error().display();
  for (const fs::path& p : {top / "KIV", top / "KIV" / "deeper", data}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_of(p), p == data ? 0700u : 0711u);
    EXPECT_FALSE(has_access_list(p)) << access_list_text(p);
  }
  EXPECT_EQ(mode_of(top.path()), 0750u);
}

// Where the agent makes the first missing folder, no other account may change anything: one that
// could rename a folder there, or hand write rights down to what is made there, could lead the
// agent's later steps elsewhere or into the data folder. A folder that is there already is
// judged as before, wherever it lies.
TEST(PrivateFolderTest, TheFirstMissingFolderIsMadeOnlyWhereNoOtherAccountCanChangeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;  // given the folder the data folder goes in
    std::string data;                              // below it
    std::string refusal;       // after "Unable to create folder "; "{}" is that folder; empty: made
    unsigned kiv_mode = 0711;  // made: the mode of the folder on the way
  };
  const Case cases[] = {
      {"another account's folder", [](const fs::path& p) { own(p, kNobody); }, "KIV/KIVLumoAgent",
       "{}/KIV: '{}' belongs to another account (user id 65534)"},
      {"only the data folder missing, in another account's folder",
       [](const fs::path& p) { own(p, kNobody); }, "KIVLumoAgent",
       "{}/KIVLumoAgent: '{}' belongs to another account (user id 65534)"},
      {"a folder its group may write", [](const fs::path& p) { ::chmod(p.c_str(), 0770); },
       "KIV/KIVLumoAgent", "{}/KIV: '{}' may be written by other accounts (mode 0770)"},
      {"a default list that lets another account write",
       [](const fs::path& p) {
         set_access_list(p, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", ListKind::Default);
       },
       "KIV/KIVLumoAgent",
       "{}/KIV: '{}' may be written by other accounts (its default access list lets user id "
       "65534 write)"},
      {"'..' after a missing folder", [](const fs::path&) {}, "KIV/deeper/../KIVLumoAgent",
       "{}/KIV/deeper/../KIVLumoAgent: '..' follows '{}/KIV/deeper', which does not exist"},
      // Others may not rename or remove what is not theirs in root's sticky folder (/tmp).
      {"root's sticky folder", [](const fs::path& p) { ::chmod(p.c_str(), 01777); },
       "KIV/KIVLumoAgent", ""},
      {"only the data folder missing, below a default list that lets another account read",
       [](const fs::path& p) {
         fs::create_directory(p / "KIV");
         ::chmod((p / "KIV").c_str(), 0755);
         set_access_list(p / "KIV", "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---", ListKind::Default);
       },
       "KIV/KIVLumoAgent", "", 0755},
      {"a data folder already there below another account's folder",
       [](const fs::path& p) {
         fs::create_directories(p / "KIV" / "KIVLumoAgent");
         ::chmod((p / "KIV").c_str(), 0755);
         own(p, kNobody);
       },
       "KIV/KIVLumoAgent", "", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::TempDir top;
    const fs::path parent = top / "parent";
    fs::create_directory(parent);
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    c.arrange(parent);
    const bool was_empty = fs::is_empty(parent);
    auto made = make_private_folder(parent / c.data);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().display();
      EXPECT_EQ(mode_of(parent / "KIV"), c.kiv_mode);
      EXPECT_EQ(mode_of(parent / c.data), 0700u);
      // Private from the start: nothing of what the folder it is made in hands down.
      EXPECT_FALSE(has_access_list(parent / c.data)) << access_list_text(parent / c.data);
      continue;
    }
    ASSERT_FALSE(made.ok());
    std::string refusal = "Unable to create folder " + c.refusal;
    for (auto at = refusal.find("{}"); at != std::string::npos; at = refusal.find("{}"))
      refusal.replace(at, 2, parent.string());
    EXPECT_EQ(made.error().display(), refusal);
    EXPECT_EQ(fs::is_empty(parent), was_empty);
  }
}

// An account owns the folder the data folder's missing parents go in, and swaps two names there
// back and forth while the agent makes them: its own folder and a link to a folder of root's
// that holds root's private folder under the next name. Made by path, a parent reached again
// through the link lets the agent set up root's folder (0711, its default list gone); made from
// the folder held, the agent never touches it.
TEST(PrivateFolderTest, AnotherAccountSwappingAParentForALinkNeverLeadsTheAgentElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  quarn::testing::TempDir top;
  const fs::path theirs = top / "theirs";
  const fs::path roots = top / "roots";
  const fs::path decoy = roots / "deeper";
  fs::create_directories(decoy);
  fs::create_directory(theirs);
  ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
  own(theirs, kNobody);
  ASSERT_EQ(::chmod(decoy.c_str(), 0700), 0);
  const std::string defaults = "u::rwx,u:65534:r-x,g::---,m::r-x,o::---";
  set_access_list(decoy, defaults, ListKind::Default);
  const std::string decoy_defaults = access_list_text(decoy, ListKind::Default);
  ASSERT_FALSE(decoy_defaults.empty());

  const fs::path kiv = theirs / "KIV";
  const fs::path swap = theirs / "swap";
  const fs::path data = kiv / "deeper" / "KIVLumoAgent";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int tries = 0;
  std::string first;
  for (; tries < 20000 && std::chrono::steady_clock::now() < deadline; ++tries) {
    std::error_code ec;
    fs::remove_all(kiv, ec);
    fs::remove_all(swap, ec);
    for (const auto& e : fs::directory_iterator(decoy)) fs::remove_all(e.path(), ec);
    fs::create_directory_symlink(roots, swap);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop.load())
        ::renameat2(AT_FDCWD, kiv.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    auto made = make_private_folder(data);
    stop = true;
    swapper.join();
    ASSERT_EQ(mode_of(decoy), 0700u) << "after " << tries + 1 << " tries";
    ASSERT_EQ(access_list_text(decoy, ListKind::Default), decoy_defaults);
    if (tries == 0) first = made.ok() ? "made" : made.error().display();
  }
  EXPECT_EQ(first, "Unable to create folder " + kiv.string() + ": '" + theirs.string() +
                       "' belongs to another account (user id 65534)");
}

// The folders below the first one made are made in the folder just made, held open: renaming it
// and putting a link in its place meanwhile (as only root or the agent can in a trusted folder)
// leads nothing into the link's target.
TEST(PrivateFolderTest, FoldersBelowAFolderJustMadeAreMadeInIt) {
  quarn::testing::TempDir top;
  const fs::path elsewhere = top / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  const fs::path kiv = top / "KIV";
  ScopedHook hook([&](Point point, int, const std::string& name) {
    if (point == Point::BeforeSettle && name == "KIV") {
      fs::rename(kiv, top / "moved");
      fs::create_directory_symlink(elsewhere, kiv);
    }
    return 0;
  });
  auto made = make_private_folder(kiv / "KIVLumoAgent");
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(top / "moved"), 0711u);
  EXPECT_EQ(mode_of(top / "moved" / "KIVLumoAgent"), 0700u);
}

// A folder whose open or set-up fails once it is made is taken away again: left half made (the
// umask's mode, inherited entries), the next start would pass through it or take it as it is.
TEST(PrivateFolderTest, AFolderWhoseMakingFailsHalfWayIsRemoved) {
  struct Case {
    Point point;
    const char* name;  // the folder whose making fails
    const char* refusal;
  };
  const Case cases[] = {
      {Point::BeforeOpen, "KIV", "Unable to open folder {}/KIV: Input/output error (5)"},
      {Point::BeforeSettle, "KIV", "Unable to set up folder {}/KIV: Input/output error (5)"},
      {Point::BeforeOpen, "KIVLumoAgent",
       "Unable to open folder {}/KIV/KIVLumoAgent: Input/output error (5)"},
      {Point::BeforeSettle, "KIVLumoAgent",
       "Unable to set up folder {}/KIV/KIVLumoAgent: Input/output error (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.point == Point::BeforeOpen ? " open" : " set-up"));
    quarn::testing::TempDir top;
    bool made_before = false;
    ScopedHook hook([&](Point point, int parent, const std::string& name) {
      if (point != c.point || name != c.name) return 0;
      struct stat st {};
      made_before = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      return EIO;
    });
    auto made = make_private_folder(top / "KIV" / "KIVLumoAgent");
    ASSERT_FALSE(made.ok());
    std::string refusal = c.refusal;
    refusal.replace(refusal.find("{}"), 2, top.path().string());
    EXPECT_EQ(made.error().display(), refusal);
    EXPECT_TRUE(made_before);
    if (std::string(c.name) == "KIV") {
      EXPECT_FALSE(fs::exists(top / "KIV"));
    } else {
      EXPECT_EQ(mode_of(top / "KIV"), 0711u);
      EXPECT_TRUE(fs::is_empty(top / "KIV"));
    }
  }
}

// A folder made meanwhile by someone else (mkdir says it exists) is not the agent's to set up: a
// parent is passed through as it is, the data folder judged as one found there.
TEST(PrivateFolderTest, AFolderMadeMeanwhileBySomeoneElseIsTakenAsFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  quarn::testing::TempDir top;
  const fs::path kiv = top / "KIV";
  const fs::path data = kiv / "KIVLumoAgent";
  ScopedHook hook([&](Point point, int, const std::string& name) {
    if (point != Point::BeforeMake) return 0;
    if (name == "KIV") {
      fs::create_directory(kiv);
      ::chmod(kiv.c_str(), 0755);
    } else {
      fs::create_directory(data);
      ::chmod(data.c_str(), 0777);
      own(data, kNobody);
    }
    return 0;
  });
  auto made = make_private_folder(data);
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(mode_of(kiv), 0755u);
  // An empty folder of another account is taken over, as at any start.
  EXPECT_EQ(stat_of(data).st_uid, ::geteuid());
  EXPECT_EQ(mode_of(data), 0700u);
}

}  // namespace
}  // namespace quarn::platform
