#include "store/commands/settings_commands.h"

#include <map>

#include "core/crypto/base64.h"
#include "core/crypto/utf8.h"
#include "core/shown_text.h"
#include "json/rules.h"
#include "json/writer.h"
#include "store/db/db_pool.h"
#include "store/db/settings_db.h"
#include "store/db/settings_table.h"

namespace quarn::store::commands {

namespace {

namespace setting = db::setting;

constexpr std::string_view kKeypairKey = setting::device_keypair_pem.key;
constexpr std::string_view kPublicKeyKey = setting::dorvale_public_key.key;
constexpr std::string_view kPublicKeyIdKey = setting::dorvale_public_key_id.key;
constexpr std::string_view kDownloadLocationKey = setting::download_location.key;

// The backend key replaces the built-in one at the next start, where anything but the standard
// base64 of 32 bytes is fatal; refusing it here keeps a typo from disabling the agent.
core::Status check_public_key(std::string_view value) {
  auto bytes = core::crypto::base64_decode(value);
  if (!bytes || bytes->size() != core::crypto::kEd25519PublicKeySize) {
    return core::fail(
        "Invalid dorvale_public_key, expects the standard base64 of a 32-byte Ed25519 public "
        "key, got: " +
        core::shown_escaped(value));
  }
  return {};
}

// The key id goes into the "X-KIV-Key-Ids" header of every signed request and of the websocket
// upgrade: an empty one is sent as is and refused by the backend at every attempt, a control
// character cannot go into a header at all, and bytes that are not UTF-8 would go there as they
// are, for the backend to read as it may.
core::Status check_public_key_id(std::string_view value) {
  const bool usable =
      !value.empty() && core::crypto::is_valid_utf8(value) && !core::holds_control_character(value);
  if (!usable) {
    return core::fail(
        "Invalid dorvale_public_key_id, expects a non-empty text without control characters, "
        "got: " +
        core::shown_escaped(value));
  }
  return {};
}

}  // namespace

bool is_public_setting(std::string_view key) {
  return key != setting::device_keypair_pem.key && key != setting::has_registered_device_id.key;
}

// ---- command-line subcommands ----

core::Result<std::string> run_get_setting(const std::string& key) {
  if (key == kKeypairKey) {
    return core::fail("Setting '" + key +
                      "' holds the device's private key; its value is not shown");
  }
  auto value = db::settings_db::get(key);
  if (!value) return core::fail("Setting '" + key + "' not found");
  return std::move(*value);
}

core::Result<std::string> run_set_setting(const std::string& key, const std::string& value) {
  core::Status st;
  if (key == kPublicKeyKey) {
    st = check_public_key(value);
    if (st) st = db::settings_db::set(key, value);
  } else if (key == kPublicKeyIdKey) {
    st = check_public_key_id(value);
    if (st) st = db::settings_db::set(key, value);
  } else if (key == kDownloadLocationKey) {
    // Refused for any reason, a download location has one text, the one the backend's settings
    // message logs; the operator who named the folder here is told why as well.
    st = db::settings_db::plain_text<db::settings_db::check_download_location_saying_why>(key,
                                                                                          value);
    if (st) st = db::settings_db::validate_and_set(key, value);
  } else {
    st = db::settings_db::validate_and_set(key, value);
  }
  if (!st) {
    return core::fail("Couldn't change setting '" + core::shown_escaped(key) +
                      "': " + st.error().display());
  }
  return "Setting '" + key + "' set to '" + value + "'";
}

core::Result<std::string> run_remove_setting(const std::string& key) {
  core::Status st = db::settings_db::remove(key);
  if (!st) return core::fail("Couldn't remove the setting '" + key + "': " + st.error().display());
  return "Setting '" + key + "' was removed";
}

core::Result<std::string> run_get_all_settings() {
  auto rows = db::settings_db::read_all();
  if (!rows) return core::fail("Couldn't retrieve settings: " + rows.error().display());
  rows->erase(std::string(kKeypairKey));
  // A value written into the table by hand, or taken by an earlier version, may hold a NEL or a
  // CSI: shown escaped, it can neither end a line nor drive the terminal.
  return json::with_line_breakers_escaped(json::to_json(*rows, json::Writer::Style::Pretty));
}

core::Result<std::string> run_reset_device() {
  auto reset = []() -> core::Status {
    auto conn = db::db_pool::write_connection();
    if (!conn) return core::fail(conn.error());
    auto stmt = conn->prepare("DELETE from " + std::string(db::settings_db::kTable) +
                              " WHERE key = 'device_id' OR key = 'device_keypair_pem' OR key = "
                              "'has_registered_device_id';");
    if (!stmt) return core::fail(stmt.error());
    auto done = stmt->execute();
    if (!done) return core::fail(done.error());
    return {};
  };
  core::Status st = reset();
  if (!st) return core::fail("Couldn't reset the device: " + st.error().display());
  return "Device was reset ('device_id', 'device_keypair_pem' and 'has_registered_device_id' "
         "will be regenerated on next run)";
}

}  // namespace quarn::store::commands
