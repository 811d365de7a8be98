/*
 * Tests the JSON reading and writing of scan messages. A Scan has a type id, an optional device,
 * timeout and delay, and a command read like a command task's. A ScanSchedule adds a required
 * interval to a Scan whose keys share its object. A ScanResult is written with sorted keys and a
 * size-capped error, and SmartScans carries smart scan definitions with names, cron schedules and
 * output schemas. Most tests feed tables of text to deserialize and compare the value, or the
 * message with its place stripped by without_place. Others check where faults are placed and that
 * written text reads back equal.
 */
#include "model/scans/scan_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "json/rules.h"
#include "model/text/format_utils.h"

namespace quarn::model::scans {
namespace {

namespace json = quarn::json;

// A reader's message without the place it appends (" at line L column C").
std::string without_place(std::string e) {
  // rfind takes the last " at line ", so only the appended place is cut even if the message itself
  // contains that phrase.
  if (auto at = e.rfind(" at line "); at != std::string::npos) e.resize(at);
  return e;
}

// Returns "(read)" on success, so a table expecting an error fails with a readable mismatch
// instead of calling error() on a success.
template <class T>
std::string error_of(std::string_view text) {
  auto r = T::deserialize(text);
  if (r) return "(read)";
  return without_place(r.error().display());
}

// Builds an expected Scan with only these five fields set. Every other field keeps Scan's
// defaults, so an equality check also confirms that reading left them untouched.
Scan scan_of(std::string type_id, std::optional<std::string> device_id,
             std::optional<std::uint64_t> timeout, std::optional<std::uint64_t> run_in,
             std::string command) {
  Scan s;
  s.type_id = std::move(type_id);
  s.device_id = std::move(device_id);
  s.timeout_seconds = timeout;
  s.run_in_sec = run_in;
  s.command.execute.command = std::move(command);
  return s;
}

// ---- Scan ----

TEST(ScanTest, ReadsKeysDefaultsAndIgnoresUnknownMembers) {
  struct Case {
    const char* text;
    Scan expected;
  };
  // Defaults: an absent typeId reads as the empty string, and deviceId, timeoutSeconds and
  // runInSec read as nullopt when absent or null. runInSec takes the whole u64 range up to
  // 18446744073709551615, and 0 stays distinct from absent. Unknown keys are skipped at any depth,
  // including inside execute.
  const Case cases[] = {
      {R"({"execute":{"command":"c"}})",
       scan_of("", std::nullopt, std::nullopt, std::nullopt, "c")},
      {R"({"typeId":"checkin","deviceId":"dvc_1","timeoutSeconds":60,"runInSec":5,"execute":{"command":"Get-Date"}})",
       scan_of("checkin", "dvc_1", 60, 5, "Get-Date")},
      {R"({"execute":{"command":"c"},"runInSec":18446744073709551615,"typeId":"x","deviceId":null})",
       scan_of("x", std::nullopt, std::nullopt, 18446744073709551615u, "c")},
      {R"({"typeId":"x","execute":{"command":"c"},"extra":[1,2],"other":null})",
       scan_of("x", std::nullopt, std::nullopt, std::nullopt, "c")},
      {R"({"typeId":"x","timeoutSeconds":null,"runInSec":0,"execute":{"command":"c"}})",
       scan_of("x", std::nullopt, std::nullopt, 0, "c")},
      // the command is read like a command task's: its array form and unknown keys too
      {R"({"typeId":"","execute":["c"],"intervalSeconds":"not mine"})",
       scan_of("", std::nullopt, std::nullopt, std::nullopt, "c")},
      {R"({"typeId":"x","execute":{"x":{"y":[]},"command":"c"}})",
       scan_of("x", std::nullopt, std::nullopt, std::nullopt, "c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = Scan::deserialize(c.text);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(*s, c.expected);
  }
}

TEST(ScanTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A u64 field takes only a non-negative integer written without a fraction or exponent. 1e3 is
  // read as floating point 1000.0 and refused, and 18446744073709551616, one past the u64 maximum,
  // becomes a float shown rounded. typeId refuses null while deviceId accepts it, yet a repeated
  // deviceId is refused even when its first value was null.
  const Case cases[] = {
      {R"({"typeId":"checkin"})", "missing field `execute`"},
      {R"({"typeId":"checkin","execute":{}})", "missing field `command`"},
      {R"({"typeId":"x","execute":"c"})",
       "invalid type: string \"c\", expected struct DefaultShell"},
      {R"({"execute":{"command":"c"},"execute":{"command":"d"}})", "duplicate field `execute`"},
      {R"(["x",null,null,null,{"command":"c"}])", "invalid type: sequence, expected struct Scan"},
      {R"("scan")", "invalid type: string \"scan\", expected struct Scan"},
      {R"({"typeId":"x","timeoutSeconds":-1,"execute":{"command":"c"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"typeId":"x","timeoutSeconds":1.5,"execute":{"command":"c"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"typeId":"x","timeoutSeconds":"60","execute":{"command":"c"}})",
       "invalid type: string \"60\", expected u64"},
      {R"({"typeId":"x","runInSec":1e3,"execute":{"command":"c"}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"typeId":"x","runInSec":18446744073709551616,"execute":{"command":"c"}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"typeId":null,"execute":{"command":"c"}})", "invalid type: null, expected a string"},
      {R"({"typeId":"a","typeId":"b","execute":{"command":"c"}})", "duplicate field `typeId`"},
      {R"({"deviceId":null,"deviceId":"d","execute":{"command":"c"}})",
       "duplicate field `deviceId`"},
      {R"({"deviceId":7,"execute":{"command":"c"}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"typeId":"x","execute":{"command":5}})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<Scan>(c.text), c.expected);
  }
}

// The scan's own keys are blamed where they stand; the merged command's faults only once the
// whole object has been read.
TEST(ScanTest, PlaceOfFaults) {
  // The bad timeoutSeconds is blamed right after its value, at column 22, before the empty execute
  // is ever checked.
  auto own = Scan::deserialize(R"({"timeoutSeconds":"60","execute":{}})");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().display(), "invalid type: string \"60\", expected u64 at line 1 column 22");
  const std::string text = R"({"typeId":"x","execute":{}})";
  auto merged = Scan::deserialize(text);
  ASSERT_FALSE(merged);
  // The missing command is blamed at a column equal to the text's length, just past the closing
  // brace, because the merged command is checked only after the whole object is read.
  EXPECT_EQ(merged.error().display(),
            "missing field `command` at line 1 column " + std::to_string(text.size()));
}

// ---- ScanSchedule ----

TEST(ScanScheduleTest, ReadsTheIntervalAndTheMergedScan) {
  // The schedule's own key, the scan's keys and an unknown key all sit in one flat object; the
  // unknown x is ignored.
  auto s = ScanSchedule::deserialize(
      R"({"typeId":"inventory","intervalSeconds":3600,"runInSec":9,"deviceId":"d","execute":{"command":"c"},"x":1})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->interval_seconds, 3600u);
  EXPECT_EQ(s->scan, scan_of("inventory", "d", std::nullopt, 9, "c"));

  // An interval of 0 is accepted; no lower bound is applied.
  auto minimal = ScanSchedule::deserialize(R"({"intervalSeconds":0,"execute":{"command":"c"}})");
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_EQ(minimal->interval_seconds, 0u);
  EXPECT_EQ(minimal->scan, scan_of("", std::nullopt, std::nullopt, std::nullopt, "c"));
}

TEST(ScanScheduleTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A repeated typeId is caught even though the key belongs to the merged scan. The array form is
  // refused outright, not read positionally.
  const Case cases[] = {
      {R"({"typeId":"x","execute":{"command":"c"}})", "missing field `intervalSeconds`"},
      // the interval is checked before the scan's keys
      {R"({"typeId":"x"})", "missing field `intervalSeconds`"},
      {R"({"timeoutSeconds":-1})", "missing field `intervalSeconds`"},
      {R"({"intervalSeconds":1,"typeId":"x"})", "missing field `execute`"},
      {R"({"intervalSeconds":1,"timeoutSeconds":-1,"execute":{"command":"c"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"intervalSeconds":null,"execute":{"command":"c"}})", "invalid type: null, expected u64"},
      {R"({"intervalSeconds":"60","execute":{"command":"c"}})",
       "invalid type: string \"60\", expected u64"},
      {R"({"intervalSeconds":1,"intervalSeconds":2,"execute":{"command":"c"}})",
       "duplicate field `intervalSeconds`"},
      {R"({"intervalSeconds":1,"typeId":"a","typeId":"b","execute":{"command":"c"}})",
       "duplicate field `typeId`"},
      {R"([60,"x",null,null,null,{"command":"c"}])",
       "invalid type: sequence, expected struct ScanSchedule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<ScanSchedule>(c.text), c.expected);
  }

  // A fault of the merged scan is blamed after the schedule's closing brace.
  const std::string text =
      R"({"intervalSeconds":1,"timeoutSeconds":-1,"execute":{"command":"c"}} )";
  auto r = ScanSchedule::deserialize(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: integer `-1`, expected u64 at line 1 column " +
                                     std::to_string(text.size() - 1));
}

// The written form puts intervalSeconds first, writes the absent runInSec as null rather than
// omitting it, and escapes the quote in typeId. Reading it back gives an equal schedule.
TEST(ScanScheduleTest, WrittenFormReadsBack) {
  ScanSchedule s;
  s.interval_seconds = 60;
  s.scan = scan_of("t\"1", "d", 30, std::nullopt, "Get-Process | Out-String");
  const std::string text = json::to_json(s);
  EXPECT_EQ(
      text,
      R"({"intervalSeconds":60,"typeId":"t\"1","deviceId":"d","timeoutSeconds":30,"runInSec":null,)"
      R"("execute":{"command":"Get-Process | Out-String"}})");
  auto again = ScanSchedule::deserialize(text);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, s);
}

// ---- ScanResult ----

TEST(ScanResultTest, WritesKeysInByteOrderAndErrorNeverNull) {
  // Keys are written in byte order (error, id, os, result), and a nullopt error is written as an
  // empty string, never null.
  const ScanResult plain{"checkin", "ok", std::nullopt, "windows"};
  EXPECT_EQ(plain.serialize(), R"({"error":"","id":"checkin","os":"windows","result":"ok"})");
  const ScanResult failed{"inv", "{\"compressed\":\"H4s=\"}", "boom\n\"quoted\"\x01", "windows"};
  EXPECT_EQ(
      failed.serialize(),
      R"({"error":"boom\n\"quoted\"\u0001","id":"inv","os":"windows","result":"{\"compressed\":\"H4s=\"}"})");

  const ScanResult list[] = {plain, failed};
  // serialize_scan_results joins each result's serialize() with commas inside brackets, and an
  // empty list gives [].
  EXPECT_EQ(serialize_scan_results(list), "[" + plain.serialize() + "," + failed.serialize() + "]");
  EXPECT_EQ(serialize_scan_results({}), "[]");
}

TEST(ScanResultTest, OnlyTheErrorIsCut) {
  // Both error and result are 1,000,001 bytes, one byte over the 1,000,000-byte limit for the
  // error.
  std::string big(1'000'001, 'x');
  big.front() = 'A';  // the first byte is the one cut away
  big.back() = 'Z';
  const ScanResult r{"id", big, big, "windows"};
  const std::string text = r.serialize();

  // The cut error is kTruncatedPrefix followed by the last 1,000,000 bytes, so 'A' is dropped and
  // 'Z' kept, while the result is written whole.
  const std::string error_json = json::to_json(std::string(text::kTruncatedPrefix) + big.substr(1));
  const std::string expected =
      R"({"error":)" + error_json + R"(,"id":"id","os":"windows","result":")" + big + "\"}";
  EXPECT_EQ(text.size(), expected.size());
  // EXPECT_TRUE with == is used so a failure does not print two megabyte-long strings. The size
  // check above gives a short hint instead.
  EXPECT_TRUE(text == expected);

  // At the limit nothing is cut.
  const std::string limit(1'000'000, 'y');
  // An error of exactly 1,000,000 bytes is written unchanged, with no prefix.
  const ScanResult at_limit{"id", "", limit, "windows"};
  EXPECT_EQ(at_limit.serialize(),
            R"({"error":")" + limit + R"(","id":"id","os":"windows","result":""})");
}

// ---- smart scans ----

// One record read on its own, straight from the text.
template <class T>
core::Result<T> read(std::string_view text) {
  // Reads a single record type through the generic JSON reader, with no message wrapper around it.
  return json::from_json<T>(text);
}

// A minimal valid definition: it leaves out async and timeout_seconds, and gives its command under
// the key powershell, which the tests show is read as command.
const char* const kDefinition =
    R"({"id":"a","scan_type":"standard","name":"disk","schedule":"0 * * * *","powershell":"c","output_schema":{}})";

// `definition` with `from` replaced by `to` inside a message.
std::string message_with(std::string_view from, std::string_view to) {
  // A non-empty from must occur in the definition; only its first occurrence is replaced. The
  // result is always wrapped as a one-definition SmartScans message.
  std::string d = kDefinition;
  if (!from.empty()) {
    const auto at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    d.replace(at, from.size(), to);
  }
  return R"({"type":"scans","scans":[)" + d + "]}";
}

TEST(SmartScansTest, ReadsTheMessageWithDefaults) {
  // The message reads from a map in any key order, or from a three-element array in the order
  // device_id, type, scans. A null device_id reads the same as an absent one.
  for (const char* text :
       {R"({"type":"scans","scans":[]})", R"({"device_id":null,"scans":[],"type":"scans"})",
        R"([null,"scans",[]])"}) {
    SCOPED_TRACE(text);
    auto empty = SmartScans::deserialize(text);
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_EQ(empty->device_id, std::nullopt);
    EXPECT_TRUE(empty->scans.empty());
  }

  auto m = SmartScans::deserialize(message_with("", ""));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->scans.size(), 1u);
  const SmartScanDefinition& d = m->scans[0];
  EXPECT_EQ(d.id, "a");
  EXPECT_EQ(d.scan_type, ScanType::Standard);
  // A name that matches a known scan is stored as the KnownScanName alternative, not as a string.
  EXPECT_EQ(d.name.value, (std::variant<KnownScanName, std::string>(KnownScanName::Disk)));
  // The schedule keeps the normalised seven-field pattern, not the text given.
  EXPECT_EQ(d.schedule.pattern, "0 0 * * * * *");
  EXPECT_FALSE(d.async);
  EXPECT_EQ(d.command, "c");
  EXPECT_EQ(d.timeout_seconds, std::nullopt);
  EXPECT_EQ(d.output_schema.type, OutputSchemaType::None);
  EXPECT_TRUE(d.output_schema.properties.empty());

