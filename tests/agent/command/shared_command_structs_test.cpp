/*
 * Tests the JSON stored form of TaskResult: byte-exact round trips and lenient reading of other
 * key orders, array and offset forms. It also checks the exact error texts of refusals and that
 * the direct read and write paths agree with the general reader and writer. The remaining tests
 * cover Outcome's forms, the time and key the constructors stamp, and the cutting of long texts at
 * write time.
 */
#include "command/shared_command_structs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "utils/format_utils.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace quarn::command {
namespace {

// Returns to_json's text; a failed write shows up as a test failure.
std::string json_of(const TaskResult& r) {
  auto t = r.to_json();
  EXPECT_TRUE(t);
  return *t;
}

// Success maps to "(read)", a text no expected error equals, so a case that should be refused but
// reads anyway fails its comparison.
std::string read_error(std::string_view text) {
  auto r = TaskResult::deserialize(text);
  return r ? std::string("(read)") : r.error().display();
}

TEST(TaskResultTest, StoredFormsReadAndWriteBackByteForByte) {
  const char* texts[] = {
      R"({"resultType":"CommandResult","id":"t1","result":"out\nput","error":"","statusCode":-1,)"
      R"("timestamp":"2024-05-06T07:08:09.123456Z","idempotencyKey":"0b5e9f4a-1c2d-4e3f-8a9b-0c1d2e3f4a5b"})",
      R"({"resultType":"CommandResult","id":"t1","result":"","error":"denied","statusCode":null,)"
      R"("timestamp":"2024-05-06T07:08:09.000000Z","idempotencyKey":"k"})",
      R"({"resultType":"InstallResult","id":"t2","result":"success","timestamp":"2024-05-06T07:08:09.000001Z",)"
      R"("pendingSync":true,"failedStepId":null,"idempotencyKey":"k"})",
      R"({"resultType":"InstallResult","id":"t2","result":{"errors":["a","é \"b\"\u001f"]},)"
      R"("timestamp":"2024-05-06T07:08:09.000001Z","pendingSync":false,"failedStepId":"s3","idempotencyKey":"k"})",
      R"({"resultType":"InstallResult","id":"t2","result":{"errors":[]},)"
      R"("timestamp":"2024-05-06T07:08:09.000001Z","pendingSync":false,"failedStepId":null,"idempotencyKey":"k"})",
      R"({"resultType":"ProgressEvent","body":"Step done","id":"t3","packageStepId":"s1","statusCode":0,)"
      R"("timestamp":"1999-12-31T23:59:59.999999Z","idempotencyKey":"k"})",
      R"({"resultType":"ProgressEvent","body":"","id":"t3","packageStepId":null,"statusCode":null,)"
      R"("timestamp":"1999-12-31T23:59:59.999999Z","idempotencyKey":"k"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto r = TaskResult::deserialize(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(json_of(*r), text);
    // Reading the written text again checks value equality as well as byte equality.
    auto again = TaskResult::deserialize(json_of(*r));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
}

