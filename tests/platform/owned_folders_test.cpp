#include "platform/owned_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/archive/zip.h"
#include "platform/folder_handle.h"
#include "platform/made_folders_linux.h"
#include "support/core/access_lists.h"
#include "support/core/no_acl_volume.h"
#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::access_list_text;
using quarn::testing::has_access_list;
using quarn::testing::ListKind;
using quarn::testing::set_access_list;
using quarn::testing::TempDir;

constexpr unsigned kNobody = 65534;

void own(const fs::path& p, unsigned uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

void mode(const fs::path& p, unsigned bits) {
  // chmod, not fs::permissions: the sticky bit must stay as given.
  ASSERT_EQ(::chmod(p.c_str(), bits), 0) << p;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary folder stands for the machine's folders above a download location: root's,
// private, below root's sticky /tmp.
class TrustedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  }
  TempDir top;
};

TEST_F(TrustedFolderTest, OnlyAFolderNoOtherAccountCanChangeAllTheWayUpIsTrusted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path path;
    std::string refusal;  // empty: trusted
  };
  const fs::path t = top.path();
  const Case cases[] = {
      {"root's own folder", [&] { fs::create_directory(t / "fine"); }, t / "fine", ""},
      {"the same by way of \".\" and \"..\"", [] {}, t / "." / "fine" / ".." / "fine", ""},
      {"another account's folder",
       [&] {
         fs::create_directory(t / "theirs");
         own(t / "theirs", kNobody);
       },
       t / "theirs",
       "'" + (t / "theirs").string() + "' belongs to another account (user id 65534)"},
      {"below another account's folder",
       [&] {
         fs::create_directories(t / "their-home" / "dl");
         mode(t / "their-home", 0755);
         own(t / "their-home", kNobody);
       },
       t / "their-home" / "dl",
       "'" + (t / "their-home").string() + "' belongs to another account (user id 65534)"},
      {"writable by its group",
       [&] {
         fs::create_directory(t / "group");
         mode(t / "group", 0770);
       },
       t / "group",
       "'" + (t / "group").string() + "' may be written by other accounts (mode 0770)"},
      {"below a folder everyone may write",
       [&] {
         fs::create_directories(t / "world" / "dl");
         mode(t / "world", 0777);
       },
       t / "world" / "dl",
       "'" + (t / "world").string() + "' may be written by other accounts (mode 0777)"},
      // Others may not rename or remove what is not theirs in root's sticky folder (/tmp).
      {"below root's sticky folder",
       [&] {
         fs::create_directories(t / "shared" / "dl");
         mode(t / "shared", 01777);
       },
       t / "shared" / "dl", ""},
      {"root's sticky folder itself", [] {}, t / "shared",
       "'" + (t / "shared").string() + "' may be written by other accounts (mode 1777)"},
      {"below another account's sticky folder",
       [&] {
         fs::create_directories(t / "their-shared" / "dl");
         mode(t / "their-shared", 01777);
         own(t / "their-shared", kNobody);
       },
       t / "their-shared" / "dl",
       "'" + (t / "their-shared").string() + "' belongs to another account (user id 65534)"},
      {"a link to a trusted folder", [&] { fs::create_directory_symlink(t / "fine", t / "link"); },
       t / "link", "'" + (t / "link").string() + "' is a link"},
      {"a link on the way", [&] { fs::create_directory(t / "fine" / "dl"); }, t / "link" / "dl",
       "'" + (t / "link").string() + "' is a link"},
      // "." and ".." are resolved on the text: the path names t/fine, and the link is never
      // reached.
      {"a link that \"..\" leaves again", [] {}, t / "link" / ".." / "fine", ""},
      {"a file", [&] { quarn::testing::write_file(t / "file", "x"); }, t / "file",
       "'" + (t / "file").string() + "' is not a folder"},
      {"missing", [] {}, t / "missing",
       "'" + (t / "missing").string() + "': No such file or directory (2)"},
      {"a relative path", [] {}, "fine", "'fine' is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto opened = open_trusted_folder(c.path, MissingFolders::Refuse);
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error().display();
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().display(), c.refusal);
    }
  }
}

