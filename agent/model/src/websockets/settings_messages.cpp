/*
 * Reads and writes the settings, update and device-migration messages of the websocket channel,
 * and parses the absolute URLs they carry. Each message type's json_read, json_write and
 * deserialize hand off to a function-local static Record, which binds each JSON key to a member.
 * URL fields go through UrlValue, which parses with parse_absolute_url. That function first
 * rewrites the text with url_standard_to_uri, then parses the result with Boost.URL and normalises
 * the special schemes: lowercase scheme and host, no default port, and at least a "/" path.
 * ConnectionConfig converts between its urls::url members and that UrlValue-based record in both
 * directions.
 */
#include "websockets/settings_messages.h"

#include <array>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "utils/json_rules.h"
#include "websockets/url_standard.h"

namespace quarn::websockets {

namespace {

namespace json = utils::json;
namespace urls = boost::urls;

// ---- URLs ----

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
// The schemes a browser's parser treats as hierarchical network addresses.
constexpr std::array<SpecialScheme, 5> kSpecialSchemes = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// Linear search. Any scheme not listed, "file" included, returns null, and parse_absolute_url then
// leaves that URL without host, port or path normalisation.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast through unsigned char keeps bytes above 0x7F out of std::tolower's undefined negative
  // range.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// ---- records ----

// A URL inside a record: a JSON string holding an absolute URL.
struct UrlValue {
  urls::url url;

  // Fails on a non-string value. Otherwise the text must parse as an absolute URL, and the error
  // joins the reason with the quoted text at the value's position.
  static json::Read<UrlValue> json_read(json::Val v, const json::Ctx& c) {
    auto text = json::read_string(v, c);
    if (!text) return fail(std::move(text).error());
    auto parsed = parse_absolute_url(*text);
    if (!parsed) {
      return json::read_fail(parsed.error().message() + ": " + json::debug_quote(*text), c.at(v));
    }
    return UrlValue{std::move(*parsed)};
  }
  void json_write(json::Writer& w) const { w.string(std::string_view(url.buffer())); }
};

// The wire shape of ConnectionConfig, with each URL held as an optional UrlValue so the record can
// read and write it as a string.
struct ConnectionConfigFields {
  std::optional<UrlValue> dorvale_url;
  std::optional<UrlValue> sockets_url;
};

// Each record is built once, on first call, and both reading and writing of the message go through
// the same key list.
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

// ConnectionConfig is read into these fields first; ConnectionConfig::json_read then moves the
// URLs out of them.
const json::Record<ConnectionConfigFields>& connection_config_record() {
  static const json::Record<ConnectionConfigFields> r(
      "ConnectionConfig", {
                              json::field("dorvale_url", &ConnectionConfigFields::dorvale_url),
                              json::field("sockets_url", &ConnectionConfigFields::sockets_url),
                          });
  return r;
}

// Moves the parsed URL out, which leaves the wrapper's url moved-from. An absent value stays
// absent.
std::optional<urls::url> take_url(std::optional<UrlValue>& v) {
  if (!v) return std::nullopt;
  return std::move(v->url);
}

}  // namespace

// Returns a Boost.URL holding the absolute form of `given`, with special schemes normalised, or a
// short reason string when either the standard reader or Boost.URL refuses it.
Result<urls::url> parse_absolute_url(std::string_view given) {
  // The standard's reading first (it accepts and rewrites what RFC 3986 refuses); Boost.URL then
  // holds the result and checks what the two agree on.
  auto prepared = url_standard_to_uri(given);
  // This failure carries the standard reader's own reason, for instance "relative URL without a
  // base".
  if (!prepared) return fail(std::move(prepared).error());
  const std::string_view text = *prepared;
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    // Name the part at fault where it can be told from the text; the parser's own code says
    // little ("leftover", "mismatch").
    const std::size_t colon = text.find(':');
    // The text came from url_standard_to_uri, which always writes "scheme:" first, so this colon
    // is the scheme's.
    const std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      // The authority ends at the first "/", "?" or "#".
      authority = authority.substr(0, authority.find_first_of("/?#"));
      // If the authority alone parses, the fault lies in the path, query or fragment.
      if (urls::parse_authority(authority)) return fail("invalid URL character");
      // Drops any userinfo. Without an "@", rfind gives npos, and npos + 1 wraps to 0, so the
      // whole authority is kept.
      const std::string_view host_port = authority.substr(authority.rfind('@') + 1);
      if (host_port.find('[') != std::string_view::npos) return fail("invalid IPv6 address");
      const std::size_t port_colon = host_port.rfind(':');
      if (port_colon != std::string_view::npos) {
        // A port must be all digits; "h:8a" fails here.
        for (char ch : host_port.substr(port_colon + 1)) {
          if (!std::isdigit(static_cast<unsigned char>(ch))) return fail("invalid port number");
        }
      }
      // With brackets and port ruled out, the host name is what remains to blame.
      return fail("invalid domain character");
    }
    // There is no authority, so the fault is in an opaque path, query or fragment.
    return fail("invalid URL character");
  }

  // Boost.URL 1.81 reads "http://h:8x/" as port 8 and path "x/"; after an authority the path
  // must be empty or begin with "/".
  if (parsed->has_authority() && !parsed->encoded_path().empty() &&
      !parsed->encoded_path().starts_with('/')) {
    return fail(parsed->has_port() ? "invalid port number" : "invalid URL character");
  }

  // Copied into a mutable url so it can be normalised in place.
  urls::url url(*parsed);
  url.normalize_scheme();
  const std::string scheme(url.scheme());
  if (const SpecialScheme* special = special_scheme(scheme)) {
    if (!url.has_authority() || url.encoded_host().empty()) return fail("empty host");
    if (url.has_port()) {
      const std::string_view port = url.port();
      std::uint32_t number = 0;
      if (!port.empty()) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // Overflow, trailing non-digits and values above 65535 are all rejected alike.
        if (ec != std::errc() || end != port.data() + port.size() || number > 65535) {
          return fail("invalid port number");
        }
      }
      if (port.empty() || number == special->default_port) url.remove_port();
    }
    // Only registered names are lowercased; IP literal hosts keep their text.
    if (url.host_type() == urls::host_type::name) {
      url.set_encoded_host(lower(url.encoded_host()));
    }
    if (url.encoded_path().empty()) url.set_encoded_path("/");
  }
  // Dot segments are already resolved, by the standard's rules (which keep escapes such as
  // "%41" as written, unlike RFC 3986 normalisation).
  return url;
}

