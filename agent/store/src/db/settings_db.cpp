#include "db/settings_db.h"

#include <algorithm>
#include <array>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <functional>

#include "core/data_dir.h"
#include "db/db_pool.h"
#include "settings_defaults.h"
#include "utils/json_rules.h"

namespace quarn::db::settings_db {

namespace {

constexpr std::string_view kLogTarget = "quarn::db::settings_db";

namespace json = utils::json;

std::string table_sql(std::string_view before, std::string_view after) {
  std::string sql(before);
  sql += kTable;
  sql += after;
  return sql;
}

Status execute_pair(std::string_view before, std::string_view key, std::string_view value) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(table_sql(before, " (key, value) VALUES (?, ?);"));
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(1, key); !st) return fail(st.error());
  if (auto st = stmt->bind(2, value); !st) return fail(st.error());
  if (auto done = stmt->execute(); !done) return fail(done.error());
  return {};
}

// ---- value formats ----

struct DurationFields {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

const json::Record<DurationFields>& duration_record() {
  static const json::Record<DurationFields> r("Duration",
                                              {
                                                  json::field("secs", &DurationFields::secs),
                                                  json::field("nanos", &DurationFields::nanos),
                                              });
  return r;
}

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The text as the contents of a JSON string: escapes decoded, a bare quote or control character
// refused.
Result<std::string> decode_as_json_string(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  quoted.append(text);
  quoted.push_back('"');
  return json::read_text(quoted,
                         [](json::Val v, const json::Ctx& c) { return json::read_string(v, c); });
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// ---- checks of validate_and_set ----

using Check = std::function<Status(std::string_view value)>;

Status refuse(std::string_view prefix, std::string_view value) {
  return fail(std::string(prefix) + std::string(value));
}

template <class T>
Check unsigned_in_range(T low, std::string_view prefix) {
  return [low, prefix](std::string_view value) -> Status {
    auto n = parse_unsigned<T>(value);
    if (!n || *n < low) return refuse(prefix, value);
    return {};
  };
}

Check u64_check(std::string_view prefix) { return unsigned_in_range<std::uint64_t>(0, prefix); }

// The folder itself without a trailing separator ("/srv/dl/" is "/srv/dl").
std::filesystem::path without_trailing_separator(std::filesystem::path p) {
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// True when `outer` holds `inner` somewhere below it (not when they are the same folder).
bool strictly_contains(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

}  // namespace

bool is_protected_download_location(const std::filesystem::path& path) {
  // The operating system's own folders, refused with everything below them ("lib*" too).
  static constexpr std::string_view kSystemTrees[] = {"bin", "boot", "dev", "etc", "proc", "root",
                                                      "run", "sbin", "sys", "usr", "var"};
  // Folders whose every entry belongs to someone (users, services, packages, mounts): refused
  // themselves, while a folder of its own below them is a fine download location.
  static constexpr std::string_view kSharedRoots[] = {"home", "media", "mnt", "opt", "srv", "tmp"};
  std::error_code ec;
  std::vector<std::filesystem::path> data = {without_trailing_separator(
      std::filesystem::absolute(data_dir::root(), ec).lexically_normal())};
  if (auto real = std::filesystem::weakly_canonical(data_dir::root(), ec); !ec) {
    data.push_back(without_trailing_separator(real));
  }
  std::vector<std::filesystem::path> forms = {without_trailing_separator(path.lexically_normal())};
  if (auto real = std::filesystem::weakly_canonical(path, ec); !ec) {
    forms.push_back(without_trailing_separator(real));
  }
  // Each form is judged on its own: a link below the data folder that leads into /etc is /etc.
  for (const auto& form : forms) {
    if (form == form.root_path() || form.relative_path().empty()) return true;
    bool inside_data = false;
    for (const auto& d : data) {
      if (d.empty()) continue;
      if (form == d || strictly_contains(form, d)) return true;
      inside_data = inside_data || strictly_contains(d, form);
    }
    // The agent's own folder may lie below a system folder (its default is under /var).
    if (inside_data) continue;
    const std::string top = form.relative_path().begin()->string();
    if (top.rfind("lib", 0) == 0) return true;
    for (auto system : kSystemTrees) {
      if (top == system) return true;
    }
    if (form.parent_path() == form.root_path()) {
      for (auto shared : kSharedRoots) {
        if (top == shared) return true;
      }
    }
  }
  return false;
}

namespace {

// On this platform a download location is an absolute POSIX path; it must name a folder that
// exists now, and one of its own: not the data folder or a folder holding it, not a system
// folder. Every refusal has the one text.
Status check_download_location(std::string_view value) {
  const std::filesystem::path path{std::string(value)};
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_directory(path, ec)) {
    return refuse("Invalid download location, expects absolute path, got: ", value);
  }
  if (is_protected_download_location(path)) {
    return refuse("Invalid download location, expects absolute path, got: ", value);
  }
  return {};
}

// A URL for `key` that the agent can use: it parses, and its scheme is one of the two that the
// connection made from it speaks (a backend address with another scheme, say "htps", would be
// stored and then fail at every attempt, for ever).
Check url_check(std::string_view key, std::string_view plain, std::string_view secure,
                std::string_view wanted) {
  return [key, plain, secure, wanted](std::string_view value) -> Status {
    // The parser refuses control characters too: the stored text is used as given.
    auto url = websockets::parse_absolute_url(value);
    if (!url) return refuse("Invalid url, expects a valid url, got: ", value);
    if (url->scheme() != plain && url->scheme() != secure) {
      return fail(fmt::format("Invalid {}, expects {}, got: {}", key, wanted, value));
    }
    return {};
  };
}

Status check_connection_config(std::string_view value) {
  auto config = websockets::ConnectionConfig::deserialize(value);
  if (!config) return fail("Could not parse new_connection_config: " + config.error().display());
  return {};
}

Status check_duration(std::string_view value) {
  if (!parse_duration(value)) {
    return refuse("Invalid max_events_debounce, expects a Duration, got: ", value);
  }
  return {};
}

Status check_log_level(std::string_view value) {
  if (!parse_log_level(value)) {
    return refuse("Invalid log_level, expects one of 'Off, Error, Warn, Info, Debug, Trace', got: ",
                  value);
  }
  return {};
}

Status check_log_provider(std::string_view value) {
  if (!parse_log_provider(value)) {
    return refuse("Invalid log_provider, expects one of 'Terminal, File, WinEventViewer', got: ",
                  value);
  }
  return {};
}

Status accept_any(std::string_view) { return {}; }

// The value as the refusal shows it: control characters escaped, so a refused value cannot
// forge a line of the log it is written to.
std::string shown_escaped(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// For a value that goes into a request header, a URL or a path: no control characters (a line
// break there would end the header and start one of the sender's choosing), then `check`.
Check without_control_characters(std::string_view key, Check check) {
  return [key, check = std::move(check)](std::string_view value) -> Status {
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        return fail(fmt::format("Invalid {}, expects a text without control characters, got: {}",
                                key, shown_escaped(value)));
      }
    }
    return check(value);
  };
}

struct SettableKey {
  std::string_view key;
  Check check;
};

// Every key a setting from outside may change, with its check. Anything else (the identity, the
// proxy, the download worker count, the backend key) is refused.
const std::vector<SettableKey>& settable_keys() {
  static const std::vector<SettableKey> keys = {
      {"download_location",
       without_control_characters("download_location", check_download_location)},
      {"max_events", unsigned_in_range<std::uint8_t>(
                         1, "Invalid max_events, expects an int in the range 1..=255, got: ")},
      {"max_events_debounce", check_duration},
      {"max_notifications",
       unsigned_in_range<std::uint16_t>(
           1, "Invalid max_notifications, expects an int in the range 1..=65535, got: ")},
      {"keep_downloads_for_minutes",
       u64_check("Invalid keep_downloads_for_minutes, expects an integer, got: ")},
      {"dorvale_url", url_check("dorvale_url", "http", "https", "an http or https URL")},
      {"sockets_url", url_check("sockets_url", "ws", "wss", "a ws or wss URL")},
      {"new_connection_config", check_connection_config},
      {"log_level", check_log_level},
      {"log_size", u64_check("Invalid log_size, expects an integer, got: ")},
      {"log_provider", check_log_provider},
      {"release_channel", without_control_characters("release_channel", accept_any)},
      {"concurrent_scans", u64_check("Invalid concurrent_scans, expects an integer, got: ")},
      {"socket_life_line_seconds",
       u64_check("Invalid socket_life_line_seconds, expects an integer, got: ")},
      {"telemetry_interval_seconds",
       u64_check("Invalid telemetry_interval_seconds, expects an integer, got: ")},
      {"updater_release_channel",
       without_control_characters("updater_release_channel", accept_any)},
      {"updater_polling_interval_seconds",
       u64_check("Invalid updater_polling_interval_seconds, expects an integer, got: ")},
  };
  return keys;
}

// ---- the manifest address ----

// One path segment that stands for exactly the given text: every byte but the unreserved ones
// percent-encoded, and a segment of only dots encoded whole so that no resolver takes it for "."
// or "..".
std::string encode_segment(std::string_view text) {
  if (text.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) out += "%2E";
    return out;
  }
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// How the loader takes one text value.
template <class T>
std::optional<T> number_of(const std::map<std::string, std::string>& rows, const char* key) {
  auto it = rows.find(key);
  if (it == rows.end()) return std::nullopt;
  return parse_unsigned<T>(it->second);
}

const std::string* text_of(const std::map<std::string, std::string>& rows, const char* key) {
  auto it = rows.find(key);
  return it == rows.end() ? nullptr : &it->second;
}

}  // namespace

// ---- value formats ----

std::chrono::nanoseconds Duration::to_nanoseconds() const {
  using ns = std::chrono::nanoseconds;
  constexpr auto kMax = static_cast<std::uint64_t>(ns::max().count());
  if (secs > (kMax - nanos) / kNanosPerSecond) return ns::max();
  return ns(static_cast<ns::rep>(secs * kNanosPerSecond + nanos));
}

Result<Duration> parse_duration(std::string_view text) {
  auto fields = json::read_text(
      text, [](json::Val v, const json::Ctx& c) { return duration_record().read(v, c); });
  if (!fields) return fail(std::move(fields).error());
  Duration d;
  const std::uint64_t carry = fields->nanos / kNanosPerSecond;
  if (fields->secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return fail("overflow deserializing Duration");
  }
  d.secs = fields->secs + carry;
  d.nanos = fields->nanos % kNanosPerSecond;
  return d;
}

Result<log::Level> parse_log_level(std::string_view text) {
  auto decoded = decode_as_json_string(text);
  if (!decoded) return fail(std::move(decoded).error());
  static constexpr std::array<std::pair<std::string_view, log::Level>, 6> kLevels = {{
      {"OFF", log::Level::Off},
      {"ERROR", log::Level::Error},
      {"WARN", log::Level::Warn},
      {"INFO", log::Level::Info},
      {"DEBUG", log::Level::Debug},
      {"TRACE", log::Level::Trace},
  }};
  for (const auto& [name, level] : kLevels) {
    if (equals_ignoring_ascii_case(*decoded, name)) return level;
  }
  return fail("attempted to convert a string that doesn't match an existing log level");
}

Result<log::LogProvider> parse_log_provider(std::string_view text) {
  auto decoded = decode_as_json_string(text);
  if (!decoded) return fail(std::move(decoded).error());
  static constexpr std::array<std::string_view, 3> kNames = {"Terminal", "File", "WinEventViewer"};
  static constexpr std::array<log::LogProvider, 3> kProviders = {
      log::LogProvider::Terminal, log::LogProvider::File, log::LogProvider::WinEventViewer};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (*decoded == kNames[i]) return kProviders[i];
  }
  return fail(json::unknown_variant(*decoded, kNames));
}

