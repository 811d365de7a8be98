#include "support/core/test_user.h"

#include <cstdlib>

#include "support/core/standins.h"

// Platform headers.
#include <pwd.h>
#include <unistd.h>

namespace quarn::testing {

namespace {
int run_shell(const std::string& command) { return std::system(command.c_str()); }
}  // namespace

TestUser::TestUser() {
  if (::geteuid() != 0) return;
  name_ = "kivrun" + std::to_string(::getpid());
  group_ = name_ + "g";
  ok_ = run_shell("groupadd " + group_ + " >/dev/null 2>&1") == 0 &&
        run_shell("useradd --no-create-home --home-dir /home/" + name_ + " --shell /bin/sh -G " +
                  group_ + " " + name_ + " >/dev/null 2>&1") == 0;
  if (ok_) {
    const passwd* pw = ::getpwnam(name_.c_str());
    ok_ = pw != nullptr;
    if (ok_) uid_ = pw->pw_uid;
  }
}

TestUser::~TestUser() {
  if (name_.empty()) return;
  run_shell("userdel " + name_ + " >/dev/null 2>&1");
  run_shell("groupdel " + group_ + " >/dev/null 2>&1");
}

UserPowerShell::UserPowerShell(bool eval_script) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  const std::string recording = (Standins::tools_dir() / "powershell.exe").string();
  std::string script =
      "#!/bin/sh\n"
      "for a; do s=$a; done\n"
      "if [ \"$s\" = - ]; then exec '" +
      recording + "' \"$@\"; fi\n";
  if (eval_script) {
    script += "eval \"$s\"\n";
  } else {
    script += "echo \"uid=$(id -u)\"; echo \"groups=$(id -G)\"; printf '%s\\n' \"$s\"\n";
  }
  const auto program = dir_.path() / "powershell.exe";
  write_file(program, script);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  const char* path = std::getenv("PATH");
  path_ = std::make_unique<ScopedEnv>(
      "PATH", dir_.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

}  // namespace quarn::testing
