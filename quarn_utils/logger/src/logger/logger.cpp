/*
 * Keeps the process-wide logger behind an atomic pointer and the maximum level behind an atomic
 * int. The QLOG macros test the level, format the message and call dispatch, which passes the
 * record to whatever install stored. The three loggers filter records by target and write to
 * standard output, a rotating file or the platform event log. When the file or the event log
 * refuses records, the logger counts them, says so once on standard error and reports the count
 * when writing works again. init_logger installs one logger and only then raises the maximum level
 * from Off.
 */
#include "logger/logger.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "core/failure_report.h"
#include "logger/rotating_writer.h"
#include "platform/event_log.h"
#include "platform/local_time.h"

namespace quarn::log {

namespace detail {
// Starts at Off (0), so every level from Error up fails level_enabled and nothing is formatted
// before a logger is installed.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}

namespace {
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_install_mu;

constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

class ConsoleLogger final : public Logger {
 public:
  explicit ConsoleLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  // The level is not checked here, because the global maximum level filtered the record before
  // dispatch.
  bool enabled(Level, std::string_view target) const override {
    return log_target_allowed(target, prefix_);
  }
  void log(Level level, std::string_view target, std::string_view message) override {
    if (!enabled(level, target)) return;
    std::string line = format_line(format_log_timestamp(), level, message);
    // One write call per line keeps lines of concurrent threads apart.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per line so that records appear at once even when standard output is a file or a
    // pipe and so fully buffered.
    std::fflush(stdout);
  }
  std::string destination() const override { return std::string(kConsoleDestination); }

 private:
  std::string prefix_;
};

class FileLogger final : public Logger {
 public:
  FileLogger(std::string prefix, std::optional<RotatingWriter> writer)
      : prefix_(std::move(prefix)), writer_(std::move(writer)) {}
  bool enabled(Level, std::string_view target) const override {
    return log_target_allowed(target, prefix_);
  }
  void log(Level level, std::string_view target, std::string_view message) override {
    if (!enabled(level, target)) return;
    // Formatted before the lock is taken, so the mutex covers only the writer and the drop count.
    std::string line = format_line(format_log_timestamp(), level, message);
    std::lock_guard<std::mutex> lock(mu_);
    if (!writer_) return;  // the log file could not be opened: records are dropped
    if (dropped_ > 0) {
      // Once the file takes writes again, it says first how much is missing.
      const std::string note =
          format_line(format_log_timestamp(), Level::Warn,
                      "The log file could not be written; " + std::to_string(dropped_) +
                          " log records were dropped");
      // The note goes before the record. If the note fails too, this record joins the count and
      // the note is tried again with the next record.
      if (!writer_->write(note)) {
        ++dropped_;
        return;
      }
      dropped_ = 0;
      std::fputs("Writing the log file again\n", stderr);
    }
    auto written = writer_->write(line);
    if (written) return;
    // A full disk or a lost folder: said once on standard error, as the log itself cannot say it.
    if (dropped_++ == 0) {
      const std::string text = "Unable to write the log file " + writer_->path().string() +
                               ", log records are dropped until it can be written again. Error: " +
                               written.error().display() + "\n";
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
  }
  std::string destination() const override {
    if (!writer_) return "nowhere: the log file could not be opened";
    return writer_->path().string();
  }

 private:
  std::string prefix_;
  std::mutex mu_;
  std::optional<RotatingWriter> writer_;
  std::uint64_t dropped_ = 0;
};

class EventLogLogger final : public Logger {
 public:
  EventLogLogger(Level level, std::string prefix, std::unique_ptr<platform::EventSource> source)
      : level_(level), prefix_(std::move(prefix)), source_(std::move(source)) {}
  bool enabled(Level level, std::string_view target) const override {
    return static_cast<int>(level) <= static_cast<int>(level_) &&
           log_target_allowed(target, prefix_);
  }
  void log(Level level, std::string_view target, std::string_view message) override {
    if (!enabled(level, target)) return;
    // Both tables are indexed by the level minus one, from Error at 0 to Trace at 4. Info, Debug
    // and Trace share the Information type, and Debug and Trace are also marked verbose.
    static constexpr platform::EventType kTypes[] = {
        platform::EventType::Error, platform::EventType::Warning, platform::EventType::Information,
        platform::EventType::Information, platform::EventType::Information};
    static constexpr std::uint32_t kIds[] = {0xC0000001u, 0x80000002u, 0x40000003u, 0x40000004u,
                                             0x40000005u};
    const int i = static_cast<int>(level) - 1;
    platform::EventRecord record;
    record.type = kTypes[i];
    record.id = kIds[i];
    record.verbose = level == Level::Debug || level == Level::Trace;
    record.origin = target;
    record.message = message;
    if (source_->report(record)) {
      // No mutex guards this logger, so the count is atomic: exchange gives the missed count to
      // one caller, and fetch_add returns 0 to just one failing caller, which is the one that
      // prints.
      if (const std::uint64_t missed = dropped_.exchange(0); missed > 0) {
        const std::string text = "Writing to the system log again; " + std::to_string(missed) +
                                 " log records were dropped\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
      }
      return;
    }
    // Refused by the system log: said once on standard error, as the log itself cannot say it.
    if (dropped_.fetch_add(1) == 0) {
      std::fputs(
          "Unable to write to the system log, log records are dropped until it takes them again\n",
          stderr);
    }
  }
  std::string destination() const override { return source_->destination(); }

