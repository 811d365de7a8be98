#pragma once

// The command line: the agent (console or service mode) or one settings subcommand.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn::app {

struct GetSetting {
  std::string key;
};
struct SetSetting {
  std::string key;
  std::string value;
};
struct RemoveSetting {
  std::string key;
};
struct GetAllSettings {};
struct ResetDevice {};
using SettingsCommand =
    std::variant<GetSetting, SetSetting, RemoveSetting, GetAllSettings, ResetDevice>;

struct Args {
  bool service = false;
  bool version = false;
  std::optional<SettingsCommand> command;

  // Reads the process's arguments (recorded by `set_process_args`). Prints help and ends the
  // process with 0 on a help request; prints the parser's error and ends with 2 on a rejected
  // command line.
  static Args parse();
};

// What parsing gave: the arguments, or the exit code after help (0) or an error (2) was printed.
struct ParseOutcome {
  std::optional<Args> args;
  int exit_code = 0;
};

// Parses `argv` (program path first), printing help to `out` and errors to `err`.
ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// Called once by main.
void set_process_args(int argc, char** argv);

}  // namespace quarn::app
