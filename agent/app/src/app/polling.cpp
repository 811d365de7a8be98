#include "app/polling.h"

#include <vector>

#include "client/backend/agent_http_client.h"
#include "client/backend/dorvale_client.h"
#include "client/socket_actions/migrate_device.h"
#include "core/sync.h"
#include "execution/eventlog/windows_events.h"
#include "execution/update/auto_updater.h"
#include "jobs/downloads.h"
#include "jobs/keep_alive.h"
#include "jobs/metrics.h"
#include "jobs/task_loops.h"
#include "jobs/task_notify.h"
#include "logger/logger.h"
#include "model/results/metric.h"
#include "model/task_model.h"
#include "model/timing/retry_timing.h"
#include "store/db/settings_table.h"
#include "store/db/telemetry_db.h"

namespace quarn::polling {

namespace {

namespace settings_db = db::settings_db;
using dorvale_client::DorvaleClient;

constexpr std::string_view kLogTarget = "quarn::polling";
constexpr std::string_view kDownloadsLogTarget = "quarn::threads::downloads";

// The scan semaphore's largest count of permits.
constexpr std::uint64_t kMaxScanPermits = (std::uint64_t{1} << 61) - 1;

rt::Task<void> timer_sleep(std::chrono::nanoseconds d) { co_await rt::sleep(d); }

}  // namespace

rt::Task<void> register_device(std::shared_ptr<DorvaleClient> client, RegistrationTiming timing) {
  RandomSource& rng = timing.rng != nullptr ? *timing.rng : thread_rng();
  auto sleep = timing.sleep ? timing.sleep : timer_sleep;
  utils::Duration wait = utils::add_jitter(std::chrono::seconds(1), std::nullopt, rng);
  // The id the backend accepted; once known, only saving it is retried.
  std::optional<std::string> registered;
  for (;;) {
    if (!registered) {
      if (client->settings().is_registered()) {
        QLOG_DEBUG("Device is already registered.");
        co_return;
      }
      Result<std::string> attempt = co_await client->register_device();
      if (!attempt) {
        QLOG_WARN("Device registration failed, reattempt in {}. Error: {}",
                  utils::format_duration(wait), attempt.error().message());
      } else {
        registered = std::move(*attempt);
      }
    }
    if (registered) {
      // Recorded with the id actually registered, replacing an older record (a migrated device
      // that registered again must not ask for a token at every start).
      auto save = [&registered] {
        return settings_db::set(db::setting::has_registered_device_id.key, *registered);
      };
      Status saved = co_await rt::run_blocking(std::move(save));
      if (saved) {
        QLOG_INFO("Registration successful.");
        co_return;
      }
      QLOG_WARN("Fail to save registered device id, reattempt in {}. Error message:{}",
                utils::format_duration(wait), saved.error().message());
    }
    co_await sleep(wait);
    wait = utils::next_backoff(wait, std::nullopt, rng);
  }
}

rt::Task<void> register_device(std::shared_ptr<DorvaleClient> client) {
  RegistrationTiming timing;
  co_await register_device(std::move(client), std::move(timing));
}

rt::Task<void> run_agent() {
  // The store's work runs on the blocking pool, as in every job: no event-loop thread waits for
  // a pooled connection.
  co_await rt::run_blocking(&actions::migrate_device::purge_database);
  std::optional<std::string> no_value;
  co_await rt::run_blocking(&db::telemetry_db::insert, command::MetricKind::Start,
                            std::move(no_value));

  Status updated = co_await auto_updater::check_for_updates();
  // The whole chain: the outermost message alone names the request but not why it failed.
  if (!updated) QLOG_ERROR("Autoupdate check failed: {}", updated.error().display());

  const rt::Executor ex = rt::executor();
  std::uint64_t scans = co_await rt::run_blocking(&settings_db::read_setting<std::uint64_t>,
                                                  db::setting::concurrent_scans);
  if (scans == 0) {
    // No permit would hold every one-shot scan forever.
    QLOG_WARN("concurrent_scans is 0; using 1");
    scans = 1;
  } else if (scans > kMaxScanPermits) {
    QLOG_WARN("concurrent_scans is {}; using {}", scans, kMaxScanPermits);
    scans = kMaxScanPermits;
  }
  std::shared_ptr<rt::Semaphore> scan_semaphore =
      rt::Semaphore::create(ex, static_cast<std::size_t>(scans));

  auto create_client = [] { return DorvaleClient::create(); };
  std::shared_ptr<DorvaleClient> client = co_await rt::run_blocking(create_client);
  co_await register_device(client);

  rt::spawn(ex, "windows_events_loop", events::windows_events::windows_events_loop(client));

  net::HttpClient download_client = http_client::build_download_client();
  rt::BroadcastSender<std::string> cancel_tx(ex, 64);
  {
    // The first receiver is dropped at once: an id sent while nothing is subscribed is lost.
    rt::BroadcastReceiver<std::string> first = cancel_tx.subscribe();
  }
  auto [queue_tx, queue_rx] = rt::make_queue<std::vector<task_model::Task>>(ex);

  rt::spawn(
      ex, "keep_socket_alive",
      threads::sockets::keep_socket_alive(client, cancel_tx, std::move(queue_tx), scan_semaphore));
  scan_semaphore.reset();
  rt::spawn(ex, "sync_tasks_runner_loop",
            threads::task_jobs::sync_tasks_runner_loop(client, download_client, cancel_tx));
  rt::spawn(ex, "async_tasks_runner_loop",
            threads::task_jobs::async_tasks_runner_loop(client, download_client, cancel_tx));
  rt::spawn(ex, "task_notify_loop", threads::task_jobs::task_notify_loop(client));
  rt::spawn(ex, "task_cleanup", threads::task_jobs::task_cleanup());
  const utils::Duration clean_period = utils::add_jitter(std::chrono::seconds(3600));
  rt::spawn(ex, "clean_downloads_loop",
            threads::downloads::clean_downloads_loop(clean_period, client));

  // With no worker the queue closes with its receiver below, and the socket job's pushes fail
  // quietly: tasks then fetch their assets when their steps run.
  const unsigned workers = co_await rt::run_blocking(&settings_db::read_setting<std::uint8_t>,
                                                     db::setting::concurrent_package_downloads);
  for (unsigned i = 0; i < workers; ++i) {
    QLOG_AT(log::Level::Trace, kDownloadsLogTarget,
            "[polling::background_downloader_loop] Spawning background downloader #{}", i);
    rt::spawn(ex, "background_downloader_loop",
              threads::downloads::background_downloader_loop(queue_rx, cancel_tx, client,
                                                             download_client));
  }
  rt::spawn(ex, "metrics_loop", threads::metrics::metrics_loop(std::move(client)));
}

}  // namespace quarn::polling