TEST(TaskResultTest, ReadsKeysInAnyOrderArrayFormAndUnknownKeys) {
  // In the canonical form a null result is written as an empty string, and a timestamp without a
  // fraction gains ".000000".
  const std::string canonical =
      R"({"resultType":"CommandResult","id":"t","result":"","error":"e","statusCode":3,)"
      R"("timestamp":"2024-01-02T03:04:05.000000Z","idempotencyKey":"k"})";
  // The first variant reverses the keys and gives the time with a +01:00 offset, which reads as
  // the UTC time an hour earlier. The second adds an unknown nested key, which is skipped whole.
  // The third is the positional array form: the tag first, then the six fields in the writer's
  // order.
  const char* variants[] = {
      R"({"idempotencyKey":"k","timestamp":"2024-01-02T04:04:05+01:00","statusCode":3,"error":"e",)"
      R"("result":null,"id":"t","resultType":"CommandResult"})",
      R"({"id":"t","extra":{"x":[1,2,{"y":null}]},"resultType":"CommandResult","error":"e",)"
      R"("statusCode":3,"timestamp":"2024-01-02T03:04:05Z","idempotencyKey":"k"})",
      R"(["CommandResult","t",null,"e",3,"2024-01-02T03:04:05Z","k"])",
  };
  for (const char* text : variants) {
    SCOPED_TRACE(text);
    auto r = TaskResult::deserialize(text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(json_of(*r), canonical);
  }
}

TEST(TaskResultTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Errors found while tokenizing carry a line and column. Column 10 in {"id":"t"} is the closing
  // brace, where the missing tag is noticed, and column 2 in [] is the ']'.
  const Case cases[] = {
      {R"({"resultType":0})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 15"},
      {R"({"resultType":"commandResult","id":"t"})",
       "unknown variant `commandResult`, expected one of `CommandResult`, `InstallResult`, "
       "`ProgressEvent` at line 1 column 29"},
      {R"({"id":"t"})", "missing field `resultType` at line 1 column 10"},
      {R"({"resultType":"ProgressEvent","resultType":"ProgressEvent"})",
       "duplicate field `resultType` at line 1 column 42"},
      {R"([])", "missing field `resultType` at line 1 column 2"},
      {R"("CommandResult")",
       "invalid type: string \"CommandResult\", expected internally tagged enum TaskResult at line "
       "1 column 15"},
      // Faults of the record itself come from buffered content and carry no place.
      {R"({"resultType":"CommandResult","id":"t","result":"","error":"","statusCode":null,"idempotencyKey":"k"})",
       "missing field `timestamp`"},
      {R"({"resultType":"ProgressEvent","body":"b","body":"c"})", "duplicate field `body`"},
      {R"({"resultType":"CommandResult","id":"t","result":"","error":"","statusCode":2147483648,"timestamp":"2024-01-02T03:04:05Z","idempotencyKey":"k"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"resultType":"CommandResult","id":"t","result":"","error":"","statusCode":1,"timestamp":5,"idempotencyKey":"k"})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"resultType":"CommandResult","id":"t","result":"","error":"","statusCode":1,"timestamp":"2024-01-02T03:04:05","idempotencyKey":"k"})",
       "premature end of input"},
      {R"({"resultType":"InstallResult","id":"t","result":"success","timestamp":"2024-01-02T03:04:05Z","pendingSync":null,"idempotencyKey":"k"})",
       "invalid type: null, expected a boolean"},
      {R"(["CommandResult","t",null,"e",1,"2024-01-02T03:04:05Z"])",
       "invalid length 5, expected struct CommandResult with 6 elements"},
      {R"(["ProgressEvent"])", "invalid length 0, expected struct ProgressEvent with 6 elements"},
      {R"(["CommandResult","t",null,"e",1,"2024-01-02T03:04:05Z","k",null])",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"resultType":"CommandResult"} x)", "missing field `id`"},
      {R"({"resultType":"CommandResult","id":"t","result":"","error":"","statusCode":1,"timestamp":"2024-01-02T03:04:05Z","idempotencyKey":"k"} x)",
       "trailing characters at line 1 column 135"},
      {"not json", "expected value at line 1 column 1"},
  };
  // The array cases count the fields after the tag: five, zero and seven are given where six are
  // expected. 2147483648 is one above the i32 maximum. A record fault such as the missing id is
  // reported before the trailing " x" is noticed, while a complete record followed by " x" fails
  // on the trailing characters.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
}

