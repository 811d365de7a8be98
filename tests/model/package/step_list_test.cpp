/*
 * Checks StepList, the packed list of PackageStep values, against a plain vector of steps. Values
 * put in must come back equal through indexing, id(), parent_id(), iteration and to_vector. Copies
 * share their steps until one is appended to. Reading and writing JSON must match the vector codec
 * exactly, errors and positions included, and the packed form must hold fewer bytes than the JSON
 * it came from.
 */
#include "model/package/step_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/rules.h"

namespace quarn::model::package {
namespace {

namespace json = quarn::json;

// Reads with the buffered context used for package records.
json::Read<StepList> read_buffered(std::string_view text) {
  const json::Document doc = json::Document::parse(text);
  return StepList::json_read(json::Val{&doc, 0}, json::Ctx{true, json::kNoPos});
}

// Steps that between them set every value away from its default, each alone and all together,
// with the edge values of each kind.
std::vector<PackageStep> varied_steps() {
  std::vector<PackageStep> out;
  out.push_back(PackageStep::default_step());
  // Each call starts from the default step and changes one thing, so a fault in any single field
  // shows as one mismatching index.
  const auto with = [&out](auto change) {
    PackageStep s = PackageStep::default_step();
    change(s);
    out.push_back(std::move(s));
  };
  with([](PackageStep& s) { s.id = "only-id"; });
  with([](PackageStep& s) { s.parent_id = ""; });  // present and empty: not the same as absent
  with([](PackageStep& s) { s.parent_id = "group"; });
  with([](PackageStep& s) { s.args = "/quiet"; });
  with([](PackageStep& s) { s.asset_hash = std::string(64, 'a'); });
  with([](PackageStep& s) { s.asset_url = "https://example.invalid/" + std::string(300, 'u'); });
  // The explicit length keeps all ten bytes, including the NUL in the middle.
  with([](PackageStep& s) { s.command = std::string("nul\0inside", 10); });
  with([](PackageStep& s) { s.embedded_file_name = ""; });
  // 70000 bytes is more than a 16-bit length can hold.
  with([](PackageStep& s) { s.embedded_file = std::string(70000, 'e'); });
  with([](PackageStep& s) { s.additional_files = {{"a.zip", "https://x/a", "h1"}, {"", "", ""}}; });
  with([](PackageStep& s) { s.file_name = "setup.msi"; });
  with([](PackageStep& s) { s.step_type = StepType(StepType::Kind::Dmg); });
  with([](PackageStep& s) { s.step_type = StepType::unknown("PS1"); });
  with([](PackageStep& s) { s.step_type = StepType::unknown(""); });
  with([](PackageStep& s) { s.conditions = PackageCondition{}; });
  with([](PackageStep& s) {
    s.conditions = PackageCondition{{{"Test-One", "c1"}, {"", ""}}, "or"};
  });
  with([](PackageStep& s) { s.stop_on_condition_failure = false; });
  with([](PackageStep& s) { s.stop_on_condition_failure = true; });
  // -2147483647 - 1 spells INT32_MIN so that the literal itself does not overflow int.
  with([](PackageStep& s) { s.success_codes = {0, -1, 1, 3010, 2147483647, -2147483647 - 1}; });
  with([](PackageStep& s) { s.title = "Ünïcode ✓"; });
  with([](PackageStep& s) { s.error_mode = ErrorMode::Continue; });
  with([](PackageStep& s) { s.error_mode = ErrorMode::StopAsSuccess; });
  with([](PackageStep& s) { s.run_as_mode = RunAsMode::LoggedOnUser; });
  // One step with every field changed at once.
  with([](PackageStep& s) {
    s.id = "all";
    s.parent_id = "g";
    s.args = "a";
    s.asset_hash = "h";
    s.asset_url = "u";
    s.command = "c";
    s.embedded_file_name = "e.ps1";
    s.embedded_file = "Write-Output 1";
    s.additional_files = {{"f", "u", "h"}};
    s.file_name = "f";
    s.step_type = StepType(StepType::Kind::Nested);
    s.conditions = PackageCondition{{{"t", "i"}}, "and"};
    s.stop_on_condition_failure = true;
    s.success_codes = {0};
    s.title = "t";
    s.error_mode = ErrorMode::Continue;
    s.run_as_mode = RunAsMode::LoggedOnUser;
  });
  return out;
}

TEST(StepListTest, GivesBackEveryStepAsItWasPut) {
  const std::vector<PackageStep> steps = varied_steps();
  const StepList list(steps);
  ASSERT_EQ(list.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i], steps[i]);
    EXPECT_EQ(list.id(i), steps[i].id);
    EXPECT_EQ(list.parent_id(i), steps[i].parent_id);
  }
  EXPECT_EQ(list.to_vector(), steps);
  std::size_t n = 0;
  for (const PackageStep& s : list) EXPECT_EQ(s, steps[n++]);
  EXPECT_EQ(n, steps.size());
  // Equal steps make equal lists; any difference makes them differ.
  EXPECT_EQ(StepList(steps), list);
  std::vector<PackageStep> other = steps;
  // Changing only the last step's codes must make the lists unequal, so comparison has to reach
  // every step.
  other.back().success_codes = {1};
  EXPECT_NE(StepList(other), list);
  EXPECT_NE(StepList({steps[0]}), list);
  // A default-constructed list equals one built from an empty vector.
  EXPECT_EQ(StepList(), StepList(std::vector<PackageStep>{}));
}

