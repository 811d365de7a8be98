#pragma once

// The bodies of the settings, update and migration messages the backend sends over the
// websocket, and the record of a pending change of backend addresses:
//
//   update          {"latest_version":..,"latest_version_hash":..,"latest_version_url":..,
//                    "device_id":..|null}
//   migrate_device  {"new_device_id":..,"device_id":..}
//   get_settings    {"keys":[..],"device_id":..}
//   set_settings    {"settings":[{"key":..,"value":..|null},..],"device_id":..}
//   new_connection_config (a setting's value)  {"dorvale_url":..|null,"sockets_url":..|null}
//
// Every record also reads from the array of its values in declared order. Unknown keys are
// ignored, a declared key twice is refused. Readers return one error for the whole text (the
// message and its place); nothing is ever partly read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/url.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quarn::model::settings {

// The offer of another agent version.
struct UpdateInfo {
  std::string latest_version;
  std::string latest_version_hash;       // kept unchanged
  std::string latest_version_url;        // kept as text, not parsed
  std::optional<std::string> device_id;  // none: meant for any device

  static core::Result<UpdateInfo> deserialize(std::string_view text);
  static json::Read<UpdateInfo> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The order to continue under another device id.
struct MigrateDevice {
  std::string new_device_id;
  std::string device_id;  // the device the order is meant for

  // True when the order is meant for `current_device_id`: same length, same bytes (no case or
  // white-space folding).
  bool is_for_device(std::string_view current_device_id) const;

  static core::Result<MigrateDevice> deserialize(std::string_view text);
  static json::Read<MigrateDevice> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const MigrateDevice&, const MigrateDevice&) = default;
};

// The data of a "migrate_device_ack" reply: how far the migration got ("pending", "success",
// "failed") and its message. Written with keys in byte order.
struct MigrateDeviceAck {
  std::string device_id;
  std::string event;
  std::string new_device_id;
  std::string status;

  // The compact JSON text.
  std::string serialize() const;
  void json_write(json::Writer& w) const;
};

// A request for the values of some settings, in the order wanted (any texts).
struct GetSettings {
  std::vector<std::string> keys;
  std::string device_id;

  static core::Result<GetSettings> deserialize(std::string_view text);
  static json::Read<GetSettings> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const GetSettings&, const GetSettings&) = default;
};

// One setting: the key (checked by the store, not here) and its value as text. A value must be
// a JSON string or null; numbers travel as texts ("100").
struct SettingsKeyValue {
  std::string key;
  std::optional<std::string> value;  // none: null or absent

  static core::Result<SettingsKeyValue> deserialize(std::string_view text);
  static json::Read<SettingsKeyValue> json_read(json::Val v, const json::Ctx& c);
  // {"key":..,"value":..} with null for no value.
  void json_write(json::Writer& w) const;
  std::string serialize() const;
  friend bool operator==(const SettingsKeyValue&, const SettingsKeyValue&) = default;
};

// Settings to write, in the order given (possibly none). One bad element fails the whole record.
struct SetSettings {
  std::vector<SettingsKeyValue> settings;
  std::string device_id;

  static core::Result<SetSettings> deserialize(std::string_view text);
  static json::Read<SetSettings> json_read(json::Val v, const json::Ctx& c);
  void json_write(json::Writer& w) const;
  friend bool operator==(const SetSettings&, const SetSettings&) = default;
};

// New backend addresses; none keeps the current one. Each present value must be a string that
// parses as an absolute URL (`Url::parse`, any scheme); otherwise the whole record fails with the
// parser's description, ": " and the rejected text in double quotes.
struct ConnectionConfig {
  std::optional<core::Url> dorvale_url;
  std::optional<core::Url> sockets_url;

  static core::Result<ConnectionConfig> deserialize(std::string_view text);
  static json::Read<ConnectionConfig> json_read(json::Val v, const json::Ctx& c);
  // Each URL's serialisation (null for none). The agent stores the backend's own text, never
  // this.
  void json_write(json::Writer& w) const;
  friend bool operator==(const ConnectionConfig& a, const ConnectionConfig& b) {
    return a.dorvale_url == b.dorvale_url && a.sockets_url == b.sockets_url;
  }
};

}  // namespace quarn::model::settings
