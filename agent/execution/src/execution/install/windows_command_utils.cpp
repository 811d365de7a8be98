/*
 * Turns a package step into the PowerShell text that runs it. build_step_command chooses by step
 * kind between two forms. One is a wrapper script: kWrapperTemplate with the folder, command and
 * args filled in by replace_variable. The other is a Start-Process command that waits for the
 * process and exits with its code. The escaping helpers quote text for single- or double-quoted
 * PowerShell strings. They also treat the three-byte UTF-8 typographic quotes like the ASCII ones.
 */
#include "execution/install/windows_command_utils.h"

#include "logger/logger.h"

namespace quarn::execution::install {

namespace {
constexpr std::string_view kLogTarget = "quarn::install::command_utils::windows_command_utils";

// powershell_part cuts an inline embedded script at this marker, so its signature block is not
// run.
constexpr std::string_view kSignatureMarker = "# SIG # Begin signature block";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every occurrence of `name` that is a whole variable name (not followed by a further
// name character) with `value`. Inserted text is not searched again.
std::string replace_variable(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(name, pos);
    if (hit == std::string_view::npos) break;
    const std::size_t end = hit + name.size();
    out.append(text.substr(pos, hit - pos));
    // A match followed by a name character is kept as written. With name "$args", "$args_x" is
    // left alone, but "$args)" is replaced.
    if (end < text.size() && is_name_char(text[end])) {
      out.append(name);
    } else {
      out.append(value);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// The typographic quotes PowerShell treats like the ASCII ones (UTF-8, all three bytes long and
// starting E2 80).
bool is_typographic_single_quote(unsigned char third) { return third >= 0x98 && third <= 0x9B; }
bool is_typographic_double_quote(unsigned char third) { return third >= 0x9C && third <= 0x9E; }

bool starts_typographic(std::string_view text, std::size_t i, bool (*kind)(unsigned char)) {
  return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 &&
         kind(static_cast<unsigned char>(text[i + 2]));
}

}  // namespace

// build_wrapper_script fills $command, $args and $download_location, in that order. After the Try
// block, a set $LASTEXITCODE becomes the script's exit code; otherwise the WriteErrorStream check
// can exit with -37104.
const std::string_view kWrapperTemplate =
    "Try {\r\n"
    "    Set-Location $download_location\r\n"
    "    $command $args\r\n"
    "} Catch {\r\n"
    "    Throw $_.Exception.ErrorRecord\r\n"
    "}\r\n"
    "\r\n"
    "If ($LASTEXITCODE -ne $null) { exit $LASTEXITCODE }\r\n"
    "If ($Error.WriteErrorStream) { exit -37104 }\r\n";

std::string escape_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Inside a single-quoted string, a quote is escaped by doubling it. A typographic single quote
    // is doubled as its own three bytes, so ‘ becomes ‘‘.
    if (text[i] == '\'') {
      out += "''";
    } else if (starts_typographic(text, i, is_typographic_single_quote)) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote);
      out.append(quote);
      // Together with the loop's ++i, this steps past all three bytes of the typographic quote.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string escape_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backtick before ", $ or ` keeps the string from ending or expanding there. For example,
    // a$b becomes a`$b.
    if (c == '"' || c == '$' || c == '`') {
      out += '`';
      out += c;
    } else if (starts_typographic(text, i, is_typographic_double_quote)) {
      out += '`';
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string command_in_double_quotes(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // The command keeps its own escapes and any $ it holds, so its variables still expand. Only a
    // bare double quote is escaped: say "x" becomes say `"x`".
    if (c == '`') {
      if (i + 1 == command.size()) {
        // It would escape the closing quote.
        out += "``";
      } else {
        // An escape the command wrote itself (`" and `$ among them) stays as written.
        out += c;
        out += command[++i];
      }
    } else if (c == '"') {
      out += "`\"";
    } else if (starts_typographic(command, i, is_typographic_double_quote)) {
      out += '`';
      out.append(command.substr(i, 3));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string folder_argument(std::string_view folder) {
  // An empty folder is not plain, so it becomes ''. C:\data\t1 goes in bare, while C:\my dir
  // becomes 'C:\my dir'.
  bool plain = !folder.empty();
  for (const char c : folder) {
    if (!(is_name_char(c) || c == '\\' || c == '/' || c == ':' || c == '.' || c == '-')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(folder);
  return "'" + escape_single_quoted(folder) + "'";
}

std::string build_wrapper_script(std::string_view script, std::string_view args,
                                 std::string_view folder) {
  const std::string with_script = replace_variable(kWrapperTemplate, "$command", script);
  const std::string with_args = replace_variable(with_script, "$args", args);
  return replace_variable(with_args, "$download_location", folder_argument(folder));
}

std::string build_start_process_command(std::string_view command, std::string_view args,
                                        std::string_view folder) {
  std::string out;
  if (!args.empty()) {
    // All of the args are passed as one single-quoted array element.
    out += "$arg_list = @('";
    out += escape_single_quoted(args);
    out += "'); ";
  }
  out += "$process = Start-Process \"";
  out += command_in_double_quotes(command);
  out += "\" -WorkingDirectory \"";
  out += escape_double_quoted(folder);
  out += "\"";
  if (!args.empty()) out += " -ArgumentList $arg_list";
  // PassThru gives back the process object, so the script can wait for it and exit with its
  // ExitCode.
  out += " -PassThru; $process | Wait-Process; exit $process.ExitCode";
  return out;
}

namespace {

// The PowerShell part of ps1, reboot and copy steps: an embedded script named by the command
// alone runs inline without its signature block; otherwise the command runs as it is, or from
// the step folder when an embedded file came with it.
std::string powershell_part(const model::package::PackageStep& step) {
  if (!step.embedded_file_name || !step.embedded_file) return step.command;
  // For example, embedded_file_name setup.ps1 with command 'setup.ps1' and no args runs the file's
  // text inline, up to the signature marker.
  if (step.args.empty() && step.command == "'" + *step.embedded_file_name + "'") {
    const std::string& file = *step.embedded_file;
    const std::size_t marker = file.find(kSignatureMarker);
    return marker == std::string::npos ? file : file.substr(0, marker);
  }
  // Otherwise the command runs relative to the folder that the wrapper's Set-Location entered.
  return "& .\\" + step.command;
}

}  // namespace

std::string build_step_command(const model::package::PackageStep& step, std::string_view folder) {
  using Kind = model::package::StepType::Kind;
  switch (step.step_type.kind()) {
    case Kind::Ps1:
    case Kind::Reboot:
    case Kind::Copy:
      return build_wrapper_script(powershell_part(step), step.args, folder);
    case Kind::Cmd:
    case Kind::Msi:
    case Kind::Msu:
    case Kind::Msp:
    case Kind::Exe:
      return build_start_process_command(step.command, step.args, folder);
    case Kind::Msix:
      return build_wrapper_script("& " + step.command, step.args, folder);
    case Kind::Bat:
      return build_wrapper_script(".\\" + step.command, step.args, folder);
    // Kinds not listed above log an error and fall back to the Start-Process form.
    default:
      QLOG_ERROR("Using default format for step type: {}", step.step_type.debug());
      return build_start_process_command(step.command, step.args, folder);
  }
}

}  // namespace quarn::execution::install
