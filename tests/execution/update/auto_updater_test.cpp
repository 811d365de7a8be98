#include "execution/update/auto_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/runtime.h"
#include "net/http_client.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"
#include "support/store/temp_database.h"

namespace quarn::auto_updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::CaptureLogger;
using quarn::testing::kMsiexecProgram;
using quarn::testing::ReceivedRequest;
using quarn::testing::Standins;
using quarn::testing::TempDatabase;
using quarn::testing::TempDir;
using quarn::testing::TestHttpServer;

// ---- the Updates folder ----

TEST(StaleInstallersTest, KeepsOnlyTheRunningAndTheNewInstaller) {
  // The folder holds the running version's installer (5.11.9, the current version the upgrade test
  // logs), an older one, an updater installer, a log, the new installer and a nested folder.
  TempDir dir;
  for (const char* name : {"KIVLumoAgent-5.11.9.msi", "KIVLumoAgent-5.10.0.msi",
                           "KIVLumoUpdater-1.2.0.msi", "install.log", "KIVLumoAgent-5.12.0.msi"}) {
    quarn::testing::write_file(dir / name, "x");
  }
  fs::create_directories(dir / "sub" / "deeper");
  std::vector<std::string> stale;
  // Everything except the new and the running installer is stale. That includes the updater
  // installer and the log. The subfolder appears once, as the top entry, and not through its
  // contents.
  for (const auto& p : stale_installer_files(dir.path(), "KIVLumoAgent-5.12.0.msi")) {
    stale.push_back(p.filename().string());
  }
  std::sort(stale.begin(), stale.end());
  EXPECT_EQ(stale, (std::vector<std::string>{"KIVLumoAgent-5.10.0.msi", "KIVLumoUpdater-1.2.0.msi",
                                             "install.log", "sub"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(stale_installer_files(dir / "missing", "x").empty());
}

// ---- installs ----

// Builds a minimal PE image whose version resource gives `major.minor.patch` (the layout the
// version reader parses: one .rsrc section with RT_VERSION -> 1 -> 0x409 -> VS_VERSIONINFO).
std::string pe_with_version(std::uint16_t major, std::uint16_t minor, std::uint16_t patch) {
  // Unwritten fields stay zero. 0x300 bytes cover the headers at 0x80 and the resource section at
  // raw offset 0x200.
  std::string b(0x300, '\0');
  // Little-endian writers, as the PE format stores its fields.
  auto u16 = [&](std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::size_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  // The section size is 0x58 bytes of directory tree and data entry, plus the 92-byte version
  // block.
  constexpr std::size_t kPe = 0x80, kRaw = 0x200, kRva = 0x1000, kRsrcSize = 0x58 + 92;
  b.replace(0, 2, "MZ");
  // Offset 0x3C of the DOS header gives the file offset of the PE signature.
  u32(0x3C, kPe);
  b.replace(kPe, 4, std::string("PE\0\0", 4));
  // The COFF header follows the 4-byte signature and is 20 bytes long. The section table follows
  // the optional header, whose 240-byte size is recorded at coff + 16.
  const std::size_t coff = kPe + 4, opt = coff + 20, section = opt + 240;
  u16(coff, 0x8664);
  u16(coff + 2, 1);
  u16(coff + 16, 240);
  // A PE32+ optional header with 16 data directories. They start at opt + 112, and the third
  // entry, at +16, gives the resource table's address and size.
  u16(opt, 0x20B);
  u32(opt + 108, 16);
  u32(opt + 112 + 16, kRva);
  u32(opt + 112 + 20, kRsrcSize);
  b.replace(section, 5, ".rsrc");
  u32(section + 8, kRsrcSize);
  u32(section + 12, kRva);
  // The section maps address 0x1000 onto file offset 0x200, so the reader can turn the directory's
  // address into a file position.
  u32(section + 16, 0x100);
  u32(section + 20, kRaw);
  // There are three directory levels, at 0x00, 0x18 and 0x30, each with one id entry whose count
  // is at +14. They select ids 16, 1 and 0x409. The high bit in an entry's offset marks a
  // subdirectory; the last entry has no high bit and points at the data entry at 0x48.
  u16(kRaw + 14, 1);
  u32(kRaw + 16, 16);
  u32(kRaw + 20, 0x80000000u | 0x18);
  u16(kRaw + 0x18 + 14, 1);
  u32(kRaw + 0x18 + 16, 1);
  u32(kRaw + 0x18 + 20, 0x80000000u | 0x30);
  u16(kRaw + 0x30 + 14, 1);
  u32(kRaw + 0x30 + 16, 0x409);
  u32(kRaw + 0x30 + 20, 0x48);
  u32(kRaw + 0x48, kRva + 0x58);
  u32(kRaw + 0x48 + 4, 92);
  const std::size_t vs = kRaw + 0x58;
  // The block header gives a total length of 92 and a value length of 52, followed by the key in
  // UTF-16.
  u16(vs, 92);
  u16(vs + 2, 52);
  const std::string key = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i)
    u16(vs + 6 + 2 * i, static_cast<std::uint16_t>(key[i]));
  // The fixed block starts at +40: the 6-byte header plus the 32-byte key with its terminator come
  // to 38, padded to a 4-byte boundary. For example, (1, 1, 5) writes 0x00010001 then 0x00050000.
  const std::size_t fixed = vs + 40;
  u32(fixed, 0xFEEF04BD);
  u32(fixed + 4, 0x10000);
  u32(fixed + 16, (std::uint32_t{major} << 16) | minor);
  u32(fixed + 20, std::uint32_t{patch} << 16);
  return b;
}

std::string sha256_hex(const std::string& data) { return crypto::hex_encode(crypto::sha256(data)); }

// A store, the msiexec stand-in, a server of installers, and options without waits.
class UpdaterTest : public ::testing::Test {
 protected:
  // Zero pauses keep the tests from waiting. The updater path points into the temp folder, where a
  // test writes a file, or leaves it out, to set the installed updater version.
  UpdaterTest() {
    options_.updates_dir = dir_ / "Updates";
    options_.updater_executable = dir_ / "KIVLumoUpdater" / "kiv-lumo-updater.exe";
    options_.pause_before_agent = 0s;
    options_.pause_after_agent_install = 0s;
  }
  // The client is dropped in the destructor body, so it goes before every member, including the
  // runtime and the server.
  ~UpdaterTest() override { client_.reset(); }

  std::string url(const std::string& name) const { return server_.url("/" + name); }
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<std::vector<std::string>> msiexec_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : standins_.calls(kMsiexecProgram)) out.push_back(c.args);
    return out;
  }
  // The expected msiexec arguments: a quiet install with no restart and a verbose log, with both
  // paths in the updates folder.
  std::vector<std::string> msi_install(const std::string& installer, const std::string& log) const {
    return {"/i",   (options_.updates_dir / installer).string(), "/quiet", "/qn", "/norestart",
            "/L*V", (options_.updates_dir / log).string()};
  }
  // Both helpers block the test thread on the async call and return its status.
  Status upgrade(const std::string& version, const std::string& hash, const std::string& address) {
    return runtime_.block_on(upgrade_agent(version, hash, address, *client_, options_));
  }
  Status updater(const std::string& version, const std::string& hash, const std::string& address) {
    return runtime_.block_on(update_updater(version, hash, address, *client_, options_));
  }

  TempDatabase db_;
  TempDir dir_;
  Standins standins_;
  CaptureLogger log_;
  const std::string agent_msi_ = "agent installer bytes";
  const std::string updater_msi_ = "updater installer bytes";
  // Each request gets its body by exact path; any other path gets 404.
  TestHttpServer server_{[this](const ReceivedRequest& r) {
    if (r.target == "/agent.msi") return quarn::testing::http_reply(200, agent_msi_);
    if (r.target == "/updater.msi") return quarn::testing::http_reply(200, updater_msi_);
    return quarn::testing::http_reply(404, "");
  }};
  rt::Runtime runtime_{2};
  std::optional<net::HttpClient> client_{*net::HttpClient::build(net::HttpClientConfig{})};
  Options options_;
};

TEST_F(UpdaterTest, NewerAgentIsDownloadedCheckedAndInstalledOncePerWindow) {
  fs::create_directories(options_.updates_dir / "old-folder");
  quarn::testing::write_file(options_.updates_dir / "KIVLumoAgent-5.10.0.msi", "old");
  quarn::testing::write_file(options_.updates_dir / "KIVLumoAgent-5.11.9.msi", "running");
  quarn::testing::write_file(options_.updates_dir / "install.log", "log");

  // The build metadata "+b7" is kept in the file name and in the stored version.
  Status st = upgrade("5.12.0+b7", sha256_hex(agent_msi_), url("agent.msi"));
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/agent.msi"}));
  EXPECT_EQ(quarn::testing::read_file(options_.updates_dir / "KIVLumoAgent-5.12.0+b7.msi"),
            agent_msi_);
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoAgent-5.12.0+b7.msi", "install.log")}));
  // The older installer and stray folder are pruned, while the running version's installer is
  // kept.
  EXPECT_FALSE(fs::exists(options_.updates_dir / "KIVLumoAgent-5.10.0.msi"));
  EXPECT_FALSE(fs::exists(options_.updates_dir / "old-folder"));
  EXPECT_TRUE(fs::exists(options_.updates_dir / "KIVLumoAgent-5.11.9.msi"));
  EXPECT_TRUE(log_.contains(log::Level::Info,
                            "New agent version found, current: '5.11.9' new: '5.12.0+b7'"));
  EXPECT_TRUE(log_.contains(log::Level::Info,
                            "Silently upgrading to " +
                                (options_.updates_dir / "KIVLumoAgent-5.12.0+b7.msi").string() +
                                ", logs in " + (options_.updates_dir / "install.log").string() +
                                ", the service will restart"));
  EXPECT_EQ(db_.query("SELECT product, version FROM updates"),
            (std::vector<std::vector<std::optional<std::string>>>{{"KIVLumoAgent", "5.12.0+b7"}}));

  // Within the hour the same version is not attempted again; another version is.
  log_.clear();
  // The same version within the window succeeds with no fetch, no install and no "found" log. A
  // different version is attempted again.
  ASSERT_TRUE(upgrade("5.12.0+b7", sha256_hex(agent_msi_), url("agent.msi")));
  EXPECT_EQ(fetched().size(), 1u);
  EXPECT_EQ(msiexec_args().size(), 1u);
  EXPECT_FALSE(log_.contains("New agent version found"));
  ASSERT_TRUE(upgrade("5.12.1", sha256_hex(agent_msi_), url("agent.msi")));
  EXPECT_EQ(msiexec_args().size(), 2u);
}

// A version that is no semantic version counts as 0.0.0: never newer, and never a file name.
TEST_F(UpdaterTest, SameOrOlderAgentDoesNothingQuietly) {
  // An older version, the same version, a pre-release of it (lower under semantic versioning) and
  // strings that are no version all succeed. None of them leaves a fetch, an install, a row or any
  // log record.
  for (const char* version :
       {"5.11.9", "5.11.8", "5.11.9-rc.1", "1.0.0", "v5.12.0", "6.0.0/../../evil", "latest", ""}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(upgrade(version, sha256_hex(agent_msi_), url("agent.msi")));
  }
  EXPECT_TRUE(fetched().empty());
  EXPECT_TRUE(msiexec_args().empty());
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM updates"), 0);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(UpdaterTest, UnsafeHashesEndTheUpgradeBeforeAnyDownload) {
  struct Case {
    std::string version, hash, message;
  };
  // A hash that is empty, has a trailing space, or has non-hex digits is refused, and the message
  // names the file built from the version. Only a prefix of the message is compared.
  const Case cases[] = {
      {"6.0.0", "",
       "'KIVLumoAgent-6.0.0.msi': the installer's SHA-256 must be 64 hexadecimal digits"},
      {"6.0.1", sha256_hex(agent_msi_) + " ", "'KIVLumoAgent-6.0.1.msi': the installer's SHA-256"},
      {"6.0.2", "zz" + sha256_hex(agent_msi_).substr(2),
       "'KIVLumoAgent-6.0.2.msi': the installer's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Status st = upgrade(c.version, c.hash, url("agent.msi"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
  }
  // The refusal comes before the download and before the attempt is recorded.
  EXPECT_TRUE(fetched().empty());
  EXPECT_TRUE(msiexec_args().empty());
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM updates"), 0);
}

TEST_F(UpdaterTest, DownloadFailuresAreErrorsAndStayRecorded) {
  // The digest mismatch is found after the download. The retry with the right digest then succeeds
  // without fetching, because the failed version was recorded and throttled.
  Status mismatch = upgrade("5.13.0", sha256_hex("something else"), url("agent.msi"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "'KIVLumoAgent-5.13.0.msi': file does not match asset hash");
  // The failed version is throttled.
  ASSERT_TRUE(upgrade("5.13.0", sha256_hex(agent_msi_), url("agent.msi")));
  EXPECT_EQ(fetched().size(), 1u);

  // Each attempt a new version: a failed version is throttled.
  const std::pair<const char*, const char*> relatives[] = {
      {"5.14.0-a", "/downloads/agent.msi"}, {"5.14.0-b", "agent.msi"}, {"5.14.0", "not a url"}};
  for (const auto& [version, relative] : relatives) {
    SCOPED_TRACE(relative);
    Status malformed = upgrade(version, sha256_hex(agent_msi_), relative);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(), "relative URL without a base");
  }
  EXPECT_TRUE(msiexec_args().empty());
  // One row per product: the latest attempt replaced the earlier one.
  EXPECT_EQ(db_.query("SELECT version FROM updates WHERE product = 'KIVLumoAgent'"),
            (std::vector<std::vector<std::optional<std::string>>>{{"5.14.0"}}));
}

TEST_F(UpdaterTest, UpdaterIsInstalledWhenAbsentOrOlder) {
  // Absent: installed without consulting the throttle, every time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Status st = updater("1.2.0", sha256_hex(updater_msi_), url("updater.msi"));
    ASSERT_TRUE(st) << st.error().display();
  }
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoUpdater-1.2.0.msi", "updater_install.log"),
                                msi_install("KIVLumoUpdater-1.2.0.msi", "updater_install.log")}));
  EXPECT_EQ(fetched().size(), 1u);  // the second round found the file with the right digest
  EXPECT_EQ(log_.count("Installing updater version: '1.2.0'"), 2u);

  // Installed 1.1.5: newer once per window; installed 1.2.0: nothing.
  fs::create_directories(options_.updater_executable.parent_path());
  // The installed version is read from the PE resource. 1.1.5 is older than 1.2.1, so the install
  // runs once, and the repeat is throttled: three installs in all. After that, 1.2.1 against 1.2.1
  // does nothing.
  quarn::testing::write_file(options_.updater_executable, pe_with_version(1, 1, 5));
  ASSERT_TRUE(updater("1.2.1", sha256_hex(updater_msi_), url("updater.msi")));
  EXPECT_TRUE(
      log_.contains(log::Level::Info, "New updater version found, current: '1.1.5' new: '1.2.1'"));
  ASSERT_TRUE(updater("1.2.1", sha256_hex(updater_msi_), url("updater.msi")));
  EXPECT_EQ(msiexec_args().size(), 3u);
  quarn::testing::write_file(options_.updater_executable, pe_with_version(1, 2, 1));
  ASSERT_TRUE(updater("1.2.1", sha256_hex(updater_msi_), url("updater.msi")));
  EXPECT_EQ(msiexec_args().size(), 3u);
}

