#include "system/shell/impersonation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/folder_handle.h"
#include "platform/process_linux.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/core/test_user.h"
#include "support/logger/capture_logger.h"
#include "support/platform/fake_process_runner.h"
#include "system/shell/console_user.h"
#include "system/shell/powershell.h"

// Platform headers.
#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <unistd.h>

namespace quarn::system::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::CaptureLogger;
using quarn::testing::ScopedEnv;
using quarn::testing::TempDir;
using quarn::testing::TestUser;

std::string escape_quotes(std::string_view script) {
  std::string out;
  for (char c : script) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The runs are asynchronous: each is driven to its end on a runtime of its own.
core::Result<shell::Output> run_logged_on(std::string escaped_script, fs::path folder,
                                          std::uint32_t wait_ms) {
  core::Runtime runtime(2);
  return runtime.block_on(
      shell::run_script_as_logged_on_user(std::move(escaped_script), std::move(folder), wait_ms));
}
core::Result<shell::Output> run_as_console_user(std::string command_line, fs::path folder,
                                                std::uint32_t wait_ms) {
  core::Runtime runtime(2);
  return runtime.block_on(run_as_active_user(std::move(command_line), std::move(folder), wait_ms));
}

const std::vector<std::string> kFixedArgs = {
    "powershell.exe",   "-NoLogo", "-NonInteractive", "-NoProfile",
    "-ExecutionPolicy", "Bypass",  "-Command"};

// ---- the command line (no privileges needed) ----

TEST(LoggedOnUserCommandLineTest, ExactTextForAPlainScript) {
  EXPECT_EQ(shell::logged_on_user_command_line("Get-Date"),
            "powershell.exe -NoLogo -NonInteractive -NoProfile -ExecutionPolicy Bypass -Command "
            "\"Get-Date\"");
  // A quote escaped by the caller with no backslash of the script's own before it is copied.
  const std::string escaped = escape_quotes(R"(Write-Output "a b"; $x = 'c\d')");
  EXPECT_EQ(
      shell::logged_on_user_command_line(escaped),
      "powershell.exe -NoLogo -NonInteractive -NoProfile -ExecutionPolicy Bypass -Command \"" +
          escaped + "\"");
}

TEST(LoggedOnUserCommandLineTest, ParsesBackToTheScript) {
  const std::vector<std::string> scripts = {
      "Get-Date",
      R"(Write-Output "hello world")",
      R"(Copy-Item C:\dir\ D:\)",          // backslashes before blanks and at the end
      R"(Write-Output "C:\path\" ; "x")",  // a backslash of the script before a quote
      R"(echo \\"two\\" and \\\"three)",   // runs of backslashes before quotes
      R"(ends with a backslash\)",         // would escape the closing quote unguarded
      R"(ends with two\\)",
      "\"\"",  // two quotes, nothing else
      "tab\there  and  double  blanks",
      "unicode é 日本 \"quoted\"",
      "",
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    const std::string line = shell::logged_on_user_command_line(escape_quotes(script));
    std::vector<std::string> expected = kFixedArgs;
    expected.push_back(script);
    EXPECT_EQ(platform::split_command_line(line), expected) << line;
  }
  // A quote the caller left bare is still a quote of the script, never the end of the argument.
  const std::string bare = shell::logged_on_user_command_line("a\"b c");
  std::vector<std::string> expected = kFixedArgs;
  expected.push_back("a\"b c");
  EXPECT_EQ(platform::split_command_line(bare), expected);
}

// ---- the run handed to the process runner (the fake; no privileges needed) ----

TEST(LoggedOnUserRunTest, GoesToTheProcessRunnerWithTheUsersIdentityAndEnvironment) {
  // The account running the tests stands for the console user: it may grant itself its own
  // folder without privileges.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string name = pw->pw_name;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string home = pw->pw_dir;
  const std::string shell = *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/sh";
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  ASSERT_GE(::getgrouplist(name.c_str(), gid, groups.data(), &count), 0);
  groups.resize(static_cast<std::size_t>(count));

  ScopedEnv console(std::string(shell::kTestConsoleUserVariable), name);
  TempDir folder;
  quarn::testing::FakeProcessRunner runner;
  runner.answer({.stdout_bytes = "done\r\n"});
  auto out = run_logged_on(escape_quotes(R"(Write-Output "hi")"), folder.path(), 1500);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->stdout_text, std::optional<std::string>("done\r\n"));
  EXPECT_EQ(out->exit_code, 0);

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  const platform::ProcessSpec& spec = calls[0].spec;
  // The command line goes to the runner whole, as the user's program receives it.
  ASSERT_TRUE(spec.command_line.has_value());
  EXPECT_EQ(*spec.command_line,
            shell::logged_on_user_command_line(escape_quotes(R"(Write-Output "hi")")));
  const std::vector<std::string> argv = platform::split_command_line(*spec.command_line);
  EXPECT_EQ(argv.front(), "powershell.exe");
  std::vector<std::string> args(kFixedArgs.begin() + 1, kFixedArgs.end());
  args.push_back(R"(Write-Output "hi")");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), args);
  EXPECT_EQ(spec.stdin_bytes, std::nullopt);
  ASSERT_TRUE(spec.identity.has_value());
  const platform::ProcessIdentity::Impl& identity = spec.identity->impl();
  EXPECT_EQ(identity.uid, uid);
  EXPECT_EQ(identity.gid, gid);
  EXPECT_EQ(identity.groups, std::vector<std::uint32_t>(groups.begin(), groups.end()));
  const std::string path = uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                    : "/usr/local/bin:/usr/bin:/bin";
  EXPECT_EQ(identity.environment,
            (std::vector<std::string>{"HOME=" + home, "USER=" + name, "LOGNAME=" + name,
                                      "SHELL=" + shell, "PATH=" + path,
                                      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(uid)}));
  EXPECT_TRUE(spec.new_session);
  // Neither the limit nor a caller that stops waiting ends the user's program.
  EXPECT_FALSE(spec.kill_on_drop);
  EXPECT_EQ(spec.give_up_after, std::optional<std::chrono::milliseconds>(1500ms));
}