  // Every key given, in another order, with the array form of a definition beside it.
  auto full = SmartScans::deserialize(
      R"({"scans":[{"output_schema":{"type":"list","properties":{"size":{"type":"number","primary":true,)"
      R"("threshold":{"type":"percentage","value":90}}}},"timeout_seconds":120,"command":"Get-Disk","async":true,)"
      R"("schedule":"@daily","name":{"memory":null},"scan_type":"custom","id":"b","x":[{}]},)"
      R"(["c","standard","cpu","*/15 * * * * ? 2030",false,"p",0,["object"]]],)"
      R"("device_id":"dvc_1","type":{"scans":null}})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->device_id, "dvc_1");
  ASSERT_EQ(full->scans.size(), 2u);
  const SmartScanDefinition& b = full->scans[0];
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.scan_type, ScanType::Custom);
  EXPECT_EQ(b.name.text(), "memory");
  EXPECT_TRUE(std::holds_alternative<KnownScanName>(b.name.value));
  EXPECT_EQ(b.schedule.pattern, "0 0 0 * * * *");
  EXPECT_TRUE(b.async);
  EXPECT_EQ(b.command, "Get-Disk");
  EXPECT_EQ(b.timeout_seconds, std::chrono::seconds(120));
  EXPECT_EQ(b.output_schema.type, OutputSchemaType::List);
  ASSERT_EQ(b.output_schema.properties.count("size"), 1u);
  EXPECT_EQ(
      b.output_schema.properties.at("size"),
      (OutputProperty{OutputPropertyType::Number, true, Threshold{ThresholdType::Percentage, 90}}));
  const SmartScanDefinition& c = full->scans[1];
  EXPECT_EQ(c.name.value, (std::variant<KnownScanName, std::string>(std::string("cpu"))));
  // A seven-field text is stored exactly as written, ? included.
  EXPECT_EQ(c.schedule.pattern, "*/15 * * * * ? 2030");
  EXPECT_EQ(c.timeout_seconds, std::nullopt);
  EXPECT_EQ(c.output_schema.type, OutputSchemaType::Object);
}

TEST(SmartScansTest, Refusals) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // powershell and command fill the same field, so giving both is a duplicate. A schedule that is
  // not a string is refused as not a valid cron pattern, while a cron fault in a string is passed
  // through with the parser's own message.
  const Case cases[] = {
      {R"({"scans":[]})", "missing field `type`"},
      {R"({"type":"scans"})", "missing field `scans`"},
      {R"({"type":"scan","scans":[]})", "unknown variant `scan`, expected `scans`"},
      {R"({"type":"scans","scans":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"scans","scans":[],"device_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"device_id":null,"type":"scans","scans":[],"device_id":"d"})",
       "duplicate field `device_id`"},
      {R"(["d","scans"])", "invalid length 2, expected struct SmartScans with 3 elements"},
      // a definition in array form: defaulted trailing keys do not make later required ones
      // optional
      {R"({"type":"scans","scans":[["c","standard","cpu","@daily"]]})",
       "invalid length 4, expected struct Scan with 8 elements"},
      {R"({"type":"scans","scans":[["c","standard","cpu","@daily",false,"p",0,{},1]]})",
       "trailing characters"},
      // a definition: missing and repeated keys
      {message_with(R"(,"output_schema":{})", ""), "missing field `output_schema`"},
      {message_with(R"("powershell":"c",)", ""), "missing field `command`"},
      {message_with(R"("powershell":"c")", R"("powershell":"c","command":"d")"),
       "duplicate field `command`"},
      {message_with(R"("powershell":"c")", R"("command":"c","command":"d")"),
       "duplicate field `command`"},
      {message_with(R"("id":"a",)", ""), "missing field `id`"},
      {message_with(R"("name":"disk",)", ""), "missing field `name`"},
      // null is no value for a defaulted key
      {message_with(R"("powershell":"c")", R"("powershell":"c","timeout_seconds":null)"),
       "invalid type: null, expected u64"},
      {message_with(R"("powershell":"c")", R"("powershell":"c","async":null)"),
       "invalid type: null, expected a boolean"},
      {message_with(R"("powershell":"c")", R"("powershell":"c","timeout_seconds":-5)"),
       "invalid value: integer `-5`, expected u64"},
      // value lists and the name
      {message_with(R"("standard")", R"("Standard")"),
       "unknown variant `Standard`, expected `standard` or `custom`"},
      {message_with(R"("name":"disk")", R"("name":7)"),
       "data did not match any variant of untagged enum Name"},
      {message_with(R"("name":"disk")", R"("name":null)"),
       "data did not match any variant of untagged enum Name"},
      {message_with(R"("name":"disk")", R"("name":{"cpu":null})"),
       "data did not match any variant of untagged enum Name"},
      {message_with(R"("name":"disk")", R"("name":["disk"])"),
       "data did not match any variant of untagged enum Name"},
      // the schedule
      {message_with(R"("0 * * * *")", R"("* * * *")"),
       "invalid cron pattern: expected 5 to 7 fields, found 4"},
      {message_with(R"("0 * * * *")", "5"),
       "invalid type: integer `5`, expected a valid cron pattern"},
      {message_with(R"("0 * * * *")", R"("61 * * * *")"),
       "invalid cron pattern: minutes field `61`: value 61 is out of range 0-59"},
      // the output schema
      {message_with(R"({})", R"({"type":"table"})"),
       "unknown variant `table`, expected one of `none`, `object`, `list`"},
      {message_with(R"({})", R"({"properties":{"a":{}}})"), "missing field `type`"},
      {message_with(R"({})", R"({"properties":{"a":{"type":"text"}}})"),
       "unknown variant `text`, expected one of `string`, `number`, `boolean`, `date`, `array`, "
       "`object`"},
      {message_with(R"({})", R"({"properties":[]})"), "invalid type: sequence, expected a map"},
      {message_with(R"({})", R"({"type":"none","properties":{},"x":1,"type":"list"})"),
       "duplicate field `type`"},
      {message_with(R"({})", R"(["none",{},1])"), "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<SmartScans>(c.text), c.expected);
  }

  // One faulty definition among good ones fails the whole message.
  const std::string good = kDefinition;
  // Of the keys {"id":"z"} lacks, scan_type is the one named, since it is the first after id in
  // the definition's field order.
  EXPECT_EQ(
      error_of<SmartScans>(R"({"type":"scans","scans":[)" + good + "," + good + R"(,{"id":"z"}]})"),
      "missing field `scan_type`");
}

