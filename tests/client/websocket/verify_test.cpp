// Verification and decoding of signed frame bodies: the signature over the exact data text, the
// reader of each body record, and each record's device-id rule.

#include "client/websocket/verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/logger/capture_logger.h"
#include "support/store/signed_frames.h"
#include "support/store/temp_database.h"

namespace quarn::client::websocket {
namespace {

using quarn::testing::CaptureLogger;
using quarn::testing::LocalBackendKey;
using quarn::testing::TempDatabase;
using Kind = MessageCheckError::Kind;

// This is "dvc_" plus 32 lower-case hex digits; the tests below also try its upper-case spelling
// and a copy with a trailing space.
constexpr const char* kDevice = "dvc_00112233445566778899aabbccddeeff";

// Builds correctly signed frames so that each test can change one thing at a time: the data, the
// signature or the expected device.
class VerifyTest : public ::testing::Test {
 public:
  // The topic "device:x" never matches kDevice, so the device check has to rest on the id inside
  // the data and the device argument, not on the topic.
  model::frames::SocketMessage signed_message(const std::string& data) const {
    return model::frames::SocketMessage{{data, backend_.sign(data)}, "device:x", std::nullopt};
  }

  // The verdict for a correctly signed body of every record kind: "" when accepted, else the
  // error text.
  template <class Body>
  std::string verdict(const std::string& data, const std::string& device = kDevice) const {
    auto r = verify_and_decode<Body>(signed_message(data), device);
    // An empty string means accepted, which lets one EXPECT_EQ cover both outcomes.
    return r ? "" : r.error().display();
  }

 protected:
  TempDatabase db_;
  // Constructing a LocalBackendKey makes it the key verification trusts, as the last test shows,
  // so backend_ signs acceptably until another one is made.
  LocalBackendKey backend_;
};

// Each record's device-id rule, for an id that is absent, null, equal, in another case, empty.
TEST_F(VerifyTest, EveryBodyRecordAppliesItsDeviceIdRule) {
  // This device-id refusal carries the "Failed to verify: " prefix in its display text, unlike the
  // signature errors below.
  const std::string refused = "Failed to verify: invalid deviceId";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id_member)> body;  // id_member: "" or ,"k":v
    std::function<std::string(const VerifyTest&, const std::string&)> check;
    // When true, a body without the id fails to read with "missing field"; when false, an absent
    // or null id is accepted.
    bool id_required;
  };
  // Each builder writes a minimal valid body and appends the id member just before the closing
  // brace; the member's leading comma means an empty argument still leaves valid JSON.
  auto task = [](const std::string& id) {
    return R"({"id":"t1","taskType":"Command","execute":{"command":"c"})" + id + "}";
  };
  auto update = [](const std::string& id) {
    return R"({"latest_version":"6.0.0","latest_version_hash":"ab","latest_version_url":"u")" + id +
           "}";
  };
  auto scan = [](const std::string& id) {
    return R"({"typeId":"s","execute":{"command":"c"})" + id + "}";
  };
  auto schedule = [](const std::string& id) {
    return R"({"intervalSeconds":60,"typeId":"s","execute":{"command":"c"})" + id + "}";
  };
  auto smart = [](const std::string& id) { return R"({"type":"scans","scans":[])" + id + "}"; };
  auto get = [](const std::string& id) { return R"({"keys":["log_level"])" + id + "}"; };
  auto set = [](const std::string& id) { return R"({"settings":[])" + id + "}"; };
  auto migrate = [](const std::string& id) { return R"({"new_device_id":"dvc_new")" + id + "}"; };
  const Case cases[] = {
      {"Task", task,
       [](const VerifyTest& t, const std::string& d) { return t.verdict<model::Task>(d); }, false},
      {"UpdateInfo", update,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::settings::UpdateInfo>(d);
       },
       false},
      {"Scan", scan,
       [](const VerifyTest& t, const std::string& d) { return t.verdict<model::scans::Scan>(d); },
       false},
      {"ScanSchedule", schedule,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::scans::ScanSchedule>(d);
       },
       false},
      {"SmartScans", smart,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::scans::SmartScans>(d);
       },
       false},
      {"GetSettings", get,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::settings::GetSettings>(d);
       },
       true},
      {"SetSettings", set,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::settings::SetSettings>(d);
       },
       true},
      {"MigrateDevice", migrate,
       [](const VerifyTest& t, const std::string& d) {
         return t.verdict<model::settings::MigrateDevice>(d);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only Task, Scan and ScanSchedule spell the key "deviceId"; the other five use "device_id".
    const bool camel = std::string(c.name) == "Task" || std::string(c.name) == "Scan" ||
                       std::string(c.name) == "ScanSchedule";
    const std::string key = camel ? "\"deviceId\"" : "\"device_id\"";
    EXPECT_EQ(c.check(*this, c.body("," + key + ":\"" + kDevice + "\"")), "");
    // The comparison is case-sensitive, so the upper-case spelling of the same id is refused.
    EXPECT_EQ(c.check(*this, c.body("," + key + ":\"DVC_00112233445566778899AABBCCDDEEFF\"")),
              refused);
    // There is no trimming: one trailing space is enough for a refusal.
    EXPECT_EQ(c.check(*this, c.body("," + key + ":\"" + kDevice + " \"")), refused);
    // An empty id is refused against a non-empty device; the check after the loop covers an empty
    // one on both sides.
    EXPECT_EQ(c.check(*this, c.body("," + key + ":\"\"")), refused);
    if (c.id_required) {
      EXPECT_NE(c.check(*this, c.body("")).find("missing field"), std::string::npos);
    } else {
      EXPECT_EQ(c.check(*this, c.body("")), "");
      // For optional ids, null counts the same as absent, and either one is accepted for any
      // agent.
      EXPECT_EQ(c.check(*this, c.body("," + key + ":null")), "");
    }
  }
  // An empty id in the request matches only an agent whose id is empty too.
  EXPECT_EQ(verdict<model::settings::GetSettings>(R"({"keys":[],"device_id":""})", ""), "");
}

