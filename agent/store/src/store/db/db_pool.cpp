#include "store/db/db_pool.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data_dir.h"
#include "core/panic.h"
#include "logger/logger.h"
#include "platform/private_files.h"
#include "store/db/raw_connection.h"

namespace quarn::store::db::db_pool {

namespace {
constexpr std::string_view kLogTarget = "quarn::db::db_pool";

using Clock = std::chrono::steady_clock;

}  // namespace

namespace detail {

// Only a file another connection holds may open on a later attempt; a file that is not a
// database, damaged, unreadable or read-only stays so however long the pool waits.
bool worth_retrying(const DbError& e) {
  const int primary = e.sqlite_code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Opens the pooled connections: the database file's path and the busy time-out.
struct SqliteConnectionManager {
  std::string path;
  int busy_timeout_ms = 5000;

  DbResult<std::unique_ptr<RawConnection>> connect() const {
    return open_connection(path, busy_timeout_ms);
  }
};

// The process-wide pool.
struct DbPool final : ConnectionHome {
  SqliteConnectionManager manager;
  PoolOptions options;

  // Orders checkouts only: exclusive for writes, shared for reads; never held while a connection
  // is in use.
  std::shared_mutex checkout_lock;
  std::atomic<bool> poisoned{false};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::size_t total = 0;

  bool expired(const RawConnection& raw, Clock::time_point now) const {
    return now - raw.opened >= options.max_lifetime;
  }

  DbResult<Connection> get(const std::shared_ptr<DbPool>& self) {
    // One reading of the clock serves the bound and the age check of the usual checkout (an
    // idle connection at once); a checkout that waits reads it again.
    const auto start = Clock::now();
    const auto deadline = start + options.checkout_timeout;
    bool waited = false;
    std::optional<DbError> last_error;
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (!idle.empty()) {
        std::unique_ptr<RawConnection> raw = std::move(idle.back());
        idle.pop_back();
        lk.unlock();
        // A connection to a local file does not go stale as a network one does: no round trip
        // to check it, only its age.
        if (!expired(*raw, waited ? Clock::now() : start)) return lend(self, std::move(raw));
        // Too old: close it; its place is taken by a fresh one below.
        raw.reset();
        lk.lock();
        --total;
        continue;
      }
      if (total < options.max_size) {
        ++total;
        lk.unlock();
        auto raw = manager.connect();
        if (raw) return lend(self, std::move(*raw));
        last_error = std::move(raw).error();
        lk.lock();
        --total;
        if (!detail::worth_retrying(*last_error)) return core::fail(std::move(*last_error));
        if (Clock::now() >= deadline) break;
        // The file is busy: try again shortly, within the bound.
        const auto pause =
            std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now());
        cv.wait_for(lk, pause);
        waited = true;
        continue;
      }
      waited = true;
      if (cv.wait_until(lk, deadline) == std::cv_status::timeout && idle.empty() &&
          total >= options.max_size) {
        break;
      }
    }
    std::string text(kTimeoutText);
    if (last_error) text += ": " + last_error->display();
    return core::fail(DbError(DbErrorKind::Timeout, std::move(text)));
  }

  void put_back(std::unique_ptr<RawConnection> raw) noexcept override {
    // A caller left a transaction open (an early return): never hand it to the next user.
    raw->end_open_transaction();
    std::lock_guard<std::mutex> lk(mu);
    if (expired(*raw, Clock::now())) {
      raw.reset();
      --total;
    } else {
      idle.push_back(std::move(raw));
    }
    cv.notify_one();
  }
};

}  // namespace detail

