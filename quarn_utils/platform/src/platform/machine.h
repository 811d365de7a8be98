#pragma once

// Machine facts the agent reads from the operating system itself (not through PowerShell): the
// host name, the version values of the running system and its IANA time zone.
//
// Linux stand-ins, all read from files below `root` ("/" in the agent, a fake tree in tests):
// - host name (GetComputerNameExW, physical DNS host name): proc/sys/kernel/hostname, up to the
//   first dot; with the real root, gethostname() when /proc is not mounted;
// - the CurrentVersion registry values: the kernel release in proc/sys/kernel/osrelease, whose
//   first three numbers give CurrentMajorVersionNumber, CurrentMinorVersionNumber and
//   CurrentBuildNumber ("6.1.0-18-amd64" gives 6, 1 and "0"), as the NT kernel version does on
//   Windows;
// - time zone (the Windows calendar's IANA name): the target of the etc/localtime link after
//   its "zoneinfo/" part, else the first line of etc/timezone. The TZ variable is not used: it
//   overrides the zone of one process, not the system's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarn::platform {

// The real system root, "/".
const std::filesystem::path& system_root();

// The computer's host name; fails when it cannot be read or is empty. Blocks (file reads).
core::Result<std::string> host_name(const std::filesystem::path& root = system_root());

// The read-only key HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion and the values the agent
// reads from it. Closing is implicit (a value type).
class OsVersionKey {
 public:
  // Fails when the key cannot be opened (the kernel release cannot be read). Blocks.
  static core::Result<OsVersionKey> open(const std::filesystem::path& root = system_root());

  // A REG_DWORD value; fails when absent or of another type.
  core::Result<std::uint32_t> read_u32(std::string_view name) const;
  // A REG_SZ value; fails when absent or of another type.
  core::Result<std::string> read_string(std::string_view name) const;

 private:
  std::map<std::string, std::uint32_t, std::less<>> dwords_;
  std::map<std::string, std::string, std::less<>> strings_;
};

// The IANA name of the system's time zone, such as "Europe/Berlin"; fails when none can be
// found or the name found is not a plausible zone name. Blocks (file reads).
core::Result<std::string> time_zone_name(const std::filesystem::path& root = system_root());

}  // namespace quarn::platform
