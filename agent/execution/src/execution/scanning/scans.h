#pragma once

// Scans: PowerShell commands the backend sends over the websocket, run once ("socket_scan") or
// repeatedly ("socket_scan_schedule"), whose results go back on the same session as one signed
// "socket_scan_result" reply. Scans never touch the task queue or the notifications table.
//
// A one-shot scan holds a permit of the process-wide scan semaphore from the moment it is
// accepted until its run has ended, its `runInSec` wait included; the socket-message handler
// waits while no permit is free. A schedule takes no permit and runs until the session that
// delivered it ends. Each run leaves one telemetry row of kind Scan.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "client/websocket/outgoing_queue.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "execution/command/command.h"
#include "model/scans/scan_messages.h"

namespace quarn::execution::scanning {

// The limit of a scan without "timeoutSeconds".
inline constexpr std::chrono::seconds kDefaultScanTimeLimit{300};
// The most standard output a scan may print. Its result goes out whole (compressed, or as it is
// for "checkin"), so a longer one would be a fragment: the scan is reported as failed with
// "Standard output is larger than the 16777216 bytes accepted", and the output beyond the bound
// is read and dropped, never held. Standard error keeps its last `command::kKeptOutputBytes`,
// as a command's does.
inline constexpr std::size_t kScanOutputLimit = std::size_t{16} << 20;
// The scan type whose results are sent as plain text; every other type is compressed.
inline constexpr std::string_view kPlainScanType = "checkin";
inline constexpr std::string_view kScanResultEvent = "socket_scan_result";

// Waits for one permit of `semaphore` (the caller waits with it, so frames behind it wait too),
// logs TRACE "Scan <typeId> acquired permit, available permits: <n>", and spawns
// `run_scan_after_delay` with the time waited and the permit; returns without waiting for it.
core::Task<void> start_scan(model::scans::Scan scan,
                            std::shared_ptr<client::backend::DorvaleClient> client,
                            client::websocket::OutgoingSender sender,
                            std::shared_ptr<core::Semaphore> semaphore);

// Spawns `scan_schedule_loop` and returns at once. Takes no permit.
void start_scan_schedule(model::scans::ScanSchedule schedule,
                         std::shared_ptr<client::backend::DorvaleClient> client,
                         client::websocket::OutgoingSender sender);

// The job of one one-shot scan: sleeps `runInSec` seconds (0 when absent), runs the scan once
// and releases the permit (also when the job is dropped).
core::Task<void> run_scan_after_delay(std::chrono::milliseconds waited,
                                      core::Semaphore::Permit permit, model::scans::Scan scan,
                                      std::shared_ptr<client::backend::DorvaleClient> client,
                                      client::websocket::OutgoingSender sender);

// The job of one schedule: runs the scan at once, then again `intervalSeconds` after the end of
// each run, until the session's outgoing queue has closed (checked before each run).
core::Task<void> scan_schedule_loop(model::scans::ScanSchedule schedule,
                                    std::shared_ptr<client::backend::DorvaleClient> client,
                                    client::websocket::OutgoingSender sender);

// One run: the command under the scan's limit (`timeoutSeconds`, 300 s when absent) and the
// output bound `kScanOutputLimit`, the Scan telemetry row, the results (plain for "checkin",
// compressed otherwise) signed and queued as "socket_scan_result" on `sender`. `waited` is the
// permit wait of a one-shot scan, none for a scheduled one. Never fails: every outcome of the
// command is reported as a result.
core::Task<void> run_scan(std::optional<std::chrono::milliseconds> waited, model::scans::Scan scan,
                          std::shared_ptr<client::backend::DorvaleClient> client,
                          client::websocket::OutgoingSender sender);

// ---- pure parts, exposed for tests ----

// The text a plain scan reports: the command's result, else its error, else "".
std::string plain_scan_text(const model::results::CommandResult& result);

// One gzip stream (RFC 1952, deflate level 6) of `data`. Errors: zlib's, as text.
core::Result<std::string> gzip_compress(std::string_view data);

// {"compressed":"<standard padded Base64 of gzip_compress(text)>"}, compact.
core::Result<std::string> compressed_wrapper(std::string_view text);

// The plain result record: id, the plain text as result, the error unchanged, os "windows".
model::scans::ScanResult to_scan_result(const model::results::CommandResult& result);

// As `to_scan_result` with the result replaced by its compressed wrapper. Install results and
// progress events are refused ("InstallResult not supported for compressed scans", ...).
core::Result<model::scans::ScanResult> compress_scan_result(
    const model::results::TaskResult& result);

// The plain records of the command results in the list (scans produce nothing else).
std::vector<model::scans::ScanResult> convert_scan_results(const command::ResultList& results);

// The compressed records of the list; an item that cannot be compressed is logged at ERROR
// ("Error in scan compression for <typeId> scan: <why>") and left out.
std::vector<model::scans::ScanResult> compress_scan_results(std::string_view type_id,
                                                            const command::ResultList& results);

// The value of a Scan telemetry row, compact with keys in ascending order:
// {"execution_time_as_millis","run_in_sec","successful","type","waited_as_millis"}.
std::string scan_metric_value(std::chrono::milliseconds execution_time, std::uint64_t run_in_sec,
                              bool successful, std::string_view type_id,
                              std::chrono::milliseconds waited);

}  // namespace quarn::execution::scanning
