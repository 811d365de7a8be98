#pragma once

// The agent's settings module: which settings may be reported to the backend, and the settings
// subcommands of the command line. The identity and the built-in defaults are in
// store/db/settings_defaults.h; the table itself and the settings record in store/db/settings_db.h.

#include <string>
#include <string_view>

#include "core/error.h"
#include "store/db/settings_defaults.h"

namespace quarn::store::commands {

// ---- reporting ----

// False for the private settings "device_keypair_pem" and "has_registered_device_id" (exact,
// case-sensitive), true for every other key.
bool is_public_setting(std::string_view key);

// ---- command-line subcommands ----
//
// Each runs on its own (no migration, no seeding, no logger), blocks on the database, and gives
// the text to print or an error whose display text goes to standard error (exit code 1).

// The stored value. Refuses "device_keypair_pem" (the private key is never printed); an unset or
// empty key gives "Setting '<key>' not found".
core::Result<std::string> run_get_setting(const std::string& key);
// Stores a value through the settings checks ("dorvale_public_key" must be the standard base64
// of a 32-byte key; "dorvale_public_key_id" is stored as given, even when unchanged). A refusal,
// "Couldn't change setting '<key>': <why>", shows the key and the value escaped
// (core::shown_escaped). A refused download location says why after the value: "...got: /srv/dl:
// '/srv' may be written by other accounts (mode 0775)"
// (settings_db::check_download_location_saying_why).
core::Result<std::string> run_set_setting(const std::string& key, const std::string& value);
// Deletes the key's row; a key without a row is success.
core::Result<std::string> run_remove_setting(const std::string& key);
// Every stored setting but the private key, as a pretty JSON object (json/writer.h), where a C1
// control or a line or paragraph separator in a value is written as JSON's escape ("\u0085",
// "\u2028") instead of as it is, so that no value can end a line or drive the terminal.
core::Result<std::string> run_get_all_settings();
// Deletes the device id, the key pair and the registered id, so the next start makes a new
// identity and registers again.
core::Result<std::string> run_reset_device();

}  // namespace quarn::store::commands
