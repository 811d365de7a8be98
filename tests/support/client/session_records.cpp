/*
 * Holds the queues a websocket session writes to in tests and drains them into plain lists:
 * outgoing texts, download task lists and cancelled ids. The constructor clears the tasks cache
 * and creates each queue on the runtime's executor; the destructor clears the cache again. sent()
 * and downloads() run a coroutine on the runtime that reads until a marker they queue themselves,
 * so they return what was queued before the call without waiting for more.
 */
#include "support/client/session_records.h"

#include "client/tasks_cache.h"

namespace quarn::testing {

namespace {
// A text nobody queues, put last to know when the queue has been read to its end.
constexpr const char* kEndMarker = "\x01end-of-test-drain";
}  // namespace

SessionRecords::SessionRecords() {
  client::tasks_cache::testing::clear();
  auto ex = runtime.executor();
  queue_.emplace(client::websocket::OutgoingQueue::make(ex));
  cancel_tx_.emplace(ex, 64);
  cancel_rx_.emplace(cancel_tx_->subscribe());
  auto [downloads_tx, downloads_rx] = core::make_queue<std::vector<model::Task>>(ex);
  downloads_tx_.emplace(std::move(downloads_tx));
  downloads_rx_.emplace(std::move(downloads_rx));
}

SessionRecords::~SessionRecords() { client::tasks_cache::testing::clear(); }

std::vector<std::string> SessionRecords::sent() {
  std::vector<std::string> out;
  // A closed sender returns an empty list without trying to queue the marker.
  if (queue_->sender.is_closed()) return out;
  return runtime.block_on(
      [](client::websocket::OutgoingQueue& q) -> core::Task<std::vector<std::string>> {
        std::vector<std::string> texts;
        std::string marker = kEndMarker;
        core::Status put = co_await q.sender.put(std::move(marker));
        // If the marker cannot be queued, the list is returned empty.
        if (!put) co_return texts;
        for (;;) {
          auto item = co_await q.receiver.take();
          // Stops at the marker, or when take yields nothing.
          if (!item || item->text == kEndMarker) break;
          texts.push_back(item->text);
        }
        co_return texts;
      }(*queue_));
}

std::vector<std::vector<model::Task>> SessionRecords::downloads() {
  // An empty list marks the end: handlers only ever queue one-task lists.
  (void)downloads_tx_->send({});
  return runtime.block_on([](core::QueueReceiver<std::vector<model::Task>>& rx)
                              -> core::Task<std::vector<std::vector<model::Task>>> {
    std::vector<std::vector<model::Task>> lists;
    for (;;) {
      auto list = co_await rx.recv();
      if (!list || list->empty()) break;
      lists.push_back(std::move(*list));
    }
    co_return lists;
  }(*downloads_rx_));
}

std::vector<std::string> SessionRecords::cancelled() {
  std::vector<std::string> ids;
  while (auto id = cancel_rx_->try_recv()) ids.push_back(std::move(*id));
  return ids;
}

}  // namespace quarn::testing
