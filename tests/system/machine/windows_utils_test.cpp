/*
 * Tests the Windows machine-fact helpers: converting text between the console code page and UTF-8,
 * the PowerShell query that trims its output or falls back to "Unknown" with one warning, the
 * exact script texts, and gathering every machine fact. QueryTest and MachineFactsTest run each
 * async call to completion on a fresh two-thread core::Runtime through block_on. Their Standins
 * member supplies canned answers for the PowerShell program and records each call. Their
 * CaptureLogger collects the log records that the checks read afterwards. MachineFactsTest also
 * builds system files under a TempDir root, which gather_machine_facts and get_os_version read.
 */
#include "system/machine/windows_utils.h"

#include <gtest/gtest.h>

#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::system::machine {
namespace {

namespace fs = std::filesystem;
using quarn::testing::CaptureLogger;
using quarn::testing::kPowerShellProgram;
using quarn::testing::Standins;
using quarn::testing::TempDir;

// Parent folders are created first, so a nested path such as "sys/class/dmi/id/sys_vendor" can be
// written into a fresh root.
void put(const fs::path& root, const std::string& rel, const std::string& content) {
  fs::create_directories((root / rel).parent_path());
  quarn::testing::write_file(root / rel, content);
}

TEST(ConsoleCodePageTest, MultiByteToString) {
  // Empty input gives nullopt, not an empty string, while valid UTF-8 comes back byte for byte
  // with its trailing CR LF and spaces kept.
  EXPECT_EQ(model::text::multi_byte_to_string(""), std::nullopt);
  EXPECT_EQ(model::text::multi_byte_to_string("hello\r\n  "),
            std::optional<std::string>("hello\r\n  "));
  EXPECT_EQ(model::text::multi_byte_to_string("\xE2\x82\xAC"),
            std::optional<std::string>("\xE2\x82\xAC"));
  // Not UTF-8: decoded as a whole from the console code page, the last characters kept.
  EXPECT_EQ(model::text::multi_byte_to_string("\x81"
                                              "ber\r\n"),
            std::optional<std::string>("\xC2\x81"
                                       "ber\r\n"));
}

TEST(ConsoleCodePageTest, StringToMultiByte) {
  auto ok = model::text::string_to_multi_byte("Get-Date\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "Get-Date\n");
  // The error gives the offset of the first bad byte: in "a\xFE" that is index 1, just after 'a'.
  auto bad = model::text::string_to_multi_byte("a\xFE");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "string_to_multi_byte invalid UTF-8 sequence at byte 1");
}

class QueryTest : public ::testing::Test {
 protected:
  // Each call gets its own runtime and blocks until query_powershell_value finishes, so the
  // captured logs are complete when a case reads them.
  std::string query(const std::string& script, const std::string& label) {
    core::Runtime runtime(2);
    return runtime.block_on(query_powershell_value(script, label));
  }
  Standins standins;
  CaptureLogger logs;
};

TEST_F(QueryTest, TrimmedOutputOrUnknownWithOneWarning) {
  struct Case {
    const char* name;
    quarn::testing::StandinAnswer answer;
    const char* value;
    const char* warning;  // nullptr: none
  };
  // Text on stdout wins even with a nonzero exit code and stderr present. If stdout trims to
  // nothing the warning says "empty result". Otherwise stderr is reported untrimmed, and with no
  // output at all the warning says "unknown error".
  const Case cases[] = {
      {"value trimmed", {.stdout_bytes = "  ACME Corp \r\n"}, "ACME Corp", nullptr},
      {"exit code and stderr ignored when stdout has text",
       {.stdout_bytes = "1\r\n", .stderr_bytes = "noise", .exit_code = 1},
       "1",
       nullptr},
      {"unicode white space trimmed",
       {.stdout_bytes = "\xE3\x80\x80"
                        "Box\xC2\xA0\r\n"},
       "Box",
       nullptr},
      {"only a line break",
       {.stdout_bytes = "\r\n"},
       "Unknown",
       "Unable to get manufacturer: empty result when querying"},
      {"stderr only, untrimmed",
       {.stderr_bytes = "Get-CimInstance : denied\r\n", .exit_code = 1},
       "Unknown",
       "Unable to get manufacturer: Get-CimInstance : denied\r\n"},
      {"nothing at all", {}, "Unknown", "Unable to get manufacturer: unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the logs and replacing the answer for each case keeps one case's warnings out of
    // the next case's count.
    logs.clear();
    standins.answer(kPowerShellProgram, c.answer);
    EXPECT_EQ(query(std::string(kManufacturerScript), "manufacturer"), c.value);
    auto warnings = logs.records();
    // Only Warn records count toward the one-warning rule, so records the query logs at other
    // levels are ignored here.
    std::erase_if(warnings, [](const auto& r) { return r.level != logger::Level::Warn; });
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, c.warning);
      // The expected target is a fixed string and is not derived from this test's namespace.
      EXPECT_EQ(warnings[0].target, "quarn::utils::machine_utils::windows_utils");
    }
  }
}

