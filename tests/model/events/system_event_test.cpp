/*
 * Tests SystemEvent's JSON reader and writer on their own. They cover exact round trips of the
 * written form, the looser forms the reader also accepts, and the exact messages for refused
 * input, each ending in a line and column. read_error reduces every read to one string, so each
 * refusal case compares a single value.
 */
#include "model/events/system_event.h"

#include <gtest/gtest.h>

namespace quarn::model::events {
namespace {

// A successful read yields the marker "(read)", so input that should fail but is accepted shows up
// as a plain mismatch.
std::string read_error(std::string_view text) {
  auto r = SystemEvent::deserialize(text);
  return r ? std::string("(read)") : r.error().display();
}

TEST(SystemEventTest, ReadsAndWritesBack) {
  // Written timestamps carry no zone and use 0, 3, 6 or 9 fraction digits, the fewest that are
  // exact. eventId reaches the u32 maximum and empty strings and maps are kept.
  const char* texts[] = {
      R"({"eventId":4624,"level":"Information","message":"An account was logged on.","data":{"LogonType":"2","TargetUserName":"bob"},"timestamp":"2024-05-01T10:00:00.123","user":"S-1-5-18"})",
      R"({"eventId":4294967295,"level":"","message":"","data":{},"timestamp":"2024-05-01T10:00:00","user":""})",
      R"({"eventId":1,"level":"Error","message":"m","data":{},"timestamp":"2024-05-01T10:00:00.000001","user":"u"})",
      R"({"eventId":1,"level":"Error","message":"m","data":{},"timestamp":"2024-05-01T10:00:00.000000001","user":"u"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto e = SystemEvent::deserialize(text);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->serialize(), text);
  }
}

TEST(SystemEventTest, LenientForms) {
  // The reader takes a positional array in field order, white space around the text and inside the
  // timestamp, and duplicate data keys with the last one kept. Writing it again normalises all of
  // these.
  auto e = SystemEvent::deserialize(
      R"( [7,"Warning","m",{"k":"a","k":"b"},"2024-05-01 T10 :00:00.5","u"] )");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->data.at("k"), "b");
  EXPECT_EQ(
      e->serialize(),
      R"({"eventId":7,"level":"Warning","message":"m","data":{"k":"b"},"timestamp":"2024-05-01T10:00:00.500","user":"u"})");
  auto extra = SystemEvent::deserialize(
      R"({"user":"u","x":[{"y":1}],"timestamp":"2024-05-01T10:00:00","data":{},"message":"m","level":"l","eventId":1})");
  EXPECT_TRUE(extra) << extra.error().display();
}

TEST(SystemEventTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Among the refusals, a timestamp ending in Z is refused as trailing input, since this form has
  // no zone. An eventId of 2^32 overflows u32, and data values must be strings, not numbers or
  // null.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("event")",
       "invalid type: string \"event\", expected struct SystemEvent at line 1 column 7"},
      {R"({"eventId":1,"level":"l","message":"m","data":{},"timestamp":"2024-05-01T10:00:00Z","user":"u"})",
       "trailing input at line 1 column 83"},
      {R"({"eventId":4294967296,"level":"l","message":"m","data":{},"timestamp":"2024-05-01T10:00:00","user":"u"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"eventId":1,"level":"l","message":"m","data":{"a":1},"timestamp":"2024-05-01T10:00:00","user":"u"})",
       "invalid type: integer `1`, expected a string at line 1 column 52"},
      {R"({"eventId":1,"level":"l","message":"m","data":{"a":null},"timestamp":"2024-05-01T10:00:00","user":"u"})",
       "invalid type: null, expected a string at line 1 column 55"},
      {R"({"eventId":1,"level":"l","message":"m","data":{},"timestamp":5,"user":"u"})",
       "invalid type: integer `5`, expected a formatted date and time string at line 1 column 62"},
      {R"({"eventId":1,"message":"m","data":{},"timestamp":"2024-05-01T10:00:00"})",
       "missing field `level` at line 1 column 71"},
      {R"({"eventId":1,"eventId":2})", "duplicate field `eventId` at line 1 column 22"},
      {R"([1,"l","m",{},"2024-05-01T10:00:00"])",
       "invalid length 5, expected struct SystemEvent with 6 elements at line 1 column 36"},
      {R"([1,"l","m",{},"2024-05-01T10:00:00","u",null])",
       "trailing characters at line 1 column 41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quarn::model::events
