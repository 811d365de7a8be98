#pragma once

// A logger for tests: installs itself for its lifetime and keeps every record it receives.

#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace quarn::testing {

struct LogRecord {
  logger::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger : public logger::Logger {
 public:
  explicit CaptureLogger(logger::Level level = logger::Level::Trace);
  ~CaptureLogger() override;

  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(logger::Level level, std::string_view target, std::string_view message) override;

  std::vector<LogRecord> records() const;
  // True when some record's message contains `text` (at `level`, when given).
  bool contains(const std::string& text) const;
  bool contains(logger::Level level, const std::string& text) const;
  std::size_t count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  logger::Logger* previous_;
  logger::Level previous_level_;
};

}  // namespace quarn::testing