// ---- UpdateInfo ----

json::Read<UpdateInfo> UpdateInfo::json_read(json::Val v, const json::Ctx& c) {
  return update_info_record().read(v, c);
}
void UpdateInfo::json_write(json::Writer& w) const { update_info_record().write(w, *this); }
// Parses `text` as JSON, then reads the whole value with json_read. The other message types below
// follow the same pattern.
Result<UpdateInfo> UpdateInfo::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- MigrateDevice ----

bool MigrateDevice::is_for_device(std::string_view current_device_id) const {
  // An exact byte comparison, so any other id means the message is for another device.
  return device_id == current_device_id;
}

json::Read<MigrateDevice> MigrateDevice::json_read(json::Val v, const json::Ctx& c) {
  return migrate_device_record().read(v, c);
}
void MigrateDevice::json_write(json::Writer& w) const { migrate_device_record().write(w, *this); }
Result<MigrateDevice> MigrateDevice::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- MigrateDeviceAck ----

void MigrateDeviceAck::json_write(json::Writer& w) const {
  // This ack is only written here, never read; its record is built on the first call.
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
  // The Writer appends into `out`, which is returned once json_write has finished.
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
Result<GetSettings> GetSettings::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- SettingsKeyValue ----

json::Read<SettingsKeyValue> SettingsKeyValue::json_read(json::Val v, const json::Ctx& c) {
  return key_value_record().read(v, c);
}
void SettingsKeyValue::json_write(json::Writer& w) const { key_value_record().write(w, *this); }
std::string SettingsKeyValue::serialize() const { return json::to_json(*this); }
Result<SettingsKeyValue> SettingsKeyValue::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- SetSettings ----

json::Read<SetSettings> SetSettings::json_read(json::Val v, const json::Ctx& c) {
  return set_settings_record().read(v, c);
}
void SetSettings::json_write(json::Writer& w) const { set_settings_record().write(w, *this); }
Result<SetSettings> SetSettings::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

// ---- ConnectionConfig ----

json::Read<ConnectionConfig> ConnectionConfig::json_read(json::Val v, const json::Ctx& c) {
  // The URLs are read through the string-shaped fields first, so one bad URL fails the whole
  // message with that URL's reason.
  auto fields = connection_config_record().read(v, c);
  if (!fields) return fail(std::move(fields).error());
  ConnectionConfig out;
  out.dorvale_url = take_url(fields->dorvale_url);
  out.sockets_url = take_url(fields->sockets_url);
  return out;
}

void ConnectionConfig::json_write(json::Writer& w) const {
  ConnectionConfigFields fields;
  // Each URL is copied into a UrlValue so the record writes it as a string. Absent URLs are left
  // unset.
  if (dorvale_url) fields.dorvale_url = UrlValue{*dorvale_url};
  if (sockets_url) fields.sockets_url = UrlValue{*sockets_url};
  connection_config_record().write(w, fields);
}

Result<ConnectionConfig> ConnectionConfig::deserialize(std::string_view text) {
  return json::read_text(text, json_read);
}

}  // namespace quarn::websockets
