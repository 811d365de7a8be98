/*
 * Gathers the Windows machine facts. PowerShell queries supply the WMI-backed values and the
 * machine id, and platform calls supply the host name, OS version and time zone.
 * `gather_machine_facts` runs everything in a fixed order and awaits each PowerShell run through
 * `query_powershell_value`, which turns any failure or blank output into "Unknown". The machine-id
 * script is stored with LF line ends and converted once to CR LF by `machine_id_script`, whose
 * cached copy every later call shares. `get_os_version` reads three registry values and stops at
 * the first one it cannot read.
 */
#include "system/machine/windows_utils.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "model/text/format_utils.h"
#include "system/shell/powershell.h"

namespace quarn::system::machine {

namespace {

constexpr std::string_view kLogTarget = "quarn::utils::machine_utils::windows_utils";

// Each script text's exact length is pinned here, so any edit to the texts in the header stops the
// build until the matching count is changed with it.
static_assert(kManufacturerScript.size() == 76);
static_assert(kOsProductTypeScript.size() == 62);
static_assert(kSerialNumberScript.size() == 41);
static_assert(kModelScript.size() == 69);
static_assert(kBiosAssetTagScript.size() == 65);

// The id depends only on the board, BIOS and CPU0 identification; every step (field order,
// brackets, lower-casing before the placeholder replacement, NUL removal, ASCII bytes) is part
// of the id's definition, so the same machine must always give the same text to hash.
constexpr std::string_view kMachineIdScriptLf = R"ps($(
    function clean([string]$s) {
        if ($null -eq $s) { return "" }
        return $s.Replace("[", "").Replace("]", "").Trim()
    }

    function field($object, [string]$property) {
        if ($null -eq $object) { return "" }
        $v = $object.$property
        if ($null -eq $v) { return "" }
        return [string]$v
    }

    function first_instance([string]$query) {
        return Get-CimInstance -Query $query -ErrorAction Stop | Select-Object -First 1
    }

    try {
        $board = first_instance "SELECT Manufacturer,Name,Model,SerialNumber FROM Win32_BaseBoard"
        $boardManufacturer = field $board "Manufacturer"
        $boardName = field $board "Name"
        $boardModel = field $board "Model"
        $boardSerial = field $board "SerialNumber"

        # Without the en-US WMI texts the board name is localized; use the English one.
        $mui = "C:\Windows\System32\Wbem\en-US\cimwin32.dll.mui"
        $mfl = "C:\Windows\System32\Wbem\en-US\cimwin32.mfl"
        if ($boardName -ne "" -and $boardName -ne "Base Board") {
            if (-not (Test-Path -LiteralPath $mui) -or -not (Test-Path -LiteralPath $mfl)) {
                $boardName = "Base Board"
            }
        }

        $group1 = "[" + (clean $boardManufacturer) + "]" +
            "[" + (clean $boardName) + "]" +
            "[" + (clean $boardModel) + "]" +
            "[" + (clean $boardSerial) + "]"

        $bios = first_instance "SELECT Manufacturer,IdentificationCode,SerialNumber FROM Win32_BIOS"
        $group2 = "[" + (clean (field $bios "Manufacturer")) + "]" +
            "[" + (clean (field $bios "IdentificationCode")) + "]" +
            "[" + (clean (field $bios "SerialNumber")) + "]"

        $group3 = field (first_instance "SELECT UniqueID FROM Win32_Processor WHERE DeviceID='CPU0'") "UniqueID"
        if ($group3 -eq "") {
            $group3 = field (first_instance "SELECT Name FROM Win32_Processor WHERE DeviceID='CPU0'") "Name"
        }
        if ($group3 -eq "") {
            $group3 = field (first_instance "SELECT Manufacturer FROM Win32_Processor WHERE DeviceID='CPU0'") "Manufacturer"
        }

        $details = ($group1 + $group2 + "[" + (clean $group3) + "]").ToLower()
        $details = $details.Replace([string][char]0, "")

        $guid = [guid]::NewGuid().ToString()
        $placeholders = @("[Not Applicable]", "[None]", "[To be filled by O.E.M.]", "[Default string]", "[][][]")
        foreach ($placeholder in $placeholders) {
            $details = $details.Replace($placeholder, "[DEFAULT-" + $guid + "]")
        }
    }
    catch {
        $details = [guid]::NewGuid().ToString()
        Write-Error "Failed to get Hardware Details: $_"
    }

    $sha = [System.Security.Cryptography.SHA256]::Create()
    $digest = $sha.ComputeHash([System.Text.Encoding]::ASCII.GetBytes($details))
    ($digest | ForEach-Object { $_.ToString("X2") }) -join ""
))ps";

}  // namespace