// The updater's version names its installer file: only a semantic version is taken.
TEST_F(UpdaterTest, UpdaterVersionsThatAreNoSemanticVersionAreRefused) {
  // Unlike the agent, where such versions are quietly ignored, an invalid updater version is an
  // error, before any fetch or record.
  for (const char* version : {"v1.2.0", "1.2.0/../../evil", ""}) {
    SCOPED_TRACE(version);
    Status st = updater(version, sha256_hex(updater_msi_), url("updater.msi"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("Invalid updater version '") + version + "'");
  }
  EXPECT_TRUE(fetched().empty());
  EXPECT_TRUE(msiexec_args().empty());
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM updates"), 0);
}

TEST_F(UpdaterTest, UnreadableUpdaterVersionIsLoggedAndLeftAlone) {
  fs::create_directories(options_.updater_executable.parent_path());
  // A file that is no PE image logs an error, yet the status is success and nothing is fetched or
  // installed.
  quarn::testing::write_file(options_.updater_executable, "not an executable");
  ASSERT_TRUE(updater("1.2.0", sha256_hex(updater_msi_), url("updater.msi")));
  EXPECT_TRUE(log_.contains(log::Level::Error, "Updater check failed: "));
  EXPECT_TRUE(msiexec_args().empty());
  EXPECT_TRUE(fetched().empty());
}

TEST_F(UpdaterTest, CheckInstallsTheUpdaterThenTheAgent) {
  manifest::Manifest m;
  m.version = "5.12.0";
  m.sha256 = sha256_hex(agent_msi_);
  m.url = url("agent.msi");
  m.updater_version = "1.2.0";
  m.updater_sha256 = sha256_hex(updater_msi_);
  m.updater_url = url("updater.msi");
  options_.fetch_manifest = [m]() -> Result<std::optional<manifest::Manifest>> {
    return std::optional(m);
  };
  // The updater is installed first and the agent second.
  Status st = runtime_.block_on(check_for_updates(options_));
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoUpdater-1.2.0.msi", "updater_install.log"),
                                msi_install("KIVLumoAgent-5.12.0.msi", "install.log")}));
}

