#include "model/settings/settings_messages.h"

#include "json/rules.h"

namespace quarn::model::settings {

namespace {

// ---- records ----

// A URL inside a record: a JSON string holding an absolute URL.
struct UrlValue {
  core::Url url;

  static json::Read<UrlValue> json_read(json::Val v, const json::Ctx& c) {
    auto text = json::read_string(v, c);
    if (!text) return core::fail(std::move(text).error());
    auto parsed = core::Url::parse(*text);
    if (!parsed) {
      return json::read_fail(parsed.error().message() + ": " + json::debug_quote(*text), c.at(v));
    }
    return UrlValue{std::move(*parsed)};
  }
  void json_write(json::Writer& w) const { w.string(url.href()); }
};

struct ConnectionConfigFields {
  std::optional<UrlValue> dorvale_url;
  std::optional<UrlValue> sockets_url;
};

const json::Record<UpdateInfo>& update_info_record() {
  static const json::Record<UpdateInfo> r(
      "UpdateInfo", {
                        json::field("latest_version", &UpdateInfo::latest_version),
                        json::field("latest_version_hash", &UpdateInfo::latest_version_hash),
                        json::field("latest_version_url", &UpdateInfo::latest_version_url),
                        json::field("device_id", &UpdateInfo::device_id),
                    });
  return r;
}

const json::Record<MigrateDevice>& migrate_device_record() {
  static const json::Record<MigrateDevice> r(
      "MigrateDevice", {
                           json::field("new_device_id", &MigrateDevice::new_device_id),
                           json::field("device_id", &MigrateDevice::device_id),
                       });
  return r;
}

const json::Record<GetSettings>& get_settings_record() {
  static const json::Record<GetSettings> r("GetSettings",
                                           {
                                               json::field("keys", &GetSettings::keys),
                                               json::field("device_id", &GetSettings::device_id),
                                           });
  return r;
}

const json::Record<SettingsKeyValue>& key_value_record() {
  static const json::Record<SettingsKeyValue> r("SettingsKeyValue",
                                                {
                                                    json::field("key", &SettingsKeyValue::key),
                                                    json::field("value", &SettingsKeyValue::value),
                                                });
  return r;
}

const json::Record<SetSettings>& set_settings_record() {
  static const json::Record<SetSettings> r("SetSettings",
                                           {
                                               json::field("settings", &SetSettings::settings),
                                               json::field("device_id", &SetSettings::device_id),
                                           });
  return r;
}

const json::Record<ConnectionConfigFields>& connection_config_record() {
  static const json::Record<ConnectionConfigFields> r(
      "ConnectionConfig", {
                              json::field("dorvale_url", &ConnectionConfigFields::dorvale_url),
                              json::field("sockets_url", &ConnectionConfigFields::sockets_url),
                          });
  return r;
}

std::optional<core::Url> take_url(std::optional<UrlValue>& v) {
  if (!v) return std::nullopt;
  return std::move(v->url);
}

}  // namespace

// ---- UpdateInfo ----

json::Read<UpdateInfo> UpdateInfo::json_read(json::Val v, const json::Ctx& c) {
  return update_info_record().read(v, c);
}
void UpdateInfo::json_write(json::Writer& w) const { update_info_record().write(w, *this); }
core::Result<UpdateInfo> UpdateInfo::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- MigrateDevice ----

bool MigrateDevice::is_for_device(std::string_view current_device_id) const {
  return device_id == current_device_id;
}

json::Read<MigrateDevice> MigrateDevice::json_read(json::Val v, const json::Ctx& c) {
  return migrate_device_record().read(v, c);
}
void MigrateDevice::json_write(json::Writer& w) const { migrate_device_record().write(w, *this); }
core::Result<MigrateDevice> MigrateDevice::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- MigrateDeviceAck ----

void MigrateDeviceAck::json_write(json::Writer& w) const {
  static const json::Record<MigrateDeviceAck> record(
      "MigrateDeviceAck", {
                              json::field("device_id", &MigrateDeviceAck::device_id),
                              json::field("event", &MigrateDeviceAck::event),
                              json::field("new_device_id", &MigrateDeviceAck::new_device_id),
                              json::field("status", &MigrateDeviceAck::status),
                          });
  record.write(w, *this);
}

std::string MigrateDeviceAck::serialize() const {
  std::string out;
  json::Writer w(out);
  json_write(w);
  return out;
}

// ---- GetSettings ----

json::Read<GetSettings> GetSettings::json_read(json::Val v, const json::Ctx& c) {
  return get_settings_record().read(v, c);
}
void GetSettings::json_write(json::Writer& w) const { get_settings_record().write(w, *this); }
core::Result<GetSettings> GetSettings::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- SettingsKeyValue ----

json::Read<SettingsKeyValue> SettingsKeyValue::json_read(json::Val v, const json::Ctx& c) {
  return key_value_record().read(v, c);
}
void SettingsKeyValue::json_write(json::Writer& w) const { key_value_record().write(w, *this); }
std::string SettingsKeyValue::serialize() const { return json::to_json(*this); }
core::Result<SettingsKeyValue> SettingsKeyValue::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- SetSettings ----

json::Read<SetSettings> SetSettings::json_read(json::Val v, const json::Ctx& c) {
  return set_settings_record().read(v, c);
}
void SetSettings::json_write(json::Writer& w) const { set_settings_record().write(w, *this); }
core::Result<SetSettings> SetSettings::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- ConnectionConfig ----

json::Read<ConnectionConfig> ConnectionConfig::json_read(json::Val v, const json::Ctx& c) {
  auto fields = connection_config_record().read(v, c);
  if (!fields) return core::fail(std::move(fields).error());
  ConnectionConfig out;
  out.dorvale_url = take_url(fields->dorvale_url);
  out.sockets_url = take_url(fields->sockets_url);
  return out;
}

void ConnectionConfig::json_write(json::Writer& w) const {
  ConnectionConfigFields fields;
  if (dorvale_url) fields.dorvale_url = UrlValue{*dorvale_url};
  if (sockets_url) fields.sockets_url = UrlValue{*sockets_url};
  connection_config_record().write(w, fields);
}

core::Result<ConnectionConfig> ConnectionConfig::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

}  // namespace quarn::model::settings