// The folder itself is made private; a folder made on the way to it lets every account pass and
// none list it, whatever the umask (a service's is often 077).
TEST_F(TrustedFolderTest, MissingFoldersAreMadePrivateOnlyWhenAskedAndOnlyInTrustedPlaces) {
  const fs::path wanted = top / "made" / "on" / "Downloads";
  ASSERT_FALSE(open_trusted_folder(wanted, MissingFolders::Refuse).ok());
  EXPECT_FALSE(fs::exists(top / "made"));
  const mode_t umask_before = ::umask(077);
  auto made = open_trusted_folder(wanted, MissingFolders::Create);
  ::umask(umask_before);
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(mode_of(top / "made"), 0711u);
  EXPECT_EQ(mode_of(top / "made" / "on"), 0711u);
  EXPECT_EQ(mode_of(wanted), 0700u);
  // The folder opened is the one made: a file made through it lies there.
  auto file = create_or_empty_file(*made, "a.txt", false);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_TRUE(fs::exists(wanted / "a.txt"));

  // Nothing is made below a place another account may change.
  fs::create_directory(top / "open");
  mode(top / "open", 0777);
  EXPECT_FALSE(open_trusted_folder(top / "open" / "dl", MissingFolders::Create).ok());
  EXPECT_FALSE(fs::exists(top / "open" / "dl"));
}

// A location whose text goes back with ".." past folders still missing ("/srv/new/dl/.."): the
// folder it names is the location, made private, and nothing is made for a part ".." leaves
// again. The location is judged the same way when it is set (missing folders refused), so a
// location the setting took is the one used.
TEST_F(TrustedFolderTest, APathGoingBackWithDotDotMakesOnlyTheFoldersItNames) {
  struct Case {
    const char* name;
    fs::path path;
    fs::path location;                 // the folder opened
    std::vector<fs::path> on_the_way;  // made 0711
    std::vector<fs::path> never_made;
  };
  const fs::path t = top.path();
  const Case cases[] = {
      {"back from the last part", t / "new" / "dl" / "..", t / "new", {}, {t / "new" / "dl"}},
      {"back in the middle",
       t / "a" / "." / "b" / "x" / ".." / "c",
       t / "a" / "b" / "c",
       {t / "a", t / "a" / "b"},
       {t / "a" / "b" / "x"}},
      {"back above the root", fs::path("/../..") / t.relative_path() / "up", t / "up", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mode_t umask_before = ::umask(077);
    auto made = open_trusted_folder(c.path, MissingFolders::Create);
    ::umask(umask_before);
    ASSERT_TRUE(made.ok()) << made.error().display();
    EXPECT_EQ(mode_of(c.location), 0700u);
    for (const fs::path& p : c.on_the_way) EXPECT_EQ(mode_of(p), 0711u) << p;
    for (const fs::path& p : c.never_made) EXPECT_FALSE(fs::exists(p)) << p;
    // The folder opened is the one named: a file made through it lies there.
    auto file = create_or_empty_file(*made, "a.txt", false);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->close().ok());
    EXPECT_TRUE(fs::exists(c.location / "a.txt"));
  }
  // As the setting is checked (nothing made), only the folder named must be there.
  fs::create_directory(t / "set");
  EXPECT_TRUE(open_trusted_folder(t / "set" / "missing" / "..", MissingFolders::Refuse).ok());
  EXPECT_FALSE(fs::exists(t / "set" / "missing"));
}

// A folder on the way or the location whose open or set-up fails once it is made is taken away
// again, not left half made (the umask's mode, inherited entries) for the next use to pass
// through or work in.
TEST_F(TrustedFolderTest, AFolderWhoseMakingFailsHalfWayIsRemoved) {
  using made_folders::testing::Point;
  struct Case {
    Point point;
    const char* name;  // the folder whose making fails
  };
  const Case cases[] = {
      {Point::BeforeOpen, "made"},
      {Point::BeforeSettle, "made"},
      {Point::BeforeOpen, "dl"},
      {Point::BeforeSettle, "dl"},
  };
  const fs::path made = top / "made";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.point == Point::BeforeOpen ? " open" : " set-up"));
    std::error_code ec;
    fs::remove_all(made, ec);
    bool there = false;
    made_folders::testing::set_hook([&](Point point, int parent, const std::string& name) {
      if (point != c.point || name != c.name) return 0;
      struct stat st {};
      there = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      return EIO;
    });
    auto opened = open_trusted_folder(made / "dl", MissingFolders::Create);
    made_folders::testing::set_hook({});
    ASSERT_FALSE(opened.ok());
    const fs::path failed = std::string(c.name) == "dl" ? made / "dl" : made;
    EXPECT_EQ(opened.error().display(), "'" + failed.string() + "': Input/output error (5)");
    EXPECT_TRUE(there);
    EXPECT_FALSE(fs::exists(failed));
    if (failed != made) EXPECT_EQ(mode_of(made), 0711u);
  }
}

