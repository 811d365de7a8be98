#pragma once

// Package and step conditions: small PowerShell tests that must report true before a package or
// a step runs. A test passes when its script exits with 0 and its output, lower-cased and
// trimmed, ends with "true"; the results combine by the conjunction "and" or "or" (any case).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "model/package/package_step.h"
#include "system/shell/powershell.h"

namespace quarn::execution::install {

struct ConditionCheck {
  bool passed = true;
  // The ids of the tests that failed, in test order; absent when none failed.
  std::optional<std::vector<std::string>> failed;

  // What the callers act on: the check did not pass and names at least one failed test. (An
  // unknown conjunction with every test passing fails the check without naming a test, and the
  // package or step runs.)
  bool failed_with_tests() const { return !passed && failed.has_value(); }
  friend bool operator==(const ConditionCheck&, const ConditionCheck&) = default;
};

// Runs one script and gives its output (the PowerShell runner; tests pass their own).
using ScriptRunner = std::function<core::Task<core::Result<system::shell::Output>>(std::string)>;

// True when one test's output counts as a pass.
bool condition_output_passes(const system::shell::Output& output);

// Evaluates `conditions`: none or an empty test list pass without running anything. Otherwise
// every test runs, one after the other, even once the outcome is settled; a test that cannot be
// run is logged at ERROR ("Unable to evaluate condition: ...") and counts as failed. An unknown
// conjunction is logged at ERROR ("Unknown conjunction in package conditions: ...") and fails
// the check. An empty `run` is the PowerShell runner.
core::Task<ConditionCheck> check_conditions(
    std::optional<model::package::PackageCondition> conditions, ScriptRunner run);

}  // namespace quarn::execution::install