// Appending to the copy leaves the original at one step, while both still hold equal first steps.
TEST(StepListTest, CopiesShareTheStepsUntilOneIsAddedTo) {
  const StepList first{PackageStep::default_step()};
  StepList copy = first;
  PackageStep more = PackageStep::default_step();
  more.id = "more";
  copy.push_back(more);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[1].id, "more");
  EXPECT_EQ(copy[0], first[0]);
}

// The packed list reads and writes as the list of steps it replaces: the same values, the same
// errors, the same text.
TEST(StepListTest, ReadsAndWritesAsAListOfSteps) {
  // Covers valid lists, a step-level error, a non-step element, a non-array value and a
  // nested-record error. For each, the packed reader's success, message and position must match
  // the vector's.
  const char* texts[] = {
      "[]",
      R"([{},{"id":"a","successCodes":["0","x"]},["args","hash"]])",
      R"([{"id":"a","id":"b"}])",
      R"([{},1])",
      R"({"id":"a"})",
      "null",
      R"([{"additionalFiles":[["f","u"]]}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const json::Document doc = json::Document::parse(text);
    const json::Ctx ctx{true, json::kNoPos};
    auto plain = json::Codec<std::vector<PackageStep>>::read(json::Val{&doc, 0}, ctx);
    auto packed = StepList::json_read(json::Val{&doc, 0}, ctx);
    ASSERT_EQ(packed.ok(), plain.ok());
    if (!plain) {
      EXPECT_EQ(packed.error().message, plain.error().message);
      EXPECT_EQ(packed.error().pos, plain.error().pos);
      continue;
    }
    EXPECT_EQ(packed->to_vector(), *plain);
    EXPECT_EQ(json::to_json(*packed), json::to_json(*plain));
  }
}

// A package of many small steps takes less room packed than as JSON; as PackageStep records it
// would take several times more.
TEST(StepListTest, ManySmallStepsTakeLessRoomThanTheirJson) {
  std::string text = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) text += ',';
    text +=
        fmt::format(R"({{"id":"step-{0:06}","title":"Part {0:06}","command":"Write-Output {0:06}",)"
                    R"("stepType":"ps1","successCodes":["0","1"]}})",
                    i);
  }
  text += "]";
  auto list = read_buffered(text);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 20000u);
  // Packed bytes must stay under half the JSON length, while 20000 unpacked PackageStep values
  // would take more than four times it.
  EXPECT_LT(list->held_bytes(), text.size() / 2);
  EXPECT_GT(20000 * sizeof(PackageStep), 4 * text.size());
  EXPECT_EQ((*list)[19999].command, "Write-Output 019999");
  EXPECT_EQ((*list)[19999].success_codes, (std::vector<std::int32_t>{0, 1}));
  // An empty step costs a byte and its place: under twice its JSON ("{},").
  std::string empty_steps = "[{}";
  for (int i = 1; i < 1000; ++i) empty_steps += ",{}";
  empty_steps += "]";
  auto empties = read_buffered(empty_steps);
  ASSERT_TRUE(empties);
  // For 1000 empty steps the bound is 1000 × (1 + 4) + 16 = 5016 bytes, against about 3000 bytes
  // of JSON.
  EXPECT_LE(empties->held_bytes(), 1000 * (1 + sizeof(std::uint32_t)) + 16);
}

}  // namespace
}  // namespace quarn::model::package
