#pragma once

// Inside the store's SQLite layer: what a pooled connection holds, shared by the wrapper
// (store/db/connection.cpp) and the pool (store/db/db_pool.cpp). Not for the table modules.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/db/connection.h"
#include "store/db/db_error.h"

namespace quarn::store::db::db_pool::detail {

// A prepared statement kept by its connection, lent to one `Statement` at a time.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

struct RawConnection {
  // Prepared statements by text, so the table modules' fixed statements are parsed once per
  // connection instead of once per call. Looked up by the caller's text as it is (no copy);
  // entries stay where they are, so a lent statement points at its entry.
  static constexpr std::size_t kCacheSize = 64;

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  using Cache = std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>>;

  // The entries found last, by where the caller's text lies: the table modules pass constants,
  // so the same address and size usually mean the same text, which is then only compared, not
  // hashed. A text at a reused address (not a constant) fails the comparison and is looked up.
  struct Recent {
    const char* data = nullptr;
    std::size_t size = 0;
    Cache::value_type* entry = nullptr;
  };
  static constexpr unsigned kRecentBits = 6;
  static constexpr std::size_t kRecentSlots = std::size_t{1} << kRecentBits;

  sqlite3* db = nullptr;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  Cache cache;
  std::array<Recent, kRecentSlots> recent{};

  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  // The cached statement of that text when it is free (now lent out); none when there is none
  // or it is lent already (a second statement of the same text is then prepared apart).
  CachedStatement* take(std::string_view text);
  bool has(std::string_view text) const { return cache.find(text) != cache.end(); }
  // Keeps a newly prepared statement (lent out at once) while there is room.
  CachedStatement* keep(std::string_view text, sqlite3_stmt* stmt);
  static void give_back(CachedStatement& entry) noexcept;

  // Runs a statement whose rows, if any, are not wanted; gives SQLite's message on a failure.
  std::optional<std::string> run(const char* sql) noexcept;
  // Rolls back a transaction a caller left open (an early return), so the next user never
  // inherits it.
  void end_open_transaction() noexcept;

 private:
  // The cache entry of that text, if any (entries never move or go while the connection lives).
  Cache::value_type* find(std::string_view text);
  static std::size_t recent_index(std::string_view text);
  void remember(std::string_view text, Cache::value_type* entry);
};

// Opens one connection to `path`: links refused, extended result codes on, the busy time-out
// set, the header read (so a file that is not a database fails here, where the pool can tell it
// from a busy one) and synchronous NORMAL.
DbResult<std::unique_ptr<RawConnection>> open_connection(const std::string& path,
                                                         int busy_timeout_ms);

// Where a Connection goes back to when dropped: the pool.
struct ConnectionHome {
  virtual ~ConnectionHome() = default;
  virtual void put_back(std::unique_ptr<RawConnection> raw) noexcept = 0;

  // Lends `raw` out; it comes back to `home` when the Connection is dropped.
  static Connection lend(std::shared_ptr<ConnectionHome> home, std::unique_ptr<RawConnection> raw) {
    return Connection(std::move(home), std::move(raw));
  }
};

}  // namespace quarn::store::db::db_pool::detail
