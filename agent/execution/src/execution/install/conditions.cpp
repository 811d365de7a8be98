/*
 * Runs each condition script of a package or step in turn and judges each output as a pass or a
 * fail. It then combines the failed test ids by the lower-cased conjunction into one
 * ConditionCheck.
 */
#include "execution/install/conditions.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "logger/logger.h"
#include "model/text/format_utils.h"

namespace quarn::execution::install {

namespace {
constexpr std::string_view kLogTarget = "quarn::install::package";

// Full Unicode lower-case mapping (ß stays, İ becomes i followed by a combining dot).
std::string to_lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the mapping free of any language's special rules.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool condition_output_passes(const system::shell::Output& output) {
  if (!output.exit_code || *output.exit_code != 0) return false;
  if (!output.stdout_text || output.stdout_text->empty()) return false;
  const std::string lowered = to_lower(*output.stdout_text);
  // Lower-casing first lets "TRUE" or "True" pass. Only the end counts, so an output of
  // "ok\ntrue\n" passes too.
  return core::trim_unicode_space(lowered).ends_with("true");
}

core::Task<ConditionCheck> check_conditions(
    std::optional<model::package::PackageCondition> conditions, ScriptRunner run) {
  ConditionCheck check;
  if (!conditions || conditions->conditions.empty()) co_return check;
  if (!run) run = system::shell::run_script;

  std::vector<std::string> failed;
  for (const auto& test : conditions->conditions) {
    // A copy, because the runner takes its script by value and the test must stay intact.
    std::string script = test.test;
    core::Result<system::shell::Output> output = co_await run(std::move(script));
    bool passed = false;
    if (!output) {
      QLOG_ERROR("Unable to evaluate condition: {}", output.error().message());
    } else {
      passed = condition_output_passes(*output);
    }
    if (!passed) failed.push_back(test.id);
  }

  const std::string conj = to_lower(conditions->conj);
  if (conj == "and") {
    check.passed = failed.empty();
  } else if (conj == "or") {
    // One pass is enough: with three tests and two failures, 2 < 3 passes.
    check.passed = failed.size() < conditions->conditions.size();
  } else {
    QLOG_ERROR("Unknown conjunction in package conditions: {}", conditions->conj);
    check.passed = false;
  }
  // Left absent when nothing failed, so failed_with_tests() stays false.
  if (!failed.empty()) check.failed = std::move(failed);
  co_return check;
}

}  // namespace quarn::execution::install