const std::string& machine_id_script() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // thread-safe; every later call returns the same string, so the returned reference stays valid
  // for the rest of the program.
  static const std::string script = [] {
    std::string out;
    // The extra 128 bytes leave room for the CR added to each line, so building the string does
    // not reallocate it.
    out.reserve(kMachineIdScriptLf.size() + 128);
    // A CR is inserted before every LF, since the raw literal holds only LF; for example "a\nb"
    // becomes "a\r\nb".
    for (char c : kMachineIdScriptLf) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  }();
  return script;
}

core::Task<std::string> query_powershell_value(std::string script, std::string label) {
  // A failed run, a run with no standard output and a run whose trimmed output is empty are three
  // separate fallbacks, each logged once and each giving "Unknown".
  auto output = co_await shell::run_script(std::move(script));
  if (!output) {
    QLOG_WARN("Unable to get {}: {}", label, output.error().display());
    co_return std::string(kUnknown);
  }
  if (!output->stdout_text) {
    // The standard error text is used as the reason only when standard output is missing entirely;
    // otherwise the generic text stands in.
    const std::string reason =
        output->stderr_text ? *output->stderr_text : std::string("unknown error");
    QLOG_WARN("Unable to get {}: {}", label, reason);
    co_return std::string(kUnknown);
  }
  // Output made only of Unicode white space counts as empty; for example "  ABC-123\r\n" gives
  // "ABC-123".
  const std::string_view trimmed = core::trim_unicode_space(*output->stdout_text);
  if (trimmed.empty()) {
    QLOG_WARN("Unable to get {}: empty result when querying", label);
    co_return std::string(kUnknown);
  }
  // A copy is returned because `trimmed` is a view into `output`, which is destroyed when this
  // frame ends.
  co_return std::string(trimmed);
}

core::Result<std::string> get_hostname(const std::filesystem::path& root) {
  return platform::host_name(root);
}

std::string get_os_name() { return "windows"; }

core::Result<platform::OsVersionKey> open_current_version_key(const std::filesystem::path& root) {
  return platform::OsVersionKey::open(root);
}

core::Result<std::string> get_os_version(const std::filesystem::path& root) {
  // The values are read in order, and the first failure ends the call with its error.
  auto key = open_current_version_key(root);
  if (!key) return core::fail(key.error());
  auto major = key->read_u32("CurrentMajorVersionNumber");
  if (!major) return core::fail(major.error());
  auto minor = key->read_u32("CurrentMinorVersionNumber");
  if (!minor) return core::fail(minor.error());
  auto build = key->read_string("CurrentBuildNumber");
  if (!build) return core::fail(build.error());
  // The two numbers are 32-bit registry values and the build is a registry string; for example 10,
  // 0 and "22631" give "10.0.22631".
  return fmt::format("{}.{}.{}", *major, *minor, *build);
}

core::Result<std::string> get_timezone(const std::filesystem::path& root) {
  return platform::time_zone_name(root);
}

core::Task<MachineFacts> gather_machine_facts(std::filesystem::path root) {
  // Each query's arguments are named first: g++ 12 mishandles some temporaries inside co_await.
  struct Query {
    std::string script;
    std::string label;
  };
  // One "Unknown" string is built here so that each `value_or` below gets the same fallback value.
  const std::string unknown(kUnknown);
  MachineFacts facts;
  // `q` is reassigned for each query, and its members are passed as named objects; the by-value
  // parameters of `query_powershell_value` take copies of them into the coroutine frame.
  Query q{machine_id_script(), "device_hash"};
  facts.machine_id = co_await query_powershell_value(q.script, q.label);
  q = Query{std::string(kManufacturerScript), "manufacturer"};
  facts.manufacturer = co_await query_powershell_value(q.script, q.label);
  // Unlike the PowerShell queries around them, the host-name, OS-version and time-zone facts fall
  // back to "Unknown" without logging anything, and their errors are discarded.
  facts.name = get_hostname(root).value_or(unknown);
  facts.os = get_os_name();
  facts.os_version = get_os_version(root).value_or(unknown);
  q = Query{std::string(kOsProductTypeScript), "os product type"};
  facts.os_product_type = co_await query_powershell_value(q.script, q.label);
  q = Query{std::string(kSerialNumberScript), "serial number"};
  facts.serial_number = co_await query_powershell_value(q.script, q.label);
  q = Query{std::string(kModelScript), "model"};
  facts.model = co_await query_powershell_value(q.script, q.label);
  facts.timezone = get_timezone(root).value_or(unknown);
  q = Query{std::string(kBiosAssetTagScript), "bios asset tag"};
  facts.bios_asset_tag = co_await query_powershell_value(q.script, q.label);
  co_return facts;
}

}  // namespace quarn::system::machine
