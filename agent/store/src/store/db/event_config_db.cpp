/*
 * Reads the whole events_config table on a read checkout, stepping row by row and keeping each row
 * whose four columns convert; a failed step discards everything read so far.
 */
#include "store/db/event_config_db.h"

#include "store/db/db_pool.h"

namespace quarn::store::db::event_config_db {

std::optional<std::vector<EventConfig>> get_all() {
  auto conn = db_pool::read_connection();
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare("SELECT name, query, code, channel_path FROM events_config");
  if (!stmt) return std::nullopt;  // most often: the table does not exist
  std::vector<EventConfig> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    auto name = stmt->text(0);
    auto query = stmt->text(1);
    auto code = stmt->int32(2);
    auto channel = stmt->text(3);
    // A row with a NULL, a wrong storage class or a code outside 32 bits is passed over and the
    // scan goes on.
    if (!name || !query || !code || !channel) continue;
    rows.push_back(EventConfig{std::move(*name), std::move(*query), *code, std::move(*channel)});
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

}  // namespace quarn::store::db::event_config_db
