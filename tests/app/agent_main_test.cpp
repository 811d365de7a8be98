// Runs the built executable: the roads of the entry point and their exit codes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "support/core/temp_dir.h"

namespace quarn::app {
namespace {

struct ProcessRun {
  int code;
  std::string out, err;
};

ProcessRun run(const std::string& args, const std::string& env = "") {
  quarn::testing::TempDir dir;
  std::string cmd = env + " " + QUARN_AGENT_BINARY + " " + args + " >" + (dir / "out").string() +
                    " 2>" + (dir / "err").string();
  int status = std::system(cmd.c_str());
  return {WEXITSTATUS(status), quarn::testing::read_file(dir / "out"),
          quarn::testing::read_file(dir / "err")};
}

TEST(AgentBinaryTest, VersionWinsOverEverythingElse) {
  for (const char* args : {"--version", "-v", "-sv", "-v get-setting k", "-s -v"}) {
    SCOPED_TRACE(args);
    ProcessRun r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "5.11.9\n");
    EXPECT_EQ(r.err, "");
  }
}

// A rejected line: the error, the usage line (named after the executable) and the hint, on
// standard error; a value given to a switch, --help's included, is one.
TEST(AgentBinaryTest, RejectedCommandLinesExitWithTwo) {
  struct Case {
    const char* args;
    const char* usage;
  } cases[] = {
      {"set-setting k", "Usage: kiv-lumo-agent set-setting [OPTIONS] key value\n"},
      {"get-setting a b", "Usage: kiv-lumo-agent get-setting [OPTIONS] key\n"},
      {"--bogus", "Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n"},
      {"get-setting k -s", "Usage: kiv-lumo-agent get-setting [OPTIONS] key\n"},
      {"--version=false", "Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n"},
      {"--service=true", "Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n"},
      {"--help=1", "Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n"},
      {"reset-device --help=1", "Usage: kiv-lumo-agent reset-device [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ProcessRun r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nRun with --help for more information.\n")) << r.err;
  }
  ProcessRun help = run("--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("Usage: kiv-lumo-agent [OPTIONS] [SUBCOMMAND]\n", 0), 0u) << help.out;
}

TEST(AgentBinaryTest, HelpOfASubcommandExitsWithZero) {
  ProcessRun r = run("help reset-device");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Values will be regenerated on next run"), std::string::npos);
}

TEST(AgentBinaryTest, ServiceOutsideAServiceManagerIsFatal) {
  quarn::testing::TempDir data;
  ProcessRun r = run("--service", "env -u NOTIFY_SOCKET KIV_DATA_DIR=" + data.path().string());
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.err.find("Failed to start windows service: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // A person who typed --service learns why it failed and what to do instead.
  EXPECT_NE(r.err.find("Failed to start windows service: IO error in winapi call\nReason: "
                       "NOTIFY_SOCKET is not set"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("without it the agent runs in this console"), std::string::npos) << r.err;
}

// A fatal error names its place in the source: relative to the repository, since no folder of
// the machine that built the binary may travel with it.
TEST(AgentBinaryTest, TheBinaryNamesNoFolderOfTheMachineThatBuiltIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's metadata names every instrumented source file; the build "
                  "that ships is checked";
#endif
  const std::string source_root =
      std::filesystem::path(QUARN_TESTS_SOURCE_DIR).parent_path().string() + "/";
  const std::string binary = quarn::testing::read_file(QUARN_AGENT_BINARY);
  ASSERT_GT(binary.size(), 1000000u);
  EXPECT_EQ(binary.find(source_root), std::string::npos) << source_root;
}

}  // namespace
}  // namespace quarn::app
