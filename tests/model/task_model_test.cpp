/*
 * Checks how Task is read from JSON and written back. A task holds id, isAsync and deviceId plus a
 * taskType tag that picks one of five kinds, and each kind has its own body keys. deserialize
 * allows omitted defaults, any key order, unknown keys, a numeric tag and the array form of an
 * inner record, while serialize writes one canonical order with every header field. Refusals are
 * compared in full, including the line and column where the reader stopped, and to_pretty_json and
 * clone_list are checked too.
 */
#include "model/task_model.h"

#include <gtest/gtest.h>

namespace quarn::task_model {
namespace {

// The place suffix is kept here, because the refusal cases fix exact columns.
std::string read_error(std::string_view text) {
  auto r = Task::deserialize(text);
  return r ? std::string("(read)") : r.error().display();
}

// One install step with every field present, in the key order serialize writes, so it can sit
// inside round-trip texts; its successCodes are given as strings.
const char* const kStep =
    R"({"args":"/quiet","assetHash":"ab12","assetUrl":"https://cdn.example/a.msi","command":"msiexec",)"
    R"("embeddedFileName":null,"embeddedFile":null,)"
    R"("additionalFiles":[{"fileName":"b.cab","assetUrl":"https://cdn.example/b.cab","assetHash":"cd34"}],)"
    R"("fileName":"a.msi","id":"s1","parentId":null,"stepType":"msi","conditions":null,)"
    R"("stopOnConditionFailure":null,"successCodes":["0","3010"],"title":"Install A",)"
    R"("errorMode":"StopAsError","runAsMode":"LocalSystem"})";

// Success codes are read from texts and written as numbers (the written form is a display
// text; nothing reads it back).
std::string written(std::string text) {
  // Only the first match is replaced; each text here holds at most one step.
  const std::string from = R"("successCodes":["0","3010"])";
  if (auto at = text.find(from); at != std::string::npos)
    text.replace(at, from.size(), R"("successCodes":[0,3010])");
  return text;
}

TEST(TaskTest, EveryKindReadsAndWritesBackByteForByte) {
  const std::string install =
      std::string(
          R"({"id":"t-install","isAsync":true,"deviceId":"dev-1","taskType":"Install","package":)") +
      R"({"name":"App","packageVersionId":"pv1","steps":[)" + kStep +
      R"(],"conditions":{"conditions":[{"test":"Test-Path C:\\x","id":"c1"}],"conj":"and"},"timeout":30,"version":"1.2"}})";
  const std::string texts[] = {
      install,
      R"({"id":"t1","isAsync":false,"deviceId":null,"taskType":"Command","execute":{"command":"Get-Date | Out-String"}})",
      R"({"id":"t2","isAsync":false,"deviceId":null,"taskType":"SelfDestruct","guid":null})",
      R"({"id":"t2","isAsync":false,"deviceId":null,"taskType":"SelfDestruct","guid":"{1234-ABCD}"})",
      R"({"id":"t3","isAsync":false,"deviceId":"d","taskType":"CancelTask","cancelTaskId":"t1"})",
      R"({"id":"t4","isAsync":false,"deviceId":null,"taskType":"Upgrade","latestVersion":"6.0.0",)"
      R"("latestVersionHash":"ABCDEF","latestVersionUrl":"https://cdn.example/agent.msi"})",
  };
  const char* names[] = {"Install",      "Command",    "SelfDestruct",
                         "SelfDestruct", "CancelTask", "Upgrade"};
  // Each text is already in canonical form, so the written output must equal it apart from
  // successCodes, and names[i] must line up with texts[i].
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    auto t = Task::deserialize(texts[i]);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->serialize(), written(texts[i]));
    EXPECT_EQ(t->kind.name(), names[i]);
  }
}

TEST(TaskTest, LenientForms) {
  const std::string canonical =
      R"({"id":"t1","isAsync":false,"deviceId":null,"taskType":"Command","execute":{"command":"dir"}})";
  // Each variant must write the canonical text. A missing isAsync or deviceId defaults to false or
  // null, and key order and surrounding whitespace are ignored. The numeric tag 1 picks Command,
  // execute may take its one-element array form, and unknown keys at any depth are skipped.
  const char* variants[] = {
      R"({"id":"t1","taskType":"Command","execute":{"command":"dir"}})",
      R"({"execute":{"command":"dir"},"id":"t1","taskType":"Command"})",
      R"({"id":"t1","taskType":1,"execute":{"command":"dir"}})",
      R"({"id":"t1","deviceId":null,"taskType":"Command","execute":["dir"]})",
      R"({"x":{"deep":[[{}]]},"id":"t1","taskType":"Command","y":null,"execute":{"command":"dir","z":1}})",
      " \n{\"id\":\"t1\",\"taskType\":\"Command\",\"execute\":{\"command\":\"dir\"}}\n ",
  };
  for (const char* text : variants) {
    SCOPED_TRACE(text);
    auto t = Task::deserialize(text);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->serialize(), canonical);
  }
}

