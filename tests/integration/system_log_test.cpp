// The agent's default log, the system log, read back as an operator reads it: a real
// systemd-journald in a journal namespace of its own, the real binary pointed at its native
// socket or at its syslog socket, and `journalctl --namespace=<ns> -t KIVLumoAgent` (with `-p err`
// for the errors alone) finding every line under the agent's name with its priority.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/core/agent_process.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/net/test_http_server.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::ChildProcess;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::TestBackend;

std::optional<std::string> first_program(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

std::vector<std::string> environment_entries(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// A systemd-journald of the test's own, serving the journal namespace "quarn-<pid>-<n>".
//
// As root it runs in a mount namespace of its own, with fresh tmpfs mounts over /run and
// /var/log/journal: its sockets and files are nowhere in the machine's tree and go with it, its
// sockets are reached through /proc/<pid>/root, and journalctl runs inside it (nsenter). Where no
// private mount namespace can be made (a chroot, whose / is no mount point), it runs beside the
// machine's own journal under the namespace's unique name, and its folders are removed after.
class PrivateJournal {
 public:
  PrivateJournal() {
    if (::geteuid() != 0) {
      skip_ = "needs root to run systemd-journald";
      return;
    }
    journald_path_ =
        first_program({"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"})
            .value_or("");
    journalctl_ = first_program({"/usr/bin/journalctl", "/bin/journalctl"}).value_or("");
    if (journald_path_.empty() || journalctl_.empty()) {
      skip_ = "no systemd-journald or journalctl (Debian package systemd)";
      return;
    }
    machine_id_ = read_file("/etc/machine-id");
    while (!machine_id_.empty() && machine_id_.back() == '\n') machine_id_.pop_back();
    if (machine_id_.empty()) {
      skip_ = "no /etc/machine-id, after which journald names its files";
      return;
    }
    static std::atomic<int> count{0};
    ns_ = "quarn-" + std::to_string(::getpid()) + "-" + std::to_string(++count);

    const auto unshare = first_program({"/usr/bin/unshare", "/bin/unshare"});
    const auto nsenter = first_program({"/usr/bin/nsenter", "/bin/nsenter"});
    if (unshare && nsenter) {
      ChildProcess probe(options({*unshare, "--mount", "--propagation", "private", "/bin/true"},
                                 quarn::testing::hermetic_environment(), "probe"));
      isolated_ = probe.wait_for_exit(10s) == 0;
      nsenter_ = *nsenter;
    }

    auto env = quarn::testing::hermetic_environment();
    env["SYSTEMD_LOG_TARGET"] = "console";
    std::vector<std::string> argv;
    if (isolated_) {
      argv = {*unshare,
              "--mount",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              "mount -t tmpfs -o mode=0755 tmpfs /run && "
              "if [ -d /var/log/journal ]; then mount -t tmpfs tmpfs /var/log/journal; fi && "
              "exec \"$1\" \"$2\"",
              "sh",
              journald_path_,
              ns_};
    } else {
      argv = {journald_path_, ns_};
    }
    journald_.emplace(options(argv, env, "journald"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::error_code ec;
    while (!(fs::exists(socket_path("socket"), ec) && fs::exists(socket_path("dev-log"), ec))) {
      if (std::chrono::steady_clock::now() >= deadline || !journald_->running()) {
        failure_ = "systemd-journald did not open its sockets: " + read_file(dir_ / "journald.err");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    // journald binds its sockets before it looks at the rest of the machine; one that cannot run
    // here (a chroot without a cgroup file system: "Failed to acquire cgroup root path") ends
    // right after, leaving sockets nobody serves.
    const auto settled = std::chrono::steady_clock::now() + 2s;
    while (journald_->running() && std::chrono::steady_clock::now() < settled) {
      std::this_thread::sleep_for(20ms);
    }
    if (!journald_->running()) {
      skip_ = "systemd-journald cannot run on this machine: " + read_file(dir_ / "journald.err");
    }
  }

  ~PrivateJournal() {
    journald_.reset();  // kills it; its mount namespace goes with it
    if (!isolated_ && !ns_.empty()) {
      std::error_code ec;
      fs::remove_all("/run/systemd/journal." + ns_, ec);
      fs::remove_all("/run/log/journal/" + machine_id_ + "." + ns_, ec);
      fs::remove_all("/var/log/journal/" + machine_id_ + "." + ns_, ec);
    }
  }

  // Why the journal cannot run on this machine; empty when it can.
  const std::string& skip_reason() const { return skip_; }
  // Why it did not start although it could; empty when it runs.
  const std::string& failure() const { return failure_; }
  bool isolated() const { return isolated_; }

  // One of its sockets ("socket", the native one, or "dev-log", the syslog one), as a path a
  // process of the machine's mount namespace can connect to.
  std::string socket_path(const std::string& name) const {
    const std::string in_journal = "/run/systemd/journal." + ns_ + "/" + name;
    if (!isolated_) return in_journal;
    return "/proc/" + std::to_string(journald_->pid()) + "/root" + in_journal;
  }

  // The entries that `journalctl --namespace=<ns> <args>` shows, one JSON object each (-o json);
  // nullopt, with a test failure, when journalctl fails.
  std::optional<std::vector<json>> entries(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (isolated_) {
      argv = {nsenter_, "--mount", "--target", std::to_string(journald_->pid()), journalctl_};
    } else {
      argv = {journalctl_};
    }
    argv.insert(argv.end(), {"--namespace=" + ns_, "--no-pager", "--output=json"});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess run(options(argv, quarn::testing::hermetic_environment(), "journalctl"));
    const std::optional<int> code = run.wait_for_exit(30s);
    const std::string out = read_file(dir_ / "journalctl.out");
    if (code != 0 && out.empty()) {
      ADD_FAILURE() << "journalctl ended with " << code.value_or(-1) << ": "
                    << read_file(dir_ / "journalctl.err");
      return std::nullopt;
    }
    std::vector<json> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      json entry = json::parse(line, nullptr, false);
      if (entry.is_discarded()) {
        ADD_FAILURE() << "journalctl wrote a line that is no JSON: " << line;
        return std::nullopt;
      }
      found.push_back(std::move(entry));
    }
    return found;
  }

 private:
  // A run of `argv` with `env`, its outputs in <name>.out and <name>.err of the folder.
  ChildProcess::Options options(std::vector<std::string> argv,
                                const std::map<std::string, std::string>& env,
                                const std::string& name) const {
    ChildProcess::Options o;
    o.argv = std::move(argv);
    o.env = environment_entries(env);
    o.stdout_file = dir_ / (name + ".out");
    o.stderr_file = dir_ / (name + ".err");
    return o;
  }

  TempDir dir_;
  std::string skip_;
  std::string failure_;
  std::string journald_path_;
  std::string journalctl_;
  std::string nsenter_;
  std::string machine_id_;
  std::string ns_;
  bool isolated_ = false;
  std::optional<ChildProcess> journald_;
};

std::string field(const json& entry, const char* name) {
  if (!entry.contains(name) || !entry[name].is_string()) return "";
  return entry[name].get<std::string>();
}

// The first entry whose message begins with `start`.
const json* find_message(const std::vector<json>& entries, const std::string& start) {
  for (const json& e : entries) {
    if (field(e, "MESSAGE").starts_with(start)) return &e;
  }
  return nullptr;
}

class SystemLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!journal_.skip_reason().empty()) GTEST_SKIP() << journal_.skip_reason();
    ASSERT_EQ(journal_.failure(), "");
  }

  PrivateJournal journal_;
  TestBackend backend_;
};

// Each record is one journal entry under the identifier KIVLumoAgent with the priority of its
// level, its text alone as the message; `-p err` shows the errors alone. An agent that cannot
// reach its backend writes an ERROR (the update check), a WARN (the registration), INFO and
// DEBUG lines. Written in the journal's own protocol the entry also carries the event id and the
// module that wrote it.
TEST_F(SystemLogTest, JournalctlShowsEveryLineUnderTheAgentsNameWithItsPriority) {
  struct Case {
    const char* socket;
    bool fields;  // the journal's own protocol: the event id and the target are fields
  } cases[] = {{"socket", true}, {"dev-log", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    AgentSetup setup(backend_);
    const std::string closed =
        "https://127.0.0.1:" + std::to_string(quarn::testing::unused_port()) + "/";
    setup.set("dorvale_url", closed);
    setup.set("log_provider", "WinEventViewer");
    setup.set("log_level", "DEBUG");
    setup.write_token("tok-journal");
    AgentProcess::Options options = setup.options();
    options.env["KIV_EVENT_LOG_SOCKET"] = journal_.socket_path(c.socket);
    AgentProcess agent(options);
    const std::vector<std::string> mine = {"--identifier=KIVLumoAgent",
                                           "_PID=" + std::to_string(agent.pid())};

    std::vector<json> entries;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (find_message(entries, "Device registration failed, reattempt in ") == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      auto now = journal_.entries(mine);
      ASSERT_TRUE(now.has_value());
      entries = std::move(*now);
    }
    // Still registering, before its console handler is in place: a signal ends it at once.
    agent.send_signal(SIGTERM);
    EXPECT_TRUE(agent.wait_for_exit(30s).has_value());
    ASSERT_NE(find_message(entries, "Device registration failed, reattempt in "), nullptr)
        << agent.stdout_text() << agent.stderr_text();
    EXPECT_EQ(agent.stdout_text(),
              std::string("KIV Lumo Agent logs at DEBUG and above to the ") +
                  (c.fields ? "journal socket " : "system-log socket ") +
                  journal_.socket_path(c.socket) +
                  " (source KIVLumoAgent); to see the log here: kiv-lumo-agent set-setting "
                  "log_provider Terminal\n");
    EXPECT_FALSE(fs::exists(setup.log_file()));

    struct Line {
      std::string start;
      const char* priority;
      const char* event_id;
      const char* target;
    };
    const Line lines[] = {
        {"Polling manifest from " + closed, "6", "0x40000003", "quarn_utils::manifest"},
        {"Autoupdate check failed: request to " + closed, "3", "0xC0000001", "quarn::polling"},
        {"Device registration failed, reattempt in ", "4", "0x80000002", "quarn::polling"},
    };
    for (const Line& line : lines) {
      SCOPED_TRACE(line.start);
      const json* e = find_message(entries, line.start);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(field(*e, "PRIORITY"), line.priority) << e->dump();
      if (c.fields) {
        EXPECT_EQ(field(*e, "KIV_EVENT_ID"), line.event_id) << e->dump();
        EXPECT_EQ(field(*e, "KIV_LOG_TARGET"), line.target) << e->dump();
      }
    }
    // The update check says why it failed: the registration's cause after the request.
    EXPECT_NE(field(*find_message(entries, "Autoupdate check failed: "), "MESSAGE")
                  .find(" failed: failed to connect to 127.0.0.1:"),
              std::string::npos);

    bool debug = false;
    for (const json& e : entries) {
      EXPECT_EQ(field(e, "SYSLOG_IDENTIFIER"), "KIVLumoAgent") << e.dump();
      // The text alone: no header of a syslog form left in it.
      EXPECT_FALSE(field(e, "MESSAGE").starts_with("<")) << e.dump();
      EXPECT_EQ(field(e, "MESSAGE").find("KIVLumoAgent[" + std::to_string(agent.pid()) + "]"),
                std::string::npos)
          << e.dump();
      // Each level its priority, and in the journal's protocol its event id.
      const std::map<std::string, std::set<std::string>> ids = {
          {"3", {"0xC0000001"}},
          {"4", {"0x80000002"}},
          {"6", {"0x40000003"}},
          {"7", {"0x40000004", "0x40000005"}},
      };
      const std::string priority = field(e, "PRIORITY");
      ASSERT_TRUE(ids.contains(priority)) << e.dump();
      if (c.fields) {
        EXPECT_TRUE(ids.at(priority).contains(field(e, "KIV_EVENT_ID"))) << e.dump();
      }
      debug = debug || priority == "7";
    }
    EXPECT_TRUE(debug);

    // -p err: the errors alone.
    std::vector<std::string> errors_only = mine;
    errors_only.push_back("--priority=err");
    auto errors = journal_.entries(errors_only);
    ASSERT_TRUE(errors.has_value());
    EXPECT_NE(find_message(*errors, "Autoupdate check failed: "), nullptr);
    for (const json& e : *errors) EXPECT_EQ(field(e, "PRIORITY"), "3") << e.dump();
    EXPECT_EQ(find_message(*errors, "Device registration failed"), nullptr);
    EXPECT_EQ(find_message(*errors, "Polling manifest from "), nullptr);
  }
}

}  // namespace
}  // namespace quarn