namespace {

struct Global {
  std::mutex mu;
  std::shared_ptr<detail::DbPool> pool;
  std::optional<std::string> failure;
  PoolOptions options;
};

Global& global() {
  static Global g;
  return g;
}

// Creates the file readable by the agent alone when it does not exist yet (SQLite gives its
// -wal and -shm files the same mode); an existing one must be the agent's own regular file. A
// missing folder is left for the open to report.
DbStatus precreate_private_file(const std::string& path) {
  if (!std::filesystem::is_directory(std::filesystem::path(path).parent_path())) return {};
  auto made = platform::ensure_private_file(path);
  if (!made)
    return core::fail(DbError(DbErrorKind::Sqlite, made.error().display(), SQLITE_CANTOPEN));
  return {};
}

DbResult<std::shared_ptr<detail::DbPool>> create_pool(const PoolOptions& options) {
  auto core = std::make_shared<detail::DbPool>();
  core->manager.path = core::data_dir::database_file().string();
  core->manager.busy_timeout_ms = options.busy_timeout_ms;
  core->options = options;
  if (auto st = precreate_private_file(core->manager.path); !st)
    return core::fail(std::move(st).error());

  const auto deadline = Clock::now() + options.checkout_timeout;
  std::optional<DbError> last_error;
  bool journal_set = false;
  while (core->idle.size() < options.max_size) {
    auto raw = core->manager.connect();
    if (!raw) {
      last_error = std::move(raw).error();
      if (!detail::worth_retrying(*last_error)) return core::fail(std::move(*last_error));
      if (Clock::now() >= deadline) {
        return core::fail(DbError(DbErrorKind::Timeout,
                                  std::string(kTimeoutText) + ": " + last_error->display()));
      }
      std::this_thread::sleep_for(
          std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - Clock::now()));
      continue;
    }
    if (!journal_set) {
      // WAL is stored in the file, so one connection sets it for all. Readers then never block
      // the writer, and a commit costs no fsync of the main file.
      if (auto failed = (*raw)->run("PRAGMA journal_mode = WAL")) {
        QLOG_WARN("Unable to switch the database to WAL journal: {}", *failed);
      }
      journal_set = true;
    }
    core->idle.push_back(std::move(*raw));
    ++core->total;
  }
  return core;
}

std::shared_ptr<detail::DbPool> get_pool() {
  Global& g = global();
  std::lock_guard<std::mutex> lk(g.mu);
  if (g.failure) core::panic(*g.failure);
  if (!g.pool) {
    auto created = create_pool(g.options);
    if (!created) {
      std::string text = "Unable to start sqlite pool: " + created.error().display();
      QLOG_ERROR("{}", text);
      g.failure = text;
      core::panic(text);
    }
    g.pool = std::move(*created);
  }
  return g.pool;
}

DbResult<Connection> checkout(bool exclusive) {
  std::shared_ptr<detail::DbPool> pool = get_pool();
  auto guarded = [&]() -> DbResult<Connection> {
    if (pool->poisoned.load()) {
      return core::fail(DbError(DbErrorKind::PoisonedLock, std::string(kPoisonedText)));
    }
    try {
      if (pool->options.on_checkout) pool->options.on_checkout();
      return pool->get(pool);
    } catch (...) {
      pool->poisoned.store(true);
      throw;
    }
  };
  if (exclusive) {
    std::unique_lock<std::shared_mutex> lk(pool->checkout_lock);
    return guarded();
  }
  std::shared_lock<std::shared_mutex> lk(pool->checkout_lock);
  return guarded();
}

}  // namespace

DbResult<Connection> write_connection() { return checkout(true); }
DbResult<Connection> read_connection() { return checkout(false); }

// ---------------------------------------------------------------------------------------------
// Tests

namespace testing {

void reset_pool(PoolOptions options) {
  std::shared_ptr<detail::DbPool> old;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lk(g.mu);
    old = std::move(g.pool);
    g.pool.reset();
    g.failure.reset();
    g.options = std::move(options);
  }
  // `old` closes its idle connections here, outside the global lock.
}

std::size_t open_connections() {
  std::shared_ptr<detail::DbPool> pool;
  {
    Global& g = global();
    std::lock_guard<std::mutex> lk(g.mu);
    pool = g.pool;
  }
  if (!pool) return 0;
  std::lock_guard<std::mutex> lk(pool->mu);
  return pool->total;
}

}  // namespace testing

}  // namespace quarn::store::db::db_pool