// ---- the table ----

std::optional<std::string> get(std::string_view key) {
  auto conn = db_pool::read_connection();
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(table_sql("SELECT value FROM ", " WHERE key = ?;"));
  if (!stmt) return std::nullopt;
  if (!stmt->bind(1, key)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->text(0);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

Status set(std::string_view key, std::string_view value) {
  return execute_pair("INSERT OR REPLACE INTO ", key, value);
}

Status insert_if_absent(std::string_view key, std::string_view value) {
  return execute_pair("INSERT OR IGNORE INTO ", key, value);
}

Status remove(std::string_view key) {
  auto conn = db_pool::write_connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(table_sql("DELETE from ", " WHERE key = ?;"));
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->bind(1, key); !st) return fail(st.error());
  if (auto done = stmt->execute(); !done) return fail(done.error());
  return {};
}

Status validate_and_set(std::string_view key, std::string_view value) {
  const SettableKey* entry = nullptr;
  for (const auto& k : settable_keys()) {
    if (k.key == key) {
      entry = &k;
      break;
    }
  }
  if (entry == nullptr) return fail("Invalid key: " + std::string(key));
  if (Status st = entry->check(value); !st) return st;
  if (auto current = get(key); current && *current == value) {
    return fail("Setting '" + std::string(key) + "' already set to '" + std::string(value) + "'");
  }
  return set(key, value);
}

Result<std::map<std::string, std::string>> read_all() {
  auto conn = db_pool::read_connection();
  if (!conn) return fail(conn.error());
  auto stmt = conn->prepare(table_sql("SELECT key, value FROM ", ""));
  if (!stmt) return fail(stmt.error());
  std::map<std::string, std::string> rows;
  auto read = stmt->for_each_row([&] {
    auto key = stmt->text(0);
    auto value = stmt->text(1);
    if (key && value) rows.insert_or_assign(std::move(*key), std::move(*value));
    return true;
  });
  if (!read) return fail(read.error());
  return rows;
}

std::uint8_t concurrent_package_downloads() {
  auto value = get("concurrent_package_downloads");
  if (!value) return 3;
  return parse_unsigned<std::uint8_t>(*value).value_or(3);
}

std::uint64_t concurrent_scans() {
  auto value = get("concurrent_scans");
  if (!value) return 20;
  return parse_unsigned<std::uint64_t>(*value).value_or(20);
}

Result<boost::urls::url> release_manifest_url() {
  boost::urls::url url = settings::default_dorvale_url();
  if (auto stored = get("dorvale_url")) {
    if (auto parsed = websockets::parse_absolute_url(*stored)) url = std::move(*parsed);
  }
  const std::string channel = get("release_channel").value_or("stable");

  // A relative path needs a hierarchical base (one with an authority or an absolute path).
  if (!url.has_authority() && !url.encoded_path().starts_with('/')) {
    return fail("Url should not fail, expect is safe: relative URL with a cannot-be-a-base base");
  }
  auto ref = boost::urls::parse_relative_ref("v1/devices/release-channels/");
  if (!ref || !url.resolve(*ref)) {
    return fail("Url should not fail, expect is safe: release-channels path");
  }
  // The path now ends in "/release-channels/", whose last (empty) segment takes the channel;
  // the segment is added already encoded, never resolved, so no channel text can reach
  // another path, the query or another host.
  auto segments = url.encoded_segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(encode_segment(channel));
  segments.push_back("manifest.json");
  url.remove_query();
  url.remove_fragment();
  return url;
}

LogSettings read_log_settings() {
  LogSettings out;
  if (auto provider = get("log_provider")) {
    if (auto parsed = parse_log_provider(*provider)) {
      out.provider = *parsed;
    } else {
      QLOG_ERROR("Invalid log_provider: {}, using default", parsed.error().display());
    }
  }
  if (auto level = get("log_level")) {
    if (auto parsed = parse_log_level(*level)) {
      out.level = *parsed;
    } else {
      QLOG_ERROR("Invalid log_level: {}, using default", parsed.error().display());
    }
  }
  if (auto size = get("log_size")) {
    out.size = parse_unsigned<std::uint64_t>(*size).value_or(out.size);
  }
  return out;
}

// ---- the settings record ----

Result<AgentSettings> AgentSettings::load(bool use_new_device_id) {
  auto read = read_all();
  if (!read) return fail(std::move(read).error());
  const std::map<std::string, std::string>& rows = *read;
  AgentSettings s;

  // An empty new_device_id counts as no migration, as it does for every other reader of it.
  const std::string* new_id = text_of(rows, "new_device_id");
  if (use_new_device_id && new_id != nullptr && !new_id->empty()) {
    s.device_id = *new_id;
    s.has_registered_device_id = *new_id;
  } else {
    const std::string* id = text_of(rows, "device_id");
    s.device_id = id != nullptr ? *id : settings::generate_device_id();
    if (const std::string* reg = text_of(rows, "has_registered_device_id")) {
      s.has_registered_device_id = *reg;
    }
  }

  const std::string* location = text_of(rows, "download_location");
  s.download_location = location != nullptr ? std::filesystem::path(*location)
                                            : settings::default_download_location();

  s.max_events = number_of<std::uint8_t>(rows, "max_events").value_or(100);

  s.max_events_debounce = Duration{1800, 0};
  if (const std::string* debounce = text_of(rows, "max_events_debounce")) {
    if (auto d = parse_duration(*debounce)) s.max_events_debounce = *d;
  }

  const std::string* pem = text_of(rows, "device_keypair_pem");
  s.device_keypair_pem = pem != nullptr ? *pem : settings::generate_keypair_pem();

  s.max_notifications = number_of<std::uint16_t>(rows, "max_notifications").value_or(100);

  if (const std::string* proxy = text_of(rows, "proxy")) s.proxy = *proxy;

  s.keep_downloads_for_minutes = number_of<std::uint64_t>(rows, "keep_downloads_for_minutes");

  const std::string* channel = text_of(rows, "release_channel");
  s.release_channel = channel != nullptr ? *channel : "stable";

  s.dorvale_url = settings::default_dorvale_url();
  if (const std::string* url = text_of(rows, "dorvale_url")) {
    if (auto parsed = websockets::parse_absolute_url(*url)) s.dorvale_url = std::move(*parsed);
  }
  s.sockets_url = settings::default_sockets_url();
  if (const std::string* url = text_of(rows, "sockets_url")) {
    if (auto parsed = websockets::parse_absolute_url(*url)) s.sockets_url = std::move(*parsed);
  }

  if (const std::string* config = text_of(rows, "new_connection_config")) {
    auto parsed = websockets::ConnectionConfig::deserialize(*config);
    if (parsed) {
      s.new_connection_config = std::move(*parsed);
    } else {
      QLOG_ERROR("Could not parse new connection config: {}", parsed.error().display());
      (void)remove("new_connection_config");
    }
  }

  s.socket_life_line_seconds = number_of<std::uint64_t>(rows, "socket_life_line_seconds");
  s.telemetry_interval_seconds = number_of<std::uint64_t>(rows, "telemetry_interval_seconds");
  return s;
}

}  // namespace quarn::db::settings_db
