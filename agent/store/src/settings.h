#pragma once

// The agent's settings module: its identity (device id and Ed25519 key pair), the built-in
// defaults, which settings may be reported to the backend, and the settings subcommands of the
// command line. The table itself and the settings record are in db/settings_db.h.

#include <boost/url/url.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/ed25519.h"

namespace quarn::settings {

// ---- identity ----

// A new device id: "dvc_" and 32 lower-case hexadecimal digits (16 bytes of the system's secure
// random source). A failing source is fatal: ERROR "Failed to generate device ID: ..." and a
// panic; there is no fallback value.
std::string generate_device_id();
std::string generate_device_id(const crypto::SecureRandomFn& random_bytes);

// A new device key pair text: the URL-safe base64, without padding, of the PEM text of a fresh
// Ed25519 private key (PKCS#8) followed by its public key (310 characters). A failing random
// source is fatal (ERROR and panic), never a predictable key.
std::string generate_keypair_pem();
std::string generate_keypair_pem(const crypto::SecureRandomFn& random_bytes);

// False for the private settings "device_keypair_pem" and "has_registered_device_id" (exact,
// case-sensitive), true for every other key.
bool is_public_setting(std::string_view key);

// ---- built-in defaults ----

// The data folder's "Downloads" folder.
std::filesystem::path default_download_location();
// The built-in backend base URL (https, path "/").
boost::urls::url default_dorvale_url();
// The built-in websocket URL (wss, path "/v2/device").
boost::urls::url default_sockets_url();

// ---- command-line subcommands ----
//
// Each runs on its own (no migration, no seeding, no logger), blocks on the database, and gives
// the text to print or an error whose display text goes to standard error (exit code 1).

// The stored value. Refuses "device_keypair_pem" (the private key is never printed); an unset or
// empty key gives "Setting '<key>' not found".
Result<std::string> run_get_setting(const std::string& key);
// Stores a value through the settings checks ("dorvale_public_key" must be the standard base64
// of a 32-byte key; "dorvale_public_key_id" is stored as given, even when unchanged).
Result<std::string> run_set_setting(const std::string& key, const std::string& value);
// Deletes the key's row; a key without a row is success.
Result<std::string> run_remove_setting(const std::string& key);
// Every stored setting but the private key, as a pretty JSON object.
Result<std::string> run_get_all_settings();
// Deletes the device id, the key pair and the registered id, so the next start makes a new
// identity and registers again.
Result<std::string> run_reset_device();

}  // namespace quarn::settings