TEST(SmartScansTest, NamesKnownAndCustom) {
  struct Case {
    const char* json;
    bool known;
    const char* text;
  };
  // Known names match exactly, letter case included, so "Disk" stays a custom string. A one-key
  // map naming a known scan with a null or empty-map value is also known, and a custom string
  // keeps its text even when empty.
  const Case cases[] = {
      {R"("disk")", true, "disk"},
      {R"("memory")", true, "memory"},
      {R"("registry")", true, "registry"},
      {R"("processes")", true, "processes"},
      {R"("services")", true, "services"},
      {R"("vulnerabilities")", true, "vulnerabilities"},
      {R"({"disk":null})", true, "disk"},
      {R"({"services":{}})", true, "services"},
      {R"("Disk")", false, "Disk"},
      {R"("cpu")", false, "cpu"},
      {R"("")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto n = read<Name>(c.json);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(std::holds_alternative<KnownScanName>(n->value), c.known);
    EXPECT_EQ(n->text(), c.text);
  }
  // Non-strings, arrays, a map whose value is a number, and a map with two keys all fail with the
  // same untagged-enum message.
  for (const char* bad :
       {"7", "true", "null", R"(["disk"])", R"({"disk":1})", R"({"disk":null,"memory":null})"}) {
    SCOPED_TRACE(bad);
    auto n = read<Name>(bad);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "data did not match any variant of untagged enum Name");
  }
}