TEST_F(TrustedFolderTest, AStepFolderMustBeAPrivateFolderOfTheAgent) {
  auto parent = open_folder(top.path());
  ASSERT_TRUE(parent.ok());
  auto made = open_or_create_private_folder(*parent, "s1");
  ASSERT_TRUE(made.ok()) << made.error().display();
  EXPECT_EQ(mode_of(top / "s1"), 0700u);
  EXPECT_TRUE(open_or_create_private_folder(*parent, "s1").ok());

  fs::create_directory(top / "elsewhere");
  fs::create_directory_symlink(top / "elsewhere", top / "linked");
  fs::create_directory(top / "theirs");
  own(top / "theirs", kNobody);
  fs::create_directory(top / "open");
  mode(top / "open", 0757);
  const std::pair<const char*, const char*> refused[] = {
      {"linked", "it is a link"},
      {"theirs", "it belongs to another account (user id 65534)"},
      {"open", "others may write in it (mode 0757)"},
  };
  for (const auto& [name, why] : refused) {
    SCOPED_TRACE(name);
    auto opened = open_or_create_private_folder(*parent, name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), why);
  }
  EXPECT_TRUE(fs::is_empty(top / "elsewhere"));
}

// A folder held open stays the one worked in when its path is made to lead elsewhere: a file
// read, a download's file and an archive's entries all land in, or come from, the folder held.
TEST_F(TrustedFolderTest, WorkInAHeldFolderStaysThereWhenItsPathIsSwapped) {
  const fs::path step = top / "s1";
  fs::create_directory(step);
  fs::create_directory(top / "root-only");
  quarn::testing::write_file(top / "root-only" / "output.log", "secret");
  // An archive holding a/b.txt, made while the folder is still at its path.
  const int made = std::system(("cd '" + step.string() +
                                "' && mkdir -p a && echo entry > a/b.txt && zip -qr in.zip a "
                                "&& rm -r a")
                                   .c_str());
  ASSERT_EQ(made, 0) << "zip (scripts/install-deps.sh) made no archive";
  auto held = open_folder(step);
  ASSERT_TRUE(held.ok());

  fs::rename(step, top / "moved");
  fs::create_directory_symlink(top / "root-only", step);

  auto log = open_child_file(*held, "output.log");
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error(), ENOENT);
  ASSERT_TRUE(archive::extract_zip(*held, "in.zip").ok());
  EXPECT_EQ(quarn::testing::read_file(top / "moved" / "a" / "b.txt"), "entry\n");
  EXPECT_FALSE(fs::exists(top / "root-only" / "a"));

  // A link in the held folder is not read through either.
  fs::create_symlink(top / "root-only" / "output.log", top / "moved" / "output.log");
  auto linked = open_child_file(*held, "output.log");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), ELOOP);
  EXPECT_EQ(quarn::testing::read_file(top / "root-only" / "output.log"), "secret");
}

// What the agent makes in a folder takes that folder's default list: one that lets another
// account write makes the folder as good as writable by that account, wherever the agent makes
// its folders (the location, a folder it makes missing folders in, its task and step folders).
TEST_F(TrustedFolderTest, ADefaultListThatLetsAnotherAccountWriteCountsAsWritable) {
  struct Case {
    const char* name;
    std::string defaults;
    std::string why;  // empty: trusted
  };
  const Case cases[] = {
      {"another account may write", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", "user id 65534"},
      {"another account, under a mask that keeps it off", "u::rwx,u:65534:rwx,g::---,m::r-x,o::---",
       "user id 65534"},
      {"a group may write", "u::rwx,g::---,g:65534:rwx,m::rwx,o::---", "group id 65534"},
      {"its group may write", "u::rwx,g::rwx,o::---", "its group"},
      {"everyone may write", "u::rwx,g::---,o::rwx", "everyone"},
      {"another account may read", "u::rwx,u:65534:r-x,g::---,m::r-x,o::---", ""},
      {"root's own entry", "u::rwx,u:0:rwx,g::---,m::rwx,o::---", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dl = top / ("dl" + std::to_string(n++));
    fs::create_directory(dl);
    mode(dl, 0700);
    set_access_list(dl, c.defaults, ListKind::Default);
    auto opened = open_trusted_folder(dl, MissingFolders::Refuse);
    // Nothing is made beneath such a folder either.
    auto beneath = open_trusted_folder(dl / "made", MissingFolders::Create);
    if (c.why.empty()) {
      EXPECT_TRUE(opened.ok()) << opened.error().display();
      EXPECT_TRUE(beneath.ok()) << beneath.error().display();
      continue;
    }
    const std::string refusal =
        "'" + dl.string() + "' may be written by other accounts (its default access list lets " +
        c.why + " write)";
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), refusal);
    ASSERT_FALSE(beneath.ok());
    EXPECT_EQ(beneath.error().display(), refusal);
    EXPECT_FALSE(fs::exists(dl / "made"));
  }
  // Above the location, where nothing is made, a default list changes nothing.
  fs::create_directories(top / "above" / "dl");
  set_access_list(top / "above", "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", ListKind::Default);
  EXPECT_TRUE(open_trusted_folder(top / "above" / "dl", MissingFolders::Refuse).ok());
}

