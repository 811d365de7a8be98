/*
 * Tests how SocketMessageEnum reads and writes socket frames. The event member picks the kind:
 * every kind but phx_reply carries a SocketMessage with a signed data string, and phx_reply
 * carries a PhxReplyMessage. A frame may be an object with members in any order or a positional
 * array led by the event name. message() and reply() return the record that matches the kind and
 * null for the other. Written frames must read back equal, and nesting from outside is bounded.
 */
#include "model/frames/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::model::frames {
namespace {

// A long signature string that the reader keeps as given, without checking its contents.
const std::string kSig(128, 'a');

// Builds a task frame with a null ref. extra_before and extra_after are spliced in before topic
// and after ref, so each caller supplies its own commas.
std::string task_frame(std::string_view extra_before = "", std::string_view extra_after = "") {
  return std::string("{") + std::string(extra_before) +
         R"("topic":"device:dvc_1","event":"task","payload":{"data":"{\"id\":\"t1\"}","signature":")" +
         kSig + R"("},"ref":null)" + std::string(extra_after) + "}";
}

// Returns "(read)" on success or the full error text, so refusal cases compare one string.
std::string error_of(std::string_view text) {
  auto r = SocketMessageEnum::deserialize(text);
  return r ? std::string("(read)") : r.error().display();
}

TEST(SocketMessageEnumTest, ReadsEveryKindByItsEventName) {
  struct Case {
    const char* event;
    SocketEvent kind;
  };
  // Every event name except phx_reply reads as a SocketMessage, and event_name maps each kind back
  // to the same text. A ref given as a string is kept.
  const Case cases[] = {
      {"task", SocketEvent::Task},
      {"update", SocketEvent::Update},
      {"socket_scan", SocketEvent::SocketScan},
      {"get_settings", SocketEvent::GetSettings},
      {"set_settings", SocketEvent::SetSettings},
      {"socket_scan_schedule", SocketEvent::SocketScanSchedule},
      {"migrate_device", SocketEvent::MigrateDevice},
      {"smart_scans", SocketEvent::SmartScans},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const std::string text = std::string(R"({"topic":"device:d","event":")") + c.event +
                             R"(","payload":{"data":"{}","signature":"00"},"ref":"7"})";
    auto f = SocketMessageEnum::deserialize(text);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->event(), c.kind);
    EXPECT_EQ(event_name(f->event()), c.event);
    ASSERT_NE(f->message(), nullptr);
    EXPECT_EQ(f->reply(), nullptr);
    EXPECT_EQ(*f->message(), (SocketMessage{{"{}", "00"}, "device:d", "7"}));
  }

  // phx_reply gives the reply record instead, and of the response only the payload's status is
  // kept.
  auto reply = SocketMessageEnum::deserialize(
      R"({"topic":"device:d","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":"1"})");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->event(), SocketEvent::PhxReply);
  EXPECT_EQ(reply->message(), nullptr);
  ASSERT_NE(reply->reply(), nullptr);
  EXPECT_EQ(*reply->reply(), (PhxReplyMessage{"device:d", "1", PhxReployResponsePayload{"ok"}}));
}

// Where "event" stands, extra members and white space do not change what is read.
TEST(SocketMessageEnumTest, LenientFormsReadAlike) {
  // A null or absent ref reads as nullopt.
  const SocketMessage expected{{R"({"id":"t1"})", kSig}, "device:dvc_1", std::nullopt};
  // These texts read alike: reordered members, unknown members (a capitalised "Event" is just
  // another unknown member, not the tag), extra payload members, no ref at all, and surrounding
  // white space. So do the array form [event, payload, topic, ref] and that form with payload as a
  // [data, signature] array.
  const std::string texts[] = {
      task_frame(),
      R"({"payload":{"signature":")" + kSig +
          R"(","data":"{\"id\":\"t1\"}"},"ref":null,"topic":"device:dvc_1","event":"task"})",
      task_frame(R"("join_ref":{"a":[1,{"b":null}]},)", R"(,"Event":"phx_close","x":-1.5e3)"),
      R"({"topic":"device:dvc_1","event":"task","payload":{"data":"{\"id\":\"t1\"}","signature":")" +
          kSig + R"(","extra":true}})",
      " \r\n\t" + task_frame() + " \n",
      R"(["task",{"data":"{\"id\":\"t1\"}","signature":")" + kSig + R"("},"device:dvc_1",null])",
      R"(["task",[)" + std::string(R"("{\"id\":\"t1\"}",")") + kSig + R"("],"device:dvc_1",null])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto f = SocketMessageEnum::deserialize(text);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->event(), SocketEvent::Task);
    ASSERT_NE(f->message(), nullptr);
    EXPECT_EQ(*f->message(), expected);
  }
}

