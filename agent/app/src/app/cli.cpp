#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <string_view>

#include "core/panic.h"

namespace quarn::cli {

namespace {
std::vector<std::string> g_argv;

// Builds the definition; the targets are filled by parsing.
struct Definition {
  CLI::App app{"", "quarn"};
  CLI::App* get = nullptr;
  CLI::App* set = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* get_all = nullptr;
  CLI::App* reset = nullptr;
  CLI::App* help = nullptr;
  bool service = false;
  bool version = false;
  std::string key, value;
  std::vector<std::string> help_topic;

  Definition() {
    app.set_help_flag("-h,--help", "Print help information");
    app.add_flag("-s,--service", service, "Whether is going to run as a service or not")
        ->group("Args");
    app.add_flag("-v,--version", version, "Get quarn version")->group("Args");
    app.require_subcommand(0, 1);

    get = app.add_subcommand("get-setting", "<KEY>");
    get->add_option("key", key)->required()->type_name("KEY")->group("GetSetting");
    set = app.add_subcommand("set-setting", "<KEY> <VALUE>");
    set->add_option("key", key)->required()->type_name("KEY")->group("SetSetting");
    set->add_option("value", value)->required()->type_name("VALUE")->group("SetSetting");
    remove = app.add_subcommand("remove-setting", "<KEY>");
    remove->add_option("key", key)->required()->type_name("KEY")->group("RemoveSetting");
    get_all = app.add_subcommand("get-all-settings");
    reset = app.add_subcommand("reset-device",
                               "Clears 'device_id', 'device_keypair_pem' and "
                               "'has_registered_device_id'. Values will be regenerated on next "
                               "run");
    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topic)->type_name("SUBCOMMAND");
    for (CLI::App* sub : {get, set, remove, get_all, reset, help}) {
      sub->set_help_flag("-h,--help", "Print help information");
    }
  }
};
// The two switches take no value. CLI11 reads "--service=<value>" as the flag's value (and
// "--version=false" would turn the switch off), so a value given to either is refused here, with
// the parser's own error, before the parser sees the line.
void refuse_switch_values(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Top-level switches come before the subcommand; what follows it is the subcommand's.
    if (arg == "--" || !arg.starts_with('-')) return;
    for (std::string_view name : {"--service", "--version"}) {
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        throw CLI::ArgumentMismatch::FlagOverride(std::string(name));
      }
    }
  }
}

}  // namespace

void set_process_args(int argc, char** argv) { g_argv.assign(argv, argv + argc); }

ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out,
                        std::ostream& err) {
  Definition def;
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  try {
    refuse_switch_values(rest);
    std::reverse(rest.begin(), rest.end());  // CLI11 takes its vector in reverse order
    def.app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    def.app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    def.app.exit(e, out, err);
    return {std::nullopt, 2};
  }

  if (def.help->parsed()) {
    // App::help() would describe the selected subcommand, which is "help" itself here.
    if (def.help_topic.empty()) {
      out << def.app.get_formatter()->make_help(&def.app, "quarn", CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    if (def.help_topic.size() == 1) {
      for (CLI::App* sub : {def.get, def.set, def.remove, def.get_all, def.reset, def.help}) {
        if (sub->get_name() == def.help_topic[0]) {
          out << sub->get_formatter()->make_help(sub, "quarn " + sub->get_name(),
                                                 CLI::AppFormatMode::Normal);
          return {std::nullopt, 0};
        }
      }
    }
    err << "The subcommand '" << def.help_topic[0] << "' wasn't recognized\n"
        << "Run with --help for more information.\n";
    return {std::nullopt, 2};
  }

  Args args;
  args.service = def.service;
  args.version = def.version;
  if (def.get->parsed()) args.command = GetSetting{def.key};
  if (def.set->parsed()) args.command = SetSetting{def.key, def.value};
  if (def.remove->parsed()) args.command = RemoveSetting{def.key};
  if (def.get_all->parsed()) args.command = GetAllSettings{};
  if (def.reset->parsed()) args.command = ResetDevice{};
  return {args, 0};
}

Args Args::parse() {
  auto outcome = parse_args(g_argv, std::cout, std::cerr);
  if (!outcome.args) exit_process(outcome.exit_code);
  return *outcome.args;
}

}  // namespace quarn::cli
