#pragma once

// The life of a task in the store: the only writer of a task's task_track status and of its
// stored results. A task is queued when it arrives, started by a runner, finished with its
// results (one transaction), cancelled by the backend, given up by the tasks cache, and, once
// delivered, marked Notified; a result whose delivery kept failing is replaced by a failure
// report. The tables themselves (task_track in tasks_db, notifications in notify_db) only read,
// clean up and purge.
//
// Every call blocks on SQLite, except `finish_until_stored`, which runs its tries on the blocking
// pool and waits between them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "model/results/shared_command_structs.h"
#include "store/db/tasks_db.h"

namespace quarn::db::task_life {

using tasks_db::TaskStatus;
using tasks_db::TaskTrackRow;

// ---- queue and take ----

// Queues a task: 1 when the row was created, 0 when a row with that id already exists (left
// unchanged). Errors are returned, not logged.
Result<std::uint64_t> queue(std::string_view task_id, bool is_async, std::string_view kind);

// The oldest queued ordinary task; none when there is none or on a (logged) failure.
std::optional<TaskTrackRow> take_next_sync();
// Up to the `most` (at most tasks_db::kAsyncBatch) oldest queued asynchronous tasks that are not
// among the `running` ids; none when there is none or on a (logged) failure.
std::optional<std::vector<TaskTrackRow>> take_next_async(
    std::size_t most = tasks_db::kAsyncBatch, const std::vector<std::string>& running = {});

// Puts tasks left InProgress or Restarting by the last run back to Queued (at start-up). Logs a
// failure at ERROR ("Unexpected error updating tasks: ...").
void requeue_unfinished();

// ---- run ----

// What start() and finish() did.
enum class Step {
  Done,     // the row moved (or, for finish, the results were stored)
  NoRow,    // no row has that id: finish stores the results all the same, start changes nothing
  Refused,  // the task has already ended (Done, Failed, SignatureIssue, Notified): a cancel came
            // first, and nothing was written
};

// Sets the task InProgress and counts one start (up to 255), unless it has already ended (a
// cancel that came while its body was fetched), which gives Refused: the task must not run.
// Errors are returned.
Result<Step> start(std::string_view task_id);

// Sets the task Restarting and takes one start back (not below 0): a reboot in the middle of a
// package is not an attempt. Errors are returned.
Result<std::uint64_t> restarting(std::string_view task_id);

// Stores results that do not end the task (a progress event, an acknowledgement), all or none. The
// run goes on either way, so a failure is only logged, at ERROR ("Unexpected error inserting task
// notifications. Error: ...").
void store_results(const std::vector<command::TaskResult>& results);
// Stores one progress event of a task (no status code) through store_results().
void store_progress(std::string_view task_id, const std::optional<std::string>& package_step_id,
                    std::string_view body);

// Stores a run's final results and sets the task's status, in one transaction; a task id without
// a row stores the results and changes no status (Step::NoRow). A task that has already ended (a
// cancel stored its status and results) keeps them: nothing is written (Step::Refused). A failure
// rolls both back and is returned (not logged), so the caller can keep the results and try again.
Result<Step> finish(const std::vector<command::TaskResult>& results, std::string_view task_id,
                    TaskStatus status);

// How a task ends when one of its package steps ends it: its final records and status.
struct TaskEnd {
  std::vector<command::TaskResult> records;
  TaskStatus status = TaskStatus::Failed;
};

// Stores what one executed package step leaves, in one transaction: `step_id` as the task's last
// executed step, the step's `records` (its results and the walk's records about it) and, when the
// step ends the task, `end`'s records with its status. A process killed at any instant thus finds
// either none of it (the step runs again) or all of it (a resumed walk goes on after the step, or
// the task has already ended and is not resumed). A task that has already ended (a cancel came
// first) keeps its status: the mark and the step's records are stored, `end` is not
// (Step::Refused); a task without a row stores all of it (Step::NoRow). A failure rolls all of it
// back and is returned, not logged.
Result<Step> record_step(std::string_view task_id, std::string_view step_id,
                         const std::vector<command::TaskResult>& records,
                         const std::optional<TaskEnd>& end);

// How `finish_until_stored` waits between tries.
struct StoreRetry {
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds max_wait = std::chrono::seconds(60);
  // An ERROR line at most this often for one task; the tries in between are counted in it.
  std::chrono::nanoseconds log_every = std::chrono::seconds(10);
};

// finish() until the results are stored: a failure (a full disk, a locked or read-only file) keeps
// the results here and tries again, waiting twice as long each time up to `max_wait`. A task
// that has already ended keeps its status and results (an INFO line says so). The task
// stays as it was (InProgress for a run) meanwhile, so no runner takes it again. Each failure is
// logged at ERROR ("Unable to store the results of task ...: ...; trying again in ..."), at most
// once per `log_every`. Ends when stored, or when the caller drops it (a cancelled run).
rt::Task<void> finish_until_stored(std::vector<command::TaskResult> results, std::string task_id,
                                   TaskStatus status, StoreRetry retry);

// ---- end otherwise ----

// Ends a task the runners gave up (its body could not be fetched, or it was tried too often) with
// these results and status, in one transaction. A failure is logged at ERROR ("Unexpected error in
// insert_finished task notifications. Error: ..."); the row then stays Queued and is tried again,
// so there is nothing for the caller to do.
void give_up(const std::vector<command::TaskResult>& results, std::string_view task_id,
             TaskStatus status);

// A CancelTask from the backend: the target ends Failed with these results, the cancel task
// itself Done with its own. Each step's failure is logged at ERROR as give_up's, and the next
// step still runs.
void cancel(std::string_view target_id, const std::vector<command::TaskResult>& target_results,
            std::string_view cancel_task_id,
            const std::vector<command::TaskResult>& cancel_results);

// Deletes the task's row (a task the backend no longer has, an Upgrade about to restart the
// agent); gives the number of rows deleted. Errors are returned.
Result<std::uint64_t> forget(std::string_view task_id);

// ---- after delivery ----

// After a delivery: sets the tasks of these result rows that are Done or Failed to Notified, then
// deletes the rows, in one transaction. Row ids above the signed 64-bit range are refused before
// anything runs. A failure rolls back and is logged at ERROR ("Failed deleting tasks: ..."); the
// rows stay and go out again with the same idempotency keys, so there is nothing for the caller
// to do.
void delivered(const std::vector<std::uint64_t>& rowids);

// Replaces a stored result whose delivery kept failing (10 or more attempts), so the backend
// still learns that the task failed: a CommandResult becomes a new CommandResult with the error
// "Failed to notify"; an InstallResult a new InstallResult with the errors ["Failed to notify"]
// and pendingSync false; both are stored with the task marked Failed. A ProgressEvent is
// dropped. The old row `row_id` is deleted only once the replacement was stored (or when nothing
// replaces it), so a failing store never loses the result: the row stays for the next pass (logged
// at ERROR as give_up's failure, then at WARN "Keeping notification ...").
void replace_undeliverable(const command::TaskResult& result, std::uint64_t row_id);

namespace testing {
// Any status, as a row may hold it after a crash or an older agent; InProgress counts a start and
// Restarting takes one back, as start() and restarting() do.
Result<std::uint64_t> set_status(std::string_view task_id, TaskStatus status);
}  // namespace testing

}  // namespace quarn::db::task_life
