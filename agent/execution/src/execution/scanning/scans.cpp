#include "execution/scanning/scans.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "core/crypto/base64.h"
#include "core/overloaded.h"
#include "json/reader.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "model/results/metric.h"
#include "store/db/telemetry_db.h"
#include "system/machine/windows_utils.h"

namespace quarn::scans {

namespace {
constexpr std::string_view kLogTarget = "quarn::scans";

using namespace std::chrono_literals;
using command::CommandResult;
using command::ResultList;
using command::TaskResult;
using dorvale_client::DorvaleClient;

// Backend-sent second counts go into nanosecond durations: anything beyond what those hold
// (about 292 years) is as good as forever, and must not wrap round to a short or negative wait.
std::chrono::nanoseconds seconds_to_duration(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

std::chrono::milliseconds millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Some(5) / None, the way the run's wait shows in the trace lines.
std::string debug_optional(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace

// ---- results ----

std::string plain_scan_text(const CommandResult& result) {
  if (result.result) return *result.result;
  if (result.error) return *result.error;
  return {};
}

Result<std::string> gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(fmt::format("gzip: {}", zs.msg ? zs.msg : "deflateInit2 failed"));
  }
  std::string out;
  char buffer[16384];
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  int rc = Z_OK;
  do {
    // avail_in is 32 bits: feed longer texts in pieces.
    const auto piece =
        static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = piece;
    const int flush = left == piece ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return fail("gzip: deflate failed");
      }
      out.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
    next += piece;
    left -= piece;
  } while (left > 0);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("gzip: the stream did not end");
  return out;
}

Result<std::string> compressed_wrapper(std::string_view text) {
  auto gz = gzip_compress(text);
  if (!gz) return fail(std::move(gz).error());
  std::string out;
  utils::json::Writer w(out);
  w.begin_object();
  w.key("compressed");
  w.string(crypto::base64_encode(std::string_view(*gz)));
  w.end_object();
  return out;
}

ScanResult to_scan_result(const CommandResult& result) {
  ScanResult out;
  out.id = result.id;
  out.result = plain_scan_text(result);
  out.error = result.error;
  out.os = utils::machine_utils::windows_utils::get_os_name();
  return out;
}

Result<ScanResult> compress_scan_result(const TaskResult& result) {
  return std::visit(overloaded{
                        [](const CommandResult& command_result) -> Result<ScanResult> {
                          auto wrapped = compressed_wrapper(plain_scan_text(command_result));
                          if (!wrapped) return fail(std::move(wrapped).error());
                          ScanResult out = to_scan_result(command_result);
                          out.result = std::move(*wrapped);
                          return out;
                        },
                        [](const command::InstallResult&) -> Result<ScanResult> {
                          return fail("InstallResult not supported for compressed scans");
                        },
                        [](const command::ProgressEvent&) -> Result<ScanResult> {
                          return fail("ProgressEvent not supported for compressed scans");
                        },
                    },
                    result.value());
}

std::vector<ScanResult> convert_scan_results(const ResultList& results) {
  std::vector<ScanResult> out;
  for (const auto& r : results) {
    if (const auto* c = std::get_if<CommandResult>(&r.value())) out.push_back(to_scan_result(*c));
  }
  return out;
}

std::vector<ScanResult> compress_scan_results(std::string_view type_id, const ResultList& results) {
  std::vector<ScanResult> out;
  for (const auto& r : results) {
    auto compressed = compress_scan_result(r);
    if (!compressed) {
      QLOG_ERROR("Error in scan compression for {} scan: {}", type_id,
                 compressed.error().display());
      continue;
    }
    out.push_back(std::move(*compressed));
  }
  return out;
}

std::string scan_metric_value(std::chrono::milliseconds execution_time, std::uint64_t run_in_sec,
                              bool successful, std::string_view type_id,
                              std::chrono::milliseconds waited) {
  // The keys in ascending order.
  std::string out;
  utils::json::Writer w(out);
  w.begin_object();
  w.key("execution_time_as_millis");
  w.number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, execution_time.count())));
  w.key("run_in_sec");
  w.number(run_in_sec);
  w.key("successful");
  w.boolean(successful);
  w.key("type");
  w.string(type_id);
  w.key("waited_as_millis");
  w.number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, waited.count())));
  w.end_object();
  return out;
}

// ---- jobs ----

