#include "threads/downloads.h"

#include "logger/logger.h"

namespace quarn::threads::downloads {

namespace {
constexpr std::string_view kLogTarget = "quarn::threads::downloads";
}

// Only waits until the download clean-up is built.
rt::Task<void> clean_downloads_loop(std::chrono::nanoseconds period,
                                    std::shared_ptr<dorvale_client::DorvaleClient> client) {
  QLOG_DEBUG("clean_downloads_loop waits until the download clean-up is built");
  for (;;) co_await rt::sleep(std::chrono::hours(1));
}

// Until background downloads are built the worker takes the lists off the queue unused (a
// pre-download is only a head start: the step downloads its assets itself when it runs), so the
// unbounded queue does not grow, and ends when the queue closes.
rt::Task<void> background_downloader_loop(
    rt::QueueReceiver<std::vector<::quarn::tasks::Task>> queue,
    rt::BroadcastSender<std::string> cancel_tx,
    std::shared_ptr<dorvale_client::DorvaleClient> client, net::HttpClient download_client) {
  for (;;) {
    std::optional<std::vector<::quarn::tasks::Task>> item = co_await queue.recv();
    if (!item) co_return;
    QLOG_DEBUG(
        "[polling::background_downloader_loop] Pre-download of {} task(s) skipped: not built yet",
        item->size());
  }
}

}  // namespace quarn::threads::downloads
