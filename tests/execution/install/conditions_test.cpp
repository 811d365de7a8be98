// Package and step conditions: which outputs pass a test, how the conjunction combines them,
// and that every test runs. The script runner is scripted (the real one is the PowerShell
// runner, covered by its own tests and by the package run tests).

#include "execution/install/conditions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/logger/capture_logger.h"

namespace quarn::execution::install {
namespace {

using quarn::testing::CaptureLogger;
using system::shell::Output;

// Builds an Output with no stderr text, so only the exit code and stdout decide the case.
Output out(std::optional<std::int32_t> code, std::optional<std::string> stdout_text) {
  return Output{code, std::move(stdout_text), std::nullopt};
}

TEST(ConditionsTest, WhichOutputsPassATest) {
  struct Case {
    const char* name;
    Output output;
    bool passes;
  };
  // By these cases a test passes only with exit code 0 and stdout present whose text, with ASCII
  // and Unicode white space trimmed, ends in "true" in any letter case; "true." fails because the
  // full stop comes after it.
  const Case cases[] = {
      {"True and a line break", out(0, "True\r\n"), true},
      {"TRUE", out(0, "TRUE"), true},
      {"a sentence ending in true", out(0, "the answer is true"), true},
      {"surrounded by Unicode spaces", out(0, "\u00a0true\u2003\n"), true},
      {"false", out(0, "false"), false},
      {"true with a full stop", out(0, "true."), false},
      {"true but exit code 1", out(1, "true"), false},
      {"no exit code (stderr written)", Output{std::nullopt, "true", "warning"}, false},
      {"nothing printed", out(0, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(condition_output_passes(c.output), c.passes);
  }
}

// Answers each test script from a map (a missing script cannot be run) and records the calls.
struct ScriptedRunner {
  // Keyed by the exact script text handed to the runner.
  std::map<std::string, core::Result<Output>> answers;
  std::vector<std::string> calls;

  // The returned lambda captures this, so the ScriptedRunner must outlive every call; the script
  // is recorded before the lookup, so a script with no answer still counts as a run.
  ScriptRunner runner() {
    return [this](std::string script) -> core::Task<core::Result<Output>> {
      calls.push_back(script);
      auto it = answers.find(script);
      // The error stands for a runner that could not start, which the check logs as "Unable to
      // evaluate condition" and counts as a failed test.
      if (it == answers.end())
        co_return core::fail("powershell.exe: No such file or directory (2)");
      co_return it->second;
    };
  }
};

// Each pair is (id, script) but is stored as {script, id}, so the pairs below read id first.
model::package::PackageCondition conditions(
    std::string conj, std::vector<std::pair<std::string, std::string>> tests) {
  model::package::PackageCondition c;
  c.conj = std::move(conj);
  for (auto& [id, script] : tests) c.conditions.push_back({script, id});
  return c;
}

TEST(ConditionsTest, Combinations) {
  struct Case {
    const char* name;
    std::optional<model::package::PackageCondition> conditions;
    ConditionCheck expected;
    std::size_t runs;
    const char* error_line = nullptr;
  };
  using Ids = std::vector<std::string>;
  // The conjunction matches "and" in any case but not " and" with a leading space; an unknown
  // conjunction fails even when every test passes. The failed list keeps ids in test order,
  // duplicates included, and runs shows that every test runs even after one has failed.
  const Case cases[] = {
      {"no conditions", std::nullopt, {true, std::nullopt}, 0},
      {"empty test list, any conj", conditions("xor", {}), {true, std::nullopt}, 0},
      {"and, all pass", conditions("and", {{"a", "yes"}, {"b", "yes"}}), {true, std::nullopt}, 2},
      {"AND, second fails", conditions("AND", {{"a", "yes"}, {"b", "no"}}), {false, Ids{"b"}}, 2},
      {"And, both fail",
       conditions("And", {{"c1", "no"}, {"c2", "no"}}),
       {false, Ids{"c1", "c2"}},
       2},
      {"or, first fails", conditions("or", {{"a", "no"}, {"b", "yes"}}), {true, Ids{"a"}}, 2},
      {"or, all fail", conditions("or", {{"a", "no"}, {"b", "no"}}), {false, Ids{"a", "b"}}, 2},
      {"unknown conj, all pass",
       conditions(" and", {{"a", "yes"}}),
       {false, std::nullopt},
       1,
       "Unknown conjunction in package conditions:  and"},
      {"unknown conj, one fails",
       conditions("xor", {{"a", "no"}}),
       {false, Ids{"a"}},
       1,
       "Unknown conjunction in package conditions: xor"},
      {"a test that cannot run fails, the rest still run",
       conditions("or", {{"a", "missing"}, {"b", "yes"}}),
       {true, Ids{"a"}},
       2,
       "Unable to evaluate condition: powershell.exe: No such file or directory (2)"},
      {"duplicate ids each count",
       conditions("and", {{"a", "no"}, {"a", "no"}}),
       {false, Ids{"a", "a"}},
       2},
  };
  // A fresh logger, runner and runtime per case keep calls and log lines from leaking between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logs;
    ScriptedRunner scripted;
    // Only these two scripts have answers; any other script text takes the missing-script path.
    scripted.answers.emplace("yes", out(0, "True\r\n"));
    scripted.answers.emplace("no", out(0, "False\r\n"));
    core::Runtime runtime(1);
    const ConditionCheck check =
        runtime.block_on(check_conditions(c.conditions, scripted.runner()));
    EXPECT_EQ(check, c.expected);
    // Example: "unknown conj, all pass" expects {false, nullopt}, so failed_with_tests must be
    // false there while "or, all fail" makes it true.
    EXPECT_EQ(check.failed_with_tests(), !c.expected.passed && c.expected.failed.has_value());
    EXPECT_EQ(scripted.calls.size(), c.runs);
    if (c.error_line) {
      EXPECT_TRUE(logs.contains(logger::Level::Error, c.error_line));
    }
  }
}

}  // namespace
}  // namespace quarn::execution::install
