/*
 * Checks TaskResult, a result record tagged by resultType as CommandResult, InstallResult or
 * ProgressEvent, through deserialize and to_json. The written form is fixed: keys in one order,
 * timestamps in UTC with six fraction digits, absent command output as empty strings, other absent
 * values as null, and long texts cut only when written. Reading is looser, taking any key order, a
 * positional array form and unknown keys. Errors about the outer text carry a line and column;
 * errors inside a record carry none. The create functions stamp the current time and a new
 * idempotency key.
 */
#include "model/results/shared_command_structs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "json/reader.h"
#include "json/writer.h"
#include "model/text/format_utils.h"

namespace quarn::model::results {
namespace {

// Records a test failure if writing fails, then returns the written text.
std::string json_of(const TaskResult& r) {
  auto t = r.to_json();
  EXPECT_TRUE(t);
  return *t;
}

// Returns "(read)" for a text that reads, else the error's display text, which includes the
// position when there is one.
std::string read_error(std::string_view text) {
  auto r = TaskResult::deserialize(text);
  return r ? std::string("(read)") : r.error().display();
}

// Each stored text covers escapes, non-ASCII text, empty errors and null ids.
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
    // The first write must reproduce the stored bytes exactly, not merely equivalent JSON.
    EXPECT_EQ(json_of(*r), text);
    auto again = TaskResult::deserialize(json_of(*r));
    ASSERT_TRUE(again);
    // Reading the written text again gives an equal value, so nothing is lost in the round trip.
    EXPECT_EQ(*again, *r);
  }
}

// All three variants normalise to one canonical text. The +01:00 offset becomes UTC one hour
// earlier, a whole-second time gains six zero digits, a null result becomes "", and the unknown
// key is dropped. The array form lists tag, id, result, error, statusCode, timestamp and key in
// that order.
TEST(TaskResultTest, ReadsKeysInAnyOrderArrayFormAndUnknownKeys) {
  const std::string canonical =
      R"({"resultType":"CommandResult","id":"t","result":"","error":"e","statusCode":3,)"
      R"("timestamp":"2024-01-02T03:04:05.000000Z","idempotencyKey":"k"})";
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
  // A timestamp without a zone fails as premature end of input. A one-element array reports length
  // 0 because the tag is not counted among the record's six fields. With a trailing x after an
  // incomplete record, the missing field is reported first, not the trailing characters.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
}

