#pragma once

// The download jobs: the background pre-download workers and the clean-up of old task download
// folders.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "core/sync.h"
#include "net/http_client.h"
// agent/model/src/tasks.h: a quoted name would find threads/tasks.h first.
#include <tasks.h>

namespace quarn::dorvale_client {
class DorvaleClient;
}

namespace quarn::threads::downloads {

// Deletes task download folders older than `keep_downloads_for_minutes` (one day when unset),
// at start and then every `period` (fixed by the caller). Loops for the life of the process.
rt::Task<void> clean_downloads_loop(std::chrono::nanoseconds period,
                                    std::shared_ptr<dorvale_client::DorvaleClient> client);

// One download worker: takes one task list at a time from `queue` and fetches the assets of its
// install steps ahead of their run; subscribes to `cancel_tx` per download. Ends when the queue
// is closed (every sender gone).
rt::Task<void> background_downloader_loop(
    rt::QueueReceiver<std::vector<::quarn::tasks::Task>> queue,
    rt::BroadcastSender<std::string> cancel_tx,
    std::shared_ptr<dorvale_client::DorvaleClient> client, net::HttpClient download_client);

}  // namespace quarn::threads::downloads
