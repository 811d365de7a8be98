#include "system/files/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::file_system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::CaptureLogger;
using quarn::testing::read_file;
using quarn::testing::TempDir;

void put(const fs::path& p, const std::string& content) { quarn::testing::write_file(p, content); }

class FileSystemTest : public ::testing::Test {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  // Sets a folder's own modification time.
  static void stamp(const fs::path& p, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  rt::Runtime runtime{2};
  TempDir dir;
  CaptureLogger logs;
};

TEST_F(FileSystemTest, CreateDirAllMakesEveryParentAndOnlyJoinsTheName) {
  const fs::path folder = dir / "KIV" / "KIVLumoAgent" / "Downloads" / "t1" / "s1";
  auto path = run(create_dir_all("setup.exe", folder));
  ASSERT_TRUE(path.ok()) << path.error().display();
  EXPECT_EQ(*path, folder / "setup.exe");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(*path));
  // A name with folder parts keeps them; those folders are not created. Existing folders are
  // fine.
  auto nested = run(create_dir_all("sub/a.txt", folder));
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*nested, folder / "sub" / "a.txt");
  EXPECT_FALSE(fs::exists(folder / "sub"));
  // A file in the way is the system's error.
  put(dir / "file", "x");
  auto blocked = run(create_dir_all("a", dir / "file" / "below"));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display(), "Not a directory (20)");
}

TEST_F(FileSystemTest, CreateDirMakesExactlyOneFolder) {
  Status made = run(create_dir(dir / "t1"));
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(fs::is_directory(dir / "t1"));
  Status again = run(create_dir(dir / "t1"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "File exists (17)");
  Status orphan = run(create_dir(dir / "missing" / "t2"));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().display(), "No such file or directory (2)");
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(FileSystemTest, StepFoldersArePrivateAndTheirTaskFolderIsMarkedAsTheAgents) {
  // Nothing of the download location exists yet: every folder on the way is made private.
  const fs::path downloads = dir / "new" / "Downloads";
  ASSERT_TRUE(run(create_step_folder(downloads / "t1" / "s1")).ok());
  for (const fs::path& p : {dir / "new", downloads, downloads / "t1", downloads / "t1" / "s1"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p), 0700u);
  }
  EXPECT_EQ(read_file(downloads / "t1" / std::string(kTaskFolderMark)), "t1");
  EXPECT_EQ(mode_of(downloads / "t1" / std::string(kTaskFolderMark)), 0600u);
  EXPECT_TRUE(is_task_folder(downloads / "t1"));
  EXPECT_FALSE(is_task_folder(downloads));
  EXPECT_FALSE(is_task_folder(downloads / "t1" / "s1"));
  // The task's other steps and the package run's own call find it made.
  ASSERT_TRUE(run(create_step_folder(downloads / "t1" / "s2")).ok());
  ASSERT_TRUE(run(create_task_folder(downloads / "t1")).ok());
  EXPECT_EQ(mode_of(downloads / "t1" / "s2"), 0700u);
  EXPECT_TRUE(is_task_folder(downloads / "t1"));

  // A folder already there with something in it is not the agent's: it is refused and left as
  // it is. An empty one of the agent's account (a creation cut short before its mark) becomes
  // the agent's.
  fs::create_directories(downloads / "theirs");
  put(downloads / "theirs" / "notes.txt", "n");
  Status theirs = run(create_step_folder(downloads / "theirs" / "s1"));
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().display(), "Task download folder '" + (downloads / "theirs").string() +
                                          "' cannot be used: it is not marked as the agent's own");
  EXPECT_FALSE(fs::exists(downloads / "theirs" / "s1"));
  EXPECT_FALSE(is_task_folder(downloads / "theirs"));
  fs::create_directories(downloads / "cut-short");
  ASSERT_TRUE(run(create_task_folder(downloads / "cut-short")).ok());
  EXPECT_TRUE(is_task_folder(downloads / "cut-short"));

  // A link in the task folder's place is not followed, not even to an empty folder.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", downloads / "linked");
  Status linked = run(create_step_folder(downloads / "linked" / "s1"));
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().display(), "Task download folder '" + (downloads / "linked").string() +
                                          "' cannot be used: it is a link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  put(downloads / "a-file", "x");
  Status file = run(create_task_folder(downloads / "a-file"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().display(), "Task download folder '" + (downloads / "a-file").string() +
                                        "' cannot be used: it is not a folder");
}

