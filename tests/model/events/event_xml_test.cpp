// Reading rendered events (the event log's XML) and turning them into queued events.

#include "model/events/event_xml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/date_time.h"
#include "model/events/system_event.h"

namespace quarn::model::events {
namespace {

using namespace std::chrono_literals;

// Wraps a System fragment, plus optional sibling elements after it, in a namespaced Event root, so
// each case writes only the elements it is about.
std::string event_with(const std::string& system, const std::string& rest = "") {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>" + system +
         "</System>" + rest + "</Event>";
}

// Dereferences the parse result without checking it, so every text passed in here is valid RFC
// 3339.
core::UtcTime at(const char* text) { return *core::parse_rfc3339(text); }

TEST(EventXmlTest, WorkedExample) {
  const std::string xml = R"(<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>
  <System>
    <Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/>
    <EventID>4625</EventID><Version>0</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>
    <Keywords>0x8010000000000000</Keywords>
    <TimeCreated SystemTime='2024-01-15T10:20:30.1234567Z'/>
    <EventRecordID>123456</EventRecordID><Correlation ActivityID='{x}'/>
    <Execution ProcessID='4' ThreadID='8'/><Channel>Security</Channel><Computer>pc1</Computer>
    <Security/>
  </System>
  <EventData>
    <Data Name='SubjectUserSid'>S-1-5-18</Data>
    <Data Name='IpAddress'>-</Data>
    <Data Name='X'>(NULL)</Data>
    <Data>abc</Data>
  </EventData>
  <RenderingInfo Culture='en-US'><Message>An account failed to log on.</Message></RenderingInfo>
</Event>)";
  // A full event goes through both steps: parse_event_xml keeps the structured System fields, and
  // from_event flattens them into the queued form.
  auto event = parse_event_xml(xml);
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(event->system.provider.name, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(event->system.event_record_id, 123456u);
  EXPECT_EQ(event->system.execution.thread_id, 8u);
  EXPECT_EQ(event->system.channel, "Security");

  // from_event takes the parsed event by rvalue, so *event is moved from and not used afterwards.
  const SystemEvent e = SystemEvent::from_event(std::move(*event));
  EXPECT_EQ(e.event_id, 4625u);
  // level is the Level element's text as written, not a name. message stays empty even though
  // RenderingInfo carries one, and with no UserID on Security the user is empty.
  EXPECT_EQ(e.level, "0");
  EXPECT_EQ(e.message, "");
  // Named Data elements keep their Name, and the (NULL) value under X is dropped. The unnamed Data
  // element is keyed by how many entries were kept before it: two, so its key is "2".
  const std::map<std::string, std::string> data{
      {"SubjectUserSid", "S-1-5-18"}, {"IpAddress", "-"}, {"2", "abc"}};
  EXPECT_EQ(e.data, data);
  EXPECT_EQ(e.user, "");
  // Seven fraction digits in SystemTime keep 100 ns precision: .1234567 becomes 123456700 ns,
  // printed with all nine digits.
  EXPECT_EQ(core::format_auto_naive(e.timestamp), "2024-01-15T10:20:30.123456700");
  // data is written in key order, so "2" comes before the capital letters.
  EXPECT_EQ(
      e.serialize(),
      R"({"eventId":4625,"level":"0","message":"","data":{"2":"abc","IpAddress":"-","SubjectUserSid":"S-1-5-18"},"timestamp":"2024-01-15T10:20:30.123456700","user":""})");
}

TEST(EventXmlTest, Conversions) {
  struct Case {
    const char* name;
    std::string xml;
    std::string timestamp;  // as written in the JSON form
    std::string user;
    std::map<std::string, std::string> data;
    // Cases that leave the id out expect 0, which is what an event without an EventID converts to.
    std::uint32_t id = 0;
  };
  // A missing or unreadable SystemTime falls back to the epoch. An offset is applied to reach UTC
  // (12:20:30.5+02:00 gives 10:20:30.500). EventID is trimmed and its Qualifiers ignored. Entity
  // and CDATA text are concatenated. The root's name is never checked, and elements under unknown
  // parents are skipped, so the Level inside Bar is no duplicate. The same keying rule gives
  // (null) the key "1", and a later A replaces the earlier one.
  const Case cases[] = {
      {"no EventData, Security without UserID",
       event_with("<EventID>1</EventID><Security/>"),
       "1970-01-01T00:00:00",
       "",
       {},
       1},
      {"user",
       event_with("<Security UserID='S-1-5-21-1'/>"),
       "1970-01-01T00:00:00",
       "S-1-5-21-1",
       {}},
      {"TimeCreated without SystemTime",
       event_with("<TimeCreated/>"),
       "1970-01-01T00:00:00",
       "",
       {}},
      {"unreadable SystemTime",
       event_with("<TimeCreated SystemTime='yesterday'/>"),
       "1970-01-01T00:00:00",
       "",
       {}},
      {"offset converted to UTC",
       event_with("<TimeCreated SystemTime='2024-01-15T12:20:30.5+02:00'/>"),
       "2024-01-15T10:20:30.500",
       "",
       {}},
      {"EventID with Qualifiers and blanks",
       event_with("<EventID Qualifiers='0'> 4624\n</EventID>"),
       "1970-01-01T00:00:00",
       "",
       {},
       4624},
      {"(NULL) and empty dropped, (null) kept, later name wins",
       event_with("",
                  "<EventData><Data Name='A'>x</Data><Data>(NULL)</Data><Data></Data>"
                  "<Data>(null)</Data><Data Name='A'>y</Data><Binary>00</Binary></EventData>"),
       "1970-01-01T00:00:00",
       "",
       {{"A", "y"}, {"1", "(null)"}}},
      {"entities and CDATA",
       event_with("", "<EventData><Data Name='q'>a&amp;b<![CDATA[<c>]]></Data></EventData>"),
       "1970-01-01T00:00:00",
       "",
       {{"q", "a&b<c>"}}},
      {"unknown elements and attributes skipped, any root name",
       "<Other a='1'><Extra><System/></Extra><System "
       "Foo='1'><EventID>7</EventID><Bar><Level>1</Level></Bar>"
       "<Level>2</Level></System></Other>",
       "1970-01-01T00:00:00",
       "",
       {},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must parse; only the converted fields are compared, and message is always
    // expected to be empty.
    auto event = parse_event_xml(c.xml);
    ASSERT_TRUE(event) << event.error().display();
    const SystemEvent e = SystemEvent::from_event(std::move(*event));
    EXPECT_EQ(core::format_auto_naive(e.timestamp), c.timestamp);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.data, c.data);
    EXPECT_EQ(e.event_id, c.id);
    EXPECT_EQ(e.message, "");
  }
}

TEST(EventXmlTest, EventRecordIdIs64Bit) {
  // A leading plus sign is accepted, and the record id holds the full unsigned 64-bit maximum.
  auto event = parse_event_xml(event_with("<EventRecordID>+18446744073709551615</EventRecordID>"));
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(event->system.event_record_id, 18446744073709551615ull);
}

TEST(EventXmlTest, Utf16WithByteOrderMark) {
  // The input is built by hand as UTF-16LE: an FF FE mark, then each byte followed by a zero byte.
  // The UTF-8 pair C3 A9 is replaced by the single unit E9 for the same code point, which is
  // correct only because every other character is ASCII.
  const std::string utf8 = event_with("<EventID>4624</EventID><Level>4</Level>",
                                      "<EventData><Data Name='n'>\xC3\xA9</Data></EventData>");
  std::string utf16 = "\xFF\xFE";
  for (unsigned char c : utf8) {
    if (c == 0xC3) continue;
    utf16 += static_cast<char>(c == 0xA9 ? 0xE9 : c);
    utf16 += '\0';
  }
  auto event = parse_event_xml(utf16);
  ASSERT_TRUE(event) << event.error().display();
  EXPECT_EQ(event->system.event_id.value, 4624u);
  // Text decoded from UTF-16 is handed back as UTF-8.
  EXPECT_EQ(event->event_data.at(0).text, "\xC3\xA9");
}

TEST(EventXmlTest, DamagedUtf8BecomesReplacementCharacters) {
  // A lone lead byte, two stray continuation bytes and an FF byte each become U+FFFD (EF BF BD),
  // one per bad byte here. This happens in element text and attribute values alike, and the result
  // still serializes to JSON that reads back.
  auto event = parse_event_xml(event_with("<Level>\xC3</Level>",
                                          "<EventData><Data Name='\x87\x87'>a\xFF"
                                          "b</Data></EventData>"));
  ASSERT_TRUE(event) << event.error().display();
  const SystemEvent e = SystemEvent::from_event(std::move(*event));
  EXPECT_EQ(e.level, "\xEF\xBF\xBD");
  EXPECT_EQ(e.data.at("\xEF\xBF\xBD\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_TRUE(SystemEvent::deserialize(e.serialize()));
}

TEST(EventXmlTest, Refusals) {
  struct Case {
    const char* name;
    std::string xml;
    const char* error;
  };
  // Numbers must be plain decimal with at most one plus sign and must fit the field: 32 bits for
  // EventID, where 4294967296 is 2^32, and 64 bits for EventRecordID. An empty element counts as
  // an invalid number. Repeats of a single element or attribute are refused by name. XML that
  // cannot be parsed reports the parser's message with a byte offset.
  const Case cases[] = {
      {"hexadecimal EventID", event_with("<EventID>0x1210</EventID>"),
       "invalid number `0x1210` for `EventID`"},
      {"negative number", event_with("<Execution ProcessID='-1'/>"),
       "invalid number `-1` for `ProcessID`"},
      {"EventID too large", event_with("<EventID>4294967296</EventID>"),
       "number `4294967296` of `EventID` is too large"},
      {"empty number", event_with("<EventID/>"), "invalid number `` for `EventID`"},
      {"two signs", event_with("<EventID>++1</EventID>"), "invalid number `++1` for `EventID`"},
      {"EventRecordID beyond 64 bits",
       event_with("<EventRecordID>18446744073709551616</EventRecordID>"),
       "number `18446744073709551616` of `EventRecordID` is too large"},
      {"two Level elements", event_with("<Level>1</Level><Level>2</Level>"),
       "duplicate field `Level`"},
      {"two System elements", "<Event><System/><System/></Event>", "duplicate field `System`"},
      {"two Name attributes",
       event_with("", "<EventData><Data Name='a' Name='b'>x</Data></EventData>"),
       "duplicate field `Name`"},
      {"two LogFileCleared",
       event_with("", "<UserData><LogFileCleared/><LogFileCleared/></UserData>"),
       "duplicate field `LogFileCleared`"},
      {"not XML", "this is not an event", "No document element found at offset 20"},
      {"unclosed", "<Event><System>", "Start-end tags mismatch at offset 14"},
      {"empty", "", "No document element found at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parse_event_xml(c.xml);
    ASSERT_FALSE(event);
    // display() is compared whole, so the exact wording of each message is part of what is
    // checked.
    EXPECT_EQ(event.error().display(), c.error);
  }
}

TEST(SystemEventTest, NearDuplicateWithinTwoSeconds) {
  struct Case {
    const char* a;
    std::uint32_t a_id;
    bool equal;
  };
  // Events are equal when their ids match and their timestamps differ by at most two seconds
  // either way, inclusive. Level and data are ignored: a's data differs from b's and its level is
  // empty.
  const Case cases[] = {
      {"2024-01-15T10:00:02.0Z", 4625, true},   // exactly two seconds later
      {"2024-01-15T10:00:02.5Z", 4625, false},  // later than two seconds
      {"2024-01-15T09:59:58.0Z", 4625, true},   // two seconds earlier
      {"2024-01-15T09:59:00.0Z", 4625, false},  // a minute earlier is another event
      {"2024-01-15T10:00:00.0Z", 4624, false},  // another id
  };
  SystemEvent b;
  b.event_id = 4625;
  b.timestamp = at("2024-01-15T10:00:00.0Z");
  b.level = "2";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    SystemEvent a;
    a.event_id = c.a_id;
    a.timestamp = at(c.a);
    a.data = {{"differs", "yes"}};
    EXPECT_EQ(a == b, c.equal);
    // Both orders are checked, so the two-second tolerance must be symmetric.
    EXPECT_EQ(b == a, c.equal);
  }
}

TEST(SystemEventTest, WritesAndReadsBackToTheNanosecond) {
  // A quote, a backslash and a three-byte UTF-8 character in data, together with nine fraction
  // digits, must survive serialize and then deserialize unchanged.
  auto event = parse_event_xml(
      event_with("<EventID>4624</EventID><Level>4</Level><Security UserID='S-1-5-18'/>"
                 "<TimeCreated SystemTime='2024-01-15T10:20:30.123456789Z'/>",
                 "<EventData><Data Name='k'>\"quoted\" \\ \xE2\x82\xAC</Data></EventData>"));
  ASSERT_TRUE(event);
  const SystemEvent e = SystemEvent::from_event(std::move(*event));
  auto back = SystemEvent::deserialize(e.serialize());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->event_id, e.event_id);
  EXPECT_EQ(back->level, e.level);
  EXPECT_EQ(back->message, e.message);
  EXPECT_EQ(back->data, e.data);
  EXPECT_EQ(back->timestamp, e.timestamp);
  EXPECT_EQ(back->user, e.user);
  EXPECT_EQ(core::format_auto_naive(back->timestamp), "2024-01-15T10:20:30.123456789");
}

}  // namespace
}  // namespace quarn::model::events
