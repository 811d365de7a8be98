#include "support/core/standins.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quarn::testing {

namespace fs = std::filesystem;

namespace {

std::optional<int> read_pid(const fs::path& p) {
  std::string s = read_file(p);
  // An empty read gives nullopt; text that is not a number gives 0 from atoi.
  if (s.empty()) return std::nullopt;
  return std::atoi(s.c_str());
}

// Splits on NUL: "a\0b\0" gives {"a","b"} with no trailing empty entry, while "a\0\0b" gives
// {"a","","b"}.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void touch(const fs::path& p) { write_file(p, ""); }

}  // namespace

Standins::Standins() {
  const char* old_path = std::getenv("PATH");
  std::string path = tools_dir().string();
  // An unset or empty PATH leaves only the tools folder, with no trailing colon, which would add
  // the current folder to the search.
  if (old_path != nullptr && *old_path != '\0') path += std::string(":") + old_path;
  path_env_ = std::make_unique<ScopedEnv>("PATH", path);
  dir_env_ = std::make_unique<ScopedEnv>("KIV_STANDIN_DIR", dir_.path().string());
  // Only these two programs get their calls and answer folders made up front.
  for (const char* program : {kPowerShellProgram, kMsiexecProgram}) {
    fs::create_directories(dir_.path() / program / "calls");
    fs::create_directories(dir_.path() / program / "answer");
  }
}

Standins::~Standins() = default;

fs::path Standins::tools_dir() { return fs::path(QUARN_TESTS_SOURCE_DIR) / "tools" / "standins"; }

void Standins::write_answer(const fs::path& dir, const StandinAnswer& a) {
  // The folder is cleared first, so a flag file from an earlier answer (for example child) does
  // not outlive a new answer that leaves it out.
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (!a.stdout_bytes.empty()) write_file(dir / "stdout", a.stdout_bytes);
  if (!a.stderr_bytes.empty()) write_file(dir / "stderr", a.stderr_bytes);
  write_file(dir / "exit_code", std::to_string(a.exit_code) + "\n");
  // A delay of 0.25 is written as "0.250".
  if (a.delay_seconds) write_file(dir / "delay", fmt::format("{:.3f}\n", *a.delay_seconds));
  if (a.stdout_first) touch(dir / "stdout_first");
  if (a.child) touch(dir / "child");
  if (a.detached) touch(dir / "detached");
  if (a.stdout_flood_bytes > 0)
    write_file(dir / "stdout_flood", fmt::format("{}\n", a.stdout_flood_bytes));
  if (a.stderr_flood_bytes > 0)
    write_file(dir / "stderr_flood", fmt::format("{}\n", a.stderr_flood_bytes));
  if (a.hold_until_exists) write_file(dir / "hold", a.hold_until_exists->string() + "\n");
}

void Standins::answer(const std::string& program, const StandinAnswer& a) {
  write_answer(dir_.path() / program / "answer", a);
}

void Standins::answer_when(const std::string& program, const std::string& stdin_contains,
                           const StandinAnswer& a) {
  // The match file holds a single line, so a rule can only match one non-empty line.
  if (stdin_contains.empty() || stdin_contains.find('\n') != std::string::npos) {
    throw std::invalid_argument("a stand-in rule matches one non-empty line");
  }
  // The zero-padded counter (0000, 0001, ...) gives each rule a distinct name and makes name order
  // follow the order of adding.
  fs::path rule = dir_.path() / program / "rules" / fmt::format("{:04}", rules_++);
  write_answer(rule, a);
  write_file(rule / "match", stdin_contains + "\n");
}

void Standins::answer_wmi_from(const std::string& program, const fs::path& root) {
  write_file(dir_.path() / program / "wmi_root", root.string() + "\n");
}

void Standins::record_env(const std::string& program, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  write_file(dir_.path() / program / "env_keys", text);
}

std::vector<StandinCall> Standins::calls(const std::string& program) const {
  std::vector<StandinCall> out;
  fs::path calls = dir_.path() / program / "calls";
  // Records are read from 0 upward and stop at the first number without a ".recorded" marker.
  for (int n = 0;; ++n) {
    fs::path base = calls / std::to_string(n);
    std::error_code ec;
    // A claimed call whose record is still being written is not listed yet.
    if (!fs::exists(fs::path(base.string() + ".recorded"), ec)) break;
    StandinCall call;
    call.args = split_nul(read_file(base.string() + ".argv"));
    call.stdin_bytes = read_file(base.string() + ".stdin");
    call.cwd = read_file(base.string() + ".cwd");
    while (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
    for (const auto& kv : split_nul(read_file(base.string() + ".env"))) {
      auto eq = kv.find('=');
      // Entries without '=' are skipped; the split is at the first '=', so a value may itself
      // contain '='.
      if (eq != std::string::npos) call.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A missing pid file leaves pid at 0.
    call.pid = read_pid(base.string() + ".pid").value_or(0);
    call.child_pid = read_pid(base.string() + ".child");
    call.detached_pid = read_pid(base.string() + ".detached");
    call.done = fs::exists(fs::path(base.string() + ".done"), ec);
    call.started = fs::last_write_time(fs::path(base.string() + ".recorded"), ec);
    if (call.done) {
      const auto ended = fs::last_write_time(fs::path(base.string() + ".done"), ec);
      if (!ec) call.ended = ended;
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Sorting the pairs orders them by time and then by step, so at equal times -1 comes before +1.
// For A from t1 to t2 and B from t2 to t3, running goes 1, 0, 1, 0 and the result is 1.
std::size_t most_at_once(const std::vector<StandinCall>& calls) {
  // (time, +1 for a start / -1 for an end); at equal times the ends come first.
  std::vector<std::pair<fs::file_time_type, int>> moments;
  for (const auto& c : calls) {
    moments.emplace_back(c.started, 1);
    if (c.ended) moments.emplace_back(*c.ended, -1);
  }
  std::sort(moments.begin(), moments.end());
  std::size_t running = 0;
  std::size_t most = 0;
  for (const auto& [at, step] : moments) {
    if (step > 0) {
      most = std::max(most, ++running);
    } else if (running > 0) {
      --running;
    }
  }
  return most;
}

bool process_exists(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only checks the pid; EPERM means the process exists but may not be signalled by this
  // one.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_alive(int pid) {
  if (!process_exists(pid)) return false;
  // Field 3 of /proc/<pid>/stat is the state; Z is a zombie, X a dying process.
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name in parentheses may contain spaces or ')', so the state is found two
  // characters after the last ')': in "123 (name) S ...", that is 'S'.
  auto close = stat.rfind(')');
  // An unreadable or truncated stat file counts as not alive.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // The condition is checked once more at the deadline, so one that holds just then still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarn::testing
