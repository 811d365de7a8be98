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

namespace quarn::app {

namespace {

namespace settings_db = store::db::settings_db;
using client::backend::DorvaleClient;

constexpr std::string_view kLogTarget = "quarn::polling";
constexpr std::string_view kDownloadsLogTarget = "quarn::threads::downloads";

// The scan semaphore's largest count of permits.
constexpr std::uint64_t kMaxScanPermits = (std::uint64_t{1} << 61) - 1;

core::Task<void> timer_sleep(std::chrono::nanoseconds d) { co_await core::sleep(d); }

}  // namespace

core::Task<void> register_device(std::shared_ptr<DorvaleClient> client, RegistrationTiming timing) {
  core::RandomSource& rng = timing.rng != nullptr ? *timing.rng : core::thread_rng();
  auto sleep = timing.sleep ? timing.sleep : timer_sleep;
  model::timing::Duration wait =
      model::timing::add_jitter(std::chrono::seconds(1), std::nullopt, rng);
  // The id the backend accepted; once known, only saving it is retried.
  std::optional<std::string> registered;
  for (;;) {
    if (!registered) {
      if (client->settings().is_registered()) {
        QLOG_DEBUG("Device is already registered.");
        co_return;
      }
      core::Result<std::string> attempt = co_await client->register_device();
      if (!attempt) {
        QLOG_WARN("Device registration failed, reattempt in {}. Error: {}",
                  model::timing::format_duration(wait), attempt.error().message());
      } else {
        registered = std::move(*attempt);
      }
    }
    if (registered) {
      // Recorded with the id actually registered, replacing an older record (a migrated device
      // that registered again must not ask for a token at every start).
      auto save = [&registered] {
        return settings_db::set(store::db::setting::has_registered_device_id.key, *registered);
      };
      core::Status saved = co_await core::run_blocking(std::move(save));
      if (saved) {
        QLOG_INFO("Registration successful.");
        co_return;
      }
      QLOG_WARN("Fail to save registered device id, reattempt in {}. Error message:{}",
                model::timing::format_duration(wait), saved.error().message());
    }
    co_await sleep(wait);
    wait = model::timing::next_backoff(wait, std::nullopt, rng);
  }
}

core::Task<void> register_device(std::shared_ptr<DorvaleClient> client) {
  RegistrationTiming timing;
  co_await register_device(std::move(client), std::move(timing));
}

core::Task<void> run_agent() {
  // The store's work runs on the blocking pool, as in every job: no event-loop thread waits for
  // a pooled connection.
  co_await core::run_blocking(&client::socket_actions::purge_database);
  std::optional<std::string> no_value;
  co_await core::run_blocking(&store::db::telemetry_db::insert, model::results::MetricKind::Start,
                              std::move(no_value));

  core::Status updated = co_await execution::update::check_for_updates();
  // The whole chain: the outermost message alone names the request but not why it failed.
  if (!updated) QLOG_ERROR("Autoupdate check failed: {}", updated.error().display());

  const core::Executor ex = core::executor();
  std::uint64_t scans = co_await core::run_blocking(&settings_db::read_setting<std::uint64_t>,
                                                    store::db::setting::concurrent_scans);
  if (scans == 0) {
    // No permit would hold every one-shot scan forever.
    QLOG_WARN("concurrent_scans is 0; using 1");
    scans = 1;
  } else if (scans > kMaxScanPermits) {
    QLOG_WARN("concurrent_scans is {}; using {}", scans, kMaxScanPermits);
    scans = kMaxScanPermits;
  }
  std::shared_ptr<core::Semaphore> scan_semaphore =
      core::Semaphore::create(ex, static_cast<std::size_t>(scans));

  auto create_client = [] { return DorvaleClient::create(); };
  std::shared_ptr<DorvaleClient> client = co_await core::run_blocking(create_client);
  co_await register_device(client);

  core::spawn(ex, "windows_events_loop", execution::eventlog::windows_events_loop(client));

  net::HttpClient download_client = client::backend::build_download_client();
  core::BroadcastSender<std::string> cancel_tx(ex, 64);
  {
    // The first receiver is dropped at once: an id sent while nothing is subscribed is lost.
    core::BroadcastReceiver<std::string> first = cancel_tx.subscribe();
  }
  auto [queue_tx, queue_rx] = core::make_queue<std::vector<model::Task>>(ex);

  core::spawn(ex, "keep_socket_alive",
              jobs::keep_socket_alive(client, cancel_tx, std::move(queue_tx), scan_semaphore));
  scan_semaphore.reset();
  core::spawn(ex, "sync_tasks_runner_loop",
              jobs::sync_tasks_runner_loop(client, download_client, cancel_tx));
  core::spawn(ex, "async_tasks_runner_loop",
              jobs::async_tasks_runner_loop(client, download_client, cancel_tx));
  core::spawn(ex, "task_notify_loop", jobs::task_notify_loop(client));
  core::spawn(ex, "task_cleanup", jobs::task_cleanup());
  const model::timing::Duration clean_period =
      model::timing::add_jitter(std::chrono::seconds(3600));
  core::spawn(ex, "clean_downloads_loop", jobs::clean_downloads_loop(clean_period, client));

  // With no worker the queue closes with its receiver below, and the socket job's pushes fail
  // quietly: tasks then fetch their assets when their steps run.
  const unsigned workers = co_await core::run_blocking(
      &settings_db::read_setting<std::uint8_t>, store::db::setting::concurrent_package_downloads);
  for (unsigned i = 0; i < workers; ++i) {
    QLOG_AT(logger::Level::Trace, kDownloadsLogTarget,
            "[polling::background_downloader_loop] Spawning background downloader #{}", i);
    core::spawn(ex, "background_downloader_loop",
                jobs::background_downloader_loop(queue_rx, cancel_tx, client, download_client));
  }
  core::spawn(ex, "metrics_loop", jobs::metrics_loop(std::move(client)));
}

}  // namespace quarn::app
