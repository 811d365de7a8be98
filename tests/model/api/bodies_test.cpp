// The API bodies: the registration form (order, encoding, masked debug text), the delivery,
// event and telemetry envelopes, and the readers of the backend's small answers.

#include "model/api/bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace quarn::model::api {
namespace {

using namespace std::chrono_literals;
using core::UtcTime;

// Builds a UtcTime from a duration since the epoch. Coarser chrono durations convert implicitly to
// nanoseconds, so sums such as kMoment + 120ms can be passed straight in.
UtcTime at(std::chrono::nanoseconds since_epoch) { return UtcTime(since_epoch); }
// 2025-01-31T23:59:59Z
constexpr auto kMoment = std::chrono::seconds(1738367999);

// Fills all thirteen fields with values that exercise the form encoding: a space in the token, a
// slash in the timezone, a tilde in the asset tag, and a star and dots that stay literal. The
// token carries a recognisable fragment so the debug test can search for it.
RegisterBody sample_register_body() {
  RegisterBody b;
  b.token = "s3cr3t-t0ken value";
  b.device_id = "dvc_0123";
  b.machine_id = "ABCDEF";
  b.manufacturer = "Acme Corp.";
  b.model = "X-1";
  b.name = "host";
  b.os = "windows";
  b.os_version = "10.0.22631";
  b.os_product_type = "1";
  b.serial_number = "SN*1";
  b.timezone = "Europe/Berlin";
  b.device_pubkey = "LS0t";
  b.bios_asset_tag = "tag~1";
  return b;
}

TEST(RegisterBodyTest, FormHasThirteenPairsInOrderWithFormEncoding) {
  // The expected text shows the encoding rules by example: a space becomes +, / becomes %2F and ~
  // becomes %7E, while -, ., *, _ and letters pass through. Keys are camelCase and the pairs
  // follow the fixed order from token to biosAssetTag.
  EXPECT_EQ(sample_register_body().to_form(),
            "token=s3cr3t-t0ken+value&deviceId=dvc_0123&machineId=ABCDEF&manufacturer=Acme+Corp."
            "&model=X-1&name=host&os=windows&osVersion=10.0.22631&osProductType=1"
            "&serialNumber=SN*1&timezone=Europe%2FBerlin&devicePubkey=LS0t&biosAssetTag=tag%7E1");

  // A default body still writes all thirteen keys with empty values, so no pair is ever dropped.
  // The one non-ASCII name shows that each UTF-8 byte is percent-encoded in uppercase hex: the two
  // bytes C3 A9 give %C3%A9.
  RegisterBody empty;
  empty.name = "caf\xc3\xa9";
  EXPECT_EQ(empty.to_form(),
            "token=&deviceId=&machineId=&manufacturer=&model=&name=caf%C3%A9&os=&osVersion="
            "&osProductType=&serialNumber=&timezone=&devicePubkey=&biosAssetTag=");
}

TEST(RegisterBodyTest, DebugTextNamesEveryFieldButNeverShowsTheToken) {
  const RegisterBody b = sample_register_body();
  const std::string text = b.debug();
  // The token's distinctive fragment must appear nowhere in the debug text, whatever masked form
  // is written in its place.
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // rfind from position 0 works as a starts-with check: the text must open with the type name and
  // then the token label.
  EXPECT_EQ(text.rfind("RegisterBody { token: ", 0), 0u) << text;
  // Labels are snake_case and string values appear in double quotes. Only three values are pinned
  // here; the other fields are checked by label alone.
  const char* in_order[] = {"token: ",
                            "device_id: \"dvc_0123\"",
                            "machine_id: ",
                            "manufacturer: ",
                            "model: ",
                            "name: ",
                            "os: ",
                            "os_version: ",
                            "os_product_type: ",
                            "serial_number: ",
                            "timezone: \"Europe/Berlin\"",
                            "device_pubkey: ",
                            "bios_asset_tag: \"tag~1\""};
  // Each label is searched for from where the previous one was found, so the loop proves the
  // relative order of the fields and not just that they are present.
  std::size_t pos = 0;
  for (const char* part : in_order) {
    SCOPED_TRACE(part);
    const std::size_t found = text.find(part, pos);
    ASSERT_NE(found, std::string::npos) << text;
    pos = found;
  }
}

TEST(EnvelopeTest, ReceiverBodyIsCompactAndItsPrettyFormIndentsTwoSpaces) {
  // A body without tasks still writes an empty tasks array rather than leaving the member out, and
  // the compact form has no white space.
  ReceiverBody empty{"dvc_1", {}};
  EXPECT_EQ(empty.serialize(), R"({"deviceId":"dvc_1","tasks":[]})");

  // One command result shows the task envelope. A resultType tag comes first, an unset error is an
  // empty string, an unset statusCode is null, and the timestamp always has six fraction digits
  // and a Z, even when the fraction is zero.
  results::CommandResult r;
  r.id = "t1";
  r.result = "ok";
  r.timestamp = at(kMoment);
  r.idempotency_key = "k";
  ReceiverBody body{"dvc_1", {results::TaskResult(r)}};
  EXPECT_EQ(body.serialize(),
            R"({"deviceId":"dvc_1","tasks":[{"resultType":"CommandResult","id":"t1","result":"ok",)"
            R"("error":"","statusCode":null,"timestamp":"2025-01-31T23:59:59.000000Z",)"
            R"("idempotencyKey":"k"}]})");
  // receiver_body_to_json gives the indented form. Only its opening is compared, which checks two
  // spaces per nesting level: fields of the root at 2, the task object at 4 and its fields at 6.
  const std::string pretty = receiver_body_to_json(body);
  EXPECT_EQ(
      pretty.rfind("{\n  \"deviceId\": \"dvc_1\",\n  \"tasks\": [\n    {\n      \"resultType\"", 0),
      0u)
      << pretty;
}

TEST(EnvelopeTest, EventsBodyCarriesEventsWithoutOffset) {
  events::SystemEvent e;
  e.event_id = 4624;
  e.level = "Information";
  e.message = "m";
  e.data = {{"A", "1"}};
  e.timestamp = at(kMoment + 120ms);
  e.user = "u";
  // In the events envelope the event's timestamp is written as 23:59:59.120 with neither Z nor
  // offset, unlike the result timestamps above.
  EventsBody body{"dvc_1", {e}};
  EXPECT_EQ(body.serialize(),
            R"({"deviceId":"dvc_1","events":[{"eventId":4624,"level":"Information","message":"m",)"
            R"("data":{"A":"1"},"timestamp":"2025-01-31T23:59:59.120","user":"u"}]})");
}

// A metric timestamp drops the fraction when it is zero and otherwise uses 3, 6 or 9 digits, the
// fewest that hold the value exactly. For example, 120ms gives .120, 123456us needs .123456, and a
// nanosecond remainder needs all nine.
TEST(EnvelopeTest, MetricTimesUseTheShortestExactFraction) {
  struct Case {
    std::chrono::nanoseconds offset;
    const char* time;
  } cases[] = {
      {0ns, "2025-01-31T23:59:59Z"},
      {120ms, "2025-01-31T23:59:59.120Z"},
      {123456us, "2025-01-31T23:59:59.123456Z"},
      {123456789ns, "2025-01-31T23:59:59.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // The value is a string that holds JSON text, so it is written escaped as a string and not
    // embedded as an object.
    results::MetricEvent e{results::MetricKind::Socket, R"({"a":1})", at(kMoment + c.offset)};
    EXPECT_EQ(
        e.serialize(),
        std::string(R"({"metric":"Socket","value":"{\"a\":1}","timestamp":")") + c.time + "\"}");
  }

  // current_quarn_time follows the same shortest-fraction rule, here with no fraction at all.
  // debug() writes times unquoted but string values quoted.
  MetricsMessage m{at(kMoment), {{results::MetricKind::SmartScan, "v", at(kMoment + 1ms)}}};
  EXPECT_EQ(m.serialize(),
            R"({"current_quarn_time":"2025-01-31T23:59:59Z","events":[{"metric":"SmartScan",)"
            R"("value":"v","timestamp":"2025-01-31T23:59:59.001Z"}]})");
  EXPECT_EQ(m.debug(),
            R"(MetricsMessage { current_quarn_time: 2025-01-31T23:59:59Z, events: [MetricEvent { )"
            R"(metric: SmartScan, value: "v", timestamp: 2025-01-31T23:59:59.001Z }] })");
}

TEST(EnvelopeTest, MetricKindsAreWrittenByNameInDeclaredOrder) {
  const char* names[] = {"Scan", "Socket", "Start", "Stats", "Task", "Migration", "SmartScan"};
  // Casting 0 through 6 to MetricKind relies on the enum having exactly these seven values,
  // numbered from zero in this order.
  for (int i = 0; i < 7; ++i) {
    std::string out;
    json::Writer w(out);
    results::write_metric_kind(w, static_cast<results::MetricKind>(i));
    EXPECT_EQ(out, std::string("\"") + names[i] + "\"");
  }
}

// ---- readers ----

TEST(AnswerReadersTest, ReadObjectsAndArraysAndNameTheirFaults) {
  // Each case names an adapter that reduces a differently typed answer to one string, so all
  // readers share one table. A null expect_value means the read must fail with expect_error
  // somewhere in its message.
  struct Case {
    const char* name;
    std::function<core::Result<std::string>(std::string_view)> read;
    const char* text;
    const char* expect_value;  // the read value's summary, or null for a failure
    const char* expect_error;  // a part of the error text
  };
  // Each adapter passes a failure's message through unchanged and otherwise returns only the field
  // under test.
  auto error_body = [](std::string_view t) -> core::Result<std::string> {
    auto r = ErrorBody::deserialize(t);
    if (!r) return core::fail(r.error().message());
    return r->error;
  };
  // Ids are joined with trailing semicolons, so an empty list reads as the empty string and their
  // order is checked too.
  auto tasks = [](std::string_view t) -> core::Result<std::string> {
    auto r = GetTasksResponse::deserialize(t);
    if (!r) return core::fail(r.error().message());
    std::string ids;
    for (const auto& task : r->tasks) ids += task.id + ";";
    return ids;
  };
  // The | separator makes a swapped challenge and challenge token visible in the result.
  auto challenge = [](std::string_view t) -> core::Result<std::string> {
    auto r = AuthChallenge::deserialize(t);
    if (!r) return core::fail(r.error().message());
    return r->challenge + "|" + r->challenge_token;
  };
  auto jwt = [](std::string_view t) -> core::Result<std::string> {
    auto r = JwtToken::deserialize(t);
    if (!r) return core::fail(r.error().message());
    return r->token;
  };
  // The readers accept an object, whose extra members are ignored, or a positional array. A
  // missing tasks member gives an empty list, but an explicit null is refused. Duplicates, short
  // arrays, non-JSON text and trailing text each fail with their own message.
  const Case cases[] = {
      {"error object", error_body, R"({"error":"unknown task","x":[1,{}]})", "unknown task",
       nullptr},
      {"error array", error_body, R"(["bad"])", "bad", nullptr},
      {"error missing", error_body, R"({})", nullptr, "missing field `error`"},
      {"error short array", error_body, R"([])", nullptr,
       "invalid length 0, expected struct ErrorBody with 1 element"},
      {"error html", error_body, "<html>", nullptr, "expected value"},
      {"tasks empty object", tasks, "{}", "", nullptr},
      {"tasks empty array", tasks, "[]", "", nullptr},
      {"tasks null", tasks, R"({"tasks":null})", nullptr, "invalid type: null"},
      {"tasks list", tasks,
       R"({"tasks":[{"id":"a","taskType":"SelfDestruct"},{"id":"b","taskType":"CancelTask","cancelTaskId":"a"}]})",
       "a;b;", nullptr},
      {"tasks wrong type", tasks, R"("x")", nullptr, "expected struct GetTasksResponse"},
      {"challenge", challenge, R"({"challengeToken":"t","challenge":"c"})", "c|t", nullptr},
      {"challenge no token", challenge, R"({"challenge":"c"})", nullptr,
       "missing field `challengeToken`"},
      {"challenge short array", challenge, R"(["c"])", nullptr,
       "invalid length 1, expected struct AuthChallenge with 2 elements"},
      {"jwt", jwt, R"({"token":"j"})", "j", nullptr},
      {"jwt twice", jwt, R"({"token":"j","token":"k"})", nullptr, "duplicate field `token`"},
      {"jwt short array", jwt, R"([])", nullptr, "expected struct JwtToken with 1 element"},
      {"jwt trailing", jwt, R"({"token":"j"} x)", nullptr, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(c.text);
    if (c.expect_value != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.expect_value);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_NE(r.error().message().find(c.expect_error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn::model::api
