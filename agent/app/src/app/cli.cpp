#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "core/panic.h"

namespace quarn::app {

namespace {
std::vector<std::string> g_argv;

// The name usage lines and help give the program: the executable's.
constexpr std::string_view kExecutable = "kiv-lumo-agent";

// Builds the definition; the targets are filled by parsing.
struct Definition {
  CLI::App app{"", std::string(kExecutable)};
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
// No switch takes a value. CLI11 reads "--service=<value>" as the flag's value (and
// "--version=false" would turn the switch off, "--help=1" would still ask for help), so a value
// given to one is refused before the parser sees the line, with the parser's own error. The
// top-level switches come before the subcommand (what follows it is the subcommand's own); every
// subcommand has its own --help. Gives the command whose switch was given a value, and the error.
std::optional<std::pair<const CLI::App*, std::string>> switch_with_value(
    const Definition& def, const std::vector<std::string>& args) {
  const CLI::App* at = &def.app;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with('-')) {
      if (at != &def.app) continue;
      for (const CLI::App* sub : {def.get, def.set, def.remove, def.get_all, def.reset, def.help}) {
        if (sub->get_name() == arg) at = sub;
      }
      if (at == &def.app) break;  // not a subcommand: the parser refuses it
      continue;
    }
    for (std::string_view name : {"--help", "--service", "--version"}) {
      if (at != &def.app && name != "--help") continue;
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        return std::make_pair(at, CLI::ArgumentMismatch::FlagOverride(std::string(name)).what());
      }
    }
  }
  return std::nullopt;
}

// The command or subcommand a rejected line was read as: the deepest one the parser selected.
const CLI::App* rejected_in(const Definition& def) {
  const CLI::App* at = &def.app;
  for (;;) {
    const std::vector<const CLI::App*> selected = at->get_subcommands(
        [](const CLI::App* sub) { return sub->parsed() > 0 && !sub->get_name().empty(); });
    if (selected.empty()) return at;
    at = selected.front();
  }
}

std::string usage_name(const CLI::App* app) {
  std::string name;
  for (const CLI::App* at = app; at != nullptr; at = at->get_parent()) {
    name.insert(0, at->get_parent() == nullptr ? std::string(kExecutable) : " " + at->get_name());
  }
  return name;
}

// A rejected line: the parser's error, the usage line of what it was read as, and the hint.
void print_rejection(const CLI::App* app, const std::string& error, std::ostream& err) {
  err << error << "\n"
      << CLI::Formatter().make_usage(app, usage_name(app))
      << "Run with --help for more information.\n";
}

}  // namespace

void set_process_args(int argc, char** argv) { g_argv.assign(argv, argv + argc); }

ParseOutcome parse_args(const std::vector<std::string>& argv, std::ostream& out,
                        std::ostream& err) {
  Definition def;
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (auto refused = switch_with_value(def, rest)) {
    print_rejection(refused->first, refused->second, err);
    return {std::nullopt, 2};
  }
  try {
    std::reverse(rest.begin(), rest.end());  // CLI11 takes its vector in reverse order
    def.app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    def.app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    print_rejection(rejected_in(def), e.what(), err);
    return {std::nullopt, 2};
  }

  if (def.help->parsed()) {
    // App::help() would describe the selected subcommand, which is "help" itself here.
    if (def.help_topic.empty()) {
      out << def.app.get_formatter()->make_help(&def.app, std::string(kExecutable),
                                                CLI::AppFormatMode::Normal);
      return {std::nullopt, 0};
    }
    // Subcommands have none of their own: a second name is never one.
    std::string unknown = def.help_topic[0];
    for (CLI::App* sub : {def.get, def.set, def.remove, def.get_all, def.reset, def.help}) {
      if (sub->get_name() != def.help_topic[0]) continue;
      if (def.help_topic.size() == 1) {
        out << sub->get_formatter()->make_help(sub, usage_name(sub), CLI::AppFormatMode::Normal);
        return {std::nullopt, 0};
      }
      unknown = def.help_topic[1];
    }
    print_rejection(def.help, "The subcommand '" + unknown + "' wasn't recognized", err);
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
  if (!outcome.args) core::exit_process(outcome.exit_code);
  return *outcome.args;
}

}  // namespace quarn::app