rt::Task<void> run_scan(std::optional<std::chrono::milliseconds> waited, Scan scan,
                        std::shared_ptr<DorvaleClient> client, websockets::OutgoingSender sender) {
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds limit = scan.timeout_seconds
                                             ? seconds_to_duration(*scan.timeout_seconds)
                                             : std::chrono::nanoseconds(kDefaultScanTimeLimit);
  std::string id = scan.type_id;
  task_model::Command command = scan.command;
  command::OutputPolicy policy;
  policy.stdout_limit = kScanOutputLimit;
  policy.stdout_whole = true;
  command::RunResult outcome =
      co_await command::run_with_timeout(std::move(id), std::move(command), limit, policy);
  const auto execution_time = millis_since(started);

  std::optional<std::string> metric =
      scan_metric_value(execution_time, scan.run_in_sec.value_or(0), outcome.ok(), scan.type_id,
                        waited.value_or(0ms));
  co_await rt::run_blocking(&db::telemetry_db::insert, command::MetricKind::Scan,
                            std::move(metric));

  const ResultList& list = outcome.ok() ? *outcome : outcome.error();
  std::vector<ScanResult> results = scan.type_id == kPlainScanType
                                        ? convert_scan_results(list)
                                        : compress_scan_results(scan.type_id, list);
  for (const auto& r : results) {
    if (r.error) {
      QLOG_ERROR("Scan error in '{}': Some({})", scan.type_id, utils::json::debug_quote(*r.error));
    }
  }
  if (results.empty()) {
    QLOG_ERROR("Scan ran, but no results produced for compressed {} scan", scan.type_id);
    co_return;
  }
  std::string data = serialize_scan_results(results);
  std::string event(kScanResultEvent);
  // queue_result logs its own outcome; a session that ended meanwhile loses the result.
  co_await websockets::queue_result(*client, std::move(data), std::move(event), sender);
}

rt::Task<void> run_scan_after_delay(std::chrono::milliseconds waited, rt::Semaphore::Permit permit,
                                    Scan scan, std::shared_ptr<DorvaleClient> client,
                                    websockets::OutgoingSender sender) {
  QLOG_TRACE("Spawned scan {} waiting {}", scan.type_id, debug_optional(scan.run_in_sec));
  // The permit stays held through the wait: it counts against the concurrency limit.
  const std::chrono::nanoseconds delay = seconds_to_duration(scan.run_in_sec.value_or(0));
  co_await rt::sleep(delay);
  QLOG_TRACE("Spawned scan {} ready to run", scan.type_id);
  std::string type_id = scan.type_id;
  std::optional<std::chrono::milliseconds> waited_for_permit = waited;
  co_await run_scan(waited_for_permit, std::move(scan), std::move(client), std::move(sender));
  QLOG_TRACE("Spawned scan {} finished", type_id);
  permit.release();
}

rt::Task<void> scan_schedule_loop(ScanSchedule schedule, std::shared_ptr<DorvaleClient> client,
                                  websockets::OutgoingSender sender) {
  const std::chrono::nanoseconds interval = seconds_to_duration(schedule.interval_seconds);
  for (;;) {
    if (sender.is_closed()) {
      QLOG_TRACE("Task ack channel is closed, schedule {} will be refetched",
                 schedule.scan.type_id);
      co_return;
    }
    std::optional<std::chrono::milliseconds> no_wait;
    Scan scan = schedule.scan;
    co_await run_scan(no_wait, std::move(scan), client, sender);
    co_await rt::sleep(interval);
  }
}

rt::Task<void> start_scan(Scan scan, std::shared_ptr<DorvaleClient> client,
                          websockets::OutgoingSender sender,
                          std::shared_ptr<rt::Semaphore> semaphore) {
  const auto arrived = std::chrono::steady_clock::now();
  rt::Semaphore::Permit permit = co_await semaphore->acquire();
  const auto waited = millis_since(arrived);
  QLOG_TRACE("Scan {} acquired permit, available permits: {}", scan.type_id,
             semaphore->available());
  std::string name = "scan " + scan.type_id;
  rt::spawn(std::move(name), run_scan_after_delay(waited, std::move(permit), std::move(scan),
                                                  std::move(client), std::move(sender)));
}

void start_scan_schedule(ScanSchedule schedule, std::shared_ptr<DorvaleClient> client,
                         websockets::OutgoingSender sender) {
  std::string name = "scan schedule " + schedule.scan.type_id;
  rt::spawn(std::move(name),
            scan_schedule_loop(std::move(schedule), std::move(client), std::move(sender)));
}

}  // namespace quarn::scans
