// The PowerShell text of every step type, the wrapper's exact form, and the quoting of values
// that would otherwise change what the text does.

#include "execution/install/windows_command_utils.h"

#include <gtest/gtest.h>

#include <string>

#include "support/logger/capture_logger.h"

namespace quarn::execution::install {
namespace {

using quarn::testing::CaptureLogger;

// The download folder that every table case passes to the builders. It holds no space or quote, so
// the expected wrappers show it bare; the quoting test below uses folders that do need quotes.
constexpr const char* kFolder = R"(C:\ProgramData\KIV\KIVLumoAgent\Downloads\t1\s1)";

// Rebuilds the expected wrapper around one body line. The wrapper changes into the folder, runs
// the body, and rethrows any exception's error record. It then exits with the native exit code if
// one was set, or with a fixed code if the error stream was written. Every line ends in CR LF. For
// example, wrapper("x ") gives "    x " as the third line.
std::string wrapper(const std::string& line3, const std::string& folder = kFolder) {
  return "Try {\r\n    Set-Location " + folder + "\r\n    " + line3 +
         "\r\n} Catch {\r\n    Throw $_.Exception.ErrorRecord\r\n}\r\n\r\n"
         "If ($LASTEXITCODE -ne $null) { exit $LASTEXITCODE }\r\n"
         "If ($Error.WriteErrorStream) { exit -37104 }\r\n";
}

// Expected text for steps that launch a process. With args, they become a one-item single-quoted
// array passed as -ArgumentList; with no args, that switch is left out. The process starts in
// kFolder and is waited for, and its exit code becomes the script's.
std::string start_process(const std::string& command, const std::string& args) {
  std::string head = args.empty() ? "" : "$arg_list = @('" + args + "'); ";
  std::string tail = args.empty() ? " -PassThru" : " -ArgumentList $arg_list -PassThru";
  return head + "$process = Start-Process \"" + command + "\" -WorkingDirectory \"" + kFolder +
         "\"" + tail + "; $process | Wait-Process; exit $process.ExitCode";
}

// Only the three fields these tests vary are set; every other field keeps its default.
model::package::PackageStep step_of(model::package::StepType type, std::string command,
                                    std::string args) {
  model::package::PackageStep s;
  s.step_type = std::move(type);
  s.command = std::move(command);
  s.args = std::move(args);
  return s;
}

TEST(CommandTextTest, WrapperTemplateIs215CharactersIn9Lines) {
  EXPECT_EQ(kWrapperTemplate.size(), 215u);
  std::size_t lines = 0;
  // Counts CR LF pairs and steps past each pair so it is not found again. Nine pairs means nine
  // line ends in the template.
  for (std::size_t p = 0; (p = kWrapperTemplate.find("\r\n", p)) != std::string_view::npos; p += 2)
    ++lines;
  EXPECT_EQ(lines, 9u);
}

TEST(CommandTextTest, EveryStepTypeGivesItsExactText) {
  using K = model::package::StepType::Kind;
  struct Case {
    const char* name;
    model::package::PackageStep step;
    std::string expected;
    // Set for the step types that fall back to the process-launch form and log that they did.
    bool default_form_logged = false;
  };
  model::package::PackageStep embedded = step_of(K::Ps1, "'setup.ps1'", "");
  embedded.embedded_file_name = "setup.ps1";
  // The expected body "Write-Output hi\r\n " shows that the text from the signature marker on is
  // dropped, but the line end before the marker is kept. One space then joins the empty args.
  embedded.embedded_file = "Write-Output hi\r\n# SIG # Begin signature block\r\n# MIIxyz\r\n";
  model::package::PackageStep embedded_args = embedded;
  // With args, the inline text is not used: the named script runs relative to the folder, keeping
  // the command's quotes.
  embedded_args.args = "-Force";
  model::package::PackageStep embedded_unquoted = embedded;
  embedded_unquoted.command = "setup.ps1";
  model::package::PackageStep no_marker = embedded;
  // With no marker the whole text is kept, and $args inside it is replaced by the empty args. The
  // result is "Write-Output " plus the joining space, so two spaces in all.
  no_marker.embedded_file = "Write-Output $args";
  model::package::PackageStep name_only = step_of(K::Ps1, "'setup.ps1'", "");
  name_only.embedded_file_name = "setup.ps1";  // no embedded text: the command runs as it is

  const Case cases[] = {
      {"ps1 command", step_of(K::Ps1, "Get-Process", ""), wrapper("Get-Process ")},
      {"ps1 with args", step_of(K::Ps1, "Get-Process", "-Name x"), wrapper("Get-Process -Name x")},
      {"reboot", step_of(K::Reboot, "Restart-Computer", "-Force"),
       wrapper("Restart-Computer -Force")},
      {"copy", step_of(K::Copy, "Copy-Item a b", ""), wrapper("Copy-Item a b ")},
      {"embedded inline without signature", embedded, wrapper("Write-Output hi\r\n ")},
      {"embedded with args runs from the folder", embedded_args,
       wrapper("& .\\'setup.ps1' -Force")},
      {"embedded, command unquoted", embedded_unquoted, wrapper("& .\\setup.ps1 ")},
      {"embedded without marker, $args replaced", no_marker, wrapper("Write-Output  ")},
      {"embedded name without text", name_only, wrapper("'setup.ps1' ")},
      {"msix", step_of(K::Msix, "Add-AppxPackage app.msix", ""),
       wrapper("& Add-AppxPackage app.msix ")},
      {"bat", step_of(K::Bat, "install.bat", "/quiet"), wrapper(".\\install.bat /quiet")},
      {"msi", step_of(K::Msi, "msiexec.exe", "/i x.msi /qn"),
       start_process("msiexec.exe", "/i x.msi /qn")},
      {"cmd", step_of(K::Cmd, "cmd.exe", "/c dir"), start_process("cmd.exe", "/c dir")},
      {"msu", step_of(K::Msu, "wusa.exe", "x.msu"), start_process("wusa.exe", "x.msu")},
      {"msp", step_of(K::Msp, "msiexec.exe", "/p x.msp"), start_process("msiexec.exe", "/p x.msp")},
      {"exe without args", step_of(K::Exe, "setup.exe", ""), start_process("setup.exe", "")},
      {"nested", step_of(K::Nested, "x.exe", ""), start_process("x.exe", ""), true},
      {"sh", step_of(K::Sh, "x.sh", "a"), start_process("x.sh", "a"), true},
      {"zsh", step_of(K::Zsh, "x.zsh", ""), start_process("x.zsh", ""), true},
      {"pkg", step_of(K::Pkg, "x.pkg", ""), start_process("x.pkg", ""), true},
      {"dmg", step_of(K::Dmg, "x.dmg", ""), start_process("x.dmg", ""), true},
      {"unknown", step_of(model::package::StepType::unknown("appimage"), "x", ""),
       start_process("x", ""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logs;
    const std::string text = build_step_command(c.step, kFolder);
    EXPECT_EQ(text, c.expected);
    // The type is named through debug(), so an unknown type shows its own text. The count must be
    // exactly one, not merely present.
    const std::string line = "Using default format for step type: " + c.step.step_type.debug();
    EXPECT_EQ(logs.count(line), c.default_form_logged ? 1u : 0u);
  }
}

TEST(CommandTextTest, UnknownStepTypeIsNamedWithItsText) {
  CaptureLogger logs;
  (void)build_step_command(step_of(model::package::StepType::unknown("appimage"), "x", ""),
                           kFolder);
  // The fallback is logged at Error level, with the unknown type's text in quotes.
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Using default format for step type: Unknown(\"appimage\")"));
}

TEST(CommandTextTest, PlaceholdersAreReplacedAsWholeNames) {
  // "$arguments" and "$args2" are the script's own variables; "$args" alone is the step's args.
  const std::string text = build_wrapper_script(
      "$arguments = 1; $args2 = 2; Write-Output $args $download_location", "-X", "C:\\d");
  // Names are matched whole: $arguments and $args2 stay as they are. $args becomes -X, and
  // $download_location becomes C:\d, which is also the Set-Location target.
  EXPECT_EQ(text, wrapper("$arguments = 1; $args2 = 2; Write-Output -X C:\\d -X", "C:\\d"));
}

// A folder is single-quoted once it holds a space or ';', and any single quote inside it is
// doubled. Command and folder sit inside double quotes, where a backtick escapes.
TEST(CommandTextTest, UnusualValuesAreQuotedThePowerShellWay) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"folder with a space", build_wrapper_script("x", "", "C:\\Program Data\\t1"),
       wrapper("x ", "'C:\\Program Data\\t1'")},
      {"folder with ; and a quote", build_wrapper_script("x", "", "C:\\a;b'c"),
       wrapper("x ", "'C:\\a;b''c'")},
      {"args holding a quote stay one list item",
       build_start_process_command("setup.exe", "/d='x'); evil; ('", "C:\\f"),
       "$arg_list = @('/d=''x''); evil; ('''); $process = Start-Process \"setup.exe\" "
       "-WorkingDirectory \"C:\\f\""
       " -ArgumentList $arg_list -PassThru; $process | Wait-Process; exit $process.ExitCode"},
      {"typographic single quote doubled", build_start_process_command("a", "it\u2019s", "C:\\f"),
       "$arg_list = @('it\u2019\u2019s'); $process = Start-Process \"a\" -WorkingDirectory "
       "\"C:\\f\""
       " -ArgumentList $arg_list -PassThru; $process | Wait-Process; exit $process.ExitCode"},
      {"the command goes in as the backend wrote it, for PowerShell to expand",
       build_step_command(step_of(model::package::StepType(model::package::StepType::Kind::Exe),
                                  "$env:ProgramFiles\\App\\setup.exe", "/S"),
                          kFolder),
       start_process("$env:ProgramFiles\\App\\setup.exe", "/S")},
      {"only what would end the command's quotes is escaped",
       build_start_process_command("a\"$(x)`\"b`$c\u201Cd`", "", kFolder),
       start_process("a`\"$(x)`\"b`$c`\u201Cd``", "")},
      {"the folder is the agent's own value, taken literally",
       build_start_process_command("a.exe", "", "C:\\$f`g\"h"),
       "$process = Start-Process \"a.exe\" -WorkingDirectory \"C:\\`$f``g`\"h\" -PassThru;"
       " $process | Wait-Process; exit $process.ExitCode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

}  // namespace
}  // namespace quarn::execution::install