// The data's bytes are exactly what the backend signed: escapes resolved, nothing re-encoded,
// nothing checked (not even that it is JSON).
TEST(SocketMessageEnumTest, DataIsTheUnescapedTextUnchecked) {
  struct Case {
    const char* data_in_frame;
    std::string data;
  };
  const Case cases[] = {
      {R"({\"deviceId\":\"d\",\"a\":\"\u00e9\\n\"})", "{\"deviceId\":\"d\",\"a\":\"\xC3\xA9\\n\"}"},
      {R"(not json at all)", "not json at all"},
      {R"(\ud83d\ude00 \/ \t)", "\xF0\x9F\x98\x80 / \t"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_in_frame);
    const std::string text = std::string(R"({"topic":"t","event":"update","payload":{"data":")") +
                             c.data_in_frame + R"(","signature":"s"}})";
    auto f = SocketMessageEnum::deserialize(text);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->message()->payload.data, c.data);
    // With no ref member in the frame, ref reads as nullopt.
    EXPECT_EQ(f->message()->ref, std::nullopt);
  }
}

TEST(SocketMessageEnumTest, ChannelRepliesWithAndWithoutPayload) {
  struct Case {
    const char* text;
    PhxReplyMessage expected;
  };
  // payload and ref may each be absent or null and then read as nullopt. Unknown payload members
  // are ignored, and status is kept as written, case included. The array form is [event, topic,
  // ref, payload], with payload as [status].
  const Case cases[] = {
      {R"({"topic":"t","event":"phx_reply","ref":"3"})", {"t", "3", std::nullopt}},
      {R"({"topic":"t","event":"phx_reply","payload":null,"ref":null})",
       {"t", std::nullopt, std::nullopt}},
      {R"({"event":"phx_reply","topic":"t","payload":{"reason":"x","status":"error","n":[1]}})",
       {"t", std::nullopt, PhxReployResponsePayload{"error"}}},
      {R"({"event":"phx_reply","topic":"t","payload":{"status":"Error"}})",
       {"t", std::nullopt, PhxReployResponsePayload{"Error"}}},
      {R"(["phx_reply","t","9",["ok"]])", {"t", "9", PhxReployResponsePayload{"ok"}}},
      {R"(["phx_reply","t",null,null])", {"t", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = SocketMessageEnum::deserialize(c.text);
    ASSERT_TRUE(f) << f.error().display();
    ASSERT_NE(f->reply(), nullptr);
    EXPECT_EQ(*f->reply(), c.expected);
  }
}

// Faults of the frame itself carry a place; faults of the kind's record carry none, because the
// record is read after the whole frame was buffered.
TEST(SocketMessageEnumTest, Refusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The accepted names in the order the error message lists them, phx_reply among them.
  const std::string kKinds =
      "one of `task`, `update`, `socket_scan`, `get_settings`, `set_settings`, `phx_reply`, "
      "`socket_scan_schedule`, `migrate_device`, `smart_scans`";
  const std::string payload = R"("payload":{"data":"d","signature":"s"})";
  // Faults of the frame carry a line and column; for an unknown variant, the column points just
  // past its string. A capitalised Event does not count as the tag, and an empty array has no tag.
  // In the array forms the record's count excludes the leading event name, so ["task", payload]
  // reports length 1 where SocketMessage needs 3. An extra trailing element reports 4 of 3.
  const Case cases[] = {
      // the frame
      {R"({"topic":"t","Event":"task",)" + payload + "}",
       "missing field `event` at line 1 column 67"},
      {R"({"topic":"t","event":"phx_close",)" + payload + "}",
       "unknown variant `phx_close`, expected " + kKinds + " at line 1 column 32"},
      {R"({"topic":"t","event":"Task",)" + payload + "}",
       "unknown variant `Task`, expected " + kKinds + " at line 1 column 27"},
      {R"({"event":0,"topic":"t",)" + payload + "}",
       "invalid type: integer `0`, expected variant identifier at line 1 column 10"},
      {R"({"event":"task","topic":"t","event":"task",)" + payload + "}",
       "duplicate field `event` at line 1 column 35"},
      {"[]", "missing field `event` at line 1 column 2"},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum SocketMessageEnum at line 1 "
       "column 1"},
      {R"("task")",
       "invalid type: string \"task\", expected internally tagged enum SocketMessageEnum at line 1 "
       "column 6"},
      {"hello", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"event":"task","topic":"t",)" + payload + "} x",
       "trailing characters at line 1 column 69"},
      {R"({"event":"task","topic":"t",)" + payload,
       "EOF while parsing an object at line 1 column 66"},
      // an unknown event is reported before the faults of the record
      {R"({"payload":{},"event":"nope"})",
       "unknown variant `nope`, expected " + kKinds + " at line 1 column 28"},
      // the kind's record
      {R"({"event":"task","topic":"t","payload":{"data":"d"},"ref":null})",
       "missing field `signature`"},
      {R"({"event":"task","topic":"t","payload":{"signature":"s"}})", "missing field `data`"},
      {R"({"event":"task","topic":"t"})", "missing field `payload`"},
      {R"({"event":"task",)" + payload + "}", "missing field `topic`"},
      {R"({"event":"phx_reply","payload":{"status":"ok"}})", "missing field `topic`"},
      {R"({"event":"phx_reply","topic":"t","payload":{"response":{}}})", "missing field `status`"},
      {R"({"event":"task","topic":"t","ref":5,)" + payload + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"event":"task","topic":"t","payload":{"data":{"id":"t1"},"signature":"s"}})",
       "invalid type: map, expected a string"},
      {R"({"event":"task","topic":"t","payload":"d"})",
       "invalid type: string \"d\", expected struct SocketMessagePayload"},
      {R"({"event":"phx_reply","topic":"t","payload":{"status":null}})",
       "invalid type: null, expected a string"},
      {R"({"event":"phx_reply","topic":"t","payload":"ok"})",
       "invalid type: string \"ok\", expected struct PhxReployResponsePayload"},
      {R"({"event":"task","topic":"t","topic":"u",)" + payload + "}", "duplicate field `topic`"},
      {R"({"event":"task","topic":"t","payload":{"data":"d","data":"e","signature":"s"}})",
       "duplicate field `data`"},
      // the array forms
      {R"(["task",{"data":"d","signature":"s"}])",
       "invalid length 1, expected struct SocketMessage with 3 elements"},
      {R"(["task",["d"],"t",null])",
       "invalid length 1, expected struct SocketMessagePayload with 2 elements"},
      {R"(["phx_reply","t"])", "invalid length 1, expected struct PhxReplyMessage with 3 elements"},
      {R"(["phx_reply","t",null,[]])",
       "invalid length 0, expected struct PhxReployResponsePayload with 1 element"},
      {R"(["task",["d","s"],"t",null,1])", "invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.expected);
  }
}

