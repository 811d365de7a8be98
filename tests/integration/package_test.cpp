// The Debian package that `cpack -G DEB` makes of this build: the files it ships with their modes
// and owners, the packages it depends on, and its maintainer scripts at work in a staged root
// (dpkg --root): installed, its unit checked by systemd against that root alone (so a command the
// unit names must come with the package or its dependencies), enabled, removed and purged.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::AgentProcess;
using quarn::testing::ChildProcess;
using quarn::testing::read_file;
using quarn::testing::TempDir;

constexpr const char* kUnit = "kiv-lumo-agent.service";

struct CommandRun {
  int code = -1;
  std::string output;  // standard output and error together
};

// Runs `command` with /bin/sh; a command still running after `limit` is killed with its group.
CommandRun run_sh(const std::string& command, std::chrono::seconds limit = 300s) {
  TempDir out;
  std::vector<std::string> env;
  for (const auto& [name, value] : quarn::testing::hermetic_environment()) {
    env.push_back(name + "=" + value);
  }
  CommandRun run;
  {
    ChildProcess child({.argv = {"/bin/sh", "-c", "exec 2>&1; " + command},
                        .env = std::move(env),
                        .stdout_file = out / "output"});
    run.code = child.wait_for_exit(limit).value_or(-1);
  }
  run.output = read_file(out / "output");
  return run;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool have(const std::string& tool) {
  return run_sh("command -v " + tool + " >/dev/null", 30s).code == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The package names of a Depends field ("a (>= 1), b | c" gives a, b and c).
std::set<std::string> depended_packages(const std::string& depends) {
  std::set<std::string> names;
  std::string name;
  bool in_name = true;
  for (char ch : depends + ",") {
    if (ch == ',' || ch == '|') {
      if (!name.empty()) names.insert(name);
      name.clear();
      in_name = true;
    } else if (ch == ' ' || ch == '(' || ch == ':') {
      if (!name.empty()) in_name = false;
    } else if (in_name) {
      name += ch;
    }
  }
  return names;
}

class DebianPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CommandRun built =
        run_sh("cpack --config " + quoted(fs::path(QUARN_BUILD_DIR) / "CPackConfig.cmake") +
               " -G DEB -B " + quoted(dir_ / "out"));
    ASSERT_EQ(built.code, 0) << built.output;
    std::vector<fs::path> debs;
    for (const auto& entry : fs::directory_iterator(dir_ / "out")) {
      if (entry.path().extension() == ".deb") debs.push_back(entry.path());
    }
    ASSERT_EQ(debs.size(), 1u) << built.output;
    deb_ = debs.front();
  }

  std::string field(const std::string& name) const {
    const CommandRun r = run_sh("dpkg-deb -f " + quoted(deb_) + " " + name, 60s);
    EXPECT_EQ(r.code, 0) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
  }

  // The packaged agent, unpacked.
  fs::path unpacked_binary() const {
    const fs::path root = dir_ / "unpacked";
    if (!fs::exists(root)) {
      const CommandRun r = run_sh("dpkg-deb -x " + quoted(deb_) + " " + quoted(root), 120s);
      EXPECT_EQ(r.code, 0) << r.output;
    }
    return root / fs::path(QUARN_INSTALL_AGENT_PATH).relative_path();
  }

  TempDir dir_;
  fs::path deb_;
};

TEST_F(DebianPackageTest, ShipsTheStrippedAgentItsUnitAndReadmeOwnedByRootWithDebianModes) {
  EXPECT_EQ(field("Package"), "kiv-lumo-agent");
  EXPECT_EQ(field("Version"), "5.11.9");
  const CommandRun arch = run_sh("dpkg --print-architecture", 30s);
  EXPECT_EQ(field("Architecture") + "\n", arch.output);

  const std::map<std::string, std::string> expected_files = {
      {"." QUARN_INSTALL_AGENT_PATH, "-rwxr-xr-x"},
      {"." QUARN_INSTALL_UNIT_DIR "/kiv-lumo-agent.service", "-rw-r--r--"},
      {"." QUARN_INSTALL_DOC_DIR "/README.md", "-rw-r--r--"},
  };
  const CommandRun listing = run_sh("dpkg-deb -c " + quoted(deb_), 60s);
  ASSERT_EQ(listing.code, 0) << listing.output;
  std::map<std::string, std::string> files;
  for (const std::string& line : lines_of(listing.output)) {
    SCOPED_TRACE(line);
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root");
    if (mode.starts_with('d')) {
      EXPECT_EQ(mode, "drwxr-xr-x");
    } else {
      files[path] = mode;
    }
  }
  EXPECT_EQ(files, expected_files);

  // No symbol table (the agent's own build keeps one), and it still runs.
  const fs::path binary = unpacked_binary();
  const CommandRun sections = run_sh("readelf -S --wide " + quoted(binary), 60s);
  ASSERT_EQ(sections.code, 0) << sections.output;
  EXPECT_EQ(sections.output.find(".symtab"), std::string::npos);
  EXPECT_NE(sections.output.find(".text"), std::string::npos) << sections.output;
  AgentProcess version({.args = {"--version"}, .data_dir = dir_ / "unused", .binary = binary});
  EXPECT_EQ(version.wait_for_exit(30s), 0);
  EXPECT_EQ(version.stdout_text(), "5.11.9\n");
}