// A run in a held folder keeps of each output what its caller's limits say: the last bytes, the
// others counted.
TEST(LoggedOnUserRunTest, KeepsTheEndsOfTheOutputsThatTheLimitsSay) {
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  ScopedEnv console(std::string(shell::kTestConsoleUserVariable), pw->pw_name);
  TempDir folder;
  auto opened = platform::open_folder(folder.path());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  platform::HeldFolder held{folder.path(),
                            std::make_shared<const platform::Folder>(std::move(*opened))};
  quarn::testing::FakeProcessRunner runner;
  runner.answer({.stdout_bytes = "0123456789", .stderr_bytes = "abcdef"});
  OutputLimits limits;
  limits.stdout_bytes = 4;
  limits.stderr_bytes = 2;
  core::Runtime runtime(2);
  auto out = runtime.block_on(
      shell::run_script_as_logged_on_user("Get-Thing", std::move(held), {}, 1000, limits));
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->stdout_text, std::optional<std::string>("6789"));
  EXPECT_EQ(out->stdout_dropped, 6u);
  EXPECT_EQ(out->stderr_text, std::optional<std::string>("ef"));
  EXPECT_EQ(out->stderr_dropped, 4u);
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].spec.stdout_limit, 4u);
  EXPECT_EQ(calls[0].spec.stderr_limit, 2u);
}