TEST_F(VerifyTest, TheSignatureCoversExactlyTheDataText) {
  const std::string data =
      R"({"id":"t1","taskType":"Command","execute":{"command":"c"},"deviceId":null})";
  // The signature is a hex text; every case below reuses it or a variant of it.
  const std::string signature = backend_.sign(data);
  std::string upper = signature;
  // Upper-case hex is still accepted, so hex digits are read without regard to case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string flipped = signature;
  // Replacing digit 10 with '1' if it is '0' and with '0' otherwise always changes it while
  // keeping valid hex, so the signature stays well-formed but wrong.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    // kind and the logging are checked only when error is non-empty.
    Kind kind;
    std::string error;  // empty: accepted
  };
  // This is the text for a well-formed signature that does not match the data or the trusted key.
  const std::string invalid = "signature is not valid for the message";
  // This is the text for a signature that cannot be read at all: too short, whether odd (127) or
  // even (126), not hex, or empty.
  const std::string malformed = "credentials' signature is not valid";
  // "one character changed" relies on data starting with the 10 characters {"id":"t1", so
  // substr(10) keeps the rest behind the new prefix {"id":"t2". The "keys reordered" and "white
  // space added" cases show that the signature covers the text, not the parsed value.
  const Case cases[] = {
      {"as signed", data, signature, Kind::Reading, ""},
      {"upper-case hex", data, upper, Kind::Reading, ""},
      {"one character changed", R"({"id":"t2")" + data.substr(10), signature, Kind::Signature,
       invalid},
      {"keys reordered",
       R"({"taskType":"Command","id":"t1","execute":{"command":"c"},"deviceId":null})", signature,
       Kind::Signature, invalid},
      {"white space added", data + " ", signature, Kind::Signature, invalid},
      {"a bit flipped", data, flipped, Kind::Signature, invalid},
      {"127 digits", data, signature.substr(0, 127), Kind::Signature, malformed},
      {"126 digits", data, signature.substr(0, 126), Kind::Signature, malformed},
      {"not hex", data, "g" + signature.substr(1), Kind::Signature, malformed},
      {"empty", data, "", Kind::Signature, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lives for one case, so each case's records are counted on their own.
    CaptureLogger logs;
    auto r = verify_and_decode<model::Task>(
        model::frames::SocketMessage{{c.data, c.signature}, "t", {}}, kDevice);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->id, "t1");
      // An accepted body leaves no log line.
      EXPECT_TRUE(logs.records().empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.error);
    const auto records = logs.records();
    // Each refusal logs exactly one line, at Error level on the "quarn::websockets" target, and
    // its message is the display text behind "Failed to verify: ".
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Error);
    EXPECT_EQ(records[0].target, "quarn::websockets");
    EXPECT_EQ(records[0].message, "Failed to verify: " + c.error);
  }
}

