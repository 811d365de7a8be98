#pragma once

// Machine facts sent at registration, the operating-system name of scan results, and the
// conversions between text and the console ("OEM") code page used for console programs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/runtime.h"
#include "model/text/console_text.h"
#include "platform/machine.h"

namespace quarn::system::machine {

// ---- machine facts ----

// The PowerShell texts of the facts read through WMI, exactly as the backend's records expect
// them to be gathered.
inline constexpr std::string_view kManufacturerScript =
    R"ps(Get-CimInstance -ClassName Win32_ComputerSystem | % { "$($_.manufacturer)" })ps";
inline constexpr std::string_view kOsProductTypeScript =
    "(Get-CimInstance -ClassName Win32_OperatingSystem).ProductType";
inline constexpr std::string_view kSerialNumberScript = "(Get-CimInstance Win32_BIOS).SerialNumber";
inline constexpr std::string_view kModelScript =
    R"ps(Get-CimInstance -ClassName Win32_ComputerSystem | % { "$($_.model)" })ps";
inline constexpr std::string_view kBiosAssetTagScript =
    "(Get-CIMInstance -ClassName Win32_SystemEnclosure).SMBiosAssetTag";

// The PowerShell text whose only output is the machine id: the SHA-256 (64 upper-case hex
// digits) of the base board, BIOS and CPU0 identification. Lines end with CR LF.
const std::string& machine_id_script();

// The fallback text of every fact that cannot be obtained.
inline constexpr std::string_view kUnknown = "Unknown";

// Runs `script` through PowerShell and gives its standard output trimmed at both ends; never
// fails: when the run fails, prints nothing or only white space, it logs one WARN line naming
// `label` ("Unable to get {}: {}" or "Unable to get {}: empty result when querying") and gives
// "Unknown".
core::Task<std::string> query_powershell_value(std::string script, std::string label);

// The computer's physical DNS host name (invalid characters replaced), or an error. Blocks
// briefly (a file read).
core::Result<std::string> get_hostname(const std::filesystem::path& root = platform::system_root());

// "windows": the operating-system name the backend knows this agent by.
std::string get_os_name();

// Opens HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion for reading. Blocks briefly.
core::Result<platform::OsVersionKey> open_current_version_key(
    const std::filesystem::path& root = platform::system_root());

// "major.minor.build" from CurrentMajorVersionNumber, CurrentMinorVersionNumber and
// CurrentBuildNumber (10.0.22631), or the first failure. Blocks briefly.
core::Result<std::string> get_os_version(
    const std::filesystem::path& root = platform::system_root());

// The IANA name of the system's time zone ("Europe/Berlin"), or an error. Blocks briefly.
core::Result<std::string> get_timezone(const std::filesystem::path& root = platform::system_root());

// The ten facts of the registration form, each a non-empty text ("Unknown" when unavailable).
struct MachineFacts {
  std::string machine_id;
  std::string manufacturer;
  std::string name;
  std::string os;
  std::string os_version;
  std::string os_product_type;
  std::string serial_number;
  std::string model;
  std::string timezone;
  std::string bios_asset_tag;
};

// Gathers the facts one after another, each awaited before the next, in the order machine id,
// manufacturer, name, os, os version, os product type, serial number, model, time zone, BIOS
// asset tag. Host name, OS version and time zone fall back to "Unknown" silently; the
// PowerShell facts log as `query_powershell_value` does. Never fails.
core::Task<MachineFacts> gather_machine_facts(std::filesystem::path root = platform::system_root());

}  // namespace quarn::system::machine