TEST(LoggedOnUserRunTest, OutcomesOfTheRunInTheirWindowsForms) {
  using Stage = platform::ProcessError::Stage;
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  ScopedEnv console(std::string(shell::kTestConsoleUserVariable), pw->pw_name);
  struct Case {
    const char* name;
    quarn::testing::FakeAnswer answer;
    std::optional<std::int32_t> code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"still running at the limit", {.stdout_bytes = "so far", .still_running = true}, 259, {}},
      {"exit 0 with standard error", {.stderr_bytes = "warn"}, std::nullopt, {}},
      {"exit code kept", {.exit_code = 4}, 4, {}},
      {"output pipe",
       {.start_error = "Too many open files (24)", .error_stage = Stage::StdoutPipe},
       {},
       "CreatePipe stdout: Too many open files (24)"},
      {"error pipe",
       {.start_error = "Too many open files (24)", .error_stage = Stage::StderrPipe},
       {},
       "CreatePipe stderr: Too many open files (24)"},
      {"start refused",
       {.start_error = "Permission denied (13)", .error_stage = Stage::Start},
       {},
       "CreateProcessAsUserW: Permission denied (13)"},
      {"wait failed",
       {.start_error = "No child processes (10)", .error_stage = Stage::Run},
       {},
       "GetExitCodeProcess: No child processes (10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logger;
    TempDir folder;
    quarn::testing::FakeProcessRunner runner;
    runner.answer(c.answer);
    auto out = run_logged_on("Get-Thing", folder.path(), 1000);
    if (c.error) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().display(), *c.error);
      EXPECT_TRUE(logger.contains(
          logger::Level::Error, "Failed to run PowerShell script as logged on user: " + *c.error));
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->exit_code, c.code);
  }
}

// ---- runs as a real unprivileged user (root only) ----

// The user's uid and groups for the check of the run.
std::string id_output(const std::string& name, const std::string& flag) {
  std::string out;
  FILE* p = ::popen(("id " + flag + " " + name).c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

// Names of the named-user entries of a path's access list, with their rights as "rwx" text.
std::map<uid_t, std::string> user_entries(const fs::path& path, acl_type_t type) {
  std::map<uid_t, std::string> out;
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr) return out;
  acl_entry_t entry;
  for (int id = acl_get_entry(acl, ACL_FIRST_ENTRY, &entry); id == 1;
       id = acl_get_entry(acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_get_tag_type(entry, &tag);
    if (tag != ACL_USER) continue;
    auto* uid = static_cast<uid_t*>(acl_get_qualifier(entry));
    acl_permset_t perms;
    acl_get_permset(entry, &perms);
    std::string text;
    text += acl_get_perm(perms, ACL_READ) == 1 ? 'r' : '-';
    text += acl_get_perm(perms, ACL_WRITE) == 1 ? 'w' : '-';
    text += acl_get_perm(perms, ACL_EXECUTE) == 1 ? 'x' : '-';
    out[*uid] = text;
    acl_free(uid);
  }
  acl_free(acl);
  return out;
}

class RunAsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as another user need root; not root here";
    user_ = std::make_unique<TestUser>();
    if (!user_->ok()) GTEST_SKIP() << "could not create a test user (useradd/groupadd failed)";
    // The stand-in runs the script as a shell script; it lies first on the agent's PATH.
    powershell_ = std::make_unique<quarn::testing::UserPowerShell>(true);
    user_env_ =
        std::make_unique<ScopedEnv>(std::string(shell::kTestConsoleUserVariable), user_->name());
    // The step folder lies deep in a folder of root's that others may pass but not list; the
    // grant changes nothing above the folder it is given.
    step_ = data_.path() / "Downloads" / "task-1" / "step-1";
    fs::create_directories(step_);
    fs::permissions(data_.path(), fs::perms(0711));
    quarn::testing::write_file(step_ / "asset.txt", "asset content\n");
    fs::permissions(step_ / "asset.txt", fs::perms(0600));
  }

  core::Result<shell::Output> run(const std::string& script, std::uint32_t wait_ms = 20000) {
    return run_logged_on(escape_quotes(script), step_, wait_ms);
  }

  TempDir data_;
  fs::path step_;
  std::unique_ptr<TestUser> user_;
  std::unique_ptr<quarn::testing::UserPowerShell> powershell_;
  std::unique_ptr<ScopedEnv> user_env_;
};

