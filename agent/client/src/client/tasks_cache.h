#pragma once

// The received-task cache: the full body of every task received over the websocket, kept in
// memory beside its durable queue row in task_track, so that a runner takes the body without
// asking the backend again. After a restart the cache is empty and the bodies of queued rows are
// fetched by id.
//
// The two "next" operations also decide when a queued task is given up: after three execution
// attempts, at once on a fetch failure that is not worth retrying, or on the third retryable
// fetch failure in a row. A given-up task leaves the Queued state, so it never blocks the tasks
// behind it, and gets a failure result in the notifications table (except the kinds that report
// nothing when given up after three attempts: see `fail_after_retries`).
//
// Both maps (bodies by id, consecutive fetch failures by id) live for the whole process, each
// behind its own read/write lock that is held for one map operation only and never across an
// await. `insert`, `delete_missing` and `fail_after_retries` block briefly on SQLite on the calling
// thread; the two "next" operations run their store work on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/error.h"
#include "core/runtime.h"
#include "model/task_model.h"

namespace quarn::tasks_cache {

// The summary of a failed body fetch.
struct TaskFailure {
  std::string message;           // the error text of the task's failure result
  bool retry = false;            // the fetch may be tried again
  bool signature_issue = false;  // the answer failed verification: status SignatureIssue

  // Network: retry; a signature mismatch: no retry, signature issue; other verification
  // failures (missing or malformed headers): retry; HTTP errors: retry; signing, parsing and URL
  // failures: no retry.
  static TaskFailure from_client_error(const dorvale_client::DorvaleClientError& error);

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

// How the runners fetch task bodies by id (the backend client's `get_tasks`; a test's fake).
using FetchTasks = std::function<
    rt::Task<Result<std::vector<task_model::Task>, dorvale_client::DorvaleClientError>>(
        std::vector<std::string>)>;

// `client->get_tasks`, keeping the client alive for as long as the function lives.
FetchTasks fetch_with(std::shared_ptr<const dorvale_client::DorvaleClient> client);

// Queues a received task: inserts its task_track row (Queued, kind name, isAsync) unless one
// exists, then caches the body, replacing one cached under the same id. Gives the number of rows
// inserted (1 new, 0 known); a store error is returned at once and nothing is cached.
Result<std::uint64_t> insert(task_model::Task task);

// Drops the cached body of the task, if any (a cancelled task).
void remove(std::string_view task_id);

// The next ordinary task to run: the oldest queued ordinary row's body, from the cache or
// fetched by id. None when nothing is queued, when the task was given up (three attempts, or a
// failed fetch that is not retried), when a fetch failed and will be retried at a later call,
// or when the backend does not know the task (its row is then deleted).
rt::Task<std::optional<task_model::Task>> next_sync_task(
    std::shared_ptr<const dorvale_client::DorvaleClient> client);
rt::Task<std::optional<task_model::Task>> next_sync_task(FetchTasks fetch);

// The next batch of asynchronous tasks, from the `most` (at most 10) oldest queued rows: cached
// bodies in row order, then the bodies fetched (in one request) for the rows that missed the
// cache. Rows are given up as by `next_sync_task`; unknown ids are deleted. None when the batch is
// empty.
rt::Task<std::optional<std::vector<task_model::Task>>> next_async_tasks(
    std::shared_ptr<const dorvale_client::DorvaleClient> client);
rt::Task<std::optional<std::vector<task_model::Task>>> next_async_tasks(FetchTasks fetch);
// The same from at most `most` rows, passing over the tasks that are running already (`running`):
// a run whose InProgress could not be stored still reads Queued and is not taken twice.
rt::Task<std::optional<std::vector<task_model::Task>>> next_async_tasks(
    FetchTasks fetch, std::size_t most, std::vector<std::string> running = {});

// Deletes the queue rows of tasks the backend did not return (INFO "Task <id> not found" each).
// No result is recorded for them.
void delete_missing(const std::set<std::string>& task_ids);

// Gives a task up after too many attempts: marks it Failed, together with an InstallResult (for
// "Install") or a CommandResult (for "Command") with the error "Retried unsuccessfully too many
// times"; any other kind gets no result. One transaction; a store failure is logged and leaves the
// row Queued for the next call.
void fail_after_retries(std::string_view task_id, std::string_view kind_name);

namespace testing {
// Empties both maps.
void clear();
bool is_cached(std::string_view task_id);
std::size_t cached_count();
// The recorded count of consecutive failed fetches (none: no count).
std::optional<std::uint8_t> fetch_attempts(std::string_view task_id);
}  // namespace testing

}  // namespace quarn::tasks_cache
