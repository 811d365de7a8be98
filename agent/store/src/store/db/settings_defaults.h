#pragma once

// The agent's identity (device id and Ed25519 key pair) and the built-in defaults of its
// settings: what the settings table is seeded and completed with. Apart from the settings
// commands, so the store can use them without the commands that use the store.

#include <filesystem>
#include <string>

#include "core/crypto/ed25519.h"
#include "core/url.h"

namespace quarn::store::db {

// ---- identity ----

// A new device id: "dvc_" and 32 lower-case hexadecimal digits (16 bytes of the system's secure
// random source). A failing source is fatal: ERROR "Failed to generate device ID: ..." and a
// panic; there is no fallback value.
std::string generate_device_id();
std::string generate_device_id(const core::crypto::SecureRandomFn& random_bytes);

// A new device key pair text: the URL-safe base64, without padding, of the PEM text of a fresh
// Ed25519 private key (PKCS#8) followed by its public key (310 characters). A failing random
// source is fatal (ERROR and panic), never a predictable key.
std::string generate_keypair_pem();
std::string generate_keypair_pem(const core::crypto::SecureRandomFn& random_bytes);

// ---- built-in defaults ----

// The data folder's "Downloads" folder.
std::filesystem::path default_download_location();
// The built-in backend base URL (https, path "/").
core::Url default_dorvale_url();
// The built-in websocket URL (wss, path "/v2/device").
core::Url default_sockets_url();

}  // namespace quarn::store::db
