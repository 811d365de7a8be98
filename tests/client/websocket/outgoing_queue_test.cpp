// The frames the agent writes on its channel, signed.

#include "client/websocket/outgoing_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/crypto/ed25519.h"
#include "support/core/fixed_signing.h"

namespace quarn::client::websocket {
namespace {

// The exact texts: the backend reads them byte for byte (the data is hashed and signed as sent),
// so any change of key order, spacing or escaping is a fault.
TEST(ChannelFrameText, SignedReplies) {
  auto key = testing::fixed_signing_key();
  ASSERT_TRUE(key.ok());
  const auto when = testing::kFixedSigningTime;
  struct Case {
    const char* name;
    std::string data;
    std::string event;
    std::string frame;
  } cases[] = {
      {"settings answer", R"({"settings":[]})", "get_settings_ack",
       R"({"event":"get_settings_ack","payload":{"data":"{\"settings\":[]}",)"
       R"("hash":"b2b28f8e85b08479483769521634a7a3bd3d3c6aa1d0af998a200f62ced8737d)"
       R"(59ccf28dfa412f16d012d4b5ef23053ec9bc3f0703ddb8a1bca4595d29c065e7",)"
       R"("prefix":"KIV-ED25519-SHA512\n20231114T221320Z\ndvc_9/dorvale/v1\n",)"
       R"("signature":"bc0989c1802038ee160968dbdb13d8cae15935ab7666dc4d73ea465be89254fa)"
       R"(6b9b80db0affa351dd34dedad9d90ac98015dbfc4210c104e845fe25f0f97d02"},)"
       R"("ref":null,"topic":"device:dvc_9"})"},
      {"escapes and ill-formed UTF-8", "{\"a\":\"q\\\"\n\x01\xFF\"}", "scan_result",
       R"({"event":"scan_result","payload":{"data":"{\"a\":\"q\\\"\n\u0001)"
       "\xEF\xBF\xBD"
       R"(\"}",)"
       R"("hash":"125a3e5545fa0036db34ee6c8dabae6293597a2d381747cd81aa20ca5876d500)"
       R"(a0754d92c82bb4361b119d13ce7f9d1c3e795a369d3152df52bed1db7954cd3a",)"
       R"("prefix":"KIV-ED25519-SHA512\n20231114T221320Z\ndvc_9/dorvale/v1\n",)"
       R"("signature":"2493bca0c9a239738487115022704880ee555496cdaa59cc483099bf45719cbf)"
       R"(1c2ba620369fd1797d7dc596f312d8d66e01d547e683fdd6e7959d9aafa81a09"},)"
       R"("ref":null,"topic":"device:dvc_9"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signed_reply_frame(c.data, c.event, "dvc_9", *key, when), c.frame);
  }
}

}  // namespace
}  // namespace quarn::client::websocket