// The folders the agent makes carry no entry it did not write, whatever the folder they are made
// in hands down; and its task and step folders, found again with such a list, are refused.
TEST_F(TrustedFolderTest, TheAgentsFoldersTakeNoEntryFromWhereTheyAreMade) {
  const fs::path shared = top / "shared";
  fs::create_directory(shared);
  mode(shared, 0700);
  const std::string reads = "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::---";
  set_access_list(shared, reads, ListKind::Default);
  auto location = open_trusted_folder(shared / "made" / "dl", MissingFolders::Create);
  ASSERT_TRUE(location.ok()) << location.error().display();
  auto task = open_or_create_owned_folder(*location, "t1", "mark", "t1");
  ASSERT_TRUE(task.ok()) << task.error().display();
  auto step = open_or_create_private_folder(*task, "s1");
  ASSERT_TRUE(step.ok()) << step.error().display();
  for (const fs::path& p :
       {shared / "made", shared / "made" / "dl", shared / "made" / "dl" / "t1",
        shared / "made" / "dl" / "t1" / "mark", shared / "made" / "dl" / "t1" / "s1"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(has_access_list(p)) << access_list_text(p);
    const unsigned expected = p.filename() == "mark"   ? 0600u
                              : p.filename() == "made" ? 0711u
                                                       : 0700u;
    EXPECT_EQ(mode_of(p), expected);
  }

  // A list put on them later, that lets another account write what is made in them.
  const std::string writes = "u::rwx,u:65534:rwx,g::---,m::rwx,o::---";
  const fs::path dl = shared / "made" / "dl";
  set_access_list(dl / "t1", writes, ListKind::Default);
  auto again = open_or_create_owned_folder(*location, "t1", "mark", "t1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            "others may write in it (its default access list lets user id 65534 write)");
  set_access_list(dl / "t1", reads, ListKind::Default);
  set_access_list(dl / "t1" / "s1", writes, ListKind::Default);
  auto task_again = open_or_create_owned_folder(*location, "t1", "mark", "t1");
  ASSERT_TRUE(task_again.ok()) << task_again.error().display();
  auto step_again = open_or_create_private_folder(*task_again, "s1");
  ASSERT_FALSE(step_again.ok());
  EXPECT_EQ(step_again.error().display(),
            "others may write in it (its default access list lets user id 65534 write)");
}

// A file system that keeps no access lists (btrfs mounted noacl stands for ZFS with acltype=off,
// NFSv4 and most FUSE file systems): nothing is inherited there and the mode bits alone count, so
// the agent makes and finds its folders there as anywhere, and the trust rule reads the modes.
TEST_F(TrustedFolderTest, OnAFileSystemWithoutAccessListsTheModesDecide) {
  quarn::testing::NoAclVolume volume;
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  const fs::path dl = volume.path() / "made" / "dl";
  auto location = open_trusted_folder(dl, MissingFolders::Create);
  ASSERT_TRUE(location.ok()) << location.error().display();
  EXPECT_EQ(mode_of(volume.path() / "made"), 0711u);
  EXPECT_EQ(mode_of(dl), 0700u);
  auto task = open_or_create_owned_folder(*location, "t1", "mark", "t1");
  ASSERT_TRUE(task.ok()) << task.error().display();
  auto step = open_or_create_private_folder(*task, "s1");
  ASSERT_TRUE(step.ok()) << step.error().display();
  EXPECT_EQ(mode_of(dl / "t1"), 0700u);
  EXPECT_EQ(mode_of(dl / "t1" / "s1"), 0700u);
  // Found again, they are taken as they are.
  auto task_again = open_or_create_owned_folder(*location, "t1", "mark", "t1");
  ASSERT_TRUE(task_again.ok()) << task_again.error().display();
  ASSERT_TRUE(open_or_create_private_folder(*task_again, "s1").ok());

  // The trust rule reads the modes there.
  mode(volume.path() / "made", 0775);
  auto refused = open_trusted_folder(dl, MissingFolders::Refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "'" + (volume.path() / "made").string() +
                                           "' may be written by other accounts (mode 0775)");
}

}  // namespace
}  // namespace quarn::platform
