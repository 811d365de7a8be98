#pragma once

// The scan starters the socket-message handler calls for "socket_scan" and
// "socket_scan_schedule" frames.
//
// Running scans (the command under its time limit, the compressed results sent back as
// "socket_scan_result", the repeat loop and the telemetry row) is not part of this build yet:
// `start_scan` takes its permit as the real starter will, so the handler and later frames wait
// for a free permit exactly as they will then, and gives the permit straight back; both starters
// log at WARN that the scan was not run.

#include <memory>

#include "core/runtime.h"
#include "core/sync.h"
#include "dorvale_client/dorvale_client.h"
#include "scans/scan_messages.h"
#include "websockets/outgoing_queue.h"

namespace quarn::scans {

// Waits for one permit of `semaphore` (the caller waits with it, so frames behind it wait too),
// logs TRACE "Scan <typeId> acquired permit, available permits: <n>", and hands the scan on to
// its own job with the permit. In this build: logs at WARN that scans are not available and
// returns the permit at once.
rt::Task<void> start_scan(Scan scan, std::shared_ptr<dorvale_client::DorvaleClient> client,
                          websockets::OutgoingSender sender,
                          std::shared_ptr<rt::Semaphore> semaphore);

// Starts the repeating scan as a job of its own that runs until the session of `sender` has
// ended; takes no permit and returns at once. In this build: logs at WARN that scans are not
// available and starts nothing.
void start_scan_schedule(ScanSchedule schedule,
                         std::shared_ptr<dorvale_client::DorvaleClient> client,
                         websockets::OutgoingSender sender);

}  // namespace quarn::scans