// The stored form is read directly when the text is exactly the writer's output with plain
// ASCII strings; anything else goes to the general reader. Either way the outcome is the general
// reader's, value or error text.
TEST(TaskResultTest, StoredFormIsReadDirectlyOnlyWhereItReadsAsTheGeneralReader) {
  // head and tail frame a CommandResult whose error and statusCode literals each case swaps in, so
  // only those two spots vary.
  const std::string head = R"({"resultType":"CommandResult","id":"t1","result":"ok","error":)";
  const std::string tail = R"(,"timestamp":"2024-05-06T07:08:09.123456Z","idempotencyKey":"k"})";
  auto command = [&](std::string_view error, std::string_view code) {
    return head + std::string(error) + R"(,"statusCode":)" + std::string(code) + tail;
  };
  struct Case {
    std::string text;
    bool direct;
  };
  // Direct cases include both i32 limits, null fields, empty ids, a timestamp without a fraction
  // and one with an offset. The rest leave the direct path for escapes, non-ASCII or control
  // bytes, number forms such as -0, 00, 1.0 and 1e3, values past i32, or whitespace. They also
  // leave it for a swapped key order, an extra key, a timestamp without an offset or with month
  // 13, cut-off text, and any InstallResult.
  const Case cases[] = {
      {command(R"("")", "0"), true},
      {command("null", "null"), true},
      {command(R"("denied")", "-1"), true},
      {command(R"("x")", "2147483647"), true},
      {command(R"("x")", "-2147483648"), true},
      {R"({"resultType":"CommandResult","id":"","result":null,"error":null,"statusCode":7,)"
       R"("timestamp":"2024-05-06T07:08:09Z","idempotencyKey":""})",
       true},
      {R"({"resultType":"ProgressEvent","body":"Step done","id":"t3","packageStepId":"s1",)"
       R"("statusCode":0,"timestamp":"1999-12-31T23:59:59.999999Z","idempotencyKey":"k"})",
       true},
      {R"({"resultType":"ProgressEvent","body":"","id":"t3","packageStepId":null,)"
       R"("statusCode":null,"timestamp":"1999-12-31T23:59:59+02:00","idempotencyKey":"k"})",
       true},
      // Left to the general reader, which reads some and refuses others.
      {command(R"("a\nb")", "0"), false},
      {command(R"("\u00e9")", "0"), false},
      {command("\"\xC3\xA9\"", "0"), false},
      {command("\"\xC3\"", "0"), false},
      {command("\"\x01\"", "0"), false},
      {command(R"("x")", "-0"), false},
      {command(R"("x")", "00"), false},
      {command(R"("x")", "01"), false},
      {command(R"("x")", "2147483648"), false},
      {command(R"("x")", "-2147483649"), false},
      {command(R"("x")", "1.0"), false},
      {command(R"("x")", "1e3"), false},
      {command(R"("x")", "-"), false},
      {command(R"("x")", "true"), false},
      {command(R"("x")", R"("1")"), false},
      {command("1", "0"), false},
      {command(R"("x")", "0") + " ", false},
      {command(R"("x")", "0") + "x", false},
      {command(R"("x")", "0").substr(0, 60), false},
      {head + R"("", "statusCode":0)" + tail, false},
      {R"({"resultType":"CommandResult","result":"ok","id":"t1","error":"","statusCode":0,)"
       R"("timestamp":"2024-05-06T07:08:09Z","idempotencyKey":"k"})",
       false},
      {R"({"resultType":"CommandResult","id":"t1","result":"ok","error":"","statusCode":0,)"
       R"("timestamp":"2024-05-06T07:08:09Z","idempotencyKey":"k","more":1})",
       false},
      {R"({"resultType":"CommandResult","id":"t1","result":"ok","error":"","statusCode":0,)"
       R"("timestamp":"2024-05-06T07:08:09","idempotencyKey":"k"})",
       false},
      {R"({"resultType":"CommandResult","id":"t1","result":"ok","error":"","statusCode":0,)"
       R"("timestamp":"2024-13-06T07:08:09Z","idempotencyKey":"k"})",
       false},
      {R"({"resultType":"InstallResult","id":"t2","result":"success",)"
       R"("timestamp":"2024-05-06T07:08:09.000001Z","pendingSync":true,"failedStepId":null,)"
       R"("idempotencyKey":"k"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // read_stored_form gives a value only when the direct path takes the text.
    const auto direct = testing::read_stored_form(c.text);
    EXPECT_EQ(direct.has_value(), c.direct);
    const Result<TaskResult> general = utils::json::read_text(c.text, TaskResult::json_read);
    const Result<TaskResult> read = TaskResult::deserialize(c.text);
    // The contract: deserialize matches the general reader in success, value and error text, and
    // the direct path never accepts a text the general reader refuses.
    ASSERT_EQ(static_cast<bool>(read), static_cast<bool>(general));
    if (general) {
      EXPECT_EQ(*read, *general);
      if (direct) {
        EXPECT_EQ(*direct, *general);
      }
    } else {
      EXPECT_FALSE(direct);
      EXPECT_EQ(read.error().display(), general.error().display());
    }
  }
  // What the agent writes for fresh results is read directly.
  const TaskResult fresh[] = {
      CommandResult::create("task-1", std::string("ok"), std::nullopt, 0),
      CommandResult::create("task-2", std::nullopt, std::string("Failed to notify"), -5),
      ProgressEvent::create("task-3", "Downloading", std::string("step-1"), std::nullopt),
  };
  // Each freshly created result is written in a form the direct path accepts, and it reads to the
  // same value the general reader gives.
  for (const TaskResult& r : fresh) {
    const std::string text = json_of(r);
    SCOPED_TRACE(text);
    const auto direct = testing::read_stored_form(text);
    ASSERT_TRUE(direct);
    const Result<TaskResult> general = utils::json::read_text(text, TaskResult::json_read);
    ASSERT_TRUE(general);
    EXPECT_EQ(*direct, *general);
  }
}

// The stored form is written directly when every text in it is plain ASCII and kept whole; the
// bytes are always the general writer's.
TEST(TaskResultTest, StoredFormIsWrittenAsTheGeneralWriterWritesIt) {
  // whole is exactly kMaxOutputBytes long and so is written uncut; cut is one byte longer and
  // takes the truncating path.
  const std::string whole(utils::kMaxOutputBytes, 'a');
  const std::string cut = whole + "b";
  const std::optional<std::string> none;
  // The cases reach beyond the direct writer's plain texts: a newline and tab, quotes and a
  // backslash, non-ASCII text and a lone 0xC3 byte, cut texts and an InstallResult. They also
  // cover both i32 limits, with the minimum spelled -2147483647 - 1 because 2147483648 does not
  // fit an int.
  const TaskResult results[] = {
      CommandResult::create("task-1", std::string("ok"), none, 0),
      CommandResult::create("task-2", none, std::string("Failed to notify"), -2147483647 - 1),
      CommandResult::create("task-3", std::string(""), std::string(""), 2147483647),
      CommandResult::create("task-4", none, none, std::nullopt),
      CommandResult::create("task-5", std::string("line\nnext\ttab"), none, 1),
      CommandResult::create("task-\"6\"", std::string("caf\xC3\xA9"), std::string("\xC3"), 1),
      CommandResult::create("task-7", whole, none, 0),
      CommandResult::create("task-8", cut, cut, 0),
      ProgressEvent::create("task-9", "Downloading", std::string("step-1"), 3),
      ProgressEvent::create("task-10", "", none, std::nullopt),
      ProgressEvent::create("task-11", "back\\slash", std::string("s\"1"), std::nullopt),
      ProgressEvent::create("task-12", cut, none, std::nullopt),
      InstallResult::create("task-13", Outcome::success(), true),
  };
  for (const TaskResult& r : results) {
    std::string general;
    utils::json::Writer w(general);
    // serialize through a plain Writer is the general writer; to_json must yield the same bytes
    // whichever path it takes.
    r.serialize(w);
    SCOPED_TRACE(general.substr(0, 200));
    EXPECT_EQ(json_of(r), general);
  }
}

TEST(TaskResultTest, OutcomeForms) {
  struct Case {
    const char* result;
    const char* expected;  // debug text of the verdict, or the error
  };
  // The verdict accepts success as a bare "success" or as a one-key map holding null or an empty
  // map. errors is accepted only as a one-key map holding an array; a bare "errors", an empty map
  // or two keys are refused.
  const Case cases[] = {
      {R"("success")", "Success"},
      {R"({"success":null})", "Success"},
      {R"({"success":{}})", "Success"},
      {R"({"errors":["a","b"]})", R"(Errors(["a", "b"]))"},
      {R"({"errors":[]})", "Errors([])"},
      {R"("errors")", "invalid type: unit variant, expected newtype variant"},
      {R"("failed")", "unknown variant `failed`, expected `success` or `errors`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"errors":[],"success":null})", "invalid value: map, expected map with a single key"},
      {R"({"errors":null})", "invalid type: null, expected a sequence"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    const std::string text =
        std::string(R"({"resultType":"InstallResult","id":"t","result":)") + c.result +
        R"(,"timestamp":"2024-01-02T03:04:05Z","pendingSync":false,"idempotencyKey":"k"})";
    auto r = TaskResult::deserialize(text);
    // On success the debug text of the read Outcome is compared, otherwise the error text.
    const std::string got =
        r ? std::get<InstallResult>(r->value()).result.debug() : r.error().display();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TaskResultTest, ConstructorsStampTimeAndKey) {
  // The stamp must fall between the two clock readings around create, and two results created in a
  // row get different 36-character keys.
  const auto before = std::chrono::system_clock::now();
  const CommandResult a = CommandResult::create("t", std::nullopt, std::nullopt, std::nullopt);
  const CommandResult b = CommandResult::create("t", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(a.timestamp, std::chrono::system_clock::now());
  EXPECT_NE(a.idempotency_key, b.idempotency_key);
  EXPECT_EQ(a.idempotency_key.size(), 36u);

  // Absent output is written as empty texts and reads back as present and empty.
  const std::string text = json_of(a);
  // Absent result and error are written as "" and read back as present empty strings, so the value
  // does not round-trip; a missing statusCode stays null.
  EXPECT_NE(text.find(R"("result":"","error":"","statusCode":null,)"), std::string::npos) << text;
  auto back = TaskResult::deserialize(text);
  ASSERT_TRUE(back);
  const auto& c = std::get<CommandResult>(back->value());
  EXPECT_EQ(c.result, std::optional<std::string>(""));
  EXPECT_EQ(c.error, std::optional<std::string>(""));
  EXPECT_EQ(c.status_code, std::nullopt);
  EXPECT_EQ(c.idempotency_key, a.idempotency_key);
  // The timestamps are compared as microsecond text, since the written form keeps six fraction
  // digits and any finer part of the clock is lost.
  EXPECT_EQ(utils::format_micros_z(c.timestamp), utils::format_micros_z(a.timestamp));

  const ProgressEvent p = ProgressEvent::create("t", "body", std::string("s"), 4);
  EXPECT_EQ(TaskResult(p).id(), "t");
  EXPECT_EQ(p.package_step_id, std::optional<std::string>("s"));
}

TEST(TaskResultTest, FailedStepIdKeepsTimeAndKey) {
  InstallResult r = InstallResult::create("t", Outcome::errors({"x"}), false);
  EXPECT_NE(json_of(r).find(R"("failedStepId":null)"), std::string::npos);
  const auto stamp = r.timestamp;
  const auto key = r.idempotency_key;
  // with_failed_step_id consumes the result and changes only the failed step, keeping the stamp
  // and key; nullopt clears the step again.
  InstallResult with = std::move(r).with_failed_step_id(std::string("step-9"));
  EXPECT_EQ(with.timestamp, stamp);
  EXPECT_EQ(with.idempotency_key, key);
  EXPECT_NE(json_of(with).find(R"("failedStepId":"step-9")"), std::string::npos);
  EXPECT_EQ(std::move(with).with_failed_step_id(std::nullopt).failed_step_id, std::nullopt);
}

TEST(TaskResultTest, LongTextsAreCutWhenWrittenOnly) {
  // The output is one byte over the limit and has a distinct first byte. The written text keeps
  // the last kMaxOutputBytes bytes after the truncation notice, so the 'S' is what is dropped.
  std::string output(utils::kMaxOutputBytes + 1, 'o');
  output[0] = 'S';
  const TaskResult r = CommandResult::create("t", output, std::nullopt, 0);
  // The value in memory keeps all kMaxOutputBytes + 1 bytes; cutting happens only in the written
  // text.
  EXPECT_EQ(std::get<CommandResult>(r.value()).result->size(), output.size());
  const std::string text = json_of(r);
  const std::string expected_result =
      std::string(R"("result":"Output was truncated due to its size:\n...\n)") +
      std::string(utils::kMaxOutputBytes, 'o') + "\"";
  EXPECT_NE(text.find(expected_result), std::string::npos);

  // The same cut applies to each error of an InstallResult and to a ProgressEvent's body.
  const TaskResult e = InstallResult::create("t", Outcome::errors({output}), false);
  EXPECT_NE(json_of(e).find(R"({"errors":["Output was truncated due to its size:\n...\nooo)"),
            std::string::npos);
  const TaskResult p = ProgressEvent::create("t", output, std::nullopt, std::nullopt);
  EXPECT_NE(json_of(p).find(R"("body":"Output was truncated due to its size:\n...\nooo)"),
            std::string::npos);
}

TEST(TaskResultTest, PrettyFormHasTheSameKeys) {
  auto r = TaskResult::deserialize(
      R"({"resultType":"InstallResult","id":"t","result":{"errors":["x"]},"timestamp":"2024-01-02T03:04:05Z","pendingSync":false,"failedStepId":null,"idempotencyKey":"k"})");
  ASSERT_TRUE(r);
  std::string out;
  // The pretty style indents by two spaces and writes ": " after each key, with the same key order
  // and the timestamp given six fraction digits.
  utils::json::Writer w(out, utils::json::Writer::Style::Pretty);
  r->serialize(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"resultType\": \"InstallResult\",\n"
            "  \"id\": \"t\",\n"
            "  \"result\": {\n"
            "    \"errors\": [\n"
            "      \"x\"\n"
            "    ]\n"
            "  },\n"
            "  \"timestamp\": \"2024-01-02T03:04:05.000000Z\",\n"
            "  \"pendingSync\": false,\n"
            "  \"failedStepId\": null,\n"
            "  \"idempotencyKey\": \"k\"\n"
            "}");
}

}  // namespace
}  // namespace quarn::command
