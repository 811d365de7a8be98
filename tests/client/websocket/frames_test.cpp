// The exact texts of the frames the agent writes on its channel: the backend reads them byte for
// byte (the signed reply's data is hashed and signed as sent), so any change of key order,
// spacing or escaping is a fault.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client/socket_actions/task.h"
#include "client/websocket/outgoing_queue.h"
#include "core/crypto/ed25519.h"
#include "model/settings/settings_messages.h"
#include "support/core/fixed_signing.h"

namespace quarn::client::websocket {
namespace {

// Each case pins the whole acknowledgement text. Keys come in byte order (event, payload, ref,
// topic), ref is the literal null, and the topic is "device:" followed by the device id, with both
// ids escaped as JSON strings.
TEST(ChannelFrameText, TaskAcknowledgements) {
  struct Case {
    const char* name;
    std::string task_id;
    std::string device_id;
    std::string frame;
  } cases[] = {
      {"plain", "t1", "dvc_1",
       R"({"event":"task_ack","payload":{"task_id":"t1"},"ref":null,"topic":"device:dvc_1"})"},
      {"quote and backslash", "a\"b", "d\\",
       R"({"event":"task_ack","payload":{"task_id":"a\"b"},"ref":null,"topic":"device:d\\"})"},
      {"control characters", std::string("a\x01\tb\x1f\x7f", 6), "d",
       R"({"event":"task_ack","payload":{"task_id":"a\u0001\tb\u001f)"
       "\x7f"
       R"("},"ref":null,"topic":"device:d"})"},
      {"UTF-8 kept, slash not escaped", "\xC3\xA9/\xF0\x9F\x98\x80", "d",
       "{\"event\":\"task_ack\",\"payload\":{\"task_id\":\"\xC3\xA9/\xF0\x9F\x98\x80\"},"
       "\"ref\":null,\"topic\":\"device:d\"}"},
      {"ill-formed UTF-8, one replacement per maximal invalid part", "a\xFF\xE0\x80z\xE2\x82",
       "d\xC3",
       "{\"event\":\"task_ack\",\"payload\":{\"task_id\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "z\xEF\xBF\xBD\"},\"ref\":null,\"topic\":\"device:d\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket_actions::task_ack_frame(c.task_id, c.device_id), c.frame);
  }
}

TEST(ChannelFrameText, SignedReplies) {
  // Ed25519 signing is deterministic, so with the key and the time both fixed, the hash and
  // signature digits come out the same on every run.
  auto key = testing::fixed_signing_key();
  ASSERT_TRUE(key.ok());
  // This time is what appears, in compact UTC form, as the second line of each expected prefix.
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
    // The one device id fills both the topic and the prefix's third line, as "dvc_9/dorvale/v1".
    EXPECT_EQ(signed_reply_frame(c.data, c.event, "dvc_9", *key, when), c.frame);
  }
}

// The data a migration reply signs: keys in byte order, whatever the backend's ids hold.
TEST(ChannelFrameText, MigrationAcknowledgementData) {
  struct Case {
    const char* name;
    // The four positional values come out as device_id, event, new_device_id and status, in that
    // order.
    model::settings::MigrateDeviceAck ack;
    // In the second case \xC0 can never begin well-formed UTF-8, so it becomes one replacement
    // character, while the newline and 0x02 are escaped as in the frames above.
    std::string text;
  } cases[] = {
      {"pending",
       {"dvc_old", "Starting migration", "dvc_new", "pending"},
       R"({"device_id":"dvc_old","event":"Starting migration","new_device_id":"dvc_new",)"
       R"("status":"pending"})"},
      {"ids with quotes, controls and ill-formed UTF-8",
       {"a\"b", "Migration successful", std::string("n\n\x02\xC0", 4), "success"},
       R"({"device_id":"a\"b","event":"Migration successful","new_device_id":"n\n\u0002)"
       "\xEF\xBF\xBD"
       R"(","status":"success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the data text is compared here, not a frame around it.
    EXPECT_EQ(c.ack.serialize(), c.text);
  }
}

}  // namespace
}  // namespace quarn::client::websocket
