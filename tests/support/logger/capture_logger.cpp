/*
 * Installs itself as the logger for its lifetime and restores the previous logger and its level on
 * destruction. log() appends under a mutex, so threads may log concurrently. The queries scan the
 * records under that same lock, matching by substring.
 */
#include "support/logger/capture_logger.h"

namespace quarn::testing {

CaptureLogger::CaptureLogger(logger::Level level) {
  // The current level is saved before replace_logger is handed the new one.
  previous_level_ = logger::max_level();
  previous_ = logger::testing::replace_logger(this, level);
}

CaptureLogger::~CaptureLogger() { logger::testing::replace_logger(previous_, previous_level_); }

void CaptureLogger::log(logger::Level level, std::string_view target, std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}

// Returns a copy, so callers read it without holding the lock.
std::vector<LogRecord> CaptureLogger::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// Substring match, so an empty `text` matches any record that exists.
bool CaptureLogger::contains(const std::string& text) const { return count(text) > 0; }

bool CaptureLogger::contains(logger::Level level, const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& r : records_) {
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t CaptureLogger::count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& r : records_) {
    // A record counts once however often `text` occurs in it.
    if (r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void CaptureLogger::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace quarn::testing
