#include "store/db/settings_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto/utf8.h"
#include "core/data_dir.h"
#include "core/url.h"
#include "model/settings/settings_messages.h"
#include "store/db/settings_db.h"
#include "store/db/settings_values.h"

namespace quarn::db::settings_db {

namespace {

using Check = std::function<Status(std::string_view value)>;

// Every refusal of a value reads "Invalid <name>, expects <what>, got: <value>".
Status refuse(std::string_view name, std::string_view expects, std::string_view value) {
  return fail(fmt::format("Invalid {}, expects {}, got: {}", name, expects, value));
}

// An unsigned number of the width of T, at least `low`.
template <class T>
Check unsigned_check(std::string_view key, T low) {
  const std::string expects =
      low == 0 ? std::string("an integer")
               : fmt::format("an int in the range {}..={}", static_cast<std::uint64_t>(low),
                             static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
  return [key, low, expects](std::string_view value) -> Status {
    auto n = parse_unsigned<T>(value);
    if (!n || *n < low) return refuse(key, expects, value);
    return {};
  };
}

// A value in one of the value formats, which `read` gives or refuses.
template <class Value>
Check format_check(std::string_view key, std::string_view expects,
                   Result<Value> (*read)(std::string_view)) {
  return [key, expects, read](std::string_view value) -> Status {
    if (!read(value)) return refuse(key, expects, value);
    return {};
  };
}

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

Result<platform::Folder> open_download_location(const std::filesystem::path& path,
                                                platform::MissingFolders missing) {
  auto refused = [&path](std::string_view why) {
    return fail(fmt::format("Download location '{}' cannot be used: {}", path.string(), why));
  };
  if (!path.is_absolute()) return refused("it is not an absolute path");
  if (is_protected_download_location(path)) {
    return refused("it is the data folder, holds it or is a system folder");
  }
  auto opened = platform::open_trusted_folder(path, missing);
  if (!opened) return refused(opened.error().display());
  return std::move(*opened);
}

namespace {

// On this platform a download location is an absolute POSIX path; it must name a folder that
// exists now, and one of its own: not the data folder or a folder holding it, not a system
// folder, and one no other account can change. Every refusal has the one text.
Status check_download_location(std::string_view value) {
  const std::filesystem::path path{std::string(value)};
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_directory(path, ec)) {
    return refuse("download location", "absolute path", value);
  }
  if (!open_download_location(path, platform::MissingFolders::Refuse)) {
    return refuse("download location", "absolute path", value);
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
    auto url = Url::parse(value);
    if (!url) return refuse("url", "a valid url", value);
    if (url->scheme() != plain && url->scheme() != secure) return refuse(key, wanted, value);
    return {};
  };
}

Status check_connection_config(std::string_view value) {
  auto config = websockets::ConnectionConfig::deserialize(value);
  if (!config) return fail("Could not parse new_connection_config: " + config.error().display());
  return {};
}

Status accept_any(std::string_view) { return {}; }

// The value as the refusal shows it: control characters and bytes that are not UTF-8 escaped,
// so a refused value cannot forge a line of the log it is written to, nor make it unreadable.
std::string shown_escaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t bad = 0;
    const std::size_t len = crypto::utf8_sequence_at(value, i, bad);
    if (len == 0) {
      for (std::size_t end = i + bad; i < end; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      }
      continue;
    }
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

// For a value that goes into a request header, a URL or a path: UTF-8 text (what is shown, logged
// and sent is what was meant) without control characters (a line break there would end the
// header and start one of the sender's choosing), then `check`.
Check without_control_characters(std::string_view key, Check check) {
  return [key, check = std::move(check)](std::string_view value) -> Status {
    const bool plain =
        crypto::is_valid_utf8(value) && std::none_of(value.begin(), value.end(), [](char ch) {
          const auto c = static_cast<unsigned char>(ch);
          return c < 0x20 || c == 0x7f;
        });
    if (!plain) return refuse(key, "a text without control characters", shown_escaped(value));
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
      {"max_events", unsigned_check<std::uint8_t>("max_events", 1)},
      {"max_events_debounce", format_check("max_events_debounce", "a Duration", &parse_duration)},
      {"max_notifications", unsigned_check<std::uint16_t>("max_notifications", 1)},
      {"keep_downloads_for_minutes",
       unsigned_check<std::uint64_t>("keep_downloads_for_minutes", 0)},
      {"dorvale_url", url_check("dorvale_url", "http", "https", "an http or https URL")},
      {"sockets_url", url_check("sockets_url", "ws", "wss", "a ws or wss URL")},
      {"new_connection_config", check_connection_config},
      {"log_level", format_check("log_level", "one of 'Off, Error, Warn, Info, Debug, Trace'",
                                 &parse_log_level)},
      {"log_size", unsigned_check<std::uint64_t>("log_size", 0)},
      {"log_provider", format_check("log_provider", "one of 'Terminal, File, WinEventViewer'",
                                    &parse_log_provider)},
      {"release_channel", without_control_characters("release_channel", accept_any)},
      {"concurrent_scans", unsigned_check<std::uint64_t>("concurrent_scans", 0)},
      {"socket_life_line_seconds", unsigned_check<std::uint64_t>("socket_life_line_seconds", 0)},
      {"telemetry_interval_seconds",
       unsigned_check<std::uint64_t>("telemetry_interval_seconds", 0)},
      {"updater_release_channel",
       without_control_characters("updater_release_channel", accept_any)},
      {"updater_polling_interval_seconds",
       unsigned_check<std::uint64_t>("updater_polling_interval_seconds", 0)},
  };
  return keys;
}

}  // namespace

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

}  // namespace quarn::db::settings_db
