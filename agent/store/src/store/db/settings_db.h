#pragma once

// The settings table: every setting of the agent is one row (key, text value). There is no
// configuration file. Values are stored exactly as given and parsed when read; a key without a
// row takes its built-in default or counts as unset.
//
// Every operation is synchronous (it blocks on SQLite) and borrows one pooled connection for one
// statement. Writes that come from outside (the backend's settings message, the command line) go
// through `validate_and_set`. Every setting, with its reading, default and check, is one row of
// settings_table.h; the value formats are in settings_values.h, the checks in settings_rules.h.
//
// Secrets: "device_keypair_pem" holds the device's private key and "proxy" may hold proxy
// credentials. Nothing here logs a value, and no error text carries the value of a key that
// `validate_and_set` refuses.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::store::db::settings_db {

inline constexpr std::string_view kTable = "settings";

// The value of `key`. None when the row is missing, its value is NULL, not text or empty, and on
// every failure (nothing is logged, so a failure cannot be told from an unset key).
std::optional<std::string> get(std::string_view key);

// Inserts the row or replaces its value, without any check. Errors: checkout or SQLite.
core::Status set(std::string_view key, std::string_view value);

// Inserts the row when the key has none; an existing row keeps its value (success).
core::Status insert_if_absent(std::string_view key, std::string_view value);

// Deletes the key's row; a key without a row is success.
core::Status remove(std::string_view key);

// Every row whose key and value are texts, by key ("SELECT key, value FROM settings"). Rows that
// cannot be read are left out; a failure while stepping ends the reading with the rows so far.
// Errors: checkout, prepare, query.
core::Result<std::map<std::string, std::string>> read_all();

}  // namespace quarn::store::db::settings_db
