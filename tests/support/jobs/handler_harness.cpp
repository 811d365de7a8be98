/*
 * Does the same device and key setup as the socket handler harness, but takes the outgoing queue,
 * cancel broadcast and download queue from its SessionRecords base, so only the client and the
 * MessageContext are built here. The settings are written before the client is created, and
 * handle() runs the handler to completion on the runtime.
 */
#include "support/jobs/handler_harness.h"

#include <gtest/gtest.h>

#include "core/crypto/device_keypair.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"

namespace quarn::testing {

HandlerHarness::HandlerHarness(std::size_t scan_permits) {
  const std::string keypair = store::db::generate_keypair_pem();
  EXPECT_TRUE(store::db::settings_db::set("device_id", kDeviceId).ok());
  EXPECT_TRUE(store::db::settings_db::set("device_keypair_pem", keypair).ok());
  EXPECT_TRUE(store::db::settings_db::set("has_registered_device_id", kDeviceId).ok());
  auto pair = core::crypto::read_device_keypair(keypair);
  EXPECT_TRUE(pair.ok());
  if (pair) device_key_.emplace(*pair);
  client = client::backend::DorvaleClient::create();
  // Base-class members are already constructed here, so their senders can go into the context.
  context_.emplace(jobs::MessageContext{client, sender(), cancel_tx(), downloads_tx(),
                                        core::Semaphore::create(runtime.executor(), scan_permits)});
}

jobs::HandlerOutcome HandlerHarness::handle(const std::string& text) {
  return runtime.block_on(jobs::handle_socket_message(text, *context_));
}

}  // namespace quarn::testing
