// Background downloads and runs as the console user end to end: the agent binary in console
// mode against the local test backend, Install tasks pushed over the websocket, their assets
// served (and counted) by the backend.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "model/task_model.h"
#include "support/core/access_lists.h"
#include "support/core/agent_process.h"
#include "support/core/no_acl_volume.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/core/test_user.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

// Platform headers.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::access_list_text;
using quarn::testing::has_access_list;
using quarn::testing::kPowerShellProgram;
using quarn::testing::ListKind;
using quarn::testing::rights_of;
using quarn::testing::set_access_list;
using quarn::testing::wait_until;

model::Task command_task(const std::string& id, const std::string& script) {
  model::Task t;
  t.id = id;
  t.kind = model::Command{model::DefaultShell{script}};
  return t;
}

class DownloadsEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    setup_->set("log_level", "DEBUG");
    // Holds the sync runner for a while, so an Install task pushed behind it waits queued.
    setup_->standins.answer_when(kPowerShellProgram, "Start-Sleep blocker", {.delay_seconds = 4.0});
  }

  // A one-step Install task whose asset `name` (with `content`) the backend serves.
  model::Task install_task(const std::string& id, const std::vector<std::string>& assets) {
    model::Task t;
    t.id = id;
    model::package::Package p;
    p.name = "Pkg " + id;
    p.version = "1";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      model::package::PackageStep s;
      s.id = "s" + std::to_string(i + 1);
      s.title = "Step " + s.id;
      s.command = "Run-Step " + id + "-" + s.id;
      s.success_codes = {0};
      const std::string content = "content of " + assets[i];
      const std::string path = backend().put_file(assets[i], content);
      s.asset_url = backend().https_url() + path.substr(1);
      s.asset_hash = core::crypto::hex_encode(core::crypto::sha256(content));
      s.file_name = assets[i];
      p.steps.push_back(std::move(s));
    }
    t.kind = model::Install{p};
    return t;
  }

  // Changes the first step of an Install task built above.
  template <class F>
  static void change_first_step(model::Task& t, F change) {
    model::package::Package& p = std::get<model::Install>(t.kind.value()).package;
    std::vector<model::package::PackageStep> steps = p.steps.to_vector();
    change(steps.at(0));
    p.steps = steps;
  }

  // The task with its first step run as the console user.
  static model::Task as_user(model::Task t) {
    change_first_step(t, [](model::package::PackageStep& step) {
      step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
    });
    return t;
  }

  // The backend sends success codes as texts (the agent writes them back as numbers).
  static void codes_as_texts(json& j) {
    if (j.is_object()) {
      for (auto& [key, value] : j.items()) {
        if (key == "successCodes" && value.is_array()) {
          for (auto& code : value) code = std::to_string(code.get<long long>());
        } else {
          codes_as_texts(value);
        }
      }
    } else if (j.is_array()) {
      for (auto& item : j) codes_as_texts(item);
    }
  }
  void push_task(const model::Task& t) {
    json data = json::parse(t.serialize());
    codes_as_texts(data);
    backend().push_frame({{"event", "task"}, {"data", data}, {"sign", "good"}});
  }
  std::size_t downloads_of(const std::string& name) {
    std::size_t n = 0;
    for (const auto& r : backend().requests("download")) {
      if (r.value("path", "").find("/downloads/" + name) != std::string::npos) ++n;
    }
    return n;
  }
  std::string status(const std::string& id) const {
    auto rows = setup_->db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  bool wait_finished(const std::string& id, std::chrono::milliseconds timeout = 30s) const {
    return wait_until(
        [&] {
          const std::string s = status(id);
          return s == "Done" || s == "Failed" || s == "Notified";
        },
        timeout);
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
    return quarn::testing::wait_for_file_text(setup_->log_file(), text, timeout);
  }
  bool in_log(const std::string& text) const { return log().find(text) != std::string::npos; }
  // Whether a PowerShell run was given a script holding `text`.
  bool ran(const std::string& text) const {
    for (const auto& call : setup_->standins.calls(kPowerShellProgram)) {
      if (call.stdin_bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The text of every result the backend received for task `id`.
  std::string results_of(const std::string& id) {
    std::string out;
    const json received = backend().received();
    for (const auto& r : received["results"]) {
      if (r.value("id", "") == id) out += r.dump() + "\n";
    }
    return out;
  }
  // Waits (bounded) for the task's InstallResult to reach the backend; gives its JSON text.
  std::string install_result_of(const std::string& id) {
    std::string found;
    wait_until(
        [&] {
          const json received = backend().received();
          for (const auto& r : received["results"]) {
            if (r.value("id", "") == id && r.value("resultType", "") == "InstallResult") {
              found = r.dump();
              return true;
            }
          }
          return false;
        },
        30s);
    return found;
  }
  // Runs `kiv-lumo-agent set-setting download_location <location>` on the test's data folder.
  std::pair<int, std::string> set_location(const fs::path& location) {
    quarn::testing::AgentProcess set(
        setup_->options({"set-setting", "download_location", location.string()}));
    const int code = set.wait_for_exit(30s).value_or(-1);
    return {code, set.stdout_text() + set.stderr_text()};
  }
};

TEST_F(DownloadsEndToEndTest, PreFetchedAssetIsNotRequestedAgainWhenItsStepRuns) {
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  push_task(install_task("pre", {"pre-1.bin", "pre-2.bin"}));
  // Both steps are fetched while the task waits behind the blocker.
  ASSERT_TRUE(wait_log("Background download for pre, step s2 finished")) << log();
  EXPECT_TRUE(in_log("Starting download for pre, step s1 in background"));
  EXPECT_EQ(status("pre"), "Queued");
  ASSERT_TRUE(wait_finished("pre")) << log();
  EXPECT_NE(status("pre"), "Failed") << log();
  EXPECT_EQ(downloads_of("pre-1.bin"), 1u);
  EXPECT_EQ(downloads_of("pre-2.bin"), 1u);
}

TEST_F(DownloadsEndToEndTest, CancelTaskStopsTheBackgroundDownload) {
  // One worker, so the task list it takes after this one shows it is done with this one.
  setup_->set("concurrent_package_downloads", "1");
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  // The first asset's answer is held back long enough to be cancelled in flight.
  backend().script("download", {{"delay_ms", 20000}});
  push_task(install_task("slow", {"slow-1.bin", "slow-2.bin"}));
  ASSERT_TRUE(wait_until([&] { return downloads_of("slow-1.bin") == 1; }, 20s)) << log();
  model::Task cancel;
  cancel.id = "cancel-slow";
  cancel.kind = model::CancelTask{"slow"};
  push_task(cancel);
  ASSERT_TRUE(wait_log("Background download for slow, step s1 canceled", 10s)) << log();
  push_task(install_task("next", {"next-1.bin"}));
  ASSERT_TRUE(wait_log("Background download for next, step s1 finished")) << log();
  EXPECT_FALSE(in_log("Starting download for slow, step s2")) << log();
  EXPECT_EQ(downloads_of("slow-2.bin"), 0u);
}

TEST_F(DownloadsEndToEndTest, ZeroWorkersPreFetchNothing) {
  setup_->set("concurrent_package_downloads", "0");
  setup_->set("log_level", "TRACE");  // the line of a spawned worker
  start_and_join();
  push_task(command_task("blocker", "Start-Sleep blocker"));
  push_task(install_task("late", {"late-1.bin"}));
  ASSERT_TRUE(wait_until([&] { return status("late") == "Queued"; }, 10s)) << log();
  // The blocker holds the runner for seconds while the task waits queued: a worker would take
  // it at once and say so before fetching anything. The step fetches its asset itself when it
  // runs.
  ASSERT_TRUE(wait_finished("late")) << log();
  EXPECT_NE(status("late"), "Failed") << log();
  EXPECT_EQ(downloads_of("late-1.bin"), 1u);
  EXPECT_FALSE(in_log("Starting download for late")) << log();
  EXPECT_FALSE(in_log("Background download")) << log();
  EXPECT_FALSE(in_log("Spawning background downloader"));
}

TEST_F(DownloadsEndToEndTest, LoggedOnUserStepRunsAsTheConsoleUser) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  quarn::testing::UserPowerShell powershell(false);
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  model::Task t = install_task("as-user", {"user-1.txt"});
  change_first_step(t, [](model::package::PackageStep& step) {
    step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
    step.command = "Run-Step as-user \"in quotes\"";
  });
  push_task(t);
  ASSERT_TRUE(wait_finished("as-user")) << log();
  EXPECT_NE(status("as-user"), "Failed") << log();
  // The stand-in's output (its uid and the script it was given) came back as a progress record.
  ASSERT_TRUE(wait_until(
      [&] {
        const json received = backend().received();
        for (const auto& r : received["results"]) {
          const std::string body = r.value("body", "");
          if (r.value("id", "") == "as-user" &&
              body.rfind("uid=" + std::to_string(user.uid()) + "\n", 0) == 0 &&
              body.find("Run-Step as-user \"in quotes\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << backend().received().dump();
  EXPECT_TRUE(in_log("KIV_TEST_CONSOLE_USER is set"));
}

// Opens `path` for reading as the account `uid`/`gid` (no supplementary groups), in a child
// process; gives 0 or the open's errno.
int open_errno_as(unsigned uid, unsigned gid, const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

unsigned mode_bits(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

void set_age(const fs::path& p, std::chrono::hours age) {
  const auto when = std::chrono::system_clock::now() - age;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// The console user is let into the step folder of their own run and through the folders above
// it, and nowhere else: not into the other steps of that task, nor into any other task's
// downloads, made before their run or after it.
TEST_F(DownloadsEndToEndTest, TheConsoleUserReadsTheirOwnStepFolderAlone) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  const passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  const unsigned gid = account->pw_gid;
  quarn::testing::UserPowerShell powershell(false);
  setup_->set("keep_downloads_for_minutes", "60");  // the folders stay after the runs
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});

  push_task(install_task("before", {"before.txt"}));
  ASSERT_TRUE(wait_finished("before")) << log();
  model::Task mine = install_task("mine", {"mine-1.txt", "mine-2.txt"});
  change_first_step(mine, [](model::package::PackageStep& step) {
    step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  });
  push_task(mine);
  ASSERT_TRUE(wait_finished("mine")) << log();
  push_task(install_task("after", {"after.txt"}));
  ASSERT_TRUE(wait_finished("after")) << log();
  for (const char* id : {"before", "mine", "after"}) EXPECT_NE(status(id), "Failed") << log();

  const fs::path downloads = setup_->data_dir() / "Downloads";
  struct Case {
    fs::path path;
    int error;  // of opening it as the user; 0: readable
  };
  const Case cases[] = {
      {downloads / "mine" / "s1" / "mine-1.txt", 0},
      {downloads / "mine" / "s1", 0},
      {downloads / "mine" / "s2" / "mine-2.txt", EACCES},
      {downloads / "before" / "s1" / "before.txt", EACCES},
      {downloads / "after" / "s1" / "after.txt", EACCES},
      {downloads / "mine", EACCES},
      {downloads, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(fs::exists(c.path));
    EXPECT_EQ(open_errno_as(user.uid(), gid, c.path), c.error);
  }
}

// The download location may be a folder that holds other people's folders: the clean-up deletes
// the old task folders the agent made there, and nothing else however old.
TEST_F(DownloadsEndToEndTest, TheCleanUpDeletesOnlyTheTaskFoldersTheAgentMade) {
  quarn::testing::TempDir home;
  fs::create_directories(home / "alice" / "Documents");
  quarn::testing::write_file(home / "alice" / "Documents" / "notes.txt", "alice's notes");
  fs::create_directories(home / "bob");
  setup_->set("download_location", home.path().string());
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join();
  push_task(install_task("made-by-agent", {"agent-1.bin"}));
  ASSERT_TRUE(wait_finished("made-by-agent")) << log();
  ASSERT_TRUE(fs::exists(home / "made-by-agent" / "s1" / "agent-1.bin")) << log();
  agent_->send_signal(SIGINT);
  ASSERT_TRUE(agent_->wait_for_exit(30s).has_value());

  // A day and more later, the next start's clean-up finds all three past the keeping time.
  for (const char* name : {"alice", "bob", "made-by-agent"}) set_age(home / name, 48h);
  start_and_join(1);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(home / "made-by-agent"); }, 30s)) << log();
  for (const char* name : {"alice", "bob"}) {
    EXPECT_TRUE(wait_log("Leaving '" + (home / name).string() +
                         "': not a task download folder of this agent"))
        << log();
  }
  EXPECT_EQ(quarn::testing::read_file(home / "alice" / "Documents" / "notes.txt"), "alice's notes");
  EXPECT_TRUE(fs::is_directory(home / "bob"));
}

// "Keep for ever" is the largest keeping time: a task folder kept two hours ago is still there
// after the clean-up of the next start.
TEST_F(DownloadsEndToEndTest, TheLargestKeepingTimeKeepsAFolderAcrossTheStartUpCleanUp) {
  setup_->set("keep_downloads_for_minutes", "18446744073709551615");
  start_and_join();
  push_task(install_task("kept", {"kept-1.bin"}));
  ASSERT_TRUE(wait_finished("kept")) << log();
  const fs::path folder = setup_->data_dir() / "Downloads" / "kept";
  ASSERT_TRUE(fs::exists(folder / "s1" / "kept-1.bin")) << log();
  agent_->send_signal(SIGINT);
  ASSERT_TRUE(agent_->wait_for_exit(30s).has_value());

  set_age(folder, 2h);
  const std::string pass = "Deleting dirs older than 9223372036s";
  auto passes = [&] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(pass); at != std::string::npos; at = text.find(pass, at + 1)) ++n;
    return n;
  };
  const std::size_t before = passes();
  // The first start found no download location yet, so its pass had nothing to look at.
  EXPECT_LE(before, 1u) << log();
  start_and_join(1);
  ASSERT_TRUE(wait_until([&] { return passes() > before; }, 30s)) << log();
  // The pass deletes right after that line: give it time to do so, as it did before.
  EXPECT_FALSE(wait_until([&] { return !fs::exists(folder / "s1" / "kept-1.bin"); }, 2s)) << log();
}

// ---- the download location: a place no other account can change, checked at every use ----

constexpr unsigned kNobody = 65534;

// The agent works in the download location as root: a folder another account owns is refused as
// the setting; root's own folder there is taken.
TEST_F(DownloadsEndToEndTest, SetSettingRefusesALocationAnotherAccountOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  quarn::testing::TempDir base;
  fs::create_directory(base / "theirs");
  ASSERT_EQ(::chown((base / "theirs").c_str(), kNobody, kNobody), 0);
  const auto [code, text] = set_location(base / "theirs");
  EXPECT_EQ(code, 1);
  // The operator sees why, after the text the backend's settings message gives.
  EXPECT_EQ(text,
            "Couldn't change setting 'download_location': Invalid download location, expects "
            "absolute path, got: " +
                (base / "theirs").string() + ": '" + (base / "theirs").string() +
                "' belongs to another account (user id 65534)\n");
  EXPECT_TRUE(
      setup_->db.query("SELECT value FROM settings WHERE key = 'download_location'").empty());

  fs::create_directory(base / "own");
  const auto [own_code, own_text] = set_location(base / "own");
  EXPECT_EQ(own_code, 0) << own_text;
  EXPECT_EQ(setup_->db.query("SELECT value FROM settings WHERE key = 'download_location'")[0][0],
            (base / "own").string());
}

// A location taken as root's plain folder is later replaced by a link to a folder elsewhere (the
// temporary folder stands for /var/tmp). The clean-up at the next start deletes nothing behind
// the link, and a task fails with the reason and makes nothing there.
TEST_F(DownloadsEndToEndTest, ALocationReplacedByALinkAfterItWasSetIsNotWorkedIn) {
  quarn::testing::TempDir base;
  const fs::path location = base / "dl";
  fs::create_directory(location);
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join();
  push_task(install_task("first", {"first.bin"}));
  ASSERT_TRUE(wait_finished("first")) << log();
  ASSERT_NE(status("first"), "Failed") << log();
  ASSERT_TRUE(fs::exists(location / "first" / "s1" / "first.bin"));
  agent_->send_signal(SIGINT);
  ASSERT_TRUE(agent_->wait_for_exit(30s).has_value());

  const fs::path var_tmp = base / "var-tmp";
  fs::create_directory(var_tmp);
  ASSERT_EQ(::chmod(var_tmp.c_str(), 01777), 0);
  fs::rename(location, var_tmp / "dl");
  fs::create_directory_symlink(var_tmp / "dl", location);
  set_age(var_tmp / "dl" / "first", 48h);  // old enough for the clean-up

  start_and_join(1);
  const std::string refusal = "Download location '" + location.string() + "' cannot be used: '" +
                              location.string() + "' is a link";
  EXPECT_TRUE(wait_log(refusal + "; nothing deleted")) << log();
  push_task(install_task("second", {"second.bin"}));
  ASSERT_TRUE(wait_finished("second")) << log();
  EXPECT_EQ(status("second"), "Failed") << log();
  const std::string result = install_result_of("second");
  EXPECT_NE(result.find(refusal), std::string::npos) << result;
  EXPECT_EQ(names_in(var_tmp / "dl"), std::vector<std::string>{"first"});
  EXPECT_TRUE(fs::exists(var_tmp / "dl" / "first" / "s1" / "first.bin"));
  EXPECT_EQ(downloads_of("second.bin"), 0u);
  EXPECT_FALSE(ran("Run-Step second"));
}

// Whatever lies under a task's name in a trusted location before the task arrives and is not the
// agent's own (another account's folder, a folder without the agent's mark) fails the task, and
// is neither filled nor deleted.
TEST_F(DownloadsEndToEndTest, ATaskFolderThatIsNotTheAgentsOwnFailsTheTaskAndStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  quarn::testing::TempDir base;
  const fs::path location = base / "dl";
  fs::create_directory(location);
  setup_->set("download_location", location.string());
  // An account's own folder, made before the task came.
  fs::create_directory(location / "planted");
  quarn::testing::write_file(location / "planted" / "setup.exe", "the account's program");
  ASSERT_EQ(::chown((location / "planted").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((location / "planted" / "setup.exe").c_str(), kNobody, kNobody), 0);
  // Root's folder, but not one the agent made.
  fs::create_directory(location / "unmarked");
  quarn::testing::write_file(location / "unmarked" / "notes.txt", "root's notes");
  start_and_join();

  const std::pair<const char*, const char*> cases[] = {
      {"planted", "it belongs to another account (user id 65534)"},
      {"unmarked", "it is not marked as the agent's own"},
  };
  for (const auto& [id, why] : cases) {
    SCOPED_TRACE(id);
    const fs::path folder = location / id;
    const auto before = names_in(folder);
    push_task(install_task(id, {std::string(id) + ".bin"}));
    ASSERT_TRUE(wait_finished(id)) << log();
    EXPECT_EQ(status(id), "Failed") << log();
    const std::string result = install_result_of(id);
    EXPECT_NE(result.find("Task download folder '" + folder.string() + "' cannot be used: " + why),
              std::string::npos)
        << result;
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(names_in(folder), before);
    EXPECT_FALSE(ran(std::string("Run-Step ") + id));
  }
  EXPECT_EQ(quarn::testing::read_file(location / "planted" / "setup.exe"), "the account's program");
  struct stat st {};
  ASSERT_EQ(::stat((location / "planted").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
}

// Within the agent's own task folder only the agent's account, and so a step's own program, can
// swap a step folder. Here root, standing in for such a program, replaces the step folder with a
// link to a root-only folder while the step's asset is on its way: the agent goes on in the
// folder it holds. The asset lands there, the console user's grant goes there, and the log read
// and deleted is that folder's: nothing behind the link is written, opened to the user, read or
// deleted.
TEST_F(DownloadsEndToEndTest, AStepFolderSwappedForALinkDuringItsDownloadIsNotFollowed) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  const passwd* account = ::getpwnam(user.name().c_str());
  ASSERT_NE(account, nullptr);
  const unsigned gid = account->pw_gid;
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  const fs::path root_only = base / "root-only";
  fs::create_directory(root_only);
  ASSERT_EQ(::chmod(root_only.c_str(), 0700), 0);
  quarn::testing::write_file(root_only / "output.log", "root secret");
  ASSERT_EQ(::chmod((root_only / "output.log").c_str(), 0600), 0);

  setup_->set("concurrent_package_downloads", "0");  // the step fetches its asset itself
  setup_->set("keep_downloads_for_minutes", "60");   // the folders are looked at afterwards
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  backend().script("download", {{"delay_ms", 3000}});
  model::Task t = install_task("swap", {"swap.bin"});
  change_first_step(t, [](model::package::PackageStep& step) {
    step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  });
  push_task(t);

  const fs::path task_folder = setup_->data_dir() / "Downloads" / "swap";
  ASSERT_TRUE(wait_until([&] { return downloads_of("swap.bin") == 1; }, 30s)) << log();
  fs::rename(task_folder / "s1", task_folder / "s1-moved");
  fs::create_directory_symlink(root_only, task_folder / "s1");
  ASSERT_TRUE(wait_finished("swap")) << log();

  EXPECT_EQ(quarn::testing::read_file(task_folder / "s1-moved" / "swap.bin"),
            "content of swap.bin");
  EXPECT_EQ(names_in(root_only), std::vector<std::string>{"output.log"});
  EXPECT_EQ(quarn::testing::read_file(root_only / "output.log"), "root secret");
  // The grant went to the folder held, and no access list at all was put behind the link.
  EXPECT_TRUE(has_access_list(task_folder / "s1-moved"));
  EXPECT_EQ(open_errno_as(user.uid(), gid, task_folder / "s1-moved" / "swap.bin"), 0);
  for (const fs::path& p : {root_only, root_only / "output.log"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(has_access_list(p));
    EXPECT_EQ(mode_bits(p), p == root_only ? 0700u : 0600u);
  }
  // Everything the task reported has reached the backend once its result has.
  ASSERT_FALSE(install_result_of("swap").empty()) << results_of("swap");
  EXPECT_EQ(results_of("swap").find("root secret"), std::string::npos) << results_of("swap");
}

// The console user's grant changes access lists on the agent's own folders alone and switches on
// no entry that a mask keeps off. Between the tasks the operator changes the folder above the
// location, then the location itself: each refused grant names the folder, changes nothing, and
// nothing runs; once the operator lets the user through, the step runs.
TEST_F(DownloadsEndToEndTest, AGrantOpensNoFolderAboveTheLocationAndWakesNoEntryAMaskKeepsOff) {
  quarn::testing::TestUser user, other;
  if (!user.ok() || !other.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path closed = base / "closed";
  const fs::path location = closed / "dl";
  fs::create_directories(location);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(location.c_str(), 0700), 0);
  quarn::testing::write_file(closed / "notes.txt", "root's notes");
  ASSERT_EQ(::chmod((closed / "notes.txt").c_str(), 0644), 0);
  setup_->set("download_location", location.string());
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});

  const std::string other_rwx = "u:" + std::to_string(other.uid()) + ":rwx";
  const std::string cannot_pass = "Failed to authorize user: user '" + user.name() +
                                  "' cannot pass through '" + closed.string() +
                                  "', which the agent does not change";
  struct Case {
    const char* id;
    std::function<void()> arrange;
    std::string error;  // empty: the step runs
  };
  const Case cases[] = {
      {"root-only", [] {}, cannot_pass},
      {"masked-above",
       [&] { set_access_list(closed, "u::rwx," + other_rwx + ",g::---,m::---,o::---"); },
       cannot_pass},
      {"masked-location",
       [&] {
         set_access_list(closed, "u::rwx,g::---,o::--x");
         set_access_list(location, "u::rwx," + other_rwx + ",g::---,m::---,o::---");
       },
       "Failed to authorize user: '" + location.string() + "': its mask keeps off entries"},
      {"let-through", [&] { set_access_list(location, "u::rwx,g::---,o::---"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.arrange();
    const std::string closed_list = access_list_text(closed);
    const std::string location_list = access_list_text(location);
    // What each account may do where the agent changes nothing, and the other account on the
    // location.
    auto rights = [&] {
      return rights_of(user, closed) + rights_of(other, closed) +
             rights_of(user, closed / "notes.txt") + rights_of(other, location);
    };
    const std::string rights_before = rights();
    const std::string user_on_location = rights_of(user, location);
    push_task(as_user(install_task(c.id, {std::string(c.id) + ".txt"})));
    ASSERT_TRUE(wait_finished(c.id)) << log();
    const std::string result = install_result_of(c.id);
    if (c.error.empty()) {
      EXPECT_EQ(result.find("errors"), std::string::npos) << result;
      EXPECT_NE(results_of(c.id).find("uid=" + std::to_string(user.uid())), std::string::npos);
      EXPECT_EQ(rights_of(user, location / c.id / "s1" / (std::string(c.id) + ".txt")), "r-x");
    } else {
      EXPECT_NE(result.find(c.error), std::string::npos) << result;
      EXPECT_EQ(results_of(c.id).find("uid="), std::string::npos) << "the step ran";
    }
    // The folder that is not the agent's, and every account's rights on it, as they were; a
    // refused grant changed the location neither.
    EXPECT_EQ(access_list_text(closed), closed_list);
    EXPECT_EQ(rights(), rights_before);
    if (!c.error.empty()) {
      EXPECT_EQ(access_list_text(location), location_list);
      EXPECT_EQ(rights_of(user, location), user_on_location);
    }
  }
}

// The command a refused grant prints, pasted into a root shell as it stands: it runs nothing but
// itself whatever the location's name holds, names the accounts by number whatever theirs hold,
// and keeps every other account's rights on the location as the kernel judges them; the next
// step then runs, and still nobody else gains anything.
TEST_F(DownloadsEndToEndTest, TheCommandARefusedGrantPrintsRunsAsPrintedAndTheNextStepRuns) {
  quarn::testing::TestUser user, carol, dave;
  quarn::testing::TestUser bob{quarn::testing::TestUser::WithSpace{}};
  if (!user.ok() || !bob.ok() || !carol.ok() || !dave.ok())
    GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path location = base / "it's $(touch marker) dl";
  fs::create_directory(location);
  // Bob's entry and the owning group (carol's) kept off, and dave's group holding write alone.
  ASSERT_EQ(::chown(location.c_str(), 0, carol.group_id()), 0);
  const std::string b = std::to_string(bob.uid());
  set_access_list(location, "u::rwx,u:" + b + ":r-x,g::r-x,g:" + std::to_string(dave.group_id()) +
                                ":-w-,m::---,o::---");
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  auto others = [&] {
    return rights_of(bob, location) + " " + rights_of(carol, location) + " " +
           rights_of(dave, location);
  };
  const std::string rights_before = others();
  ASSERT_EQ(rights_before, "--- --- ---");

  push_task(as_user(install_task("refused", {"refused.txt"})));
  ASSERT_TRUE(wait_finished("refused")) << log();
  const std::string result = install_result_of("refused");
  const auto reported = nlohmann::json::parse(result);
  const std::string why = reported.dump();
  EXPECT_NE(why.find("user '" + bob.name() + "' (id " + b + ") r-x, its group r-x; mask ---"),
            std::string::npos)
      << why;
  EXPECT_EQ(results_of("refused").find("uid="), std::string::npos) << "the step ran";
  // The command as the backend received it, the JSON undone.
  std::string error_text;
  std::function<void(const nlohmann::json&)> texts = [&](const nlohmann::json& j) {
    if (j.is_string() && j.get<std::string>().find("(setfacl ") != std::string::npos)
      error_text += j.get<std::string>() + "\n";
    if (j.is_structured()) {
      for (const auto& item : j) texts(item);
    }
  };
  texts(reported);
  const auto commands = quarn::testing::printed_setfacl_commands(error_text);
  ASSERT_EQ(commands.size(), 1u) << error_text;
  // And as the log shows it: a plain name is shown as it is.
  EXPECT_NE(log().find(commands[0]), std::string::npos) << log();

  quarn::testing::TempDir shell_dir;
  std::string output;
  ASSERT_EQ(quarn::testing::run_in_shell(commands[0], shell_dir.path(), &output), 0)
      << commands[0] << ": " << output;
  EXPECT_FALSE(fs::exists(shell_dir / "marker"));
  EXPECT_EQ(access_list_text(location), "u::rwx,u:" + b + ":---,g::---,g:" +
                                            std::to_string(dave.group_id()) + ":-w-,m::---,o::---");
  EXPECT_EQ(others(), rights_before);

  push_task(as_user(install_task("runs", {"runs.txt"})));
  ASSERT_TRUE(wait_finished("runs")) << log();
  EXPECT_EQ(install_result_of("runs").find("errors"), std::string::npos)
      << install_result_of("runs");
  EXPECT_NE(results_of("runs").find("uid=" + std::to_string(user.uid())), std::string::npos);
  EXPECT_EQ(others(), rights_before);
}

// A location whose default list lets another account write is refused as the setting, and, when
// it was written into the store all the same, at its use: the task fails and nothing is made.
TEST_F(DownloadsEndToEndTest, ALocationWhoseDefaultListLetsAnotherAccountWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "access lists of root's folders need root";
  quarn::testing::TempDir base;
  const fs::path location = base / "dl";
  fs::create_directory(location);
  ASSERT_EQ(::chmod(location.c_str(), 0700), 0);
  set_access_list(location, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---", ListKind::Default);
  const auto [code, text] = set_location(location);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text,
            "Couldn't change setting 'download_location': Invalid download location, expects "
            "absolute path, got: " +
                location.string() + ": '" + location.string() +
                "' may be written by other accounts (its default access list lets user id "
                "65534 write)\n");
  EXPECT_TRUE(
      setup_->db.query("SELECT value FROM settings WHERE key = 'download_location'").empty());

  setup_->set("download_location", location.string());
  start_and_join();
  push_task(install_task("inherits", {"inherits.bin"}));
  ASSERT_TRUE(wait_finished("inherits")) << log();
  EXPECT_EQ(status("inherits"), "Failed");
  const std::string result = install_result_of("inherits");
  EXPECT_NE(result.find("Download location '" + location.string() + "' cannot be used: '" +
                        location.string() +
                        "' may be written by other accounts (its default access list lets user "
                        "id 65534 write)"),
            std::string::npos)
      << result;
  EXPECT_TRUE(fs::is_empty(location));
  EXPECT_EQ(downloads_of("inherits.bin"), 0u);
}

// A location may hand down entries that let another account read (the trust rule takes it): the
// agent's task and step folders, and what it puts in them, carry none of them, before the grant
// and after it; the console user reads their step and the other account nothing.
TEST_F(DownloadsEndToEndTest, TheAgentsFoldersCarryNoEntryOfAnotherAccount) {
  quarn::testing::TestUser user, other;
  if (!user.ok() || !other.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path location = base / "dl";
  fs::create_directory(location);
  ASSERT_EQ(::chmod(location.c_str(), 0711), 0);
  const std::string other_entry = "u:" + std::to_string(other.uid()) + ":";
  const std::string hands_down = "u::rwx," + other_entry + "r-x,g::---,m::r-x,o::---";
  set_access_list(location, hands_down, ListKind::Default);
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  push_task(as_user(install_task("mine", {"mine.txt"})));
  ASSERT_TRUE(wait_finished("mine")) << log();
  EXPECT_NE(status("mine"), "Failed") << install_result_of("mine");

  const fs::path task = location / "mine";
  for (const fs::path& p : {task, task / "s1", task / "s1" / "mine.txt"}) {
    SCOPED_TRACE(p);
    for (ListKind kind : {ListKind::Access, ListKind::Default}) {
      EXPECT_EQ(access_list_text(p, kind).find(other_entry), std::string::npos)
          << access_list_text(p, kind);
    }
    EXPECT_EQ(rights_of(other, p), "---");
  }
  EXPECT_EQ(rights_of(user, task / "s1" / "mine.txt"), "r-x");
  EXPECT_EQ(access_list_text(location, ListKind::Default), hands_down);
}

// The data folder and its Downloads are the agent's alone: after a restart (which makes the data
// folder private again) a second console user is let through, and the first user's entry, which
// the restart switched off, stays off.
TEST_F(DownloadsEndToEndTest, AnotherConsoleUserAfterARestartWakesNoEarlierGrant) {
  quarn::testing::TestUser first, second;
  if (!first.ok() || !second.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", first.name()}}, {powershell.dir()});
  push_task(as_user(install_task("first", {"first.txt"})));
  ASSERT_TRUE(wait_finished("first")) << log();
  ASSERT_NE(status("first"), "Failed") << install_result_of("first");
  const fs::path data = setup_->data_dir();
  EXPECT_EQ(rights_of(first, data), "--x");
  agent_->send_signal(SIGINT);
  ASSERT_TRUE(agent_->wait_for_exit(30s).has_value());

  start_and_join(1, {{"KIV_TEST_CONSOLE_USER", second.name()}}, {powershell.dir()});
  EXPECT_EQ(rights_of(first, data), "---");
  push_task(as_user(install_task("second", {"second.txt"})));
  ASSERT_TRUE(wait_finished("second")) << log();
  const std::string result = install_result_of("second");
  EXPECT_NE(status("second"), "Failed") << result;
  EXPECT_NE(results_of("second").find("uid=" + std::to_string(second.uid())), std::string::npos);
  EXPECT_EQ(rights_of(second, data), "--x");
  EXPECT_EQ(rights_of(first, data), "---");
  EXPECT_EQ(access_list_text(data).find("u:" + std::to_string(first.uid()) + ":"),
            std::string::npos)
      << access_list_text(data);
}

// ---- where the location lies, and the folders the agent makes on the way to its folders ----

// A location on a file system that keeps no access lists: System steps work there as anywhere
// (the task and step folders made, the asset verified and run); a LoggedOnUser step is refused,
// naming the folder and why, since only its mode could let the user in, and that would let in
// every other account. Nothing there is opened to anyone. Some file systems (FUSE ones) show a
// list made from the mode when asked and refuse only a list to keep: the same there.
class NoAccessListsDownloadsTest
    : public DownloadsEndToEndTest,
      public ::testing::WithParamInterface<quarn::testing::NoAclVolume::Kind> {};

TEST_P(NoAccessListsDownloadsTest, SystemStepsRunAndAUserStepOpensNothing) {
  quarn::testing::NoAclVolume volume(GetParam());
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  quarn::testing::TestUser user, other;
  if (!user.ok() || !other.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  const fs::path location = volume.path() / "dl";
  fs::create_directory(location);
  ASSERT_EQ(::chmod(location.c_str(), 0700), 0);
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  setup_->set("keep_downloads_for_minutes", "60");
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});

  push_task(install_task("system", {"system.bin"}));
  ASSERT_TRUE(wait_finished("system")) << log();
  EXPECT_NE(status("system"), "Failed") << install_result_of("system");
  EXPECT_EQ(quarn::testing::read_file(location / "system" / "s1" / "system.bin"),
            "content of system.bin");
  EXPECT_TRUE(ran("Run-Step system-s1"));

  push_task(as_user(install_task("user", {"user.txt"})));
  ASSERT_TRUE(wait_finished("user")) << log();
  EXPECT_EQ(status("user"), "Failed");
  const fs::path step = location / "user" / "s1";
  const std::string result = install_result_of("user");
  EXPECT_NE(result.find("Failed to authorize user: '" + step.string() +
                        "': its file system keeps no access lists, so the user cannot be let in "
                        "without letting in every other account; choose a download location on a "
                        "file system that keeps them"),
            std::string::npos)
      << result;
  EXPECT_EQ(results_of("user").find("uid="), std::string::npos) << "the step ran";
  for (const fs::path& p : {location, location / "user", step, step / "user.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_bits(p), p == step / "user.txt" ? 0600u : 0700u);
    EXPECT_EQ(rights_of(other, p), "---");
    EXPECT_EQ(rights_of(user, p), "---");
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NoAccessListsDownloadsTest,
                         ::testing::Values(quarn::testing::NoAclVolume::Kind::Btrfs,
                                           quarn::testing::NoAclVolume::Kind::Fuse),
                         [](const auto& info) {
                           return info.param == quarn::testing::NoAclVolume::Kind::Btrfs
                                      ? std::string("BtrfsNoAcl")
                                      : std::string("FuseWithoutXattrs");
                         });

// A location whose last folders are gone when a task comes (a volume that lost them at a
// reboot): the agent makes them again, under a service's umask, and lets the console user through
// the ones on the way; another account can list none of them.
TEST_F(DownloadsEndToEndTest, FoldersMadeOnTheWayToTheLocationLetTheUserThroughAndNobodyList) {
  quarn::testing::TestUser user, other;
  if (!user.ok() || !other.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path location = base / "gone" / "deeper" / "dl";
  fs::create_directories(location);
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  fs::remove_all(base / "gone");
  setup_->set("keep_downloads_for_minutes", "60");
  const mode_t umask_before = ::umask(077);  // as the service unit sets it
  start_and_join(0, {{"KIV_TEST_CONSOLE_USER", user.name()}}, {powershell.dir()});
  ::umask(umask_before);

  push_task(as_user(install_task("again", {"again.txt"})));
  ASSERT_TRUE(wait_finished("again")) << log();
  const std::string result = install_result_of("again");
  EXPECT_EQ(result.find("errors"), std::string::npos) << result;
  EXPECT_NE(results_of("again").find("uid=" + std::to_string(user.uid())), std::string::npos);
  EXPECT_EQ(rights_of(user, location / "again" / "s1" / "again.txt"), "r-x");
  for (const fs::path& p : {base / "gone", base / "gone" / "deeper"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mode_bits(p), 0711u);
    EXPECT_EQ(rights_of(other, p), "--x");
  }
  EXPECT_EQ(rights_of(other, location), "---");
  EXPECT_EQ(rights_of(user, location), "--x");
}

// A location set as "<folder>/dl/.." names <folder> itself: the setting takes it with only that
// folder there, and when it is gone at use the agent makes that very folder private, with no
// "dl" left in it, and works there.
TEST_F(DownloadsEndToEndTest, ALocationEndingInDotDotIsTheFolderItNames) {
  quarn::testing::TempDir base;
  const fs::path named = base / "new";
  fs::create_directory(named);
  const fs::path location = named / "dl" / "..";
  const auto [code, text] = set_location(location);
  ASSERT_EQ(code, 0) << text;
  fs::remove(named);
  setup_->set("keep_downloads_for_minutes", "60");
  const mode_t umask_before = ::umask(077);  // as the service unit sets it
  start_and_join();
  ::umask(umask_before);

  push_task(install_task("back", {"back.txt"}));
  ASSERT_TRUE(wait_finished("back")) << log();
  const std::string result = install_result_of("back");
  EXPECT_EQ(result.find("errors"), std::string::npos) << result;
  EXPECT_EQ(mode_bits(named), 0700u);
  EXPECT_EQ(names_in(named), std::vector<std::string>{"back"});
  EXPECT_EQ(quarn::testing::read_file(named / "back" / "s1" / "back.txt"), "content of back.txt");
  // The step's command is given the folder the agent holds, by a path that names it.
  const std::string reported = results_of("back");
  EXPECT_NE(reported.find("Running command: "), std::string::npos) << reported;
  EXPECT_NE(reported.find((named / "back" / "s1").string()), std::string::npos) << reported;
  EXPECT_EQ(reported.find("/dl/.."), std::string::npos) << reported;
}

// The data folder's parent made by the agent's first start under a service's umask (077; the
// default layout's /var/lib/KIV): a LoggedOnUser step with the default location runs, and another
// account can list none of the agent's folders.
TEST_F(DownloadsEndToEndTest, ADataFolderParentMadeUnderAStrictUmaskLetsTheUserThrough) {
  quarn::testing::TestUser user, other;
  if (!user.ok() || !other.ok()) GTEST_SKIP() << "needs root to create test users";
  quarn::testing::UserPowerShell powershell(false);
  quarn::testing::TempDir base;
  ASSERT_EQ(::chmod(base.path().c_str(), 0711), 0);
  const fs::path parent = base / "KIV";
  const fs::path data = parent / "KIVLumoAgent";
  quarn::testing::AgentProcess::Options options = setup_->options();
  options.data_dir = data;
  options.path_prefix.insert(options.path_prefix.begin(), powershell.dir());
  options.env["KIV_TEST_CONSOLE_USER"] = user.name();

  // The first start makes the folders and stops for want of a token; the test's store, known to
  // the backend, then takes the place of the one it made.
  const mode_t umask_before = ::umask(077);
  {
    quarn::testing::AgentProcess first(options);
    EXPECT_EQ(first.wait_for_exit(60s).value_or(-1), 101) << first.stderr_text();
  }
  ::umask(umask_before);
  ASSERT_TRUE(fs::is_directory(data));
  setup_->set("keep_downloads_for_minutes", "60");  // the folders are looked at afterwards
  EXPECT_EQ(mode_bits(parent), 0711u);
  for (const char* name : {"KIVLumoAgent.db", "KIVLumoAgent.db-wal", "KIVLumoAgent.db-shm"})
    fs::remove(data / name);
  setup_->db.exec("VACUUM INTO '" + (data / "KIVLumoAgent.db").string() + "'");

  ::umask(077);
  agent_.emplace(options);
  ::umask(umask_before);
  ASSERT_TRUE(backend().wait_for("connections", {{"joined", true}}, 1, 60s))
      << agent_->stderr_text() << quarn::testing::read_file(data / "KIVLumoAgent.log");
  push_task(as_user(install_task("default-layout", {"default.txt"})));
  const std::string result = install_result_of("default-layout");
  ASSERT_FALSE(result.empty()) << quarn::testing::read_file(data / "KIVLumoAgent.log");
  EXPECT_EQ(result.find("errors"), std::string::npos) << result;
  EXPECT_NE(results_of("default-layout").find("uid=" + std::to_string(user.uid())),
            std::string::npos);
  EXPECT_EQ(rights_of(user, data / "Downloads" / "default-layout" / "s1" / "default.txt"), "r-x");
  EXPECT_EQ(mode_bits(parent), 0711u);
  EXPECT_EQ(rights_of(other, parent), "--x");
  for (const fs::path& p : {data, data / "Downloads", data / "Downloads" / "default-layout"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(rights_of(other, p), "---");
  }
}

}  // namespace
}  // namespace quarn
