/*
 * Keeps task bodies in a process-wide map keyed by task id, next to their durable task_track rows,
 * and hands the runners either the next sync task or a batch of async tasks. A runner first takes
 * rows from the store, then takes each cached body out of the map; bodies that are not cached are
 * fetched through a FetchTasks callable. Rows that have reached the execution-attempt limit are
 * ended with a "too many retries" result instead of being run. Failed fetches are counted per id
 * in a second map: a retryable failure is retried up to the limit, and any other outcome ends the
 * task with the failure's text. Each map has its own shared mutex, and store calls from coroutines
 * go through the blocking pool.
 */
#include "client/tasks_cache.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "logger/logger.h"
#include "model/results/shared_command_structs.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"

namespace quarn::tasks_cache {

namespace {

constexpr std::string_view kLogTarget = "quarn::tasks_cache";

// A row whose recorded attempts are 3 or more is passed to fail_after_retries and never returned
// to a runner.
constexpr std::uint8_t kMaxExecutionAttempts = 3;
// A retryable fetch failure is retried while the recorded count is below this.
constexpr std::uint8_t kMaxFetchRetries = 2;
constexpr std::string_view kTooManyRetries = "Retried unsuccessfully too many times";

using dorvale_client::DorvaleClientError;
using task_model::Task;
using TaskStatus = db::tasks_db::TaskStatus;

// The transparent hash, together with std::equal_to<>, lets find take a std::string_view without
// building a std::string; remove and the testing helpers rely on this.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// TASKS_CACHE: task id -> body.
struct BodyCache {
  std::shared_mutex mu;
  StringMap<Task> map;
};
// FETCH_ATTEMPTS: task id -> consecutive failed fetches (present only at 1 or 2).
struct FetchAttempts {
  std::shared_mutex mu;
  StringMap<std::uint8_t> map;
};

// Function-local statics are initialised on first use, and every caller in the process shares the
// same instance.
BodyCache& bodies() {
  static BodyCache cache;
  return cache;
}
FetchAttempts& attempts() {
  static FetchAttempts counts;
  return counts;
}

// The body is erased as it is returned, so each cached body is handed out at most once. A later
// take for the same id finds nothing, and the caller then fetches the body.
std::optional<Task> take_cached(const std::string& id) {
  auto& cache = bodies();
  std::unique_lock lock(cache.mu);
  auto it = cache.map.find(id);
  if (it == cache.map.end()) return std::nullopt;
  Task task = std::move(it->second);
  cache.map.erase(it);
  return task;
}

// The caller must already hold counts.mu. An id with no entry counts as 0 failures.
std::uint8_t read_count(FetchAttempts& counts, const std::string& id) {
  auto it = counts.map.find(id);
  return it == counts.map.end() ? std::uint8_t{0} : it->second;
}

void forget_count(const std::string& id) {
  auto& counts = attempts();
  std::unique_lock lock(counts.mu);
  counts.map.erase(id);
}

// Ends a task whose body could not be fetched: one InstallResult with the failure's text,
// whatever the task's kind.
void record_fetch_failure(const std::string& id, const TaskFailure& failure) {
  auto result =
      command::InstallResult::create(id, command::Outcome::errors({failure.message}), false);
  // signature_issue is true only for an InvalidSignature verification error, so only that case
  // stores SignatureIssue.
  const TaskStatus status =
      failure.signature_issue ? TaskStatus::SignatureIssue : TaskStatus::Failed;
  // A store failure is logged by the store; the row then stays Queued and is tried again.
  db::task_life::give_up({command::TaskResult(std::move(result))}, id, status);
}

void delete_row(const std::string& id) {
  auto deleted = db::task_life::forget(id);
  if (!deleted) QLOG_ERROR("Unable to delete task {}: {}", id, deleted.error().message());
}

}  // namespace

// ---- TaskFailure ----

TaskFailure TaskFailure::from_client_error(const DorvaleClientError& error) {
  using Kind = DorvaleClientError::Kind;
  // Builds {message, retry, signature_issue}. Network errors, Http errors and other verification
  // errors are retryable. An invalid signature is final and marked as a signature issue. Signing,
  // parsing and URL errors are final.
  switch (error.kind()) {
    case Kind::Network:
      return {"Network connection issue encountered: " + error.display(), true, false};
    case Kind::Verification:
      if (error.verify_error() == sigv4::VerifyError::InvalidSignature) {
        return {"Cryptographic signature verification failed", false, true};
      }
      return {"Network issue encountered - missing or invalid response headers", true, false};
    case Kind::Http:
      return {error.display(), true, false};
    case Kind::Signing:
    case Kind::Parsing:
    case Kind::UrlConstruction:
      return {error.display(), false, false};
  }
  // This line is reached only for a kind value outside the listed cases.
  return {error.display(), false, false};
}

FetchTasks fetch_with(std::shared_ptr<const dorvale_client::DorvaleClient> client) {
  // The lambda holds a copy of the shared_ptr, so the client lives as long as the callable.
  return [client = std::move(client)](std::vector<std::string> ids) {
    return client->get_tasks(std::move(ids));
  };
}

// ---- insert / remove ----

Result<std::uint64_t> insert(Task task) {
  // The store reports how many rows it inserted; callers treat 1 as new and 0 as already queued. A
  // store error returns before the cache is touched.
  auto inserted = db::task_life::queue(task.id, task.is_async, task.kind.name());
  if (!inserted) return fail(std::move(inserted).error());
  if (*inserted == 0) QLOG_DEBUG("Task {} already in the db", task.id);

  // The id is copied first because task is moved into the map below.
  const std::string id = task.id;
  bool replaced = false;
  {
    auto& cache = bodies();
    std::unique_lock lock(cache.mu);
    // If the id is already present, its stored body is overwritten: the body from the latest call
    // wins.
    replaced = !cache.map.insert_or_assign(id, std::move(task)).second;
  }
  if (replaced) QLOG_DEBUG("Task {} already in the cache", id);
  return *inserted;
}

void remove(std::string_view task_id) {
  auto& cache = bodies();
  std::unique_lock lock(cache.mu);
  auto it = cache.map.find(task_id);
  if (it != cache.map.end()) cache.map.erase(it);
}

// ---- the runners' side ----

rt::Task<std::optional<Task>> next_sync_task(
    std::shared_ptr<const dorvale_client::DorvaleClient> client) {
  FetchTasks fetch = fetch_with(std::move(client));
  co_return co_await next_sync_task(std::move(fetch));
}

rt::Task<std::optional<Task>> next_sync_task(FetchTasks fetch) {
  auto row = co_await rt::run_blocking(&db::task_life::take_next_sync);
  if (!row) co_return std::nullopt;
  const std::string id = row->id;

  std::optional<Task> cached = take_cached(id);
  // The body is taken out before the attempts check, so a row failed here also leaves no cached
  // body behind.
  if (row->attempts >= kMaxExecutionAttempts) {
    co_await rt::run_blocking(&fail_after_retries, id, row->type);
    co_return std::nullopt;
  }
  if (cached) co_return cached;

  std::vector<std::string> ids;
  ids.push_back(id);
  auto request = fetch(std::move(ids));
  auto fetched = co_await std::move(request);

  if (fetched) {
    // A successful but empty answer means the backend returned nothing for the id. The row is
    // deleted, the counter is cleared, and no task is returned.
    if (fetched->empty()) {
      QLOG_WARN("Task {} not found", id);
      co_await rt::run_blocking(&delete_row, id);
    }
    forget_count(id);
    if (fetched->empty()) co_return std::nullopt;
    co_return std::move(fetched->front());
  }

  // Example: the first retryable failure reads count 0 and stores 1, the second reads 1 and stores
  // 2, and the third reads 2, which is not below 2, so the counter is dropped and the failure is
  // recorded. Three failed fetches therefore end the task. A non-retryable failure ends it on the
  // first failure.
  const TaskFailure failure = TaskFailure::from_client_error(fetched.error());
  std::uint8_t count = 0;
  {
    auto& counts = attempts();
    std::shared_lock lock(counts.mu);
    count = read_count(counts, id);
  }
  QLOG_ERROR("Failed to fetch task {}: {} (retry: {}, fetch_attempts: {}, execution_attempts: {})",
             id, fetched.error().display(), failure.retry, count, row->attempts);
  if (failure.retry && count < kMaxFetchRetries) {
    auto& counts = attempts();
    std::unique_lock lock(counts.mu);
    counts.map.insert_or_assign(id, static_cast<std::uint8_t>(count + 1));
    co_return std::nullopt;
  }
  forget_count(id);
  co_await rt::run_blocking(&record_fetch_failure, id, failure);
  co_return std::nullopt;
}

rt::Task<std::optional<std::vector<Task>>> next_async_tasks(
    std::shared_ptr<const dorvale_client::DorvaleClient> client) {
  FetchTasks fetch = fetch_with(std::move(client));
  co_return co_await next_async_tasks(std::move(fetch));
}

rt::Task<std::optional<std::vector<Task>>> next_async_tasks(FetchTasks fetch) {
  co_return co_await next_async_tasks(std::move(fetch), db::tasks_db::kAsyncBatch);
}

rt::Task<std::optional<std::vector<Task>>> next_async_tasks(FetchTasks fetch, std::size_t most,
                                                            std::vector<std::string> running) {
  // Asks the store for at most `most` async rows, passing the ids in `running` along with the
  // request.
  auto taking = [most, &running] { return db::task_life::take_next_async(most, running); };
  auto rows = co_await rt::run_blocking(std::move(taking));
  if (!rows || rows->empty()) co_return std::nullopt;

  std::vector<Task> batch;
  std::vector<std::string> missing;
  for (const auto& row : *rows) {
    // Exhausted rows are failed one at a time and skipped. The remaining rows are split into
    // cached bodies and ids that still need fetching.
    if (row.attempts >= kMaxExecutionAttempts) {
      co_await rt::run_blocking(&fail_after_retries, row.id, row.type);
      continue;
    }
    if (auto cached = take_cached(row.id)) {
      batch.push_back(std::move(*cached));
    } else {
      missing.push_back(row.id);
    }
  }

  if (!missing.empty()) {
    // A single request covers every missing id, so one failure applies to all of them.
    auto request = fetch(missing);
    auto fetched = co_await std::move(request);
    if (!fetched) {
      const TaskFailure failure = TaskFailure::from_client_error(fetched.error());
      QLOG_ERROR("Failed to fetch async tasks: {} (retry: {})", fetched.error().display(),
                 failure.retry);
      // Decisions are made under a shared lock and then applied under a unique lock. Each id
      // follows the same 0, 1, 2 progression as in next_sync_task, and the ids that are given up
      // are recorded only after the lock is released.
      std::vector<std::pair<std::uint8_t, bool>> plan;  // (count, retried) per missing id
      plan.reserve(missing.size());
      auto& counts = attempts();
      {
        std::shared_lock lock(counts.mu);
        for (const auto& id : missing) {
          const std::uint8_t count = read_count(counts, id);
          plan.emplace_back(count, failure.retry && count < kMaxFetchRetries);
        }
      }
      std::vector<std::string> given_up;
      {
        std::unique_lock lock(counts.mu);
        for (std::size_t i = 0; i < missing.size(); ++i) {
          if (plan[i].second) {
            counts.map.insert_or_assign(missing[i], static_cast<std::uint8_t>(plan[i].first + 1));
          } else {
            counts.map.erase(missing[i]);
            given_up.push_back(missing[i]);
          }
        }
      }
      for (const auto& id : given_up) {
        co_await rt::run_blocking(&record_fetch_failure, id, failure);
      }
    } else {
      // A missing id that the backend did not return is deleted as not found. Counters are cleared
      // only for ids that came back.
      std::set<std::string> returned;
      for (const auto& task : *fetched) returned.insert(task.id);
      std::set<std::string> not_found;
      for (const auto& id : missing) {
        if (!returned.contains(id)) not_found.insert(id);
      }
      if (!not_found.empty()) co_await rt::run_blocking(&delete_missing, std::move(not_found));
      {
        auto& counts = attempts();
        std::unique_lock lock(counts.mu);
        for (const auto& id : returned) counts.map.erase(id);
      }
      // Fetched tasks are appended after the cached ones, so the batch lists cached bodies first.
      for (auto& task : *fetched) batch.push_back(std::move(task));
    }
  }

  // The result is none both when the store had no rows and when every row was exhausted, failed or
  // not found.
  if (batch.empty()) co_return std::nullopt;
  co_return batch;
}

void delete_missing(const std::set<std::string>& task_ids) {
  for (const auto& id : task_ids) {
    QLOG_INFO("Task {} not found", id);
    delete_row(id);
  }
}

void fail_after_retries(std::string_view task_id, std::string_view kind_name) {
  const std::string id(task_id);
  std::vector<command::TaskResult> results;
  // The kind name is compared exactly, so only "Install" and "Command" produce a result.
  if (kind_name == "Install") {
    results.emplace_back(command::InstallResult::create(
        id, command::Outcome::errors({std::string(kTooManyRetries)}), false));
  } else if (kind_name == "Command") {
    results.emplace_back(command::CommandResult::create(
        id, std::nullopt, std::string(kTooManyRetries), std::nullopt));
  }
  // Every other kind (SelfDestruct, CancelTask, Upgrade, or a name this agent does not know)
  // reports nothing, but still leaves the Queued state, so it never blocks the tasks behind it.
  db::task_life::give_up(results, id, TaskStatus::Failed);
}

// ---- testing ----

namespace testing {

// Each map is cleared under its own lock, one after the other, never under both at once.
void clear() {
  {
    auto& cache = bodies();
    std::unique_lock lock(cache.mu);
    cache.map.clear();
  }
  auto& counts = attempts();
  std::unique_lock lock(counts.mu);
  counts.map.clear();
}

bool is_cached(std::string_view task_id) {
  auto& cache = bodies();
  std::shared_lock lock(cache.mu);
  return cache.map.find(task_id) != cache.map.end();
}

std::size_t cached_count() {
  auto& cache = bodies();
  std::shared_lock lock(cache.mu);
  return cache.map.size();
}

// Returns nullopt for an absent id; a present id has a stored count of 1 or 2.
std::optional<std::uint8_t> fetch_attempts(std::string_view task_id) {
  auto& counts = attempts();
  std::shared_lock lock(counts.mu);
  auto it = counts.map.find(task_id);
  if (it == counts.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace testing

}  // namespace quarn::tasks_cache