// What fails on the way is said, and the agent's own upgrade goes on: an attempt the store
// cannot record, and an updater whose installer does not match its hash.
TEST_F(UpdaterTest, FailuresOnTheWayAreLoggedAndTheAgentIsStillUpgraded) {
  // Dropping the table makes recording fail with a warning for each product. The wrong updater
  // hash makes the updater step fail with an error. Neither stops the agent install, and the check
  // still succeeds.
  db_.exec("DROP TABLE updates");
  manifest::Manifest m;
  m.version = "5.12.0";
  m.sha256 = sha256_hex(agent_msi_);
  m.url = url("agent.msi");
  m.updater_version = "1.2.0";
  m.updater_sha256 = sha256_hex("not the updater installer");
  m.updater_url = url("updater.msi");
  options_.fetch_manifest = [m]() -> Result<std::optional<manifest::Manifest>> {
    return std::optional(m);
  };
  Status st = runtime_.block_on(check_for_updates(options_));
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoAgent-5.12.0.msi", "install.log")}));
  EXPECT_TRUE(log_.contains(log::Level::Error, "Unable to update the updater: "));
  EXPECT_TRUE(log_.contains(log::Level::Warn,
                            "Unable to record the attempt at KIVLumoUpdater 1.2.0: no such table"));
  EXPECT_TRUE(log_.contains(log::Level::Warn,
                            "Unable to record the attempt at KIVLumoAgent 5.12.0: no such table"));
}

