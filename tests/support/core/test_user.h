#pragma once

// An unprivileged user account (with a supplementary group of its own) made for one test and
// removed after it, what it may do with a file or folder, and the PowerShell stand-in that runs as
// such a user. Needs root: `ok()` is false (and the test should skip) when the account cannot be
// made. A test may make several.

#include <filesystem>
#include <memory>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::testing {

class TestUser {
 public:
  // A name with a space in it, as directory services give them ("domain users").
  struct WithSpace {};

  TestUser();
  explicit TestUser(WithSpace);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& group() const { return group_; }
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }            // the primary group
  unsigned group_id() const { return group_id_; }  // the supplementary group `group()`

 private:
  void make(const std::string& name);

  std::string name_, group_;
  unsigned uid_ = 0, gid_ = 0, group_id_ = 0;
  bool ok_ = false;
};

// What `user` may do with `path` as the kernel decides it ("rwx", "r-x", "---"): asked in a child
// process that takes the account's uid, gid and groups. "???" when the child could not ask.
std::string rights_of(const TestUser& user, const std::filesystem::path& path);

// A folder everyone may read holding a `powershell.exe` for runs as the console user, first on
// PATH for its life. A call with the script on the command line (the last argument) prints
// "uid=<id -u>" and "groups=<id -G>" lines, then the script itself, and exits 0; `eval_script`
// makes it run the script as a shell script instead, its output and exit code taken; `Instead`
// makes it run a shell script of the test's own in its place (what the console user's run prints,
// whatever the step's command). A call that reads standard input ("-Command -", the agent's own
// runs) goes to the recording stand-in of tests/tools/standins.
class UserPowerShell {
 public:
  struct Instead {
    std::string shell;
  };
  explicit UserPowerShell(bool eval_script);
  explicit UserPowerShell(Instead instead);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  // Writes the stand-in: the calls from the console user's runs go to `body`, with the script
  // in $s.
  void write(const std::string& body);

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace quarn::testing