TEST_F(QueryTest, PowerShellThatCannotStartGivesUnknown) {
  TempDir empty;
  // With PATH pointing at an empty folder, powershell.exe cannot be found, and the warning carries
  // the start error with its code (2).
  quarn::testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_EQ(query("(Get-CimInstance Win32_BIOS).SerialNumber", "serial number"), "Unknown");
  EXPECT_TRUE(logs.contains(logger::Level::Warn,
                            "Unable to get serial number: powershell.exe: No such file or "
                            "directory (2)"));
}

TEST(FactScriptsTest, TextsAreExact) {
  EXPECT_EQ(kManufacturerScript,
            "Get-CimInstance -ClassName Win32_ComputerSystem | % { \"$($_.manufacturer)\" }");
  EXPECT_EQ(kModelScript,
            "Get-CimInstance -ClassName Win32_ComputerSystem | % { \"$($_.model)\" }");
  // Every line feed must follow a CR. ASSERT_GT keeps id[i - 1] from reading before the start when
  // i is 0.
  const std::string& id = machine_id_script();
  // CR LF line breaks only, one subexpression around everything.
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (id[i] == '\n') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(id[i - 1], '\r') << "bare line feed at " << i;
    }
  }
  EXPECT_TRUE(id.starts_with("$(\r\n"));
  EXPECT_TRUE(id.ends_with("\r\n)"));
  for (
      const char* part : {
          "SELECT Manufacturer,Name,Model,SerialNumber FROM Win32_BaseBoard",
          "SELECT Manufacturer,IdentificationCode,SerialNumber FROM Win32_BIOS",
          "SELECT UniqueID FROM Win32_Processor WHERE DeviceID='CPU0'",
          "SELECT Name FROM Win32_Processor WHERE DeviceID='CPU0'",
          "SELECT Manufacturer FROM Win32_Processor WHERE DeviceID='CPU0'",
          R"(C:\Windows\System32\Wbem\en-US\cimwin32.dll.mui)",
          R"(C:\Windows\System32\Wbem\en-US\cimwin32.mfl)",
          R"("[Not Applicable]", "[None]", "[To be filled by O.E.M.]", "[Default string]", "[][][]")",
          "\"[DEFAULT-\" + $guid + \"]\"",
          ".ToLower()",
          "Failed to get Hardware Details: $_",
          "[System.Text.Encoding]::ASCII.GetBytes($details)",
          "ToString(\"X2\")",
      }) {
    // Each fragment only has to appear somewhere in the script; their order is not checked.
    EXPECT_NE(id.find(part), std::string::npos) << part;
  }
}

class MachineFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing newlines check that values are trimmed, and the hostname includes a domain so
    // the test can check that only the short name is kept.
    put(root.path(), "proc/sys/kernel/hostname", "desk-42.corp.example\n");
    put(root.path(), "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    fs::create_directories(root / "etc");
    // The link target need not exist under the root; the expected timezone "Europe/Berlin" comes
    // from the link's path.
    fs::create_symlink("/usr/share/zoneinfo/Europe/Berlin", root / "etc/localtime");
    put(root.path(), "sys/class/dmi/id/sys_vendor", "ACME Computers\n");
    put(root.path(), "sys/class/dmi/id/product_name", "Box 9000\n");
    put(root.path(), "sys/class/dmi/id/product_serial", "SN-0042\n");
    put(root.path(), "sys/class/dmi/id/chassis_asset_tag", "AT-7\n");
  }
  MachineFacts gather() {
    core::Runtime runtime(2);
    return runtime.block_on(gather_machine_facts(root.path()));
  }
  TempDir root;
  Standins standins;
  CaptureLogger logs;
};

