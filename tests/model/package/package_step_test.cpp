/*
 * Checks how a PackageStep is read from JSON and written back. It covers the defaults for absent
 * keys, the spellings accepted for step type and the two modes, the lenient parsing of success
 * codes and the logging when they fail, and the object and array forms of the step and its nested
 * records. It ends with the progress event built from a step's output. Every read goes through
 * read_buffered, so each case uses the same context a task's stored content would.
 */
#include "model/package/package_step.h"

#include <gtest/gtest.h>

#include "json/rules.h"
#include "support/logger/capture_logger.h"

namespace quarn::model::package {
namespace {

namespace json = quarn::json;

// Package records are only ever read from a task's buffered content.
template <class T>
json::Read<T> read_buffered(std::string_view text) {
  // The context passes kNoPos, so the messages compared below carry no line and column suffix.
  const json::Document doc = json::Document::parse(text);
  return T::json_read(json::Val{&doc, 0}, json::Ctx{true, json::kNoPos});
}

// Folds a read into one string: "(read)" on success, otherwise the error message, so one expected
// column can hold either outcome.
std::string step_error(std::string_view text) {
  auto r = read_buffered<PackageStep>(text);
  return r ? std::string("(read)") : r.error().message;
}

// An empty object must equal default_step() field by field. Writing it shows every key the writer
// emits, in its fixed order, with absent optionals as null.
TEST(PackageStepTest, EmptyObjectIsTheDefaultStep) {
  auto s = read_buffered<PackageStep>("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, PackageStep::default_step());
  EXPECT_EQ(s->id, "");
  EXPECT_EQ(s->step_type.kind(), StepType::Kind::Ps1);
  EXPECT_EQ(s->error_mode, ErrorMode::StopAsError);
  EXPECT_EQ(s->run_as_mode, RunAsMode::LocalSystem);
  EXPECT_TRUE(s->success_codes.empty());
  EXPECT_EQ(s->parent_id, std::nullopt);
  // This key order is also the element order of the 17-element array form exercised in
  // RecordsAndArrayForms.
  EXPECT_EQ(
      json::to_json(*s),
      R"({"args":"","assetHash":"","assetUrl":"","command":"","embeddedFileName":null,"embeddedFile":null,)"
      R"("additionalFiles":[],"fileName":"","id":"","parentId":null,"stepType":"ps1","conditions":null,)"
      R"("stopOnConditionFailure":null,"successCodes":[],"title":"","errorMode":"StopAsError","runAsMode":"LocalSystem"})");
}

// The step type names listed here match only in lower case, and any other string becomes Unknown
// holding the text exactly as given. The error and run-as modes instead reject a name they do not
// know.
TEST(PackageStepTest, StepTypesAndModes) {
  struct Case {
    const char* text;
    const char* expected;  // debug of step type / error mode / run-as mode, or the error
  };
  // {"msi":null} is accepted as a map spelling of a unit variant, but a map whose value is {} is
  // not. errorMode and runAsMode differ: they take {"StopAsSuccess":{}} and {"LoggedOnUser":null},
  // yet refuse a bare null.
  const Case cases[] = {
      {R"({"stepType":"msi"})", "Msi StopAsError LocalSystem"},
      {R"({"stepType":"reboot","errorMode":"Continue","runAsMode":"LoggedOnUser"})",
       "Reboot Continue LoggedOnUser"},
      {R"({"stepType":"PS1"})", R"(Unknown("PS1") StopAsError LocalSystem)"},
      {R"({"stepType":""})", R"(Unknown("") StopAsError LocalSystem)"},
      {R"({"stepType":" nested"})", R"(Unknown(" nested") StopAsError LocalSystem)"},
      {R"({"stepType":{"msi":null}})", "Msi StopAsError LocalSystem"},
      {R"({"stepType":{"msi":{}}})",
       "data did not match any variant of untagged enum __StepTypeDeUntagged"},
      {R"({"stepType":{"MSI":null}})",
       "data did not match any variant of untagged enum __StepTypeDeUntagged"},
      {R"({"stepType":5})", "data did not match any variant of untagged enum __StepTypeDeUntagged"},
      {R"({"stepType":null})",
       "data did not match any variant of untagged enum __StepTypeDeUntagged"},
      {R"({"errorMode":"continue"})",
       "unknown variant `continue`, expected one of `StopAsError`, `Continue`, `StopAsSuccess`"},
      {R"({"errorMode":{"StopAsSuccess":{}}})", "Ps1 StopAsSuccess LocalSystem"},
      {R"({"runAsMode":{"LoggedOnUser":null}})", "Ps1 StopAsError LoggedOnUser"},
      {R"({"runAsMode":"System"})",
       "unknown variant `System`, expected `LocalSystem` or `LoggedOnUser`"},
      {R"({"runAsMode":null})", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_buffered<PackageStep>(c.text);
    // A read becomes the step type's debug text and the two mode names joined by spaces; a failure
    // becomes just the message.
    const std::string got = s ? s->step_type.debug() + " " +
                                    std::string(error_mode_name(s->error_mode)) + " " +
                                    std::string(run_as_mode_name(s->run_as_mode))
                              : s.error().message;
    EXPECT_EQ(got, c.expected);
  }
  // debug() escapes the quote, the backslash and the newline inside Unknown(...), so odd text
  // stays on one visible line.
  EXPECT_EQ(StepType::unknown("a\"b\\\n").debug(), R"(Unknown("a\"b\\\n"))");
  // An Unknown step type is written back with its original spelling, not a normalised one.
  auto s = read_buffered<PackageStep>(R"({"stepType":"Weird"})");
  ASSERT_TRUE(s);
  EXPECT_NE(json::to_json(*s).find(R"("stepType":"Weird")"), std::string::npos);
}

// Each code is a string parsed as a signed 32-bit integer, and an optional leading plus is
// allowed. Anything malformed or out of range reads as 0 instead of failing. For example,
// "2147483648" is one past INT32_MAX and becomes 0, and " 1" with its space becomes 0.
TEST(PackageStepTest, SuccessCodes) {
  struct Case {
    const char* codes;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {R"(["0","3010","-1","+5"])", {0, 3010, -1, 5}},
      {R"(["2147483647","-2147483648","2147483648","-2147483649"])",
       {2147483647, -2147483648, 0, 0}},
      {R"(["abc"," 1","1 ","","+","-","+-1","1.0","0x10","1","1"])",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    // Each code list is wrapped in an otherwise empty step.
    auto s = read_buffered<PackageStep>(std::string(R"({"successCodes":)") + c.codes + "}");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->success_codes, c.expected);
  }
  // Codes are read from strings but written back as JSON numbers.
  auto zero = read_buffered<PackageStep>(R"({"successCodes":["0"]})");
  ASSERT_TRUE(zero);
  EXPECT_NE(json::to_json(*zero).find(R"("successCodes":[0])"), std::string::npos);
}

// Only a wrong JSON shape fails the read: a number element, or a null in place of the list. Each
// such refusal also logs one Error record, under the package_step target, carrying the same
// message.
TEST(PackageStepTest, UnreadableSuccessCodesFailAndAreLogged) {
  quarn::testing::CaptureLogger logger;
  EXPECT_EQ(step_error(R"({"successCodes":[0]})"), "invalid type: integer `0`, expected a string");
  EXPECT_EQ(step_error(R"({"successCodes":null})"), "invalid type: null, expected a sequence");
  const auto records = logger.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, logger::Level::Error);
  EXPECT_EQ(records[0].target, "quarn::install::package_step");
  EXPECT_EQ(records[0].message,
            "Deserialize success_codes failed: invalid type: integer `0`, expected a string");
  EXPECT_EQ(records[1].message,
            "Deserialize success_codes failed: invalid type: null, expected a sequence");
  // An absent key takes the empty list silently.
  EXPECT_EQ(step_error("{}"), "(read)");
  // The count is still two, so reading with the key absent logged nothing.
  EXPECT_EQ(logger.records().size(), 2u);
}

// additionalFiles items and conditions accept either an object with every field or an array of
// exactly their field count. Duplicate keys fail, unknown keys are ignored, and conj is read
// without being checked against "and" or "or".
TEST(PackageStepTest, RecordsAndArrayForms) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The step's own array form may be short: three elements fill args, assetHash and assetUrl, and
  // the rest keep their defaults, while 18 elements fail. Its nested records, by contrast, demand
  // their full length.
  const Case cases[] = {
      {R"({"assetUrl":"u"})", "(read)"},
      {R"({"additionalFiles":[{"fileName":"f","assetUrl":"u"}]})", "missing field `assetHash`"},
      {R"({"additionalFiles":[["f","u","h"]]})", "(read)"},
      {R"({"additionalFiles":[["f","u"]]})",
       "invalid length 2, expected struct AdditionalFile with 3 elements"},
      {R"({"additionalFiles":{}})", "invalid type: map, expected a sequence"},
      {R"({"additionalFiles":["f"]})",
       "invalid type: string \"f\", expected struct AdditionalFile"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"parentId":null,"title":"t","unknown":{"x":[1]}})", "(read)"},
      {R"({"stopOnConditionFailure":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"conditions":{"conditions":[],"conj":"xor"}})", "(read)"},
      {R"({"conditions":{"conditions":[{"test":"t"}],"conj":"and"}})", "missing field `id`"},
      {R"({"conditions":[[["t","i"]],"or"]})", "(read)"},
      {R"({"conditions":[[]]})",
       "invalid length 1, expected struct PackageCondition with 2 elements"},
      {R"({"conditions":5})", "invalid type: integer `5`, expected struct PackageCondition"},
      {R"(["a","h","u"])", "(read)"},
      {R"(["a","h","u","c",null,null,[],"f","id",null,"msi",null,null,["0"],"t","Continue","LoggedOnUser"])",
       "(read)"},
      {R"(["a","h","u","c",null,null,[],"f","id",null,"msi",null,null,["0"],"t","Continue","LoggedOnUser",1])",
       "invalid length 18, expected 17 elements in sequence"},
      {R"("step")", "invalid type: string \"step\", expected struct PackageStep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(step_error(c.text), c.expected);
  }
  // The three leading values fill the first three written fields, and everything else must still
  // equal the default step.
  auto three = read_buffered<PackageStep>(R"(["a","h","u"])");
  ASSERT_TRUE(three);
  PackageStep expected = PackageStep::default_step();
  expected.args = "a";
  expected.asset_hash = "h";
  expected.asset_url = "u";
  EXPECT_EQ(*three, expected);
}

// Status 0 with empty output gives no event. Status 3010 with text gives a ProgressEvent carrying
// the task id, the text as body, the step's id and the code.
TEST(PackageStepTest, ProgressEventForOutput) {
  PackageStep step = PackageStep::default_step();
  step.id = "s7";
  EXPECT_EQ(progress_event_for_output("t1", step, 0, ""), std::nullopt);
  auto r = progress_event_for_output("t1", step, 3010, "installed");
  ASSERT_TRUE(r.has_value());
  const auto& p = std::get<results::ProgressEvent>(r->value());
  EXPECT_EQ(p.id, "t1");
  EXPECT_EQ(p.body, "installed");
  EXPECT_EQ(p.package_step_id, std::optional<std::string>("s7"));
  EXPECT_EQ(p.status_code, std::optional<std::int32_t>(3010));
}

}  // namespace
}  // namespace quarn::model::package
