#include "threads/metrics.h"

#include <chrono>

#include "logger/logger.h"

namespace quarn::threads::metrics {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::metrics";
}

// Only waits until the metrics job is built.
rt::Task<void> metrics_loop(std::shared_ptr<dorvale_client::DorvaleClient> client) {
  QLOG_DEBUG("metrics_loop waits until the metrics job is built");
  for (;;) co_await rt::sleep(std::chrono::hours(1));
}

}  // namespace quarn::threads::metrics
