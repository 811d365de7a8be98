#pragma once

// The backend's signing key as this agent trusts it: its key id (sent with signed requests) and
// its Ed25519 public key (checks the backend's signatures). Both are built in at build time and
// each can be replaced by a stored setting ("dorvale_public_key_id", "dorvale_public_key"), which
// the agent's store hands down through `set_key_setting_source`. Each is read once per process,
// at its first use; a changed setting counts from the next start.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"

namespace quarn::net::sigv4 {

// The stored replacement of a backend key setting, by its name ("dorvale_public_key_id",
// "dorvale_public_key"): the text as stored (an empty one too), or none when there is none or it
// cannot be read. Called at most once per setting and process, from any thread; may block.
using KeySettingSource = std::function<std::optional<std::string>(std::string_view setting)>;

// Where the first use of each value reads its setting. Without a source, or when it gives none,
// the built-in value serves. Values already read are kept; an empty source removes the source.
void set_key_setting_source(KeySettingSource source);

// The backend key id: the setting "dorvale_public_key_id" when stored, else the built-in id.
// Computed on first use (concurrent first users wait for the one computation).
const std::string& dorvale_public_key_id();

// The backend public key: the setting "dorvale_public_key" when stored, else the built-in key
// text, decoded as strict standard base64 to exactly 32 bytes. A text that fails this is logged
// once at error level ("Public key is not valid: " and the reason) and panics ("Public key is
// not valid: ()"); the failure is kept, so every later call panics as well.
const core::crypto::Ed25519PublicKey& dorvale_public_key();

namespace testing {
// Forgets both once-only values so the next use reads the settings again. Tests only; not safe
// while another thread uses the values.
void reset_dorvale_public_key();
}  // namespace testing

}  // namespace quarn::net::sigv4
