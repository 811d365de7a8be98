/*
 * Starts processes for tests and keeps them from outliving the test. ChildProcess spawns with
 * posix_spawn in its own process group with default signal handling. Its stdin comes from a pipe
 * or /dev/null, its outputs go to files, and it runs under setpriv when that is installed. Its
 * destructor closes stdin and kills the whole group unless wait_for_exit has already reaped the
 * child. AgentProcess builds on it: it takes the test's environment minus KIV_ and proxy
 * variables, points the agent at the given data folder, and captures stdout and stderr in files
 * that wait_for_output polls.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quarn::testing {
namespace {

constexpr std::string_view kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy",
                                                "no_proxy",   "HTTP_PROXY",  "HTTPS_PROXY",
                                                "ALL_PROXY",  "NO_PROXY"};

// The pointers point into texts, so texts must stay alive and unchanged while they are used; the
// trailing nullptr ends the list as argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn_file_actions_t freed on every path out of the constructor.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// posix_spawnattr_t freed on every path out of the constructor.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// util-linux's setpriv sets PR_SET_PDEATHSIG in the child and then runs the program in place, so
// a child dies with the test process even when the test is killed before its destructors run.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::vector<std::string> with_parent_death_signal(std::vector<std::string> argv) {
  // When setpriv is not executable, argv is returned unchanged and no parent-death signal is set.
  if (::access(kSetpriv, X_OK) != 0) return argv;
  // Example: {"/bin/agent", "-x"} becomes {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
  // "/bin/agent", "-x"}.
  std::vector<std::string> out = {kSetpriv, "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

void add_output(FileActions& fa, const std::filesystem::path& file, int fd) {
  // An empty path leaves that descriptor inherited from the test process; otherwise the file is
  // created or truncated with mode 0644.
  if (file.empty()) return;
  posix_spawn_file_actions_addopen(&fa.actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
}

}  // namespace

ChildProcess::ChildProcess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
  // Under setpriv a missing program would only show as setpriv's exit code.
  if (::access(options.argv[0].c_str(), X_OK) != 0) {
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(errno));
  }
  // -1 means no pipe, which the cleanup after spawning relies on.
  int pipe_fds[2] = {-1, -1};
  FileActions fa;
  if (options.stdin_pipe) {
    // O_CLOEXEC keeps both ends out of programs started later; the dup2 onto stdin gives the child
    // a descriptor without that flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  add_output(fa, options.stdout_file, STDOUT_FILENO);
  add_output(fa, options.stderr_file, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd.c_str());

  SpawnAttr sa;
  // Group 0 makes the child the leader of a new group whose id equals its pid, which the
  // destructor's kill(-pid_) depends on.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // The test binary may block or ignore signals; the child starts with the defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = with_parent_death_signal(options.argv);
  auto argv = c_strings(args);
  auto envp = c_strings(options.env);
  // posix_spawn takes argv[0] as a path with no PATH search, and the environment is exactly
  // options.env.
  int rc = ::posix_spawn(&pid_, argv[0], &fa.actions, &sa.attr, argv.data(), envp.data());
  // The parent closes the read end whatever the result; the child has its own copy.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (rc != 0) {
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    // pid_ -1 makes the other members treat the process as never started.
    pid_ = -1;
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  // The write end stays open until close_stdin or the destructor closes it, which the child sees
  // as end of input.
  stdin_fd_ = pipe_fds[1];
}

ChildProcess::~ChildProcess() {
  close_stdin();
  // The group is killed only while its leader is not reaped: until then its id cannot belong to
  // anyone else.
  if (pid_ > 0 && !exit_code_) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Waits through EINTR so the killed leader is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void ChildProcess::send_signal(int sig) {
  // Only the leader receives the signal, unlike the destructor, which kills the whole group.
  if (pid_ > 0 && !exit_code_) ::kill(pid_, sig);
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // Once reaped, the stored code is returned without waiting; a child never started gives nullopt.
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A signal death maps to 128 plus the signal number, for example 137 for SIGKILL (9).
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR)
      throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 10 ms; a zero timeout still checks once.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::map<std::string, std::string> hermetic_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // A prefix test: names starting with KIV_ are dropped so the test shell's settings cannot
    // reach the agent.
    if (name.rfind("KIV_", 0) == 0) continue;
    bool proxy = false;
    for (auto p : kProxyVariables) proxy = proxy || name == p;
    if (proxy) continue;
    env[name] = std::string(entry.substr(eq + 1));
  }
  return env;
}

bool wait_for_file_text(const std::filesystem::path& file, std::string_view text,
                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole file every 20 ms until the text appears or the deadline passes.
    if (read_file(file).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AgentProcess::AgentProcess(Options options)
    : stdout_path_(output_dir_ / "stdout.txt"), stderr_path_(output_dir_ / "stderr.txt") {
  if (options.data_dir.empty()) throw std::runtime_error("AgentProcess: data_dir is required");
  auto env = hermetic_environment();
  env["KIV_DATA_DIR"] = options.data_dir.string();
  env["KIV_EVENT_LOG_SOCKET"] = (output_dir_ / "no-event-log.sock").string();
  env["KIV_CRASH_REPORT_URL"] = "";
  if (!options.ssl_cert_file.empty()) env["SSL_CERT_FILE"] = options.ssl_cert_file.string();
  if (!options.path_prefix.empty()) {
    std::string path;
    for (const auto& p : options.path_prefix) path += p.string() + ":";
    // Example: prefixes /a and /b with PATH=/usr/bin give "/a:/b:/usr/bin"; a fixed default is
    // used when PATH is unset.
    env["PATH"] = path + (env.count("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin");
  }
  // Applied last, so caller variables override everything set above.
  for (const auto& [name, value] : options.env) env[name] = value;

  ChildProcess::Options child;
  // A tool that runs the agent under it (a profiler, a debugger), given as words in
  // $QUARN_AGENT_LAUNCHER.
  if (const char* launcher = std::getenv("QUARN_AGENT_LAUNCHER"); launcher != nullptr) {
    std::istringstream words(launcher);
    // Split on whitespace with no quoting; the launcher's words come first, so its program is what
    // gets started.
    for (std::string word; words >> word;) child.argv.push_back(word);
  }
  child.argv.push_back(options.binary.string());
  child.argv.insert(child.argv.end(), options.args.begin(), options.args.end());
  // The map is iterated in name order, so the child's environment is sorted by name.
  for (const auto& [name, value] : env) child.env.push_back(name + "=" + value);
  child.stdout_file = stdout_path_;
  child.stderr_file = stderr_path_;
  child_.emplace(std::move(child));
}

bool AgentProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stdout_text().find(text) != std::string::npos ||
        stderr_text().find(text) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quarn::testing
