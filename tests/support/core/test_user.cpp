/*
 * Creates a throwaway system user and group through groupadd and useradd when running as root,
 * then looks up their ids; the destructor deletes both. rights_of forks a child that takes on the
 * user's identity and asks access() for each right. UserPowerShell writes a shell script named
 * powershell.exe into a TempDir and puts that folder first on PATH through a ScopedEnv.
 */
#include "support/core/test_user.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "support/core/standins.h"

// Platform headers.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::testing {

namespace {
int run_shell(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

TestUser::TestUser() {
  // A per-process counter keeps names apart when a test makes several users: with pid 4321 they
  // are "kivrun4321", then "kivrun4321x1".
  static std::atomic<int> made{0};
  const int n = made++;
  make("kivrun" + std::to_string(::getpid()) + (n == 0 ? "" : "x" + std::to_string(n)));
}

TestUser::TestUser(WithSpace) {
  static std::atomic<int> made{0};
  // A separate counter, giving for example "kiv run4321s0".
  make("kiv run" + std::to_string(::getpid()) + "s" + std::to_string(made++));
}

void TestUser::make(const std::string& name) {
  // Without root, `name_` stays empty and `ok_` false, so the destructor deletes nothing.
  if (::geteuid() != 0) return;
  name_ = name;
  // A group name takes no space: the group is named after the user without them.
  group_ = name_;
  std::erase(group_, ' ');
  group_ += "g";
  // Our own names, without a quote in them.
  ok_ = run_shell("groupadd '" + group_ + "' >/dev/null 2>&1") == 0 &&
        run_shell("useradd --badname --no-create-home --home-dir '/home/" + name_ +
                  "' --shell /bin/sh -G '" + group_ + "' '" + name_ + "' >/dev/null 2>&1") == 0;
  // The ids are read back only after both commands succeeded; any failed lookup leaves `ok_`
  // false.
  if (ok_) {
    const passwd* pw = ::getpwnam(name_.c_str());
    ok_ = pw != nullptr;
    if (ok_) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    const struct ::group* gr = ok_ ? ::getgrnam(group_.c_str()) : nullptr;
    ok_ = ok_ && gr != nullptr;
    if (ok_) group_id_ = gr->gr_gid;
  }
}

std::string rights_of(const TestUser& user, const std::filesystem::path& path) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(user.name().c_str(), user.gid(), groups.data(), &count) < 0) return "???";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgroups(static_cast<std::size_t>(count), groups.data()) != 0 ||
        ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) {
      ::_exit(255);
    }
    // The rights travel as the exit status, 0 to 7; 255 marks a failed identity switch and is
    // rejected by the check after waitpid.
    int bits = 0;
    if (::access(path.c_str(), R_OK) == 0) bits |= 4;
    if (::access(path.c_str(), W_OK) == 0) bits |= 2;
    if (::access(path.c_str(), X_OK) == 0) bits |= 1;
    ::_exit(bits);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 7) {
    return "???";
  }
  const int bits = WEXITSTATUS(status);
  std::string text = "---";
  if ((bits & 4) != 0) text[0] = 'r';
  if ((bits & 2) != 0) text[1] = 'w';
  if ((bits & 1) != 0) text[2] = 'x';
  return text;
}

TestUser::~TestUser() {
  // An empty name means make() returned before creating anything.
  if (name_.empty()) return;
  run_shell("userdel '" + name_ + "' >/dev/null 2>&1");
  run_shell("groupdel '" + group_ + "' >/dev/null 2>&1");
}

UserPowerShell::UserPowerShell(bool eval_script) {
  write(eval_script ? "eval \"$s\"\n"
                    : "echo \"uid=$(id -u)\"; echo \"groups=$(id -G)\"; printf '%s\\n' \"$s\"\n");
}

UserPowerShell::UserPowerShell(Instead instead) { write(instead.shell + "\n"); }

void UserPowerShell::write(const std::string& body) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::string recording = (Standins::tools_dir() / "powershell.exe").string();
  const std::string script =
      "#!/bin/sh\n"
      "for a; do s=$a; done\n"
      "if [ \"$s\" = - ]; then exec '" +
      recording + "' \"$@\"; fi\n" + body;
  const auto program = dir_.path() / "powershell.exe";
  write_file(program, script);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  // Without PATH set, the fallback is /usr/bin:/bin.
  const char* path = std::getenv("PATH");
  // `path_` is declared after `dir_`, so PATH is restored before the folder is removed.
  path_ = std::make_unique<ScopedEnv>(
      "PATH", dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

}  // namespace quarn::testing
