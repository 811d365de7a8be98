#pragma once

// The stand-ins of the programs the agent starts by name (powershell.exe, msiexec, systemctl):
// shell scripts in tests/tools/standins that record how they were started and answer as scripted.
//
//   quarn::testing::Standins standins;            // PATH and KIV_STANDIN_DIR set for its life
//   standins.answer("powershell.exe", {.stdout_bytes = "hello\r\n"});
//   standins.answer_when("powershell.exe", "Win32_BIOS", {.stdout_bytes = "SN-1\r\n"});
//   ... run the code under test ...
//   auto calls = standins.calls("powershell.exe");  // argv, stdin, cwd, env, pid per call
//
// A stand-in costs one shell start plus one `cat` per stream it copies (about 15 ms here).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/core/temp_dir.h"

namespace quarn::testing {

inline constexpr const char* kPowerShellProgram = "powershell.exe";
inline constexpr const char* kMsiexecProgram = "msiexec";
// The reboot request (`systemctl reboot`).
inline constexpr const char* kSystemctlProgram = "systemctl";

struct StandinAnswer {
  std::string stdout_bytes{};  // written as is (nothing when empty), after stderr_bytes
  std::string stderr_bytes{};
  int exit_code = 0;                      // 0 to 255: a Linux exit status carries no more
  std::optional<double> delay_seconds{};  // sleep after writing, before exiting
  bool stdout_first = false;  // write stdout before reading standard input (default answer only)
  bool child = false;         // start `sleep 300` in the stand-in's process group
  bool detached = false;      // start `sleep 300` in a session of its own (like Start-Process)
  // Lines of text, this many bytes in all, written before stdout_bytes / stderr_bytes: an output
  // too large to keep in a file for the test.
  std::uint64_t stdout_flood_bytes = 0;
  std::uint64_t stderr_flood_bytes = 0;
  // A test's hold on the call: after writing its outputs (before the delay) the stand-in waits
  // until this file exists, so the program that started it waits too; at most 120 s, and never
  // beyond the life of the Standins.
  std::optional<std::filesystem::path> hold_until_exists{};
};

struct StandinCall {
  std::vector<std::string> args;  // without argv[0]
  std::string stdin_bytes;
  std::string cwd;
  std::map<std::string, std::string> env;  // only the names given to record_env
  int pid = 0;
  std::optional<int> child_pid;
  std::optional<int> detached_pid;
  bool done = false;  // the stand-in ran to its end (false when it was killed)
  // When its record became visible and when it ended (the times of the files that say so; the
  // kernel stamps files with a coarse clock, so two moments a few milliseconds apart may carry
  // the same time). `ended` only when `done`.
  std::filesystem::file_time_type started{};
  std::optional<std::filesystem::file_time_type> ended;
};

class Standins {
 public:
  // Puts tests/tools/standins first on PATH and points KIV_STANDIN_DIR at a fresh folder.
  Standins();
  ~Standins();
  Standins(const Standins&) = delete;
  Standins& operator=(const Standins&) = delete;

  static std::filesystem::path tools_dir();
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The answer to every call that no rule matches.
  void answer(const std::string& program, const StandinAnswer& a);
  // An answer for calls whose standard input contains `stdin_contains` (one line); rules are
  // tried in the order they were added.
  void answer_when(const std::string& program, const std::string& stdin_contains,
                   const StandinAnswer& a);
  // Answers the agent's WMI fact queries from `root`/sys/class/dmi/id (rules still go first).
  void answer_wmi_from(const std::string& program, const std::filesystem::path& root);
  // Environment variables each call records.
  void record_env(const std::string& program, const std::vector<std::string>& names);

  // Every call so far, in the order they started.
  std::vector<StandinCall> calls(const std::string& program) const;

 private:
  void write_answer(const std::filesystem::path& dir, const StandinAnswer& a);

  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_env_;
  std::unique_ptr<ScopedEnv> dir_env_;
  int rules_ = 0;
};

// The most runs of `calls` that overlapped in time (from `started` to `ended`; a run not ended
// yet counts as running to the end). Runs that one stamped as ending when another started are
// taken as one after the other, so the count never exceeds the runs that really overlapped.
std::size_t most_at_once(const std::vector<StandinCall>& calls);

// True while a process with this pid exists and is not a zombie.
bool process_alive(int pid);
// True while the pid exists in any state, a zombie included.
bool process_exists(int pid);
// Polls `cond` every millisecond until it holds or `timeout` passes; gives its last value.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quarn::testing
