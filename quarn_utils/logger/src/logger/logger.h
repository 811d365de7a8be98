#pragma once

// The process-wide logging facade and the agent's logger.
//
// A record has a level, a target (the module path of the issuing code, such as
// "quarn::db::settings_db") and a message. The facade's maximum level is Off until
// `init_logger` installs the one logger of the process; records above the maximum level cost one
// comparison and are never formatted.
//
// In a source file:
//   namespace { constexpr std::string_view kLogTarget = "quarn::db::settings_db"; }
//   QLOG_INFO("Stored {} rows", n);

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::logger {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() {}
  // Where the records go, for a person to look: a file's path, the system log; empty when the
  // logger cannot say.
  virtual std::string destination() const { return {}; }
};

namespace detail {
extern std::atomic<int> g_max_level;
}

inline bool level_enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
Level max_level();
void set_max_level(Level level);

// Installs the process's one logger; false (and the logger released) when one is installed.
bool install(std::unique_ptr<Logger> logger);

// Hands one record to the installed logger, if any.
void dispatch(Level level, std::string_view target, std::string_view message);

// The installed logger's `destination()`; empty before `init_logger`.
std::string destination();
// The destination of the `Terminal` kind.
inline constexpr std::string_view kConsoleDestination = "standard output";

// ---- the agent's logger ----

enum class LogProvider { Terminal, File, WinEventViewer };

// True when the target begins with "kiv", with `prefix`, or with "quarn_utils" (byte by byte,
// case-sensitive).
bool log_target_allowed(std::string_view target, std::string_view prefix);

// The current local time as "%Y-%m-%dT%H:%M:%S".
std::string format_log_timestamp();

// One console or file line: timestamp, " [", level name, "] -> ", message, "\n".
std::string format_line(std::string_view timestamp, Level level, std::string_view message);

// Builds the logger of `provider` and installs it with `level` as the maximum level. The event
// log provider falls back to the file logger (one line on standard error) when its source cannot
// be registered. Fails when a logger is already installed; nothing changes then.
core::Status init_logger(LogProvider provider, Level level, std::uint64_t size_limit,
                         const std::filesystem::path& folder, std::string_view name,
                         std::string_view target_prefix);

namespace testing {
// Replaces the installed logger for a test (bypassing the once-only rule) and sets the maximum
// level; returns the previous logger pointer, which stays owned by whoever installed it.
Logger* replace_logger(Logger* logger, Level level);
}  // namespace testing

}  // namespace quarn::logger

#define QLOG_AT(level, target, ...)                                         \
  do {                                                                      \
    if (::quarn::logger::level_enabled(level))                              \
      ::quarn::logger::dispatch(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define QLOG_ERROR(...) QLOG_AT(::quarn::logger::Level::Error, kLogTarget, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::quarn::logger::Level::Warn, kLogTarget, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::quarn::logger::Level::Info, kLogTarget, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::quarn::logger::Level::Debug, kLogTarget, __VA_ARGS__)
#define QLOG_TRACE(...) QLOG_AT(::quarn::logger::Level::Trace, kLogTarget, __VA_ARGS__)