// What lies under a task's name in the download location before the agent makes its folder is
// taken only when it is the agent's own; anything else is an error and stays as it was, never
// filled by the agent.
TEST_F(FileSystemTest, ATaskFolderThatIsNotTheAgentsOwnIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  const fs::path downloads = dir / "Downloads";
  fs::create_directories(downloads);
  const std::string mark(kTaskFolderMark);
  auto owned = [&](const std::string& name, unsigned mode) {
    ASSERT_TRUE(run(create_task_folder(downloads / name)).ok());
    fs::permissions(downloads / name, fs::perms(mode));
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes downloads/<name>
    std::string why;                // empty: taken
  };
  const Case cases[] = {
      {"empty, of another account",
       [&] {
         fs::create_directory(downloads / "empty, of another account");
         ASSERT_EQ(::chown((downloads / "empty, of another account").c_str(), 65534, 65534), 0);
       },
       "it belongs to another account (user id 65534)"},
      {"marked, of another account",
       [&] {
         owned("marked, of another account", 0700);
         ASSERT_EQ(::chown((downloads / "marked, of another account").c_str(), 65534, 65534), 0);
       },
       "it belongs to another account (user id 65534)"},
      {"unmarked, with files",
       [&] {
         fs::create_directory(downloads / "unmarked, with files");
         put(downloads / "unmarked, with files" / "setup.exe", "theirs");
       },
       "it is not marked as the agent's own"},
      {"marked, open to others", [&] { owned("marked, open to others", 0755); },
       "others may read or write it (mode 0755)"},
      {"marked, writable by its group", [&] { owned("marked, writable by its group", 0730); },
       "others may read or write it (mode 0730)"},
      // The pass-through entry a console user's grant leaves on the task folder.
      {"marked, others may pass", [&] { owned("marked, others may pass", 0711); }, ""},
      {"marked", [&] { owned("marked", 0700); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const fs::path folder = downloads / c.name;
    struct stat before {};
    ASSERT_EQ(::lstat(folder.c_str(), &before), 0);
    std::vector<std::string> names_before;
    for (const auto& e : fs::directory_iterator(folder))
      names_before.push_back(e.path().filename());

    Status made = run(create_step_folder(folder / "s1"));
    if (c.why.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().display();
      EXPECT_TRUE(fs::is_directory(folder / "s1"));
      continue;
    }
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().display(),
              "Task download folder '" + folder.string() + "' cannot be used: " + c.why);
    struct stat after {};
    ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    std::vector<std::string> names_after;
    for (const auto& e : fs::directory_iterator(folder)) names_after.push_back(e.path().filename());
    EXPECT_EQ(names_after, names_before);
  }
}

TEST_F(FileSystemTest, OnlyAFolderTheAgentMadeCountsAsItsTaskFolder) {
  const fs::path downloads = dir / "Downloads";
  const std::string mark(kTaskFolderMark);
  auto made = [&](const std::string& name) {
    ASSERT_TRUE(run(create_task_folder(downloads / name)).ok());
  };
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> arrange;  // makes downloads/<name>
    bool counts;
  };
  const Case cases[] = {
      {"made", [&] { made("made"); }, true},
      {"renamed",
       [&] {
         made("original");
         fs::rename(downloads / "original", downloads / "renamed");
       },
       false},
      {"mark with other text",
       [&] {
         fs::create_directories(downloads / "mark with other text");
         put(downloads / "mark with other text" / mark, "mark with other text\n");
       },
       false},
      {"mark is a link",
       [&] {
         fs::create_directories(downloads / "mark is a link");
         put(dir / "forged-mark", "mark is a link");
         fs::create_symlink(dir / "forged-mark", downloads / "mark is a link" / mark);
       },
       false},
      {"mark is a folder", [&] { fs::create_directories(downloads / "mark is a folder" / mark); },
       false},
      {"link to a task folder",
       [&] {
         ASSERT_TRUE(run(create_task_folder(dir / "other" / "link to a task folder")).ok());
         fs::create_directory_symlink(dir / "other" / "link to a task folder",
                                      downloads / "link to a task folder");
       },
       false},
      // Another account cannot make a folder of the agent's account; its own, mark and all, is
      // still its own.
      {"folder of another account",
       [&] {
         made("folder of another account");
         if (root) {
           ASSERT_EQ(::chown((downloads / "folder of another account").c_str(), 65534, 65534), 0);
         }
       },
       !root},
      {"mark of another account",
       [&] {
         made("mark of another account");
         if (root) {
           ASSERT_EQ(::lchown((downloads / "mark of another account" / mark).c_str(), 65534, 65534),
                     0);
         }
       },
       !root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(is_task_folder(downloads / c.name), c.counts);
  }
}

TEST_F(FileSystemTest, WriteFileLeavesExactlyTheNewContent) {
  const fs::path p = dir / "embedded.ps1";
  put(p, std::string(10000, 'o'));
  ASSERT_TRUE(run(file_system::write_file(p, "Write-Output 1\r\n")).ok());
  EXPECT_EQ(read_file(p), "Write-Output 1\r\n");
  ASSERT_TRUE(run(file_system::write_file(p, "")).ok());
  EXPECT_EQ(read_file(p), "");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Writing embedded file to '" + p.string() + "'"));
  Status missing = run(file_system::write_file(dir / "no" / "such" / "x", "y"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (2)");
}

// A job that throws gives the general error, with what it threw as the cause.
TEST_F(FileSystemTest, AJobThatThrowsFailsWithWhatItThrew) {
  Status thrown = run(on_blocking_pool<Status>(
      []() -> Status { throw std::runtime_error("disk controller on fire"); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "background task failed");
  EXPECT_EQ(thrown.error().display(), "background task failed: disk controller on fire");

  Result<int> answered = run(on_blocking_pool<Result<int>>([]() -> Result<int> { return 7; }));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, 7);
}

TEST_F(FileSystemTest, RemovalsOfAbsentPathsSucceedSilently) {
  logs.clear();
  EXPECT_TRUE(run(remove_file(dir / "absent.msi")).ok());
  EXPECT_TRUE(run(remove_dir_all(dir / "absent")).ok());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(FileSystemTest, RemovalsDeleteWhatExists) {
  put(dir / "install.log", "x");
  ASSERT_TRUE(run(remove_file(dir / "install.log")).ok());
  EXPECT_FALSE(fs::exists(dir / "install.log"));

  fs::create_directories(dir / "t1" / "s1" / "deep");
  put(dir / "t1" / "s1" / "deep" / "a", "a");
  ASSERT_TRUE(run(remove_dir_all(dir / "t1")).ok());
  EXPECT_FALSE(fs::exists(dir / "t1"));

  // A file is not a folder, and a folder is not a file.
  put(dir / "plain", "x");
  EXPECT_EQ(run(remove_dir_all(dir / "plain")).error().display(), "Not a directory (20)");
  fs::create_directories(dir / "folder");
  EXPECT_EQ(run(remove_file(dir / "folder")).error().display(), "Is a directory (21)");

  // A link to a folder goes; the folder it leads to stays.
  fs::create_directories(dir / "target");
  put(dir / "target" / "keep", "k");
  fs::create_directory_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(run(remove_dir_all(dir / "link")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_EQ(read_file(dir / "target" / "keep"), "k");
}

TEST_F(FileSystemTest, DeleteDirsOlderThanJudgesEachDirectSubfolderByItsOwnStamp) {
  const auto now = std::chrono::system_clock::now();
  const auto age = 60min;
  const fs::path downloads = dir / "Downloads";
  struct Entry {
    const char* name;
    std::chrono::system_clock::duration ago;  // negative: in the future
    bool deleted;
  };
  const Entry entries[] = {
      {"old", 2h, true},
      {"exactly-age", 60min, true},
      {"a-second-younger", 60min - 1s, false},
      {"young", 30min, false},
      {"future", -10min, false},
  };
  for (const auto& e : entries) fs::create_directories(downloads / e.name);
  // t1 was touched 30 minutes ago (its step folder s2 was created then); its older content does
  // not make it old.
  fs::create_directories(downloads / "t1" / "s1");
  fs::create_directories(downloads / "t1" / "s2");
  stamp(downloads / "t1" / "s1", now - 5h);
  stamp(downloads / "t1", now - 30min);
  // Files directly in the folder are never deleted, however old.
  put(downloads / "stray.txt", "x");
  stamp(downloads / "stray.txt", now - 100h);
  for (const auto& e : entries) stamp(downloads / e.name, now - e.ago);

  run(delete_dirs_older_than(downloads, age, now));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(fs::exists(downloads / e.name), !e.deleted);
  }
  EXPECT_TRUE(fs::exists(downloads / "t1" / "s1"));
  EXPECT_TRUE(fs::exists(downloads / "stray.txt"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Deleting dirs older than 3600s"));
}

// Stamps a file system can hold but the clock cannot count in nanoseconds (before 1678, after
// 2262) are taken as the nearest it can, never wrapped round into some other time; and the
// longest keeping time keeps everything the clock can tell apart.
TEST_F(FileSystemTest, DeleteDirsOlderThanTakesStampsBeyondTheClocksRange) {
  const fs::path downloads = dir / "Downloads";
  struct Entry {
    const char* name;
    std::int64_t stamp;  // seconds since 1970
    bool deleted_at_zero;
  };
  const Entry entries[] = {
      {"year-2300", 10'413'792'000, false},  // in the future
      {"year-2400", 13'569'465'600, false},
      {"year-1600", -11'676'096'000, true},
      {"last-year",
       std::chrono::duration_cast<std::chrono::seconds>(
           (std::chrono::system_clock::now() - 24h * 365).time_since_epoch())
           .count(),
       true},
  };
  // The stamps this file system holds (ext4 holds 1901 to 2446, tmpfs all of them).
  std::vector<Entry> held;
  for (const auto& e : entries) {
    fs::create_directories(downloads / e.name);
    struct timespec times[2] = {{e.stamp, 0}, {e.stamp, 0}};
    struct stat st {};
    if (::utimensat(AT_FDCWD, (downloads / e.name).c_str(), times, 0) == 0 &&
        ::stat((downloads / e.name).c_str(), &st) == 0 && st.st_mtim.tv_sec == e.stamp) {
      held.push_back(e);
    } else {
      fs::remove(downloads / e.name);
    }
  }
  if (held.size() < 2) GTEST_SKIP() << "the file system here holds no stamp past 2262";
  run(delete_dirs_older_than(downloads, std::chrono::nanoseconds::max()));
  for (const auto& e : held) EXPECT_TRUE(fs::exists(downloads / e.name)) << e.name;
  run(delete_dirs_older_than(downloads, 0s));
  for (const auto& e : held) {
    EXPECT_EQ(fs::exists(downloads / e.name), !e.deleted_at_zero) << e.name;
  }
}

TEST_F(FileSystemTest, DeleteDirsOlderThanWithAgeZeroAndLinks) {
  const fs::path downloads = dir / "Downloads";
  fs::create_directories(downloads / "a");
  fs::create_directories(downloads / "b");
  fs::create_directories(dir / "outside");
  put(dir / "outside" / "keep", "k");
  fs::create_directory_symlink(dir / "outside", downloads / "link");
  run(delete_dirs_older_than(downloads, 0s));
  EXPECT_FALSE(fs::exists(downloads / "a"));
  EXPECT_FALSE(fs::exists(downloads / "b"));
  // The link counted as a folder and was removed; what it led to is untouched.
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloads / "link")));
  EXPECT_EQ(read_file(dir / "outside" / "keep"), "k");
}

TEST_F(FileSystemTest, DeleteDirsOlderThanOnAMissingFolderOnlyLogsItsDebugLine) {
  logs.clear();
  run(delete_dirs_older_than(dir / "missing", 24h));
  auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Deleting dirs older than 86400s");
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "quarn::file_system");
}

// Makes deleting inside `folder` fail: a read-only folder for an ordinary user, the immutable
// flag for root (who may delete inside read-only folders). False when neither is possible.
bool lock_folder(const fs::path& folder, bool lock) {
  if (::geteuid() != 0) return ::chmod(folder.c_str(), lock ? 0555 : 0755) == 0;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = lock ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST_F(FileSystemTest, DeleteDirsOlderThanLogsAFailedDeletionAndGoesOn) {
  const fs::path downloads = dir / "Downloads";
  fs::create_directories(downloads / "locked" / "inner");
  put(downloads / "locked" / "inner" / "f", "x");
  fs::create_directories(downloads / "free");
  if (!lock_folder(downloads / "locked" / "inner", true)) {
    GTEST_SKIP() << "cannot make a folder undeletable here";
  }
  run(delete_dirs_older_than(downloads, 0s));
  lock_folder(downloads / "locked" / "inner", false);
  EXPECT_FALSE(fs::exists(downloads / "free"));
  EXPECT_TRUE(fs::exists(downloads / "locked" / "inner" / "f"));
  const std::string expected =
      "Couldn't delete '" + (downloads / "locked").string() +
      "': " + (::geteuid() == 0 ? "Operation not permitted (1)" : "Permission denied (13)");
  EXPECT_TRUE(logs.contains(log::Level::Error, expected));
}

}  // namespace
}  // namespace quarn::file_system