// Nesting from outside is bounded: a deep extra member is refused, never recursed into without end.
TEST(SocketMessageEnumTest, DeepNestingIsRefused) {
  // An unknown member nested 100000 levels deep must fail with the recursion-limit message instead
  // of using up the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string text =
      R"({"event":"task","topic":"t","payload":{"data":"d","signature":"s"},"x":)" + deep + "}";
  const std::string e = error_of(text);
  EXPECT_EQ(e.rfind("recursion limit exceeded", 0), 0u) << e;

  // 120 nested levels inside the same member still read.
  std::string ok_depth = std::string(120, '[') + std::string(120, ']');
  auto f = SocketMessageEnum::deserialize(
      R"({"event":"task","topic":"t","payload":{"data":"d","signature":"s"},"x":)" + ok_depth +
      "}");
  EXPECT_TRUE(f) << f.error().display();
}

TEST(SocketMessageEnumTest, WrittenFormReadsBack) {
  // Covers non-ASCII text and an escaped newline in data, all-empty fields with no ref, and
  // replies with only a payload or only a ref.
  const SocketMessageEnum frames[] = {
      SocketMessageEnum(SocketEvent::SmartScans,
                        SocketMessage{{"{\"a\":\"\xC3\xA9\\n\"}", kSig}, "device:x", "1"}),
      SocketMessageEnum(SocketEvent::Task, SocketMessage{{"", ""}, "", std::nullopt}),
      SocketMessageEnum(PhxReplyMessage{"t", std::nullopt, PhxReployResponsePayload{"error"}}),
      SocketMessageEnum(PhxReplyMessage{"t", "2", std::nullopt}),
  };
  for (const auto& f : frames) {
    const std::string text = f.serialize();
    SCOPED_TRACE(text);
    auto again = SocketMessageEnum::deserialize(text);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, f);
  }
  // The writer puts event first, then topic, ref (null when absent) and payload, whose only member
  // is status.
  EXPECT_EQ(frames[2].serialize(),
            R"({"event":"phx_reply","topic":"t","ref":null,"payload":{"status":"error"}})");
  // Pairing the PhxReply kind with a SocketMessage is refused at construction with
  // std::invalid_argument, so a frame's kind and record cannot disagree.
  EXPECT_THROW(SocketMessageEnum(SocketEvent::PhxReply, SocketMessage{}), std::invalid_argument);
}

}  // namespace
}  // namespace quarn::model::frames
