/*
 * Holds one process-wide report function in an atomic, so it can be installed and called from
 * different threads.
 */
#include "core/failure_report.h"

#include <atomic>

namespace quarn::core {

namespace {
std::atomic<FailureReport> g_report{nullptr};
}  // namespace

void set_failure_report(FailureReport report) { g_report.store(report); }

void report_failure(std::string_view target, std::string_view message) {
  if (FailureReport report = g_report.load()) report(target, message);
}

}  // namespace quarn::core
