/*
 * Runs single statements for the table modules. Each call checks out one pooled connection (write
 * for `write`, read for `count`), prepares the text and binds every given text to the placeholders
 * in order through bind_all. It then executes or steps once. The connection is released when the
 * function returns, and the first stage that fails hands its error back as it is.
 */
#include "store/db/queries.h"

#include "store/db/db_pool.h"

namespace quarn::store::db::queries {

namespace {

db_pool::DbStatus bind_all(db_pool::Statement& stmt,
                           std::initializer_list<std::string_view> texts) {
  // Placeholders count from 1, so texts {"a", "b"} go to the first and second `?`; binding stops
  // at the first failure.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto st = stmt.bind(index++, text); !st) return st;
  }
  return {};
}

}  // namespace

core::Result<std::uint64_t> write(std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
  auto conn = db_pool::write_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = bind_all(*stmt, texts); !st) return core::fail(std::move(st).error());
  auto changed = stmt->execute();
  if (!changed) return core::fail(std::move(changed).error());
  return *changed;
}

core::Result<std::uint64_t> count(std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
  auto conn = db_pool::read_connection();
  if (!conn) return core::fail(std::move(conn).error());
  auto stmt = conn->prepare(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  if (auto st = bind_all(*stmt, texts); !st) return core::fail(std::move(st).error());
  auto row = stmt->step();
  if (!row) return core::fail(std::move(row).error());
  // A step that succeeds without producing a row becomes an error rather than a count of zero.
  if (!*row) return core::fail("count gave no row");
  auto n = stmt->uint64(0);
  if (!n) return core::fail(std::move(n).error());
  return *n;
}

}  // namespace quarn::store::db::queries