TEST_F(MachineFactsTest, GatheredFromPowerShellAndTheSystemInOrder) {
  // answer_wmi_from answers from the files written in SetUp, and answer_when serves the machine-id
  // script, the one containing "FROM Win32_BaseBoard", 64 'A's plus CR LF, which must come back
  // trimmed.
  standins.answer_wmi_from(kPowerShellProgram, root.path());
  const std::string hash(64, 'A');
  standins.answer_when(kPowerShellProgram, "FROM Win32_BaseBoard", {.stdout_bytes = hash + "\r\n"});

  MachineFacts facts = gather();
  EXPECT_EQ(facts.machine_id, hash);
  EXPECT_EQ(facts.manufacturer, "ACME Computers");
  // The expected name is the hostname up to its first dot, and the expected os_version is "6.1.0"
  // taken from "6.1.0-18-amd64".
  EXPECT_EQ(facts.name, "desk-42");
  EXPECT_EQ(facts.os, "windows");
  EXPECT_EQ(facts.os_version, "6.1.0");
  EXPECT_EQ(facts.os_product_type, "1");
  EXPECT_EQ(facts.serial_number, "SN-0042");
  EXPECT_EQ(facts.model, "Box 9000");
  EXPECT_EQ(facts.timezone, "Europe/Berlin");
  EXPECT_EQ(facts.bios_asset_tag, "AT-7");

  // Six PowerShell runs, one after another, each the exact query text plus a line feed.
  auto calls = standins.calls(kPowerShellProgram);
  // The calls are recorded in order, so this comparison also fixes the order of the runs: machine
  // id, manufacturer, product type, serial, model, asset tag.
  std::vector<std::string> scripts;
  for (const auto& c : calls) scripts.push_back(c.stdin_bytes);
  EXPECT_EQ(scripts,
            (std::vector<std::string>{
                machine_id_script() + "\n", std::string(kManufacturerScript) + "\n",
                std::string(kOsProductTypeScript) + "\n", std::string(kSerialNumberScript) + "\n",
                std::string(kModelScript) + "\n", std::string(kBiosAssetTagScript) + "\n"}));
}

TEST_F(MachineFactsTest, EveryMissingFactIsUnknown) {
  // No PowerShell answers anything, and the system files are gone.
  fs::remove_all(root / "proc");
  fs::remove_all(root / "etc");
  MachineFacts facts = gather();
  for (const std::string* fact : {&facts.machine_id, &facts.manufacturer, &facts.name,
                                  &facts.os_version, &facts.os_product_type, &facts.serial_number,
                                  &facts.model, &facts.timezone, &facts.bios_asset_tag}) {
    EXPECT_EQ(*fact, "Unknown");
  }
  EXPECT_EQ(facts.os, "windows");
  // One warning per PowerShell fact, naming its label; nothing for the system facts.
  for (const char* label : {"device_hash", "manufacturer", "os product type", "serial number",
                            "model", "bios asset tag"}) {
    EXPECT_EQ(logs.count(std::string("Unable to get ") + label + ": unknown error"), 1u) << label;
  }
  auto records = logs.records();
  // Exactly six records at Warn or below in the enum's order means the hostname, OS version and
  // timezone failures log nothing at those levels.
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return r.level <= logger::Level::Warn; }),
            6);
}

TEST_F(MachineFactsTest, OsVersionNeedsAllThreeValues) {
  EXPECT_EQ(*get_os_version(root.path()), "6.1.0");
  // "garbage" has no three numeric parts, so get_os_version fails, and its message names
  // CurrentMajorVersionNumber.
  put(root.path(), "proc/sys/kernel/osrelease", "garbage\n");
  auto v = get_os_version(root.path());
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().display().find("CurrentMajorVersionNumber"), std::string::npos);
  EXPECT_EQ(get_os_name(), "windows");
}

}  // namespace
}  // namespace quarn::system::machine