// Every shared library the packaged agent loads comes from a package it depends on, so `apt
// install` of the package alone gives a runnable agent; ca-certificates gives its TLS the system
// store.
TEST_F(DebianPackageTest, DependsOnThePackageOfEveryLinkedLibraryAndOnTheSystemCaStore) {
  const std::string depends = field("Depends");
  const std::set<std::string> packages = depended_packages(depends);
  EXPECT_TRUE(packages.contains("ca-certificates")) << depends;

  const CommandRun needed = run_sh("readelf -d --wide " + quoted(unpacked_binary()) +
                                       " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]$/\\1/p'",
                                   60s);
  ASSERT_EQ(needed.code, 0) << needed.output;
  const std::vector<std::string> libraries = lines_of(needed.output);
  ASSERT_FALSE(libraries.empty()) << needed.output;
  for (const std::string& library : libraries) {
    SCOPED_TRACE(library);
    // "libssl3:amd64: /usr/lib/x86_64-linux-gnu/libssl.so.3"; a name may have several owners
    // (another architecture's copy), one of which must be depended on.
    const CommandRun owners = run_sh("dpkg-query -S '*/" + library + "'", 60s);
    ASSERT_EQ(owners.code, 0) << owners.output;
    bool depended = false;
    for (const std::string& line : lines_of(owners.output)) {
      for (const std::string& owner : depended_packages(line.substr(0, line.find(": ")))) {
        depended = depended || packages.contains(owner);
      }
    }
    EXPECT_TRUE(depended) << "Depends: " << depends << "\nowners:\n" << owners.output;
  }
}

// The package's whole life in a root of its own, with dpkg running the maintainer scripts as it
// does for a chroot (DPKG_ROOT set, so nothing reaches this machine's systemd).
TEST_F(DebianPackageTest, InstallsLeavesTheServiceDisabledAndItsPurgeRemovesTheEnablingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root";
  const CommandRun scripts =
      run_sh("dpkg-deb --ctrl-tarfile " + quoted(deb_) + " | tar -tvf -", 60s);
  ASSERT_EQ(scripts.code, 0) << scripts.output;
  for (const char* script : {"./postinst", "./prerm", "./postrm"}) {
    SCOPED_TRACE(script);
    bool found = false;
    for (const std::string& line : lines_of(scripts.output)) {
      if (line.ends_with(std::string(" ") + script)) {
        found = true;
        EXPECT_TRUE(line.starts_with("-rwxr-xr-x root/root")) << line;
      }
    }
    EXPECT_TRUE(found) << scripts.output;
  }

  const fs::path root = dir_ / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  quarn::testing::write_file(root / "var/lib/dpkg/status", "");
  const std::string dpkg =
      "dpkg --root=" + quoted(root) + " --force-depends --force-script-chrootless --log=/dev/null ";
  const fs::path unit_dir = root / fs::path(QUARN_INSTALL_UNIT_DIR).relative_path();
  const fs::path wants = root / "etc/systemd/system/multi-user.target.wants" / kUnit;
  const fs::path binary = root / fs::path(QUARN_INSTALL_AGENT_PATH).relative_path();

  const CommandRun installed = run_sh(dpkg + "-i " + quoted(deb_));
  ASSERT_EQ(installed.code, 0) << installed.output;
  EXPECT_TRUE(fs::is_regular_file(binary));
  EXPECT_TRUE(fs::is_regular_file(unit_dir / kUnit));
  // Not enabled: the agent needs its settings and token first.
  EXPECT_FALSE(fs::is_symlink(wants));

  const bool systemd_tools = have("systemd-analyze") && have("systemctl");
  if (systemd_tools) {
    // The root holds only the package and systemd's targets: a command the unit names that
    // neither brings (such as /bin/kill of procps) fails here as on a minimal system.
    for (const auto& entry : fs::directory_iterator("/usr/lib/systemd/system")) {
      if (entry.path().extension() == ".target") {
        fs::copy(entry.path(), unit_dir / entry.path().filename(),
                 fs::copy_options::copy_symlinks | fs::copy_options::skip_existing);
      }
    }
    const CommandRun verified =
        run_sh("systemd-analyze verify --root=" + quoted(root) + " " + kUnit, 120s);
    EXPECT_EQ(verified.code, 0) << verified.output;

    const CommandRun enabled = run_sh("systemctl --root=" + quoted(root) + " enable " + kUnit, 60s);
    ASSERT_EQ(enabled.code, 0) << enabled.output;
    ASSERT_TRUE(fs::is_symlink(wants));
  }

  const CommandRun removed = run_sh(dpkg + "-r kiv-lumo-agent");
  ASSERT_EQ(removed.code, 0) << removed.output;
  EXPECT_FALSE(fs::exists(binary));
  EXPECT_FALSE(fs::exists(unit_dir / kUnit));
  // A removal keeps the service's enabled state for a reinstall, as Debian's daemons do.
  if (systemd_tools) EXPECT_TRUE(fs::is_symlink(wants));

  const CommandRun purged = run_sh(dpkg + "-P kiv-lumo-agent");
  ASSERT_EQ(purged.code, 0) << purged.output;
  EXPECT_FALSE(fs::is_symlink(wants));
  EXPECT_FALSE(fs::exists(root / "var/lib/systemd/deb-systemd-helper-enabled" /
                          (std::string(kUnit) + ".dsh-also")));
  const CommandRun status = run_sh("dpkg --root=" + quoted(root) + " -s kiv-lumo-agent", 60s);
  EXPECT_NE(status.code, 0) << status.output;
}

}  // namespace
}  // namespace quarn
