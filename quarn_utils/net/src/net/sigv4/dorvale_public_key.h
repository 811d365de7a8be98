#pragma once

// The backend's signing key as this agent trusts it: its key id (sent with signed requests) and
// its Ed25519 public key (checks the backend's signatures). Both are built in at build time and
// each can be replaced by a settings row ("dorvale_public_key_id", "dorvale_public_key"). Each is
// read from the database once per process, at its first use; a changed row counts from the
// next start.

#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"

namespace quarn::sigv4 {

// The value stored for `key` in the settings table of the agent database, or `fallback` when the
// file does not exist or cannot be opened or read, the row is missing, or its value is NULL or not
// text. Opens the file read-only with a connection of its own (never creates it); a stored empty
// text is returned as it is. Blocks for the database work (busy time-out 5000 ms). Logs nothing.
std::string get_setting_or(std::string_view key, std::string_view fallback);

// The backend key id: the setting "dorvale_public_key_id" when stored, else the built-in id.
// Computed on first use (concurrent first users wait for the one computation).
const std::string& dorvale_public_key_id();

// The backend public key: the setting "dorvale_public_key" when stored, else the built-in key
// text, decoded as strict standard base64 to exactly 32 bytes. A text that fails this is logged
// once at error level ("Public key is not valid: " and the reason) and panics ("Public key is
// not valid: ()"); the failure is kept, so every later call panics as well.
const crypto::Ed25519PublicKey& dorvale_public_key();

namespace testing {
// Forgets both once-only values so the next use reads the settings again. Tests only; not safe
// while another thread uses the values.
void reset_dorvale_public_key();
}  // namespace testing

}  // namespace quarn::sigv4