// A reading failure comes back as Kind::Reading and is not logged, unlike signature and device-id
// refusals.
TEST_F(VerifyTest, AWellSignedBodyThatDoesNotReadGivesTheReadersErrorWithoutALog) {
  struct Case {
    std::string data;
    std::string error_start;
  };
  // Each case matches only a substring of the reader's message: broken JSON, a missing required
  // id, text after the object, and a number where a string is needed.
  const Case cases[] = {
      {"not json", "expected"},
      {R"({"taskType":"Command","execute":{"command":"c"}})", "missing field `id`"},
      {R"({"id":"t1","taskType":"Command","execute":{"command":"c"}} trailing)", "trailing"},
      {R"({"id":5,"taskType":"Command","execute":{"command":"c"}})", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    CaptureLogger logs;
    auto r = verify_and_decode<model::Task>(signed_message(c.data), kDevice);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Reading);
    EXPECT_NE(r.error().display().find(c.error_start), std::string::npos) << r.error().display();
    EXPECT_TRUE(logs.records().empty());
  }
  // The device-id check logs its own line; a refused record is never handed back.
  CaptureLogger logs;
  // The signature and the reading are both fine here; only the deviceId differs from kDevice.
  auto other = verify_and_decode<model::Task>(
      signed_message(
          R"({"id":"t1","deviceId":"dvc_other","taskType":"Command","execute":{"command":"c"}})"),
      kDevice);
  ASSERT_FALSE(other);
  // The kind is DeviceId, not Reading, and unlike reading errors this refusal is logged.
  EXPECT_EQ(other.error().kind(), Kind::DeviceId);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to verify: invalid deviceId"));
}

TEST_F(VerifyTest, ASignatureByAnotherKeyIsRefused) {
  // From here on, backend_'s signatures no longer verify.
  LocalBackendKey other;  // now the trusted key
  // The body is well-formed and names kDevice, so only the signing key can decide the outcome.
  const std::string data = R"({"keys":[],"device_id":"dvc_00112233445566778899aabbccddeeff"})";
  auto r = verify_and_decode<model::settings::GetSettings>(
      model::frames::SocketMessage{{data, backend_.sign(data)}, "t", {}}, kDevice);
  ASSERT_FALSE(r);
  // A signature by the old key is well-formed but wrong, so it gets the "not valid for the
  // message" text rather than the unreadable-signature one.
  EXPECT_EQ(r.error().display(), "signature is not valid for the message");
  // The same data signed by the newly made key is accepted.
  EXPECT_TRUE(verify_and_decode<model::settings::GetSettings>(
      model::frames::SocketMessage{{data, other.sign(data)}, "t", {}}, kDevice));
}

}  // namespace
}  // namespace quarn::client::websocket
