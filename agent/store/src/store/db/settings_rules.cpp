#include "store/db/settings_rules.h"

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/crypto/utf8.h"
#include "core/data_dir.h"
#include "core/shown_text.h"
#include "core/url.h"
#include "model/settings/settings_messages.h"
#include "store/db/settings_db.h"
#include "store/db/settings_values.h"

namespace quarn::store::db::settings_db {

namespace {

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

core::Status refuse(std::string_view name, std::string_view expects, std::string_view value) {
  return core::fail(
      fmt::format("Invalid {}, expects {}, got: {}", name, expects, core::shown_escaped(value)));
}

std::string unsigned_expects(std::uint64_t low, std::uint64_t high) {
  if (low == 0) return "an integer";
  return fmt::format("an int in the range {}..={}", low, high);
}

bool is_protected_download_location(const std::filesystem::path& path) {
  // The operating system's own folders, refused with everything below them ("lib*" too).
  static constexpr std::string_view kSystemTrees[] = {"bin", "boot", "dev", "etc", "proc", "root",
                                                      "run", "sbin", "sys", "usr", "var"};
  // Folders whose every entry belongs to someone (users, services, packages, mounts): refused
  // themselves, while a folder of its own below them is a fine download location.
  static constexpr std::string_view kSharedRoots[] = {"home", "media", "mnt", "opt", "srv", "tmp"};
  std::error_code ec;
  std::vector<std::filesystem::path> data = {without_trailing_separator(
      std::filesystem::absolute(core::data_dir::root(), ec).lexically_normal())};
  if (auto real = std::filesystem::weakly_canonical(core::data_dir::root(), ec); !ec) {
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

// The download location opened, or why `path` cannot be one ("it is not an absolute path", "it is
// the data folder, holds it or is a system folder", or the trust rule's own text).
core::Result<platform::Folder> open_as_download_location(const std::filesystem::path& path,
                                                         platform::MissingFolders missing) {
  if (!path.is_absolute()) return core::fail("it is not an absolute path");
  if (is_protected_download_location(path)) {
    return core::fail("it is the data folder, holds it or is a system folder");
  }
  return platform::open_trusted_folder(path, missing);
}

}  // namespace

core::Result<platform::Folder> open_download_location(const std::filesystem::path& path,
                                                      platform::MissingFolders missing) {
  auto opened = open_as_download_location(path, missing);
  if (!opened) {
    return core::fail(fmt::format("Download location '{}' cannot be used: {}", path.string(),
                                  opened.error().display()));
  }
  return std::move(*opened);
}

namespace {

// A URL for `key` whose scheme is `plain` or `secure` (a backend address with another scheme,
// say "htps", would be stored and then fail at every attempt, for ever).
core::Status url_check(std::string_view key, std::string_view value, std::string_view plain,
                       std::string_view secure, std::string_view wanted) {
  // The parser refuses control characters too: the stored text is used as given.
  auto url = core::Url::parse(value);
  if (!url) return refuse("url", "a valid url", value);
  if (url->scheme() != plain && url->scheme() != secure) return refuse(key, wanted, value);
  return {};
}

}  // namespace

core::Status check_duration(std::string_view key, std::string_view value) {
  if (!parse_duration(value)) return refuse(key, "a Duration", value);
  return {};
}

core::Status check_log_level(std::string_view key, std::string_view value) {
  if (!parse_log_level(value)) {
    return refuse(key, "one of 'Off, Error, Warn, Info, Debug, Trace'", value);
  }
  return {};
}

core::Status check_log_provider(std::string_view key, std::string_view value) {
  if (!parse_log_provider(value)) {
    return refuse(key, "one of 'Terminal, File, WinEventViewer'", value);
  }
  return {};
}

core::Status check_http_url(std::string_view key, std::string_view value) {
  return url_check(key, value, "http", "https", "an http or https URL");
}

core::Status check_ws_url(std::string_view key, std::string_view value) {
  return url_check(key, value, "ws", "wss", "a ws or wss URL");
}

core::Status check_connection_config(std::string_view, std::string_view value) {
  auto config = model::settings::ConnectionConfig::deserialize(value);
  if (!config) {
    return core::fail("Could not parse new_connection_config: " +
                      core::shown_escaped(config.error().display()));
  }
  return {};
}

// On this platform a download location is an absolute POSIX path; it must name a folder that
// exists now (missing folders are not made), and one of its own: not the data folder or a folder
// holding it, not a system folder, and one no other account can change. Every refusal has the
// one text; the reason, when asked for, follows it as its cause.
core::Status check_download_location_saying_why(std::string_view, std::string_view value) {
  auto opened = open_as_download_location(std::filesystem::path{std::string(value)},
                                          platform::MissingFolders::Refuse);
  if (!opened) {
    core::Status refused = refuse("download location", "absolute path", value);
    return core::fail(core::Error(refused.error().message(),
                                  core::Error(core::shown_escaped(opened.error().display()))));
  }
  return {};
}

core::Status check_download_location(std::string_view key, std::string_view value) {
  core::Status st = check_download_location_saying_why(key, value);
  if (!st) return core::fail(st.error().message());
  return {};
}

core::Status accept_any(std::string_view, std::string_view) { return {}; }

core::Status check_path_segment(std::string_view key, std::string_view value) {
  // Every other text goes into the URL as one segment that stands for itself ("%2e" as "%252e",
  // "..." as "%2E%2E%2E"); these two have no such form: "%2E" and "%2E%2E" are what the URL
  // standard resolves as the folder itself and the one above it.
  if (value == "." || value == "..") return refuse(key, "a text other than '.' and '..'", value);
  return {};
}

core::Status check_plain_text(std::string_view key, std::string_view value) {
  // UTF-8 text: what is shown, logged and sent is what was meant.
  const bool plain = core::crypto::is_valid_utf8(value) && !core::holds_control_character(value);
  if (!plain) return refuse(key, "a text without control characters", value);
  return {};
}

}  // namespace quarn::store::db::settings_db