TEST_F(UpdaterTest, CheckEndsOnTheFetchOutcome) {
  // No manifest: nothing at all, no pause.
  options_.pause_before_agent = 1h;
  options_.fetch_manifest = []() -> Result<std::optional<manifest::Manifest>> {
    return std::nullopt;
  };
  EXPECT_TRUE(runtime_.block_on(check_for_updates(options_)));

  // A fetch error is returned as the check's error, unchanged.
  options_.fetch_manifest = []() -> Result<std::optional<manifest::Manifest>> {
    return fail("Manifest signature can't be verified: bad");
  };
  Status refused = runtime_.block_on(check_for_updates(options_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Manifest signature can't be verified: bad");

  // An exception in the fetch is reported as the generic error below instead of propagating to the
  // caller.
  options_.fetch_manifest = []() -> Result<std::optional<manifest::Manifest>> {
    throw std::runtime_error("boom");
  };
  Status crashed = runtime_.block_on(check_for_updates(options_));
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "background task failed");

  // A fetch that outlives its limit is abandoned at the limit.
  options_.fetch_limit = 100ms;
  options_.fetch_manifest = []() -> Result<std::optional<manifest::Manifest>> {
    std::this_thread::sleep_for(1500ms);
    return std::nullopt;
  };
  const auto started = std::chrono::steady_clock::now();
  Status late = runtime_.block_on(check_for_updates(options_));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(msiexec_args().empty());
}

TEST_F(UpdaterTest, ManifestWithoutUpdaterFieldsStillChecksTheAgent) {
  manifest::Manifest m;
  m.version = "5.12.0";
  m.sha256 = sha256_hex(agent_msi_);
  m.url = url("agent.msi");
  m.updater_version = "1.2.0";  // without hash and address: the updater is skipped
  options_.fetch_manifest = [m]() -> Result<std::optional<manifest::Manifest>> {
    return std::optional(m);
  };
  ASSERT_TRUE(runtime_.block_on(check_for_updates(options_)));
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoAgent-5.12.0.msi", "install.log")}));
}

// The start-up check succeeds without a record when the manifest's agent version is no semantic
// version (it counts as 0.0.0); the updater is still checked.
TEST_F(UpdaterTest, ManifestWhoseAgentVersionIsNoSemanticVersionIsQuiet) {
  // A version that is no semantic version counts as 0.0.0, so the agent step does nothing and logs
  // nothing. The updater is still installed. No Error record appears, and the version string never
  // shows up in the logs.
  manifest::Manifest m;
  m.version = "release-2025";
  m.sha256 = sha256_hex(agent_msi_);
  m.url = url("agent.msi");
  m.updater_version = "1.2.0";
  m.updater_sha256 = sha256_hex(updater_msi_);
  m.updater_url = url("updater.msi");
  options_.fetch_manifest = [m]() -> Result<std::optional<manifest::Manifest>> {
    return std::optional(m);
  };
  Status st = runtime_.block_on(check_for_updates(options_));
  ASSERT_TRUE(st) << st.error().display();
  EXPECT_EQ(msiexec_args(), (std::vector<std::vector<std::string>>{
                                msi_install("KIVLumoUpdater-1.2.0.msi", "updater_install.log")}));
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/updater.msi"}));
  EXPECT_FALSE(log_.contains(log::Level::Error, ""));
  EXPECT_FALSE(log_.contains("release-2025"));
}

}  // namespace
}  // namespace quarn::auto_updater