// A numeric tag selects the kind at its position, and the task is written with that kind's name.
TEST(TaskTest, ANumericTagSelectsTheKindAtItsPosition) {
  const std::string bodies[] = {
      R"("package":{"name":"App","packageVersionId":"pv","steps":[],"version":"1"})",
      R"("execute":{"command":"dir"})",
      R"("guid":null)",
      R"("cancelTaskId":"t1")",
      R"("latestVersion":"6.0.0","latestVersionHash":"AB","latestVersionUrl":"https://x/a.msi")",
  };
  const char* names[] = {"Install", "Command", "SelfDestruct", "CancelTask", "Upgrade"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(names[i]);
    // The loop index is the tag; e.g. i = 3 builds {"id":"t","taskType":3,"cancelTaskId":"t1"},
    // which reads as CancelTask.
    auto t =
        Task::deserialize(R"({"id":"t","taskType":)" + std::to_string(i) + "," + bodies[i] + "}");
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->kind.name(), names[i]);
    const std::string written = t->serialize();
    // Writing always uses the kind's name, never the number it was read from.
    EXPECT_NE(written.find(std::string(R"("taskType":")") + names[i] + "\""), std::string::npos)
        << written;
    // Reading the named form must give an equal task, so the tag's spelling is not part of
    // equality.
    auto again = Task::deserialize(written);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *t);
  }
}

TEST(TaskTest, Refusals) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Columns show where the reader refused. A bad header value and a repeated id are blamed just
  // after that text, e.g. {"id":7} at column 7. Anything about taskType or the kind's body,
  // including a repeated taskType, is blamed at the end of the outer object, e.g. column 49 for
  // the 49-character first case. An array is refused at its opening bracket, and trailing text at
  // its first character, column 59, after a 57-character object and a space.
  const Case cases[] = {
      {R"({"id":"t","taskType":5,"execute":{"command":"c"}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5 at line 1 column 49"},
      {R"({"id":"t","taskType":"command","execute":{"command":"c"}})",
       "unknown variant `command`, expected one of `Install`, `Command`, `SelfDestruct`, "
       "`CancelTask`, `Upgrade` at line 1 column 57"},
      {R"({"id":"t","taskType":true})",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 26"},
      {R"({"id":"t","isAsync":null,"taskType":"Command","execute":{"command":"c"}})",
       "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"id":"t","id":"u","taskType":"Command","execute":{"command":"c"}})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":"t","taskType":"Command","taskType":"Command","execute":{"command":"c"}})",
       "duplicate field `taskType` at line 1 column 78"},
      {R"({"taskType":"Command","execute":{"command":"c"}})",
       "missing field `id` at line 1 column 48"},
      {R"({"isAsync":true})", "missing field `id` at line 1 column 16"},
      {R"({"id":"t"})", "missing field `taskType` at line 1 column 10"},
      {R"(["t",false,null,"Command",["c"]])",
       "invalid type: sequence, expected struct Task at line 1 column 1"},
      {R"({"id":"t","taskType":"Command"})", "missing field `execute` at line 1 column 31"},
      {R"({"id":"t","taskType":"Command","execute":"c"})",
       "invalid type: string \"c\", expected struct DefaultShell at line 1 column 45"},
      {R"({"id":"t","taskType":"Command","execute":{}})",
       "missing field `command` at line 1 column 44"},
      {R"({"id":"t","taskType":"Upgrade","latestVersion":"1","latestVersionHash":"h"})",
       "missing field `latestVersionUrl` at line 1 column 75"},
      {R"({"id":"t","taskType":"CancelTask","cancelTaskId":1})",
       "invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"({"id":"t","taskType":"Install"})", "missing field `package` at line 1 column 31"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"t","deviceId":1})",
       "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"id":"t","taskType":"Command","execute":{"command":"c"}} {})",
       "trailing characters at line 1 column 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.expected);
  }
}

TEST(TaskTest, ReadsTaskFromPackageFaultsAsAWhole) {
  // A fault deep inside the package fails the whole task, blamed after the task's closing brace.
  const std::string text =
      R"({"id":"t","taskType":"Install","package":{"name":"n","packageVersionId":"p","version":"v",)"
      R"("steps":[{"additionalFiles":[{"fileName":"f","assetUrl":"u"}]}]}})";
  // Only assetHash is named, although the step holds no other keys. text.size() is the column just
  // past the final brace, since the text is one line.
  EXPECT_EQ(read_error(text),
            "missing field `assetHash` at line 1 column " + std::to_string(text.size()));
}

TEST(TaskTest, PrettyDisplayText) {
  auto t = Task::deserialize(R"({"id":"t1","taskType":"Command","execute":{"command":"dir"}})");
  ASSERT_TRUE(t);
  // Output indents by two spaces, puts a space after each colon, writes the defaulted isAsync and
  // deviceId, and ends with a newline.
  EXPECT_EQ(t->to_pretty_json(),
            "{\n"
            "  \"id\": \"t1\",\n"
            "  \"isAsync\": false,\n"
            "  \"deviceId\": null,\n"
            "  \"taskType\": \"Command\",\n"
            "  \"execute\": {\n"
            "    \"command\": \"dir\"\n"
            "  }\n"
            "}\n");
}

TEST(TaskTest, CopiesEqualTheOriginal) {
  const std::string text =
      std::string(
          R"({"id":"t","taskType":"Install","package":{"name":"n","packageVersionId":"p","version":"v","steps":[)") +
      kStep + "]}}";
  auto t = Task::deserialize(text);
  ASSERT_TRUE(t);
  // The list is built from a copy of the full install task, with a step and its extra files, and
  // the first element returned must compare equal to it.
  const std::vector<Task> copies = Task::clone_list({*t});
  EXPECT_EQ(copies.at(0), *t);
}

}  // namespace
}  // namespace quarn::task_model