// Texts close to the written form: each reads as the general rules say, and a text that reads is
// written back in the written form.
TEST(TaskResultTest, TextsNearTheWrittenFormReadOrFailByTheGeneralRules) {
  // head and tail hold a fixed CommandResult text, and command splices an error value and a status
  // code between them, so each case varies only those two spots.
  const std::string head = R"({"resultType":"CommandResult","id":"t1","result":"ok","error":)";
  const std::string tail = R"(,"timestamp":"2024-05-06T07:08:09.123456Z","idempotencyKey":"k"})";
  auto command = [&](std::string_view error, std::string_view code) {
    return head + std::string(error) + R"(,"statusCode":)" + std::string(code) + tail;
  };
  struct Case {
    std::string text;
    std::string outcome;  // the text written back, or the error
  };
  const Case cases[] = {
      {command(R"("")", "0"), command(R"("")", "0")},
      {command("null", "null"), command(R"("")", "null")},
      {command(R"("denied")", "-1"), command(R"("denied")", "-1")},
      {command(R"("x")", "2147483647"), command(R"("x")", "2147483647")},
      {command(R"("x")", "-2147483648"), command(R"("x")", "-2147483648")},
      {command(R"("x")", "-0"), command(R"("x")", "0")},
      {command(R"("a\nb")", "0"), command(R"("a\nb")", "0")},
      {command(R"("\u00e9")", "0"), command("\"\xC3\xA9\"", "0")},
      {command("\"\xC3\xA9\"", "0"), command("\"\xC3\xA9\"", "0")},
      {command(R"("x")", "0") + " ", command(R"("x")", "0")},
      {head + R"("", "statusCode":0)" + tail, command(R"("")", "0")},
      {R"({"resultType":"CommandResult","id":"","result":null,"error":null,"statusCode":7,)"
       R"("timestamp":"2024-05-06T07:08:09Z","idempotencyKey":""})",
       R"({"resultType":"CommandResult","id":"","result":"","error":"","statusCode":7,)"
       R"("timestamp":"2024-05-06T07:08:09.000000Z","idempotencyKey":""})"},
      {R"({"resultType":"CommandResult","result":"ok","id":"t1","error":"","statusCode":0,)"
       R"("timestamp":"2024-05-06T07:08:09.123456Z","idempotencyKey":"k","more":1})",
       command(R"("")", "0")},
      {R"({"resultType":"ProgressEvent","body":"Step done","id":"t3","packageStepId":"s1",)"
       R"("statusCode":0,"timestamp":"1999-12-31T23:59:59.999999Z","idempotencyKey":"k"})",
       R"({"resultType":"ProgressEvent","body":"Step done","id":"t3","packageStepId":"s1",)"
       R"("statusCode":0,"timestamp":"1999-12-31T23:59:59.999999Z","idempotencyKey":"k"})"},
      {R"({"resultType":"ProgressEvent","body":"","id":"t3","packageStepId":null,)"
       R"("statusCode":null,"timestamp":"1999-12-31T23:59:59+02:00","idempotencyKey":"k"})",
       R"({"resultType":"ProgressEvent","body":"","id":"t3","packageStepId":null,)"
       R"("statusCode":null,"timestamp":"1999-12-31T21:59:59.000000Z","idempotencyKey":"k"})"},
      {R"({"resultType":"InstallResult","id":"t2","result":"success",)"
       R"("timestamp":"2024-05-06T07:08:09.000001Z","pendingSync":true,"failedStepId":null,)"
       R"("idempotencyKey":"k"})",
       R"({"resultType":"InstallResult","id":"t2","result":"success",)"
       R"("timestamp":"2024-05-06T07:08:09.000001Z","pendingSync":true,"failedStepId":null,)"
       R"("idempotencyKey":"k"})"},
      // Refused.
      {command("\"\xC3\"", "0"), "invalid unicode code point at line 1 column 65"},
      {command("\"\x01\"", "0"),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 64"},
      {command(R"("x")", "00"), "invalid number at line 1 column 81"},
      {command(R"("x")", "01"), "invalid number at line 1 column 81"},
      {command(R"("x")", "-"), "invalid number at line 1 column 81"},
      {command(R"("x")", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {command(R"("x")", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {command(R"("x")", "1.0"), "invalid type: floating point `1.0`, expected i32"},
      {command(R"("x")", "1e3"), "invalid type: floating point `1000.0`, expected i32"},
      {command(R"("x")", "true"), "invalid type: boolean `true`, expected i32"},
      {command(R"("x")", R"("1")"), "invalid type: string \"1\", expected i32"},
      {command("1", "0"), "invalid type: integer `1`, expected a string"},
      {command(R"("x")", "0") + "x", "trailing characters at line 1 column 145"},
      {command(R"("x")", "0").substr(0, 60), "EOF while parsing a string at line 1 column 60"},
      {R"({"resultType":"CommandResult","id":"t1","result":"ok","error":"","statusCode":0,)"
       R"("timestamp":"2024-05-06T07:08:09","idempotencyKey":"k"})",
       "premature end of input"},
      {R"({"resultType":"CommandResult","id":"t1","result":"ok","error":"","statusCode":0,)"
       R"("timestamp":"2024-13-06T07:08:09Z","idempotencyKey":"k"})",
       "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = TaskResult::deserialize(c.text);
    // A case that reads expects the written text; a refused case expects the error display.
    EXPECT_EQ(r ? json_of(*r) : r.error().display(), c.outcome);
  }
  // What the agent writes for fresh results reads back and writes the same text.
  const TaskResult fresh[] = {
      CommandResult::create("task-1", std::string("ok"), std::nullopt, 0),
      CommandResult::create("task-2", std::nullopt, std::string("Failed to notify"), -5),
      ProgressEvent::create("task-3", "Downloading", std::string("step-1"), std::nullopt),
  };
  // Results from the create functions must survive write, read and write again unchanged, keeping
  // their id.
  for (const TaskResult& r : fresh) {
    const std::string text = json_of(r);
    SCOPED_TRACE(text);
    auto back = TaskResult::deserialize(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(json_of(*back), text);
    EXPECT_EQ(back->id(), r.id());
  }
}

// The written form byte for byte: every key always present, absent output as "", other absent
// values as null, texts escaped (bytes that are not UTF-8 as U+FFFD) and long output cut.
TEST(TaskResultTest, ResultsAreWrittenByteForByte) {
  // Nine fraction digits go in and the writer keeps six, truncating .123456789 to .123456 rather
  // than rounding.
  const UtcTime at = *core::parse_rfc3339("2024-05-06T07:08:09.123456789Z");
  const std::string tail = R"(,"timestamp":"2024-05-06T07:08:09.123456Z","idempotencyKey":"k"})";
  const std::string whole(text::kMaxOutputBytes, 'a');
  const std::string cut = whole + "b";
  // A text one byte over kMaxOutputBytes is cut to its last kMaxOutputBytes bytes behind a notice.
  // The leading 'a' is dropped and the final 'b' kept.
  const std::string cut_text =
      R"(Output was truncated due to its size:\n...\n)" + whole.substr(1) + "b";
  const std::optional<std::string> none;
  auto command = [&](std::string id, std::optional<std::string> result,
                     std::optional<std::string> error, std::optional<std::int32_t> code) {
    // Every result here has the same fixed time and key "k", so the expected texts can be spelled
    // out in full.
    return TaskResult(
        CommandResult{std::move(id), std::move(result), std::move(error), code, at, "k"});
  };
  auto progress = [&](std::string id, std::string body, std::optional<std::string> step,
                      std::optional<std::int32_t> code) {
    return TaskResult(
        ProgressEvent{std::move(body), std::move(id), std::move(step), code, at, "k"});
  };
  const std::string command_head = R"({"resultType":"CommandResult","id":)";
  const std::string progress_head = R"({"resultType":"ProgressEvent","body":)";
  struct Case {
    TaskResult result;
    std::string text;
  };
  // At exactly kMaxOutputBytes (task-7) nothing is cut. A lone 0xC3 byte, not valid UTF-8 on its
  // own, is written as U+FFFD's three bytes, while valid UTF-8 passes through unescaped.
  // ProgressEvent writes body before id.
  const Case cases[] = {
      {command("task-1", std::string("ok"), none, 0),
       command_head + R"("task-1","result":"ok","error":"","statusCode":0)" + tail},
      {command("task-2", none, std::string("Failed to notify"), -2147483647 - 1),
       command_head +
           R"("task-2","result":"","error":"Failed to notify","statusCode":-2147483648)" + tail},
      {command("task-3", std::string(""), std::string(""), 2147483647),
       command_head + R"("task-3","result":"","error":"","statusCode":2147483647)" + tail},
      {command("task-4", none, none, std::nullopt),
       command_head + R"("task-4","result":"","error":"","statusCode":null)" + tail},
      {command("task-5", std::string("line\nnext\ttab"), none, 1),
       command_head + R"("task-5","result":"line\nnext\ttab","error":"","statusCode":1)" + tail},
      {command("task-\"6\"", std::string("caf\xC3\xA9"), std::string("\xC3"), 1),
       command_head + R"("task-\"6\"","result":"caf)" + "\xC3\xA9" + R"(","error":")" +
           "\xEF\xBF\xBD" + R"(","statusCode":1)" + tail},
      {command("task-7", whole, none, 0),
       command_head + R"("task-7","result":")" + whole + R"(","error":"","statusCode":0)" + tail},
      {command("task-8", cut, cut, 0), command_head + R"("task-8","result":")" + cut_text +
                                           R"(","error":")" + cut_text + R"(","statusCode":0)" +
                                           tail},
      {progress("task-9", "Downloading", std::string("step-1"), 3),
       progress_head + R"("Downloading","id":"task-9","packageStepId":"step-1","statusCode":3)" +
           tail},
      {progress("task-10", "", none, std::nullopt),
       progress_head + R"("","id":"task-10","packageStepId":null,"statusCode":null)" + tail},
      {progress("task-11", "back\\slash", std::string("s\"1"), std::nullopt),
       progress_head + R"("back\\slash","id":"task-11","packageStepId":"s\"1","statusCode":null)" +
           tail},
      {progress("task-12", cut, none, std::nullopt),
       progress_head + "\"" + cut_text +
           R"(","id":"task-12","packageStepId":null,"statusCode":null)" + tail},
      {TaskResult(InstallResult{"task-13", Outcome::success(), at, true, std::nullopt, "k"}),
       R"({"resultType":"InstallResult","id":"task-13","result":"success",)"
       R"("timestamp":"2024-05-06T07:08:09.123456Z","pendingSync":true,"failedStepId":null,)"
       R"("idempotencyKey":"k"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(json_of(c.result), c.text);
  }
}

// The outcome is either the string "success" or a map with exactly one key, success or errors.
// errors needs a list, and a bare "errors" string is refused because that variant carries data.
TEST(TaskResultTest, OutcomeForms) {
  struct Case {
    const char* result;
    const char* expected;  // debug text of the verdict, or the error
  };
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
    // Each outcome sits inside an otherwise valid InstallResult that leaves out failedStepId and
    // still reads.
    const std::string text =
        std::string(R"({"resultType":"InstallResult","id":"t","result":)") + c.result +
        R"(,"timestamp":"2024-01-02T03:04:05Z","pendingSync":false,"idempotencyKey":"k"})";
    auto r = TaskResult::deserialize(text);
    // debug() prints Success, or Errors with the list shown as quoted items.
    const std::string got =
        r ? std::get<InstallResult>(r->value()).result.debug() : r.error().display();
    EXPECT_EQ(got, c.expected);
  }
}

// Two creates in a row must get different 36-character keys, and a time between the clock reads
// taken around them.
TEST(TaskResultTest, ConstructorsStampTimeAndKey) {
  const auto before = std::chrono::system_clock::now();
  const CommandResult a = CommandResult::create("t", std::nullopt, std::nullopt, std::nullopt);
  const CommandResult b = CommandResult::create("t", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(a.timestamp, std::chrono::system_clock::now());
  EXPECT_NE(a.idempotency_key, b.idempotency_key);
  EXPECT_EQ(a.idempotency_key.size(), 36u);

  // Absent output is written as empty texts and reads back as present and empty.
  const std::string text = json_of(a);
  // A result created with no output and no error writes both as "" and the status as null.
  EXPECT_NE(text.find(R"("result":"","error":"","statusCode":null,)"), std::string::npos) << text;
  auto back = TaskResult::deserialize(text);
  ASSERT_TRUE(back);
  const auto& c = std::get<CommandResult>(back->value());
  // Read back, the absent output and error have become present empty strings, so the values differ
  // even though the text round-trips exactly.
  EXPECT_EQ(c.result, std::optional<std::string>(""));
  EXPECT_EQ(c.error, std::optional<std::string>(""));
  EXPECT_EQ(c.status_code, std::nullopt);
  EXPECT_EQ(c.idempotency_key, a.idempotency_key);
  // Times are compared in written form because only microseconds survive writing.
  EXPECT_EQ(core::format_micros_z(c.timestamp), core::format_micros_z(a.timestamp));

  const ProgressEvent p = ProgressEvent::create("t", "body", std::string("s"), 4);
  EXPECT_EQ(TaskResult(p).id(), "t");
  EXPECT_EQ(p.package_step_id, std::optional<std::string>("s"));
}

// with_failed_step_id changes only the failed step id, keeping time and key. Passing nullopt
// clears it back to null.
TEST(TaskResultTest, FailedStepIdKeepsTimeAndKey) {
  InstallResult r = InstallResult::create("t", Outcome::errors({"x"}), false);
  EXPECT_NE(json_of(r).find(R"("failedStepId":null)"), std::string::npos);
  const auto stamp = r.timestamp;
  const auto key = r.idempotency_key;
  InstallResult with = std::move(r).with_failed_step_id(std::string("step-9"));
  EXPECT_EQ(with.timestamp, stamp);
  EXPECT_EQ(with.idempotency_key, key);
  EXPECT_NE(json_of(with).find(R"("failedStepId":"step-9")"), std::string::npos);
  EXPECT_EQ(std::move(with).with_failed_step_id(std::nullopt).failed_step_id, std::nullopt);
}

TEST(TaskResultTest, LongTextsAreCutWhenWrittenOnly) {
  std::string output(text::kMaxOutputBytes + 1, 'o');
  output[0] = 'S';
  const TaskResult r = CommandResult::create("t", output, std::nullopt, 0);
  // The stored output keeps all kMaxOutputBytes + 1 bytes; only the written text is cut, and the
  // cut drops the leading 'S'.
  EXPECT_EQ(std::get<CommandResult>(r.value()).result->size(), output.size());
  const std::string text = json_of(r);
  const std::string expected_result =
      std::string(R"("result":"Output was truncated due to its size:\n...\n)") +
      std::string(text::kMaxOutputBytes, 'o') + "\"";
  EXPECT_NE(text.find(expected_result), std::string::npos);

  // Install errors and progress bodies are cut by the same rule when written.
  const TaskResult e = InstallResult::create("t", Outcome::errors({output}), false);
  EXPECT_NE(json_of(e).find(R"({"errors":["Output was truncated due to its size:\n...\nooo)"),
            std::string::npos);
  const TaskResult p = ProgressEvent::create("t", output, std::nullopt, std::nullopt);
  EXPECT_NE(json_of(p).find(R"("body":"Output was truncated due to its size:\n...\nooo)"),
            std::string::npos);
}

// The pretty writer uses the same keys and order as the compact one, with two-space indents and ":
// " after each key.
TEST(TaskResultTest, PrettyFormHasTheSameKeys) {
  auto r = TaskResult::deserialize(
      R"({"resultType":"InstallResult","id":"t","result":{"errors":["x"]},"timestamp":"2024-01-02T03:04:05Z","pendingSync":false,"failedStepId":null,"idempotencyKey":"k"})");
  ASSERT_TRUE(r);
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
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
}  // namespace quarn::model::results
