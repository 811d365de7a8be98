#pragma once

// A logger for tests: installs itself for its lifetime and keeps every record it receives.

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace quarn::testing {

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger : public log::Logger {
 public:
  explicit CaptureLogger(log::Level level = log::Level::Trace);
  ~CaptureLogger() override;

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override;

  std::vector<LogRecord> records() const;
  // True when some record's message contains `text` (at `level`, when given).
  bool contains(const std::string& text) const;
  bool contains(log::Level level, const std::string& text) const;
  std::size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  log::Logger* previous_;
  log::Level previous_level_;
};

}  // namespace quarn::testing
