#include "support/jobs/handler_harness.h"

#include <gtest/gtest.h>

#include "core/crypto/device_keypair.h"
#include "store/commands/settings_commands.h"
#include "store/db/settings_db.h"

namespace quarn::testing {

HandlerHarness::HandlerHarness(std::size_t scan_permits) {
  const std::string keypair = settings::generate_keypair_pem();
  EXPECT_TRUE(db::settings_db::set("device_id", kDeviceId).ok());
  EXPECT_TRUE(db::settings_db::set("device_keypair_pem", keypair).ok());
  EXPECT_TRUE(db::settings_db::set("has_registered_device_id", kDeviceId).ok());
  auto pair = crypto::read_device_keypair(keypair);
  EXPECT_TRUE(pair.ok());
  if (pair) device_key_.emplace(*pair);
  client = dorvale_client::DorvaleClient::create();
  context_.emplace(
      threads::sockets::MessageContext{client, sender(), cancel_tx(), downloads_tx(),
                                       rt::Semaphore::create(runtime.executor(), scan_permits)});
}

threads::sockets::HandlerOutcome HandlerHarness::handle(const std::string& text) {
  return runtime.block_on(threads::sockets::handle_socket_message(text, *context_));
}

}  // namespace quarn::testing