 private:
  Level level_;
  std::string prefix_;
  std::unique_ptr<platform::EventSource> source_;
  std::atomic<std::uint64_t> dropped_{0};  // records refused since the last one taken
};

std::unique_ptr<Logger> make_file_logger(std::uint64_t size_limit,
                                         const std::filesystem::path& folder, std::string_view name,
                                         std::string_view prefix) {
  std::filesystem::path path = folder / (std::string(name) + ".log");
  auto writer = RotatingWriter::open(path, size_limit);
  std::optional<RotatingWriter> w;
  if (writer) {
    w.emplace(std::move(*writer));
  } else {
    std::string text =
        "Unable to open the log file, log records are dropped. Error: " + writer.error().display() +
        "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  return std::make_unique<FileLogger>(std::string(prefix), std::move(w));
}

// The runtime sits below the logger and reports a failed job through this hook, at ERROR.
void report_runtime_failure(std::string_view target, std::string_view message) {
  if (level_enabled(Level::Error)) dispatch(Level::Error, target, message);
}
// The comma expression registers the hook while this file's statics are initialised, before main
// runs.
[[maybe_unused]] const bool g_runtime_report_installed =
    (rt::set_failure_report(&report_runtime_failure), true);
}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<int>(level)]; }

Level max_level() { return static_cast<Level>(detail::g_max_level.load()); }

void set_max_level(Level level) { detail::g_max_level.store(static_cast<int>(level)); }

bool install(std::unique_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_install_mu);
  // The check and the store happen under one lock, so two concurrent installs cannot both succeed.
  // When install refuses, the unique_ptr still owns the logger and deletes it on return.
  if (g_logger.load() != nullptr) return false;
  g_logger.store(logger.release());  // lives for the rest of the process
  return true;
}

void dispatch(Level level, std::string_view target, std::string_view message) {
  // The acquire load pairs with the sequentially consistent store in install, so a logger that was
  // built before it was stored is seen complete.
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (l != nullptr) l->log(level, target, message);
}

std::string destination() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr ? l->destination() : std::string();
}

bool log_target_allowed(std::string_view target, std::string_view prefix) {
  // An empty prefix admits every target. With the prefix "quarn::", the target
  // "quarn::db::settings_db" passes and "other" does not.
  return target.starts_with("kiv") || target.starts_with(prefix) ||
         target.starts_with("quarn_utils");
}

std::string format_log_timestamp() {
  const std::tm tm = platform::local_calendar_time(std::time(nullptr));
  char buf[32];
  // The text takes 19 bytes for a four-digit year. strftime returns 0 when the text does not fit,
  // which gives an empty timestamp.
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

std::string format_line(std::string_view timestamp, Level level, std::string_view message) {
  std::string line;
  // The extra 16 bytes cover " [", the longest level name, "] -> " and the newline, which come to
  // 13 bytes.
  line.reserve(timestamp.size() + message.size() + 16);
  line.append(timestamp).append(" [").append(level_name(level)).append("] -> ");
  line.append(message).push_back('\n');
  return line;
}

Status init_logger(LogProvider provider, Level level, std::uint64_t size_limit,
                   const std::filesystem::path& folder, std::string_view name,
                   std::string_view target_prefix) {
  std::unique_ptr<Logger> logger;
  switch (provider) {
    case LogProvider::Terminal:
      logger = std::make_unique<ConsoleLogger>(std::string(target_prefix));
      break;
    case LogProvider::File:
      logger = make_file_logger(size_limit, folder, name, target_prefix);
      break;
    case LogProvider::WinEventViewer: {
      auto source = platform::EventSource::register_source(name);
      if (source) {
        logger =
            std::make_unique<EventLogLogger>(level, std::string(target_prefix), std::move(*source));
      } else {
        std::string text =
            "Failed to initialize Windows Event Logger, falling back to file logger. Error: "
            "Failed to register event source: " +
            source.error().display() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        logger = make_file_logger(size_limit, folder, name, target_prefix);
      }
      break;
    }
  }
  // When install refuses, the new logger is deleted and the maximum level stays as it was.
  if (!install(std::move(logger))) return fail("a logger is already installed");
  // Set only after install, so no record is formatted while there is no logger.
  set_max_level(level);
  return {};
}

namespace testing {
Logger* replace_logger(Logger* logger, Level level) {
  std::lock_guard<std::mutex> lock(g_install_mu);
  // Does not delete the previous logger. Unlike install, it takes a null pointer, which makes
  // dispatch do nothing.
  Logger* prev = g_logger.exchange(logger);
  set_max_level(level);
  return prev;
}
}  // namespace testing

}  // namespace quarn::log
