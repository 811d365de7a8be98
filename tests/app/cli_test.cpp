/*
 * Drives parse_args in-process with captured streams and checks its three kinds of outcome.
 * Accepted lines yield Args, holding the switches and an optional settings command, and print
 * nothing. Rejected lines yield exit code 2 and three lines on standard error. Help requests yield
 * exit code 0 with text on standard output only. A value attached to a switch is always a
 * rejection.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::app {
namespace {

// What one call produced: the outcome plus the full text written to each stream.
struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

// Prepends the program name as argv[0], which the usage lines repeat.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kiv-lumo-agent");
  std::ostringstream out, err;
  // The outcome is taken first; the streams' text is copied in after parse_args has finished
  // writing to them.
  Parsed p{parse_args(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Each row fixes the expected switches and command: "-sv" shows that short switches combine. The
// key keeps its spaces and the value its colons and '@', unchanged.
TEST(ArgsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool service, version;
    std::optional<SettingsCommand> command;
  } cases[] = {
      {{}, false, false, std::nullopt},
      {{"-sv"}, true, true, std::nullopt},
      {{"--service", "--version"}, true, true, std::nullopt},
      {{"-v", "get-setting", "k"}, false, true, GetSetting{"k"}},
      {{"-s", "get-setting", " Key With Spaces "}, true, false, GetSetting{" Key With Spaces "}},
      {{"set-setting", "proxy", "http://u:p@h:1"},
       false,
       false,
       SetSetting{"proxy", "http://u:p@h:1"}},
      {{"remove-setting", "x"}, false, false, RemoveSetting{"x"}},
      {{"get-all-settings"}, false, false, GetAllSettings{}},
      {{"reset-device"}, false, false, ResetDevice{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    // No args means the parser rejected the line or answered with help; the error text is printed
    // to explain which.
    ASSERT_TRUE(p.outcome.args.has_value()) << p.err;
    const Args& a = *p.outcome.args;
    EXPECT_EQ(a.service, c.service);
    EXPECT_EQ(a.version, c.version);
    ASSERT_EQ(a.command.has_value(), c.command.has_value());
    if (!c.command) continue;
    // Same command alternative first, then the fields of the two commands that carry any; the
    // others have nothing further to compare.
    ASSERT_EQ(a.command->index(), c.command->index());
    if (auto* g = std::get_if<GetSetting>(&*a.command)) {
      EXPECT_EQ(g->key, std::get<GetSetting>(*c.command).key);
    }
    if (auto* s = std::get_if<SetSetting>(&*a.command)) {
      EXPECT_EQ(s->key, std::get<SetSetting>(*c.command).key);
      EXPECT_EQ(s->value, std::get<SetSetting>(*c.command).value);
    }
    // Accepted lines print nothing on either stream.
    EXPECT_TRUE(p.out.empty());
    EXPECT_TRUE(p.err.empty());
  }
}

// A rejected line prints the parser's error, the usage line of the command it was read as (named
// after the executable) and the hint, on standard error alone.
TEST(ArgsTest, RejectedCommandLinesExitWithTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{"set-setting", "k"}, "kiv-lumo-agent set-setting [OPTIONS] key value"},  // missing value
      {{"get-setting", "a", "b"}, "kiv-lumo-agent get-setting [OPTIONS] key"},   // unexpected
      {{"get-setting", "k", "-s"}, "kiv-lumo-agent get-setting [OPTIONS] key"},  // switch after
      {{"--bogus"}, "kiv-lumo-agent [OPTIONS] [SUBCOMMAND]"},                    // unknown switch
      {{"frobnicate"}, "kiv-lumo-agent [OPTIONS] [SUBCOMMAND]"},      // unknown subcommand
      {{"get-setting"}, "kiv-lumo-agent get-setting [OPTIONS] key"},  // missing key
      {{"get-all-settings", "x"}, "kiv-lumo-agent get-all-settings [OPTIONS]"},  // no positionals
      {{"help", "nonsense"}, "kiv-lumo-agent help [OPTIONS] [subcommand...]"},   // unknown topic
      {{"help", "get-setting", "x"}, "kiv-lumo-agent help [OPTIONS] [subcommand...]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.args.has_value());
    EXPECT_EQ(p.outcome.exit_code, 2);
    EXPECT_TRUE(p.out.empty());
    // Three lines: the error, the usage, the hint.
    const auto first_end = p.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << p.err;
    EXPECT_GT(first_end, 0u) << p.err;
    EXPECT_EQ(p.err.substr(first_end + 1),
              std::string("Usage: ") + c.usage + "\nRun with --help for more information.\n");
  }
  // For a known topic followed by an extra word, the error names the extra word, not the topic.
  EXPECT_EQ(
      parse({"help", "get-setting", "x"}).err.rfind("The subcommand 'x' wasn't recognized\n", 0),
      0u);
}

// No switch takes a value: a value written to one (even "true") is the parser's error, so
// "--version=false" can never pass for the switch turned off, nor "--help=1" for a help request.
TEST(ArgsTest, SwitchesTakeNoValue) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--version=false"}, "--version was given a disallowed flag override"},
      {{"--version=true"}, "--version was given a disallowed flag override"},
      {{"--service=true"}, "--service was given a disallowed flag override"},
      {{"-s", "--service="}, "--service was given a disallowed flag override"},
      {{"--service=0", "get-setting", "k"}, "--service was given a disallowed flag override"},
      {{"-v=1"}, ""},
      {{"--version", "true"}, ""},
      {{"--help=1"}, "--help was given a disallowed flag override"},
      {{"--help="}, "--help was given a disallowed flag override"},
      {{"get-setting", "--help=true"}, "--help was given a disallowed flag override"},
      {{"set-setting", "k", "--help=1"}, "--help was given a disallowed flag override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.args.has_value());
    EXPECT_EQ(p.outcome.exit_code, 2);
    // An empty expected error always matches, since find("") returns 0, so the "-v=1" and
    // "--version true" rows only need to fail with 2 and mention --help.
    EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << p.err;
    EXPECT_TRUE(p.out.empty());
  }
  // A value that merely looks like one of them is a subcommand's own positional.
  Parsed positional = parse({"set-setting", "k", "--version=1"});
  // It still fails with exit code 2, but not with the flag-override error.
  EXPECT_EQ(positional.outcome.exit_code, 2);
  EXPECT_EQ(positional.err.find("flag override"), std::string::npos) << positional.err;
}

// Every way of asking for help leaves args empty, exits with 0 and writes to standard output only.
// That includes the short and long switch, the help subcommand with or without a topic, and --help
// after a subcommand.
TEST(ArgsTest, HelpGoesToStandardOutputWithZero) {
  struct Case {
    std::vector<std::string> args;
    const char* must_contain;
  } cases[] = {
      {{"-h"}, "Whether is going to run as a service or not"},
      {{"--help"}, "Get quarn version"},
      {{"help"}, "get-all-settings"},
      {{"help", "reset-device"},
       "Clears 'device_id', 'device_keypair_pem' and 'has_registered_device_id'. Values will be "
       "regenerated on next run"},
      {{"help", "set-setting"}, "<KEY> <VALUE>"},
      {{"get-setting", "--help"}, "<KEY>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.outcome.args.has_value());
    EXPECT_EQ(p.outcome.exit_code, 0);
    EXPECT_NE(p.out.find(c.must_contain), std::string::npos) << p.out;
    EXPECT_TRUE(p.err.empty());
  }
  // The usage line names the executable.
  EXPECT_EQ(parse({"--help"}).out.rfind("Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n", 0), 0u);
  EXPECT_NE(parse({"help", "set-setting"}).out.find("Usage: kiv-lumo-agent set-setting "),
            std::string::npos);
  EXPECT_NE(parse({"get-setting", "--help"}).out.find("Usage: kiv-lumo-agent get-setting "),
            std::string::npos);
}

}  // namespace
}  // namespace quarn::app
