/*
 * Writes a generated device keypair and device id to the settings database, then creates the
 * backend client. It builds the MessageContext from the outgoing queue's sender, the cancel
 * broadcast, the download queue's sender and a scan semaphore. The read methods drain each
 * channel: sent() and downloads() put an end marker after whatever is queued and read up to it,
 * while cancelled() takes only what is already waiting. The tasks cache is cleared both on
 * construction and on destruction.
 */
#include "support/handler_harness.h"

#include <gtest/gtest.h>

#include "crypto/device_keypair.h"
#include "db/settings_db.h"
#include "settings.h"
#include "tasks_cache.h"

namespace quarn::testing {

namespace {
// A text the handler never queues, put last to know when the queue has been read to its end.
constexpr const char* kEndMarker = "\x01end-of-test-drain";
}  // namespace

// EXPECT rather than ASSERT lets construction go on after a failure; `device_key_` stays empty
// when the keypair cannot be read.
HandlerHarness::HandlerHarness(std::size_t scan_permits) {
  const std::string keypair = settings::generate_keypair_pem();
  EXPECT_TRUE(db::settings_db::set("device_id", kDeviceId).ok());
  EXPECT_TRUE(db::settings_db::set("device_keypair_pem", keypair).ok());
  EXPECT_TRUE(db::settings_db::set("has_registered_device_id", kDeviceId).ok());
  auto pair = crypto::read_device_keypair(keypair);
  EXPECT_TRUE(pair.ok());
  if (pair) device_key_.emplace(*pair);
  tasks_cache::testing::clear();
  client = dorvale_client::DorvaleClient::create();

  auto ex = runtime.executor();
  queue_.emplace(websockets::OutgoingQueue::make(ex));
  rt::BroadcastSender<std::string> cancel(ex, 64);
  // Subscribing before the sender is moved into the context makes the receiver see every later
  // cancel.
  cancel_rx_.emplace(cancel.subscribe());
  auto [downloads_tx, downloads_rx] = rt::make_queue<std::vector<task_model::Task>>(ex);
  downloads_rx_.emplace(std::move(downloads_rx));
  context_.emplace(threads::sockets::MessageContext{client, queue_->sender, std::move(cancel),
                                                    std::move(downloads_tx),
                                                    rt::Semaphore::create(ex, scan_permits)});
}

HandlerHarness::~HandlerHarness() { tasks_cache::testing::clear(); }

threads::sockets::HandlerOutcome HandlerHarness::handle(const std::string& text) {
  return runtime.block_on(threads::sockets::handle_socket_message(text, *context_));
}

// A closed queue gives an empty list without blocking.
std::vector<std::string> HandlerHarness::sent() {
  std::vector<std::string> out;
  if (queue_->sender.is_closed()) return out;
  return runtime.block_on([](websockets::OutgoingQueue& q) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> texts;
    std::string marker = kEndMarker;
    // Because the queue keeps order, everything taken before the marker was queued by the handler;
    // if the put fails, nothing is read.
    Status put = co_await q.sender.put(std::move(marker));
    if (!put) co_return texts;
    for (;;) {
      auto item = co_await q.receiver.take();
      // A closed receiver also ends the read.
      if (!item || item->text == kEndMarker) break;
      texts.push_back(item->text);
    }
    co_return texts;
  }(*queue_));
}

std::vector<std::vector<task_model::Task>> HandlerHarness::downloads() {
  // An empty list marks the end: the handler only ever queues one-task lists.
  (void)context_->downloads_tx.send({});
  return runtime.block_on([](rt::QueueReceiver<std::vector<task_model::Task>>& rx)
                              -> rt::Task<std::vector<std::vector<task_model::Task>>> {
    std::vector<std::vector<task_model::Task>> lists;
    for (;;) {
      auto list = co_await rx.recv();
      // A closed queue also ends the read.
      if (!list || list->empty()) break;
      lists.push_back(std::move(*list));
    }
    co_return lists;
  }(*downloads_rx_));
}

// try_recv does not wait, so only cancels already broadcast are returned.
std::vector<std::string> HandlerHarness::cancelled() {
  std::vector<std::string> ids;
  while (auto id = cancel_rx_->try_recv()) ids.push_back(std::move(*id));
  return ids;
}

}  // namespace quarn::testing
