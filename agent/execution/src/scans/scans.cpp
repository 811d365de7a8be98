/*
 * Both scan starters refuse their scans. start_scan still waits on the shared semaphore and
 * measures that wait, then warns and gives the permit back. start_scan_schedule only warns.
 */
#include "scans/scans.h"

#include <chrono>

#include "logger/logger.h"

namespace quarn::scans {

namespace {
constexpr std::string_view kLogTarget = "quarn::scans";
}

rt::Task<void> start_scan(Scan scan, std::shared_ptr<dorvale_client::DorvaleClient> client,
                          websockets::OutgoingSender sender,
                          std::shared_ptr<rt::Semaphore> semaphore) {
  // Taken before the await, so the logged wait covers the time spent queued behind other permit
  // holders.
  const auto arrived = std::chrono::steady_clock::now();
  rt::Semaphore::Permit permit = co_await semaphore->acquire();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - arrived);
  QLOG_TRACE("Scan {} acquired permit, available permits: {}", scan.type_id,
             semaphore->available());
  // Scans are not part of this build: the permit goes back as soon as the scan is refused.
  QLOG_WARN(
      "Scan {} was not run (waited {} ms for its permit): scans are not available in this "
      "build",
      scan.type_id, waited.count());
  // Given back at once, so a frame waiting on the semaphore isn't held up by a scan that never
  // runs.
  permit.release();
  (void)client;
  (void)sender;
}

void start_scan_schedule(ScanSchedule schedule,
                         std::shared_ptr<dorvale_client::DorvaleClient> client,
                         websockets::OutgoingSender sender) {
  // No permit and no job here: the schedule's interval is only logged.
  QLOG_WARN("Scan schedule {} every {} s was not started: scans are not available in this build",
            schedule.scan.type_id, schedule.interval_seconds);
  (void)client;
  (void)sender;
}

}  // namespace quarn::scans
