// Replacing a result whose delivery kept failing. Kept apart from the records so that reading and
// writing results needs no store.

#include "db/record_failed_result.h"

#include "db/notify_db.h"
#include "db/tasks_db.h"
#include "logger/logger.h"

namespace quarn::command {

namespace {
constexpr std::string_view kLogTarget = "quarn::command::shared_command_structs";
}  // namespace

void record_failed_result(const TaskResult& result, std::uint64_t row_id) {
  std::optional<TaskResult> replacement;
  switch (result.value().index()) {
    case 0:
      replacement = CommandResult::create(result.id(), std::nullopt, "Failed to notify", std::nullopt);
      break;
    case 1:
      replacement = InstallResult::create(result.id(), Outcome::errors({"Failed to notify"}), false);
      break;
    default:
      break;  // a progress event is only dropped
  }
  if (replacement) {
    const std::vector<TaskResult> results{std::move(*replacement)};
    if (auto stored = db::notify_db::insert_finished(results, result.id(), db::tasks_db::TaskStatus::Failed);
        !stored) {
      // The store logged why; deleting now would lose the task's only result.
      QLOG_WARN("Keeping notification {} for the next delivery pass: its replacement was not stored",
                row_id);
      return;
    }
  }
  db::notify_db::delete_row(row_id);
}

}  // namespace quarn::command
