/*
 * Reads machine facts for the agent from small files under a root path: the host name, the kernel
 * release split into version values, and the time-zone name. Every reader goes through
 * read_small_file and first_line_trimmed, and is_zone_name screens each candidate zone name.
 * OsVersionKey::open parses the release once into two maps, which read_u32 and read_string then
 * only look up. Only the real root allows the gethostname fallback, so a fake tree never yields
 * the test machine's own name.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>

#include "core/crypto/utf8.h"
#include "platform/code_page.h"
#include "platform/machine.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace fs = std::filesystem;

namespace {

// A small system file (these are at most a few hundred bytes; more is never needed).
core::Result<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // ifstream does not promise to set errno, so a zero errno is reported as ENOENT and the text
  // never shows error 0.
  if (!in)
    return core::fail(
        fmt::format("{}: {}", p.string(), os_error_text(errno != 0 ? errno : ENOENT)));
  // At most 4096 bytes are read, and gcount then shrinks the buffer to what came: a 12-byte
  // hostname file gives a 12-byte string.
  std::string data(4096, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// Keeps only the first line, without a trailing CR, spaces or tabs and without leading spaces or
// tabs: " host\r\n" gives "host".
std::string first_line_trimmed(std::string_view s) {
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Accepts only letters, digits and / _ - +, so no '.' can make a name climb out of the zone tree:
// "Etc/GMT+5" passes, while "/UTC", "UTC/" and "a//b" fail.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '_' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return name.find("//") == std::string_view::npos;
}

}  // namespace

const fs::path& system_root() {
  // Built once on first call; host_name compares against this same path to decide whether the
  // fallback is allowed.
  static const fs::path root("/");
  return root;
}

core::Result<std::string> host_name(const fs::path& root) {
  std::string raw;
  auto file = read_small_file(root / "proc/sys/kernel/hostname");
  if (file.ok()) {
    raw = first_line_trimmed(*file);
  } else if (root == system_root()) {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return core::fail(os_error_text(errno));
    raw = buf;
  } else {
    return core::fail(file.error());
  }
  // The physical DNS host name is the first label; the domain belongs to the full name.
  raw = raw.substr(0, raw.find('.'));
  if (raw.empty()) return core::fail("the host name is empty");
  return core::crypto::utf8_lossy_per_byte(raw);
}

core::Result<OsVersionKey> OsVersionKey::open(const fs::path& root) {
  auto release = read_small_file(root / "proc/sys/kernel/osrelease");
  if (!release) return core::fail(release.error());
  OsVersionKey key;
  std::string text = first_line_trimmed(*release);
  // Up to three dot-separated numbers from the start ("6.1.0-18-amd64": 6, 1, 0).
  static constexpr const char* kNames[] = {"CurrentMajorVersionNumber", "CurrentMinorVersionNumber",
                                           "CurrentBuildNumber"};
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - pos < 9) ++end;
    // A release that does not start with a digit gives an empty key: open succeeds and every read
    // fails.
    if (end == pos) break;
    std::string digits = text.substr(pos, end - pos);
    // The build number is kept as text for read_string; a release like "5.15" leaves it absent.
    if (part < 2) {
      key.dwords_[kNames[part]] = static_cast<std::uint32_t>(std::stoul(digits));
    } else {
      key.strings_[kNames[part]] = digits;
    }
    if (end >= text.size() || text[end] != '.') break;
    pos = end + 1;
  }
  return key;
}

core::Result<std::uint32_t> OsVersionKey::read_u32(std::string_view name) const {
  // std::less<> lets a string_view be looked up without building a string.
  auto it = dwords_.find(name);
  if (it == dwords_.end())
    return core::fail(fmt::format("registry value {} not found: {}", name, os_error_text(ENOENT)));
  return it->second;
}

core::Result<std::string> OsVersionKey::read_string(std::string_view name) const {
  auto it = strings_.find(name);
  if (it == strings_.end())
    return core::fail(fmt::format("registry value {} not found: {}", name, os_error_text(ENOENT)));
  return it->second;
}

core::Result<std::string> time_zone_name(const fs::path& root) {
  std::error_code ec;
  // Fails when etc/localtime is a plain file rather than a link; the code then falls back to
  // etc/timezone.
  fs::path link = fs::read_symlink(root / "etc/localtime", ec);
  if (!ec) {
    std::string target = link.generic_string();
    constexpr std::string_view kMarker = "zoneinfo/";
    // The last "zoneinfo/" counts: "../usr/share/zoneinfo/posix/Europe/Berlin" gives
    // "posix/Europe/Berlin", which becomes "Europe/Berlin" below.
    auto at = target.rfind(kMarker);
    if (at != std::string::npos) {
      std::string name = target.substr(at + kMarker.size());
      // The leap-second and POSIX variants of the database name the same zones.
      for (std::string_view variant : {"posix/", "right/"}) {
        if (name.starts_with(variant)) name = name.substr(variant.size());
      }
      if (is_zone_name(name)) return name;
    }
  }
  auto file = read_small_file(root / "etc/timezone");
  if (file.ok()) {
    std::string name = first_line_trimmed(*file);
    if (is_zone_name(name)) return name;
    // An etc/timezone that is present but unusable is reported by its path, not as an unconfigured
    // zone.
    return core::fail(fmt::format("not a time-zone name in {}", (root / "etc/timezone").string()));
  }
  return core::fail("the system's time zone is not configured");
}

}  // namespace quarn::platform