TEST(SmartScansTest, OutputRecords) {
  // primary is false when absent.
  auto p =
      read<OutputProperty>(R"({"type":"number","threshold":{"type":"percentage","value":90}})");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(*p, (OutputProperty{OutputPropertyType::Number, false,
                                Threshold{ThresholdType::Percentage, 90}}));

  struct Case {
    const char* text;
    OutputProperty expected;
  };
  // OutputProperty reads from a map or from an array of type, primary and threshold, and trailing
  // array elements may be left out. A threshold value reaches the u32 maximum, 4294967295.
  const Case reads[] = {
      {R"({"type":"date","threshold":null})", {OutputPropertyType::Date, false, std::nullopt}},
      {R"(["boolean"])", {OutputPropertyType::Boolean, false, std::nullopt}},
      {R"(["array",true])", {OutputPropertyType::Array, true, std::nullopt}},
      {R"(["object",false,["any",4294967295]])",
       {OutputPropertyType::Object, false, Threshold{ThresholdType::Any, 4294967295u}}},
      {R"({"type":{"string":null},"threshold":{"value":0,"type":"fixed"}})",
       {OutputPropertyType::String, false, Threshold{ThresholdType::Fixed, 0}}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.text);
    auto r = read<OutputProperty>(c.text);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }

  struct Refusal {
    const char* text;
    const char* expected;
  };
  // The threshold value is a u32: -1 and 4294967296 are refused, and so is 1.0. A threshold array
  // needs both its elements, an empty property array is refused, and a type in map form must have
  // a unit value.
  const Refusal refusals[] = {
      {R"({"type":"number","threshold":{"type":"fixed","value":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"number","threshold":{"type":"fixed","value":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"number","threshold":{"type":"fixed","value":1.0}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"number","threshold":{"type":"fixed"}})", "missing field `value`"},
      {R"({"type":"number","threshold":["fixed"]})",
       "invalid length 1, expected struct Threshold with 2 elements"},
      {R"({"type":"number","threshold":{"type":"max","value":1}})",
       "unknown variant `max`, expected one of `fixed`, `percentage`, `any`"},
      {R"({"type":"number","primary":null})", "invalid type: null, expected a boolean"},
      {R"([])", "invalid length 0, expected struct OutputProperty with 3 elements"},
      {R"({"type":{"number":{}}})", "invalid type: map, expected unit"},
      {R"(5)", "invalid type: integer `5`, expected struct OutputProperty"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.text);
    auto r = read<OutputProperty>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(without_place(r.error().display()), c.expected);
  }

  // A property named twice keeps the later definition; an empty array is the default schema.
  auto s = read<OutputSchema>(
      R"({"type":"object","properties":{"size":{"type":"number"},"size":{"type":"string"}}})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->type, OutputSchemaType::Object);
  ASSERT_EQ(s->properties.size(), 1u);
  EXPECT_EQ(s->properties.at("size").type, OutputPropertyType::String);
  auto empty = read<OutputSchema>("[]");
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, OutputSchema{});
}

