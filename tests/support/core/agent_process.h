#pragma once

// Child processes for integration tests: a generic `ChildProcess` (argv, environment, output
// files) and `AgentProcess`, the real kiv-lumo-agent binary run in a fresh data folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/temp_dir.h"

namespace quarn::testing {

// One child process in a process group of its own. The destructor of a child still running (or
// not yet reaped by wait_for_exit) kills its whole group, the child and anything it started.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;      // argv[0] is the program's path (no PATH search)
    std::vector<std::string> env;       // the whole environment, "NAME=value" entries
    std::filesystem::path stdout_file;  // empty: inherit the test's stdout
    std::filesystem::path stderr_file;  // empty: inherit the test's stderr
    // true: stdin is a pipe the parent keeps open until close_stdin() or destruction;
    // false: stdin is /dev/null.
    bool stdin_pipe = false;
    std::filesystem::path cwd;  // empty: the test's working folder
  };

  // Throws std::runtime_error when the process cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `sig` to the child alone (not its group). No effect once it has been reaped.
  void send_signal(int sig);
  // Waits up to `timeout` for the child to end. Gives its exit code, or 128 + the signal number
  // when a signal ended it; nullopt while it still runs. Polls every 10 ms.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running() { return !wait_for_exit(std::chrono::milliseconds(0)).has_value(); }
  void close_stdin();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_code_;
};

// The environment of this test process with the variables that would make a child depend on the
// machine removed: every KIV_* variable and the proxy variables (http_proxy, HTTPS_PROXY, ...).
std::map<std::string, std::string> hermetic_environment();

// Waits up to `timeout` for `text` to appear in the file (re-read every 20 ms).
bool wait_for_file_text(const std::filesystem::path& file, std::string_view text,
                        std::chrono::milliseconds timeout);

// The real agent binary with its own data folder, its stdout and stderr captured to files.
class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> args{};        // command-line arguments after the program name
    std::filesystem::path data_dir{};       // KIV_DATA_DIR; required
    std::filesystem::path ssl_cert_file{};  // SSL_CERT_FILE when not empty
    std::vector<std::filesystem::path> path_prefix{};  // folders put before $PATH (stand-ins)
    // More variables; they override the inherited ones and the defaults below. Unless given
    // here, KIV_EVENT_LOG_SOCKET points at a socket that does not exist (so the agent never
    // writes to the machine's system log) and KIV_CRASH_REPORT_URL is empty.
    std::map<std::string, std::string> env{};
    std::filesystem::path binary = QUARN_AGENT_BINARY;
  };

  // Starts the agent; throws std::runtime_error when it cannot be started.
  explicit AgentProcess(Options options);

  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }
  std::string stdout_text() const { return read_file(stdout_path_); }
  std::string stderr_text() const { return read_file(stderr_path_); }
  // Waits up to `timeout` for `text` to appear on stdout or stderr.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid() const { return child_->pid(); }
  void send_signal(int sig) { child_->send_signal(sig); }
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    return child_->wait_for_exit(timeout);
  }
  bool running() { return child_->running(); }

 private:
  TempDir output_dir_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  std::optional<ChildProcess> child_;
};

}  // namespace quarn::testing