TEST_F(RunAsUserTest, RunsWithTheUsersIdentityEnvironmentAndFolderRights) {
  CaptureLogger logger;
  const std::string script =
      "id -u; id -G; "
      "echo \"HOME=$HOME|USER=$USER|LOGNAME=$LOGNAME|SHELL=$SHELL|XDG=$XDG_RUNTIME_DIR\"; "
      "echo \"PATH=$PATH\"; env | grep -c KIV_ || true; "
      "cat \"" +
      step_.string() +
      "/asset.txt\"; "
      "ls \"" +
      data_.path().string() +
      "\" >/dev/null 2>&1 && echo data-listed || echo data-closed; "
      "echo to-stderr >&2; exit 4";
  auto out = run(script);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 4);
  ASSERT_TRUE(out->stdout_text.has_value());
  const std::string& text = *out->stdout_text;
  const std::string uid = id_output(user_->name(), "-u");
  const std::string groups = id_output(user_->name(), "-G");
  EXPECT_EQ(text.substr(0, uid.size() + groups.size()), uid + groups) << text;
  EXPECT_NE(groups.find(' '), std::string::npos) << "the user should have a supplementary group";
  const std::string home = "/home/" + user_->name();
  EXPECT_NE(text.find("HOME=" + home + "|USER=" + user_->name() + "|LOGNAME=" + user_->name() +
                      "|SHELL=/bin/sh|XDG=/run/user/" + std::to_string(user_->uid())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << text;
  // Nothing of the agent's environment (its KIV_ seams) reaches the user's program.
  EXPECT_NE(text.find("\n0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("asset content\n"), std::string::npos) << text;
  EXPECT_NE(text.find("data-closed"), std::string::npos) << text;
  EXPECT_EQ(out->stderr_text, "to-stderr\n");
  EXPECT_TRUE(logger.contains(logger::Level::Warn, "KIV_TEST_CONSOLE_USER"));

  // The step folder (and its content, now and later) names the user with read and execute; the
  // folders above it are left as they were.
  const uid_t u = user_->uid();
  EXPECT_EQ(user_entries(step_, ACL_TYPE_ACCESS)[u], "r-x");
  EXPECT_EQ(user_entries(step_, ACL_TYPE_DEFAULT)[u], "r-x");
  EXPECT_EQ(user_entries(step_ / "asset.txt", ACL_TYPE_ACCESS)[u], "r-x");
  EXPECT_TRUE(user_entries(data_.path(), ACL_TYPE_ACCESS).empty());
  EXPECT_TRUE(user_entries(data_.path(), ACL_TYPE_DEFAULT).empty());
}

TEST_F(RunAsUserTest, ExitCodeRuleAndArgumentsArrive) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::int32_t> code;
    std::optional<std::string> out, err;
  };
  const Case cases[] = {
      {"zero, nothing on stderr", "echo ok", 0, "ok\n", std::nullopt},
      {"zero with stderr", "echo warn >&2", std::nullopt, std::nullopt, "warn\n"},
      {"non-zero with stderr", "echo bad >&2; exit 2", 2, std::nullopt, "bad\n"},
      // The script travels as one argument, quotes and backslashes intact.
      {"quotes and backslashes", R"(printf '%s|' "$#" "$1" "$6"; printf '%s' 'a\"b\')", 0,
       R"(7|-NoLogo|-Command|a\"b\)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.script);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->exit_code, c.code);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(out->stdout_text, c.out);
  }
}

TEST_F(RunAsUserTest, BothPipesDrainAndOutputIsDecodedWhole) {
  // 10,000 lines on stderr before anything on stdout: a reader of one pipe at a time stalls.
  auto out =
      run("i=0; while [ $i -lt 10000 ]; do echo \"err line $i\" >&2; i=$((i+1)); done; "
          "i=0; while [ $i -lt 30000 ]; do printf 'é'; i=$((i+1)); done");
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(out->stderr_text.has_value());
  EXPECT_NE(out->stderr_text->find("err line 9999\n"), std::string::npos);
  std::string expected;
  for (int i = 0; i < 30000; ++i) expected += "é";
  // Two-byte characters over many reads: any split decoded apart would turn into two others.
  EXPECT_EQ(out->stdout_text, expected);
  EXPECT_EQ(out->exit_code, std::nullopt);  // code 0 with stderr
}

TEST_F(RunAsUserTest, LimitGives259AndLeavesTheProcessRunning) {
  const auto started = std::chrono::steady_clock::now();
  // The child keeps its outputs open and writing: the limit must bound the reads too, and what
  // it writes after the limit must neither block it nor end it.
  auto out = run("echo $$; while :; do echo tick; echo tock >&2; sleep 0.05; done", 500);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->exit_code, 259);
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(out->stdout_text.has_value());
  const int pid = std::stoi(*out->stdout_text);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(quarn::testing::process_alive(pid));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(quarn::testing::wait_until([pid] { return !quarn::testing::process_exists(pid); }));
}

TEST_F(RunAsUserTest, FailuresInTheirOrder) {
  CaptureLogger logger;
  // A missing folder fails before anything starts.
  auto missing = run_logged_on("echo x", data_.path() / "nope", 5000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Failed to create ACL from path: 2");
  EXPECT_TRUE(logger.contains(logger::Level::Error,
                              "Failed to run PowerShell script as logged on user: Failed to create "
                              "ACL from path: 2"));

  // A folder above that the user cannot pass refuses the grant, names it, and nothing starts.
  fs::permissions(data_.path(), fs::perms(0700));
  auto closed = run_logged_on("echo x", step_, 5000);
  const std::string refusal = "user '" + user_->name() + "' cannot pass through '" +
                              data_.path().string() +
                              "', which the agent does not change: give that user a way through "
                              "(x for them in an access-list entry, for a group of theirs, or for "
                              "everyone)";
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().display(), "Failed to authorize user: " + refusal);
  EXPECT_TRUE(logger.contains(logger::Level::Error,
                              "ALC allow error: " + refusal + ". Path: " + step_.string()));
  EXPECT_TRUE(user_entries(step_, ACL_TYPE_ACCESS).empty());
  fs::permissions(data_.path(), fs::perms(0711));

  // Names in a refusal are not the agent's: the ERROR line shows them escaped, on one line,
  // while the error the step reports keeps them as they are.
  const fs::path odd = data_.path() / "line\nbreak\u0085";
  const fs::path odd_step = odd / "step";
  fs::create_directories(odd_step);
  fs::permissions(odd, fs::perms(0700));
  auto odd_run = run_logged_on("echo x", odd_step, 5000);
  ASSERT_FALSE(odd_run.ok());
  EXPECT_NE(odd_run.error().display().find("'" + odd.string() + "'"), std::string::npos);
  const std::string shown = data_.path().string() + "/line\\nbreak\\u{85}";
  EXPECT_TRUE(logger.contains(logger::Level::Error, "cannot pass through '" + shown + "'"));
  EXPECT_TRUE(logger.contains(logger::Level::Error, ". Path: " + shown + "/step"));
  for (const auto& record : logger.records()) {
    if (record.message.find("ALC allow error") == std::string::npos) continue;
    EXPECT_EQ(record.message.find('\n'), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("\u0085"), std::string::npos) << record.message;
  }

  // A NUL in the command line is found after the grant, counted in UTF-16 units.
  std::string with_nul = "é-";
  with_nul.push_back('\0');
  auto nul = run_as_console_user(with_nul, step_, 5000);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().display(), "invalid nul value found at position 2");

  // A user name that names no account.
  ScopedEnv nobody(std::string(shell::kTestConsoleUserVariable), "no-such-user-kiv");
  auto none = run_as_console_user("powershell.exe -Command \"x\"", step_, 5000);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(
      none.error().display().rfind("No active user detected on device (WTSQueryUserToken: ", 0), 0u)
      << none.error().display();

  // A program that is not there.
  ScopedEnv back(std::string(shell::kTestConsoleUserVariable), user_->name());
  auto absent = run_as_console_user("no-such-program-kiv.exe -x", step_, 5000);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().display(), "CreateProcessAsUserW: No such file or directory (2)");
}

TEST(NoConsoleUserTest, NoActiveSessionIsReportedAndNothingRuns) {
  const quarn::testing::UnsetEnv no_test_user(std::string(shell::kTestConsoleUserVariable));
  if (shell::find_console_user().ok()) {
    GTEST_SKIP() << "someone is logged on at this machine's console; the text is checked where "
                    "nobody is";
  }
  TempDir folder;
  auto out = run_logged_on("echo x", folder.path(), 1000);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "No active user detected on device (No active sessions)");
  EXPECT_TRUE(user_entries(folder.path(), ACL_TYPE_ACCESS).empty());
}

}  // namespace
}  // namespace quarn::system::shell