TEST(SmartScansTest, WrittenFormReadsBack) {
  // Input with a custom name "Disk", the @weekly nickname, the powershell key and properties
  // listed b before a.
  auto m = SmartScans::deserialize(
      R"({"type":"scans","device_id":"d","scans":[{"id":"a","scan_type":"custom","name":"Disk","schedule":"@weekly",)"
      R"("powershell":"c","timeout_seconds":0,"output_schema":{"type":"list","properties":{"b":{"type":"array"},)"
      R"("a":{"type":"number","primary":true,"threshold":{"type":"any","value":3}}}}}]})");
  ASSERT_TRUE(m) << m.error().display();
  const std::string text = m->serialize();
  // On writing, device_id precedes type and the command goes under command. async, primary and an
  // absent threshold are written out, and properties are sorted by name. The schedule is
  // normalised, and timeout_seconds 0 stays 0.
  EXPECT_EQ(
      text,
      R"({"device_id":"d","type":"scans","scans":[{"id":"a","scan_type":"custom","name":"Disk",)"
      R"("schedule":"0 0 0 * * 0 *","async":false,"command":"c","timeout_seconds":0,"output_schema":)"
      R"({"type":"list","properties":{"a":{"type":"number","primary":true,"threshold":{"type":"any","value":3}},)"
      R"("b":{"type":"array","primary":false,"threshold":null}}}}]})");
  auto again = SmartScans::deserialize(text);
  ASSERT_TRUE(again) << again.error().display();
  // Reading the written text back gives a message equal to the first one read.
  EXPECT_EQ(*again, *m);
}

}  // namespace
}  // namespace quarn::model::scans
