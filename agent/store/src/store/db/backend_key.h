#pragma once

// The backend key as the agent's store keeps it: the settings "dorvale_public_key_id" and
// "dorvale_public_key" replace the built-in key id and public key. The signing code below the
// store reads them through the source handed down here.

#include <optional>
#include <string>
#include <string_view>

namespace quarn::store::db::backend_key {

// The value stored for `key` in the settings table of the agent database, or none when the file
// does not exist or cannot be opened or read, the row is missing, or its value is NULL or not
// text. Opens the file read-only with a connection of its own (never creates it, needs no pool);
// a stored empty text is returned as it is. Blocks for the database work (busy time-out
// 5000 ms). Logs nothing.
std::optional<std::string> stored_setting(std::string_view key);

// Makes the signing code read the backend key settings with `stored_setting` at their first use.
void hand_down();

}  // namespace quarn::store::db::backend_key
