// Running install packages against the real store, real files and the powershell.exe and
// systemctl stand-ins, with assets served by a local HTTP server: one step's records and files,
// the walk's error modes, groups and resumption marks, and the package run's answers.

#include "execution/install/package_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/crypto/utf8.h"
#include "core/shown_text.h"
#include "core/unicode_space.h"
#include "execution/command/command.h"
#include "execution/install/step_download_lock.h"
#include "execution/install/windows_command_utils.h"
#include "model/text/format_utils.h"
#include "store/db/settings_db.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/core/test_user.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_http_server.h"
#include "support/store/temp_database.h"
#include "system/files/file_system.h"
#include "system/shell/console_user.h"

namespace quarn::execution::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::CaptureLogger;
using quarn::testing::kPowerShellProgram;
using quarn::testing::kSystemctlProgram;
using quarn::testing::ReceivedRequest;
using quarn::testing::ScopedEnv;
using quarn::testing::StandinAnswer;
using quarn::testing::Standins;
using quarn::testing::TempDatabase;
using quarn::testing::TempDir;
using quarn::testing::TestHttpServer;
using K = model::package::StepType::Kind;

std::string sha256_hex(const std::string& data) {
  return core::crypto::hex_encode(core::crypto::sha256(data));
}

std::string read_file(const fs::path& p) { return quarn::testing::read_file(p); }
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// A ps1 step whose command names it, so a stand-in rule can answer for it.
model::package::PackageStep ps1(
    std::string id, std::optional<std::string> parent = std::nullopt,
    model::package::ErrorMode mode = model::package::ErrorMode::StopAsError,
    model::package::StepType type = model::package::StepType(K::Ps1)) {
  model::package::PackageStep s;
  s.id = id;
  s.title = "Title " + id;
  s.command = "Run-Step step-" + id;
  s.parent_id = std::move(parent);
  s.error_mode = mode;
  s.step_type = std::move(type);
  s.success_codes = {0};
  return s;
}

class PackageRunTest : public ::testing::Test {
 protected:
  PackageRunTest() {
    auto settings = store::db::AgentSettings::load(false);
    EXPECT_TRUE(settings.ok());
    settings_.emplace(settings->with(store::db::setting::download_location, downloads_.string()));
    download_client_.emplace(*net::HttpClient::build(net::HttpClientConfig{}));
    standins_.answer(kPowerShellProgram, {});  // exit code 0, no output
  }
  ~PackageRunTest() override {
    settings_.reset();
    download_client_.reset();
  }

  // Serves `content` at /<name>; gives its URL.
  std::string serve(const std::string& name, std::string content) {
    files_["/" + name] = std::move(content);
    return server_.url("/" + name);
  }

  void queue(const std::string& task_id) {
    ASSERT_TRUE(store::db::task_life::queue(task_id, false, "Install").ok());
  }

  PackageRunResult run(const model::package::Package& p, const std::string& task_id) {
    return runtime_.block_on(install::run(p, *settings_, *download_client_, task_id, 60'000));
  }
  StepRun execute(const model::package::PackageStep& step, const std::string& task_id) {
    return runtime_.block_on(
        install::execute(task_id, step, *settings_, *download_client_, 60'000));
  }

  core::Task<void> execute_then_flag(const model::package::PackageStep& step, std::string task_id,
                                     std::atomic<bool>* done) {
    StepRun run =
        co_await install::execute(std::move(task_id), step, *settings_, *download_client_, 60'000);
    (void)run;
    done->store(true);
  }

  // The bodies of the stored records of a task, oldest first.
  std::vector<std::string> bodies(const std::string& task_id) const {
    std::vector<std::string> out;
    for (const auto& row : db_.query("SELECT result_body FROM notifications WHERE task_id = '" +
                                     task_id + "' ORDER BY ROWID")) {
      const json j = json::parse(*row[0]);
      out.push_back(j.contains("body") ? j["body"].get<std::string>() : j.dump());
    }
    return out;
  }
  std::vector<json> records(const std::string& task_id) const {
    std::vector<json> out;
    for (const auto& row : db_.query("SELECT result_body FROM notifications WHERE task_id = '" +
                                     task_id + "' ORDER BY ROWID")) {
      out.push_back(json::parse(*row[0]));
    }
    return out;
  }
  std::string status(const std::string& id) const {
    auto rows = db_.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  // The step ids whose commands reached PowerShell, in order.
  std::vector<std::string> ran_steps() const {
    std::vector<std::string> out;
    for (const auto& call : standins_.calls(kPowerShellProgram)) {
      const auto at = call.stdin_bytes.find("step-");
      if (at == std::string::npos) continue;
      const auto end = call.stdin_bytes.find_first_of(" \r\n'\"", at);
      out.push_back(call.stdin_bytes.substr(at + 5, end - at - 5));
    }
    return out;
  }
  // Makes the command of step `id` exit with `code`.
  void exit_code_for(const std::string& id, int code) {
    standins_.answer_when(kPowerShellProgram, "step-" + id + " ", {.exit_code = code});
  }

  TempDatabase db_;
  TempDir dir_;
  fs::path downloads_ = dir_ / "Downloads";
  Standins standins_;
  std::map<std::string, std::string> files_;
  TestHttpServer server_{[this](const ReceivedRequest& r) {
    auto it = files_.find(r.target);
    if (it == files_.end()) return quarn::testing::http_reply(404, "missing");
    return quarn::testing::http_reply(200, it->second);
  }};
  core::Runtime runtime_{2};
  std::optional<store::db::SettingsView> settings_;
  std::optional<net::HttpClient> download_client_;
};

// ---- names and logs ----

TEST(StepPathsTest, FileNamesStayInsideTheStepFolder) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;  // the relative path, or "!" and the error text
  };
  const Case cases[] = {
      {"plain", "setup.exe", "setup.exe"},
      {"backslash folders", "tools\\pack.zip", "tools/pack.zip"},
      {"drive dropped", "C:\\x.txt", "x.txt"},
      {"drive-relative", "C:x.txt", "x.txt"},
      {"root dropped", "/etc/passwd", "etc/passwd"},
      {"share dropped", "\\\\server\\share\\a\\b.txt", "a/b.txt"},
      {"dot parts and inner ..", "a/./b/../c.txt", "a/c.txt"},
      {"climbing out", "../x", "!'../x': the file name leaves the step folder"},
      {"climbing out after a part", "a\\..\\..\\x",
       "!'a\\..\\..\\x': the file name leaves the step folder"},
      {"nothing left", "a/..", "!'a/..': the file name names no file"},
      {"empty", "", "!'': the file name names no file"},
      {"NUL", std::string("a\0b", 3),
       "!" + std::string("'a\0b': a file name may not hold a NUL character", 47)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = step_file_path(c.input);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().display(), c.expected.substr(1));
    } else {
      ASSERT_TRUE(p.ok()) << p.error().display();
      EXPECT_EQ(p->generic_string(), c.expected);
    }
  }
}

TEST(StepPathsTest, IdsBecomeFoldersOnlyAsPlainNames) {
  EXPECT_EQ(step_folder("/d", "t1", "s1").value(), fs::path("/d/t1/s1"));
  EXPECT_EQ(step_folder("/d", "t1", "..").error().display(),
            "Step id '..' is not a plain folder name");
  EXPECT_EQ(step_folder("/d", "t1", "a/b").error().display(),
            "Step id 'a/b' is not a plain folder name");
  EXPECT_EQ(step_folder("/d", "a\\b", "s").error().display(),
            "Task id 'a\\b' is not a plain folder name");
  EXPECT_FALSE(step_folder("/d", "t1", "").ok());
}

TEST(ReadLogFileTest, DecodesTrimsAndDeletes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"utf-8 trimmed", "  done \r\n", "done"},
      {"utf-8 invalid byte", "a\xff", "a\xef\xbf\xbd"},
      {"utf-16 le keeps its mark",
       std::string("\xff\xfe"
                   "o\0k\0",
                   6),
       "\xef\xbb\xbfok"},
      {"utf-16 be, odd byte dropped, not trimmed", std::string("\xfe\xff\0 \0x\0", 7),
       "\xef\xbb\xbf x"},
      {"utf-16 unpaired surrogate", std::string("\xff\xfe\x00\xd8", 4), "\xef\xbb\xbf\xef\xbf\xbd"},
      {"empty", "", ""},
      {"one byte", "x", "x"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "output.log";
    write_file(p, c.bytes);
    EXPECT_EQ(read_log_file(p), c.expected);
    EXPECT_FALSE(fs::exists(p));
  }
  EXPECT_EQ(read_log_file(dir / "missing.log"), "");
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kKept = command::kKeptOutputBytes;

// A log file far longer than a step keeps is held by its end: what the step's record writes of
// it is what it wrote of the whole file's text (the notice, then the same last 1,000,000
// columns), and the text held is a fraction of the file.
TEST(ReadLogFileTest, ALongFileIsHeldByItsEndAndWrittenAsTheWholeOneWas) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string whole;  // the text of the whole file
  };
  // Lines of two- and three-byte characters, whose ends fall anywhere in the pieces read, and
  // 6 MiB of white space after the last one, which the text leaves out.
  const std::string lines = repeat("line \xE6\x97\xA5\xE6\x9C\xAC \xC3\xA9\n", 16 * kMiB / 15);
  const std::string trailing = repeat(" \xE3\x80\x80\xC2\x85", 6 * kMiB / 6);  // space, U+3000, NEL
  // UTF-16 LE, its mark in front: "ab", a surrogate pair and a line end, and an odd last byte.
  const std::string unit(
      "a\0b\0"
      "\x3D\xD8\x00\xDE"
      "\r\0\n\0",
      12);
  const std::string utf16 = "\xFF\xFE" + repeat(unit, 16 * kMiB / 12) + "z";
  const Case cases[] = {
      {"UTF-8 with white space after it", lines + "last line" + trailing,
       core::crypto::utf8_lossy(lines + "last line")},
      {"UTF-16", utf16, core::crypto::utf16_to_utf8(utf16, false)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "output.log";
    write_file(p, c.bytes);
    const std::string text = read_log_file(p);
    EXPECT_FALSE(fs::exists(p));
    // UTF-8 of 4 MiB of UTF-16 is at most half as long again.
    EXPECT_LE(text.size(), kKept + kKept / 2);
    const std::string written = model::text::truncate_output(text);
    EXPECT_EQ(written.rfind(model::text::kTruncatedPrefix, 0), 0u);
    EXPECT_TRUE(written == model::text::truncate_output(c.whole))
        << written.substr(0, 100) << " ... " << written.substr(written.size() - 100);
  }
}

TEST(ReadLogFileTest, ALinkIsNeitherFollowedNorDeleted) {
  TempDir dir;
  write_file(dir / "secret.txt", "secret");
  fs::create_symlink(dir / "secret.txt", dir / "output.log");
  EXPECT_EQ(read_log_file(dir / "output.log"), "");
  EXPECT_TRUE(fs::is_symlink(dir / "output.log"));
  EXPECT_EQ(read_file(dir / "secret.txt"), "secret");
}

// ---- one step ----

TEST_F(PackageRunTest, AStepWithAssetsRunsInItsFolderAndReportsItsOutputs) {
  model::package::PackageStep step = ps1("s1");
  step.asset_url = serve("setup.exe", "MZ-setup");
  step.asset_hash = sha256_hex("MZ-setup");
  step.file_name = "setup.exe";
  step.additional_files.push_back(
      {"tools\\conf.txt", serve("conf.txt", "conf"), sha256_hex("conf")});
  step.embedded_file_name = "install.ps1";
  step.embedded_file = "Write-Output installed";
  step.args = "-Quiet";
  const fs::path folder = downloads_ / "t1" / "s1";
  ASSERT_TRUE(runtime_.block_on(system::files::create_step_folder(folder)).ok());
  write_file(folder / "output.log", " log line \n");
  standins_.answer_when(kPowerShellProgram, "step-s1",
                        {.stdout_bytes = "out\r\n", .stderr_bytes = "warn", .exit_code = 3});

  const StepRun run = execute(step, "t1");

  EXPECT_EQ(read_file(folder / "setup.exe"), "MZ-setup");
  EXPECT_EQ(read_file(folder / "tools" / "conf.txt"), "conf");
  EXPECT_EQ(read_file(folder / "install.ps1"), "Write-Output installed");
  EXPECT_FALSE(fs::exists(folder / "output.log"));
  const std::string command = install::build_step_command(step, folder.string());
  EXPECT_EQ(bodies("t1"), (std::vector<std::string>{
                              "Downloading from: " + step.asset_url,
                              "Downloading additional file: tools\\conf.txt",
                              "Writing embedded file: install.ps1",
                              "Assets for step are ready",
                              "Running command: " + command + " with args: -Quiet",
                          }));
  auto calls = standins_.calls(kPowerShellProgram);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stdin_bytes, command + "\n");

  EXPECT_TRUE(run.completed);
  EXPECT_EQ(run.exit_code, 3);
  ASSERT_EQ(run.results.size(), 3u);
  const char* expected[] = {"out\r\n", "warn", "log line"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = std::get<model::results::ProgressEvent>(run.results[i].value());
    EXPECT_EQ(e.body, expected[i]);
    EXPECT_EQ(e.status_code, 3);
    EXPECT_EQ(e.package_step_id, "s1");
  }
}

TEST_F(PackageRunTest, AdditionalZipIsUnpackedBesideItselfExceptForCopySteps) {
  TempDir src;
  write_file(src / "a" / "b.txt", "inner");
  ASSERT_EQ(std::system(("cd '" + src.path().string() + "' && zip -q -r setup.zip a").c_str()), 0);
  const std::string zip = read_file(src / "setup.zip");
  const std::string url = serve("setup.zip", zip);

  struct Case {
    const char* name;
    model::package::StepType type;
    std::string file_name;
    fs::path extracted;  // relative to the step folder; empty: stays packed
  };
  const Case cases[] = {
      {"msi step", model::package::StepType(K::Msi), "setup.zip", "a/b.txt"},
      {"into the archive's subfolder", model::package::StepType(K::Ps1), "tools\\pack.zip",
       "tools/a/b.txt"},
      {"copy step keeps it packed", model::package::StepType(K::Copy), "setup.zip", ""},
      {"upper-case name is not an archive", model::package::StepType(K::Msi), "SETUP.ZIP", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "z" + std::to_string(n++);
    model::package::PackageStep step =
        ps1("s1", std::nullopt, model::package::ErrorMode::StopAsError, c.type);
    step.additional_files.push_back({c.file_name, url, sha256_hex(zip)});
    core::Status ok = runtime_.block_on(
        install::prepare_assets(task, task + "/s1", step, *settings_, *download_client_, true));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    const fs::path folder = downloads_ / task / "s1";
    std::vector<std::string> want = {"Downloading additional file: " + c.file_name};
    if (!c.extracted.empty()) {
      EXPECT_EQ(read_file(folder / c.extracted), "inner");
      want.push_back("Extracting file: " + c.file_name);
    } else {
      EXPECT_FALSE(fs::exists(folder / "a"));
    }
    EXPECT_EQ(bodies(task), want);
  }
}

// A step run as the console user is let into its own step folder alone, so nothing a step's
// assets make may be open to other accounts by its own mode: not the download location made on
// the way, the task and step folders, the downloaded, extracted or embedded files.
TEST_F(PackageRunTest, EverythingAStepsAssetsMakeIsPrivateToTheAgent) {
  TempDir src;
  write_file(src / "a" / "b.txt", "inner");
  write_file(src / "a" / "run.sh", "#!/bin/sh\n");
  fs::permissions(src / "a", fs::perms(0755));
  fs::permissions(src / "a" / "run.sh", fs::perms(0755));
  ASSERT_EQ(std::system(("cd '" + src.path().string() + "' && zip -q -r setup.zip a").c_str()), 0);
  const std::string zip = read_file(src / "setup.zip");
  model::package::PackageStep step = ps1("s1", std::nullopt, model::package::ErrorMode::StopAsError,
                                         model::package::StepType(K::Msi));
  step.asset_url = serve("setup.exe", "MZ");
  step.asset_hash = sha256_hex("MZ");
  step.file_name = "bin\\setup.exe";
  step.additional_files.push_back({"tools\\setup.zip", serve("setup.zip", zip), sha256_hex(zip)});
  step.embedded_file_name = "install.ps1";
  step.embedded_file = "Write-Output 1";
  // The background download's call (no records) and the step's own make the same.
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground);
    const std::string task = foreground ? "t-step" : "t-background";
    core::Status ok = runtime_.block_on(install::prepare_assets(
        task, task + "/s1", step, *settings_, *download_client_, foreground));
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    const fs::path folder = downloads_ / task / "s1";
    ASSERT_EQ(read_file(folder / "tools" / "a" / "b.txt"), "inner");
    EXPECT_TRUE(system::files::is_task_folder(downloads_ / task));
    std::vector<fs::path> made = {downloads_, downloads_ / task};
    for (const auto& e : fs::recursive_directory_iterator(downloads_ / task)) {
      made.push_back(e.path());
    }
    EXPECT_EQ(made.size(), 12u);  // the mark, s1, bin, setup.exe, tools, setup.zip, a, b.txt, ...
    for (const fs::path& p : made) {
      SCOPED_TRACE(p);
      const fs::file_status st = fs::symlink_status(p);
      const bool executable = fs::is_directory(st) || p.filename() == "run.sh";
      EXPECT_EQ(static_cast<unsigned>(st.permissions()), executable ? 0700u : 0600u);
    }
  }
}

// An archive written entry by entry with tests/tools/make_zip.py (names kept exactly).
std::string hostile_zip(
    const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  TempDir dir;
  json spec;
  spec["entries"] = json::array();
  for (const auto& [name, kind, data] : entries) {
    spec["entries"].push_back({{"name_hex", core::crypto::hex_encode(std::string_view(name))},
                               {"data_hex", core::crypto::hex_encode(std::string_view(data))},
                               {"kind", kind},
                               {"method", 8}});
  }
  write_file(dir / "spec.json", spec.dump());
  const std::string cmd = "python3 '" + std::string(QUARN_TESTS_SOURCE_DIR) +
                          "/tools/make_zip.py' '" + (dir / "spec.json").string() + "' '" +
                          (dir / "out.zip").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(dir / "out.zip");
}

TEST_F(PackageRunTest, HostileArchivesWriteNothingOutsideTheStepFolder) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> entries;
    std::string
        error;  // empty: the extraction succeeds; "?": either way, as long as nothing escapes
    std::string inside;  // a file the archive leaves inside the step folder
  };
  const Case cases[] = {
      {"zip slip",
       {{"..\\..\\x.txt", "file", "evil"}},
       "invalid Zip archive: Invalid file path",
       ""},
      {"absolute path lands inside", {{"C:\\x.txt", "file", "kept"}}, "", "x.txt"},
      {"link out, then a file through it",
       {{"out", "link", "../../.."}, {"out/x.txt", "file", "evil"}},
       "?",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string task = "h" + std::to_string(n++);
    const std::string zip = hostile_zip(c.entries);
    model::package::PackageStep step = ps1("s1");
    step.additional_files.push_back({"a.zip", serve(task + ".zip", zip), sha256_hex(zip)});
    const StepRun run = execute(step, task);
    const fs::path folder = downloads_ / task / "s1";
    if (c.error.empty()) {
      EXPECT_TRUE(run.completed);
      EXPECT_EQ(read_file(folder / c.inside), "kept");
    } else if (c.error != "?") {
      ASSERT_FALSE(run.completed);
      EXPECT_EQ(std::get<model::results::ProgressEvent>(run.results[0].value()).body,
                "Download failed: " + c.error);
    }
    EXPECT_FALSE(fs::exists(downloads_ / "x.txt"));
    EXPECT_FALSE(fs::exists(downloads_ / task / "x.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "x.txt"));
  }
}

TEST_F(PackageRunTest, AWrongHashFailsTheStepBeforeAnyCommand) {
  model::package::PackageStep step = ps1("s1");
  step.additional_files.push_back({"one.txt", serve("one.txt", "1"), sha256_hex("1")});
  step.additional_files.push_back({"two.txt", serve("two.txt", "2"), sha256_hex("not two")});
  step.additional_files.push_back({"three.txt", serve("three.txt", "3"), sha256_hex("3")});
  const StepRun run = execute(step, "t1");
  EXPECT_FALSE(run.completed);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(std::get<model::results::ProgressEvent>(run.results[0].value()).body,
            "Download failed: 'two.txt': file does not match asset hash");
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
  EXPECT_TRUE(fs::exists(downloads_ / "t1" / "s1" / "one.txt"));
  EXPECT_FALSE(fs::exists(downloads_ / "t1" / "s1" / "three.txt"));
  for (const auto& b : bodies("t1")) EXPECT_NE(b, "Assets for step are ready");
}

TEST_F(PackageRunTest, NamesThatLeaveTheStepFolderAreRefusedWithNothingWrittenOutside) {
  struct Case {
    const char* name;
    model::package::PackageStep step;
    std::string error;
  };
  model::package::PackageStep embedded = ps1("s1");
  embedded.embedded_file_name = "../x";
  embedded.embedded_file = "evil";
  model::package::PackageStep asset = ps1("s1");
  asset.asset_url = serve("x", "evil");
  asset.asset_hash = sha256_hex("evil");
  asset.file_name = "..\\..\\x";
  model::package::PackageStep bad_id = ps1("..");
  bad_id.embedded_file_name = "x";
  const Case cases[] = {
      {"embedded ../x", embedded, "Download failed: '../x': the file name leaves the step folder"},
      {"asset ..\\..\\x", asset,
       "Download failed: '..\\..\\x': the file name leaves the step folder"},
      {"step id ..", bad_id, "Download failed: Step id '..' is not a plain folder name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StepRun run = execute(c.step, "t1");
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(std::get<model::results::ProgressEvent>(run.results[0].value()).body, c.error);
    EXPECT_FALSE(fs::exists(downloads_ / "t1" / "x"));
    EXPECT_FALSE(fs::exists(downloads_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
}

TEST_F(PackageRunTest, AnAbsoluteEmbeddedFileNameIsPlacedInsideTheStepFolder) {
  // A folder outside that exists, so a write that followed the name would succeed there.
  fs::create_directories(dir_ / "out");
  const fs::path outside = dir_ / "out" / "install.ps1";
  const fs::path step = downloads_ / "t1" / "s1";
  struct Case {
    const char* name;
    std::string file_name;
    fs::path placed;  // empty: refused
  };
  const Case cases[] = {
      {"drive", "C:\\Temp\\install.ps1", step / "Temp" / "install.ps1"},
      {"root", outside.string(), step / outside.relative_path()},
      {"share", "\\\\server\\share\\a\\install.ps1", step / "a" / "install.ps1"},
      // A relative folder part names a folder of the step that must be there already.
      {"missing relative folder", "sub\\install.ps1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::package::PackageStep s = ps1("s1");
    s.embedded_file_name = c.file_name;
    s.embedded_file = "Write-Output placed";
    const StepRun run = execute(s, "t1");
    if (c.placed.empty()) {
      ASSERT_FALSE(run.completed);
      const auto& body = std::get<model::results::ProgressEvent>(run.results[0].value()).body;
      EXPECT_TRUE(body.starts_with("Download failed: ")) << body;
      EXPECT_NE(body.find("No such file or directory"), std::string::npos) << body;
      EXPECT_FALSE(fs::exists(step / "sub"));
      continue;
    }
    EXPECT_TRUE(run.completed);
    EXPECT_EQ(read_file(c.placed), "Write-Output placed");
  }
  EXPECT_FALSE(fs::exists(outside));
}

TEST_F(PackageRunTest, NothingIsWrittenThroughALinkInTheStepFolder) {
  TempDir outside;
  ASSERT_TRUE(runtime_.block_on(system::files::create_step_folder(downloads_ / "t1" / "s1")).ok());
  fs::create_symlink(outside.path(), downloads_ / "t1" / "s1" / "sub");
  fs::create_symlink(outside / "target.ps1", downloads_ / "t1" / "s1" / "install.ps1");
  struct Case {
    const char* name;
    std::string file_name;
  };
  for (const Case& c :
       {Case{"through a linked folder", "sub/install.ps1"}, Case{"onto a link", "install.ps1"}}) {
    SCOPED_TRACE(c.name);
    model::package::PackageStep step = ps1("s1");
    step.embedded_file_name = c.file_name;
    step.embedded_file = "evil";
    const StepRun run = execute(step, "t1");
    EXPECT_FALSE(run.completed);
    ASSERT_EQ(run.results.size(), 1u);
    const auto& e = std::get<model::results::ProgressEvent>(run.results[0].value());
    EXPECT_NE(e.body.find("is a link"), std::string::npos) << e.body;
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  // A linked step folder is refused the same way.
  fs::create_symlink(outside.path(), downloads_ / "t1" / "s2");
  model::package::PackageStep step = ps1("s2");
  step.embedded_file_name = "install.ps1";
  const StepRun run = execute(step, "t1");
  EXPECT_FALSE(run.completed);
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(std::get<model::results::ProgressEvent>(run.results[0].value()).body,
            "Download failed: Step folder '" + (downloads_ / "t1" / "s2").string() +
                "' cannot be used: it is a link");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The download location is checked each time it is used: one replaced by a link after it was
// set (here to a folder elsewhere) fails the package, the step and a background preparation with
// the reason, and nothing is made behind the link.
TEST_F(PackageRunTest, ALocationReplacedByALinkIsNotWorkedIn) {
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), downloads_);
  const std::string refusal = "Download location '" + downloads_.string() + "' cannot be used: '" +
                              downloads_.string() + "' is a link";
  model::package::PackageStep step = ps1("s1");
  step.embedded_file_name = "install.ps1";
  step.embedded_file = "Write-Output x";
  model::package::Package p;
  p.name = "Linked";
  p.steps = {step};
  queue("t1");
  CaptureLogger logs;

  auto r = run(p, "t1");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().size(), 1u);
  EXPECT_EQ(std::get<model::results::ProgressEvent>(r.error()[0].value()).body, refusal);
  EXPECT_TRUE(logs.contains(logger::Level::Error, refusal));

  const StepRun ran = execute(step, "t1");
  EXPECT_FALSE(ran.completed);
  ASSERT_EQ(ran.results.size(), 1u);
  EXPECT_EQ(std::get<model::results::ProgressEvent>(ran.results[0].value()).body,
            "Download failed: " + refusal);

  core::Status prepared = runtime_.block_on(
      prepare_assets("t1", "Background: t1/s1", step, *settings_, *download_client_, false));
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().display(), refusal);

  EXPECT_TRUE(ran_steps().empty());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(PackageRunTest, FailedStepConditionsStopBeforeTheFolderIsMade) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop);
    model::package::PackageStep step = ps1("s1");
    step.stop_on_condition_failure = stop;
    step.conditions =
        model::package::PackageCondition{{{"cond-fail-a", "a"}, {"cond-fail-b", "b"}}, "and"};
    const StepRun run = execute(step, "t1");
    ASSERT_EQ(run.results.size(), 1u);
    const auto& e = std::get<model::results::ProgressEvent>(run.results[0].value());
    EXPECT_EQ(e.body, std::string(stop ? "Stopping execution of package due to failed conditions"
                                       : "Skipping step due to failed conditions") +
                          ": a, b");
    EXPECT_EQ(e.status_code, std::nullopt);
    EXPECT_EQ(run.exit_code, std::nullopt);
    EXPECT_FALSE(fs::exists(downloads_ / "t1"));
  }
}

TEST_F(PackageRunTest, AStepWaitsForADownloadOfItsAssetsInProgress) {
  model::package::PackageStep step = ps1("s1");
  step.embedded_file_name = "install.ps1";
  // The background downloader holds the step's lock (keyed by task and step id) while it prepares
  // the same assets.
  const auto lock = install::step_download_lock("t1", "s1");
  std::optional<core::AsyncMutex::Permit> held = lock->try_acquire();
  ASSERT_TRUE(held.has_value());

  std::atomic<bool> done{false};
  core::spawn(runtime_.executor(), "step", execute_then_flag(step, "t1", &done));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
  EXPECT_FALSE(fs::exists(downloads_ / "t1" / "s1" / "install.ps1"));
  held.reset();  // the background download ends
  EXPECT_TRUE(
      quarn::testing::wait_until([&] { return standins_.calls(kPowerShellProgram).size() == 1; }));
  EXPECT_TRUE(fs::exists(downloads_ / "t1" / "s1" / "install.ps1"));
  ASSERT_TRUE(quarn::testing::wait_until([&] { return done.load(); }));
  EXPECT_TRUE(lock->try_acquire().has_value());  // released after the assets
}

// As root: the step's assets are fetched, the folder opened to a real unprivileged user, and the
// command runs as that user (the stand-in prints its identity and the script it received).
TEST_F(PackageRunTest, LoggedOnUserStepRunsAsTheConsoleUser) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  quarn::testing::UserPowerShell powershell(false);
  ScopedEnv console("KIV_TEST_CONSOLE_USER", user.name());
  // The location's folder is the test's own: the operator lets the user pass it.
  fs::permissions(dir_.path(), fs::perms(0711));
  queue("t1");
  model::package::Package p;
  p.name = "Pkg";
  model::package::PackageStep s1 = ps1("s1");
  s1.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  s1.command = "Run-Step step-s1 \"quoted words\"";
  s1.file_name = "setup.txt";
  s1.asset_url = serve("setup.txt", "payload");
  s1.asset_hash = sha256_hex("payload");
  p.steps = {s1};
  const PackageRunResult result = run(p, "t1");
  ASSERT_TRUE(result.ok()) << ::testing::PrintToString(bodies("t1"));

  const fs::path folder = downloads_ / "t1" / "s1";
  EXPECT_EQ(read_file(folder / "setup.txt"), "payload");
  const std::string command = install::build_step_command(p.steps[0], folder.string());
  // The command arrives whole, its quotes intact, as the one script argument.
  const std::string printed = "uid=" + std::to_string(user.uid()) + "\n";
  const auto all = bodies("t1");
  const auto running =
      std::find(all.begin(), all.end(), "Running command: " + command + " with args: ");
  ASSERT_NE(running, all.end());
  ASSERT_NE(running + 1, all.end());
  const std::string& out = *(running + 1);
  EXPECT_EQ(out.rfind(printed, 0), 0u) << out;
  EXPECT_NE(out.find("\n" + command), std::string::npos) << out;
  EXPECT_EQ(all.back(), "Step 'Title s1' executed successfully");
  // Nothing ran as the agent.
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
}

TEST_F(PackageRunTest, LoggedOnUserStepWithNobodyLoggedOnFails) {
  const quarn::testing::UnsetEnv no_test_user(std::string(system::shell::kTestConsoleUserVariable));
  if (system::shell::find_console_user().ok()) {
    GTEST_SKIP() << "someone is logged on at this machine's console";
  }
  model::package::PackageStep step = ps1("s1");
  step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  const StepRun run = execute(step, "t1");
  ASSERT_EQ(run.results.size(), 1u);
  EXPECT_EQ(std::get<model::results::ProgressEvent>(run.results[0].value()).body,
            "Command couldn't be run: No active user detected on device (No active sessions)");
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());
}

// ---- what a command prints, in the log ----

// What a step's command prints is no text of the signed task: a step run as the console user
// prints what that user makes it print. Here a line that reads as an agent record of its own and
// terminal escapes (ESC [, a window title, CSI as a C1 control).
const std::string kPrintedOut =
    "ok\n2026-01-01 00:00:00 [INFO] -> fake record\x1b[31m red\xc2\x9b"
    "2J";
const std::string kPrintedErr = "warn\r\n2026-01-01 00:00:00 [ERROR] -> fake\x1b]0;title\x07";

// An Exe step: its command is one line, so the step's DEBUG record is one line unless the output
// breaks it.
model::package::PackageStep one_line_step() {
  model::package::PackageStep step = ps1("s1", std::nullopt, model::package::ErrorMode::StopAsError,
                                         model::package::StepType(K::Exe));
  step.command = "setup-s1.exe";
  return step;
}

// The step's DEBUG record shows both outputs escaped, on its one line; the step's results carry
// them as printed.
void expect_printed_text_logged_escaped(const CaptureLogger& logs, const StepRun& run) {
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Command: ")) lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find(", stdout: 'ok\\n2026-01-01 00:00:00 [INFO] -> fake record\\x1b[31m "
                      "red\\u{9b}2J', stderr: 'warn\\r\\n2026-01-01 00:00:00 [ERROR] -> "
                      "fake\\x1b]0;title\\x07'"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find_first_of("\r\n\x1b\x07"), std::string::npos) << line;
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
  std::vector<std::string> bodies;
  for (const auto& result : run.results) {
    bodies.push_back(std::get<model::results::ProgressEvent>(result.value()).body);
  }
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), kPrintedOut), bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), kPrintedErr), bodies.end());
}

TEST_F(PackageRunTest, WhatACommandPrintsIsLoggedEscapedOnTheStepsLine) {
  standins_.answer_when(kPowerShellProgram, "setup-s1.exe",
                        {.stdout_bytes = kPrintedOut, .stderr_bytes = kPrintedErr});
  CaptureLogger logs;
  const StepRun run = execute(one_line_step(), "t1");
  ASSERT_EQ(standins_.calls(kPowerShellProgram).size(), 1u);
  expect_printed_text_logged_escaped(logs, run);
}

// As root: the console user's run, whose output the user decides.
TEST_F(PackageRunTest, WhatTheConsoleUsersRunPrintsIsLoggedEscapedOnTheStepsLine) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  quarn::testing::UserPowerShell powershell(quarn::testing::UserPowerShell::Instead{
      R"(printf 'ok\n2026-01-01 00:00:00 [INFO] -> fake record\033[31m red\302\2332J')"
      R"(; printf 'warn\r\n2026-01-01 00:00:00 [ERROR] -> fake\033]0;title\007' >&2)"});
  ScopedEnv console("KIV_TEST_CONSOLE_USER", user.name());
  fs::permissions(dir_.path(), fs::perms(0711));
  model::package::PackageStep step = one_line_step();
  step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  CaptureLogger logs;
  const StepRun run = execute(step, "t1");
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());  // nothing ran as the agent
  expect_printed_text_logged_escaped(logs, run);
}

// ---- long outputs ----

// What `yes LINE | head -c N` prints, as the stand-ins flood an output.
std::string flood(std::string_view line, std::size_t n) {
  std::string out;
  out.reserve(n + line.size() + 1);
  while (out.size() < n) {
    out.append(line);
    out.push_back('\n');
  }
  out.resize(n);
  return out;
}

// The step's records hold the ends of its outputs, none longer than a step keeps, and write them
// as they wrote the whole outputs: the truncation notice, then the same last 1,000,000 columns.
void expect_held_by_their_ends(const StepRun& run, const std::vector<std::string>& printed) {
  ASSERT_EQ(run.results.size(), printed.size());
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE("output " + std::to_string(i));
    const auto& e = std::get<model::results::ProgressEvent>(run.results[i].value());
    EXPECT_LE(e.body.size(), kKept);
    const std::string body = json::parse(*run.results[i].to_json())["body"].get<std::string>();
    EXPECT_EQ(body.rfind(model::text::kTruncatedPrefix, 0), 0u);
    EXPECT_TRUE(body == model::text::truncate_output(printed[i]))
        << body.substr(0, 100) << " ... " << body.substr(body.size() - 100);
  }
}

// The step's DEBUG record shows the last 64 KiB of each output escaped, then how many bytes came
// before them; it stays one line of bounded length.
void expect_logged_by_their_ends(const CaptureLogger& logs, const std::string& out,
                                 const std::string& err) {
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.message.starts_with("Command: ")) lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Two ends of 64 KiB, each at most four times as long escaped, and the command.
  EXPECT_LT(line.size(), 520u * 1024);
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(line.find("\xC2\x85"), std::string::npos);
  const auto shown = [](const std::string& text) {
    const std::size_t from = text.size() - 64 * 1024;
    return "'" + core::shown_escaped(text.substr(from)) + "' (first " + std::to_string(from) +
           " bytes not shown)";
  };
  EXPECT_NE(line.find(", stdout: " + shown(out) + ", stderr: " + shown(err)), std::string::npos)
      << line.substr(0, 300);
}

TEST_F(PackageRunTest, AStepHoldsTheEndsOfLongOutputsAndRecordsThemAsTheWholeOnes) {
  const std::string out_end = "last line of output\r\n";
  // NEL, six bytes once escaped.
  const std::string err = repeat("\xC2\x85", 5 * kMiB / 2);
  standins_.answer_when(
      kPowerShellProgram, "setup-s1.exe",
      {.stdout_bytes = out_end, .stderr_bytes = err, .stdout_flood_bytes = 6 * kMiB});
  CaptureLogger logs;
  const StepRun run = execute(one_line_step(), "t1");
  const std::string out = flood("the same line of output, over and over", 6 * kMiB) + out_end;
  expect_held_by_their_ends(run, {out, err});
  expect_logged_by_their_ends(logs, out, err);
}

// The end a step keeps of a cut output may hold fewer columns than a record writes (zero-width
// spaces here, none at all): the record still says that the output was cut, then writes that
// end whole.
TEST_F(PackageRunTest, ACutOutputWhoseEndHoldsFewColumnsStillReadsAsCut) {
  const std::string zero_width = "\xE2\x80\x8B";  // U+200B
  const std::string printed = "visible start\n" + repeat(zero_width, 5 * kMiB / 3);
  standins_.answer_when(kPowerShellProgram, "setup-s1.exe", {.stdout_bytes = printed});
  const StepRun run = execute(one_line_step(), "t1");
  ASSERT_EQ(run.results.size(), 1u);
  const auto& e = std::get<model::results::ProgressEvent>(run.results[0].value());
  EXPECT_LE(e.body.size(), kKept);
  EXPECT_GT(e.body.size(), kKept - zero_width.size());
  EXPECT_EQ(e.body, printed.substr(printed.size() - e.body.size()));
  const std::string body = json::parse(*run.results[0].to_json())["body"].get<std::string>();
  EXPECT_TRUE(body == std::string(model::text::kTruncatedPrefix) + e.body) << body.substr(0, 100);
}

// As root: the console user's run, whose outputs the user decides, is held the same way.
TEST_F(PackageRunTest, TheConsoleUsersLongOutputsAreHeldByTheirEnds) {
  quarn::testing::TestUser user;
  if (!user.ok()) GTEST_SKIP() << "needs root to create a test user";
  quarn::testing::UserPowerShell powershell(quarn::testing::UserPowerShell::Instead{
      "yes 'the same line of output, over and over' | head -c 6291456; "
      "printf 'last line of output\\r\\n'; "
      "yes 'the same line of error output, over and over' | head -c 5242880 >&2"});
  ScopedEnv console("KIV_TEST_CONSOLE_USER", user.name());
  fs::permissions(dir_.path(), fs::perms(0711));
  model::package::PackageStep step = one_line_step();
  step.run_as_mode = model::package::RunAsMode::LoggedOnUser;
  CaptureLogger logs;
  const StepRun run = execute(step, "t1");
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());  // nothing ran as the agent
  const std::string out =
      flood("the same line of output, over and over", 6 * kMiB) + "last line of output\r\n";
  const std::string err = flood("the same line of error output, over and over", 5 * kMiB);
  expect_held_by_their_ends(run, {out, err});
  expect_logged_by_their_ends(logs, out, err);
}

// ---- the walk ----

TEST_F(PackageRunTest, ErrorModesAndGroups) {
  using M = model::package::ErrorMode;
  struct Case {
    const char* name;
    std::vector<model::package::PackageStep> steps;
    std::map<std::string, int> exit_codes;  // default 0
    std::vector<std::string> ran;
    bool success;
    std::vector<std::string> failure_lines;  // "Step '<title>' failed, error mode is set to <mode>"
  };
  const Case cases[] = {
      {"all succeed", {ps1("a"), ps1("b")}, {}, {"a", "b"}, true, {}},
      {"top-level StopAsError",
       {ps1("a"), ps1("b")},
       {{"a", 1}},
       {"a"},
       false,
       {"Step 'Title a' failed, error mode is set to StopAsError"}},
      {"top-level Continue",
       {ps1("a", {}, M::Continue), ps1("b")},
       {{"a", 1}},
       {"a", "b"},
       true,
       {"Step 'Title a' failed, error mode is set to Continue"}},
      {"top-level StopAsSuccess",
       {ps1("a", {}, M::StopAsSuccess), ps1("b")},
       {{"a", 1}},
       {"a"},
       true,
       {"Step 'Title a' failed, error mode is set to StopAsSuccess"}},
      {"a ps1 step with children is a group",
       {ps1("g"), ps1("c1", "g"), ps1("c2", "g")},
       {},
       {"c1", "c2"},
       true,
       {}},
      {"Continue inside a group",
       {ps1("g"), ps1("c1", "g", M::Continue), ps1("c2", "g"), ps1("x")},
       {{"c1", 1}},
       {"c1", "c2", "x"},
       true,
       {"Step 'Title c1' failed, error mode is set to Continue"}},
      {"StopAsSuccess inside a group skips the rest of it",
       {ps1("g"), ps1("c1", "g", M::StopAsSuccess), ps1("c2", "g"), ps1("x")},
       {{"c1", 1}},
       {"c1", "x"},
       true,
       {"Step 'Title c1' failed, error mode is set to StopAsSuccess"}},
      {"StopAsError inside a Continue group",
       {ps1("g", {}, M::Continue), ps1("c1", "g"), ps1("c2", "g"), ps1("x")},
       {{"c1", 1}},
       {"c1", "x"},
       true,
       {"Step 'Title c1' failed, error mode is set to StopAsError",
        "Step 'Title g' failed, error mode is set to Continue"}},
      {"StopAsError to the top",
       {ps1("g"), ps1("c1", "g"), ps1("x")},
       {{"c1", 1}},
       {"c1"},
       false,
       {"Step 'Title c1' failed, error mode is set to StopAsError",
        "Step 'Title g' failed, error mode is set to StopAsError"}},
      {"empty nested step is skipped",
       {ps1("n", {}, M::StopAsError, model::package::StepType(K::Nested)), ps1("b")},
       {},
       {"b"},
       true,
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standins standins;  // fresh call records and rules
    standins.answer(kPowerShellProgram, {});
    for (const auto& [id, code] : c.exit_codes) {
      standins.answer_when(kPowerShellProgram, "step-" + id + " ", {.exit_code = code});
    }
    const std::string task = "w" + std::to_string(n++);
    queue(task);
    model::package::Package p;
    p.name = "Pkg";
    p.steps = c.steps;
    const PackageRunResult result = run(p, task);

    std::vector<std::string> ran;
    for (const auto& call : standins.calls(kPowerShellProgram)) {
      const auto at = call.stdin_bytes.find("step-");
      ran.push_back(call.stdin_bytes.substr(at + 5, call.stdin_bytes.find(' ', at) - at - 5));
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(result.ok(), c.success);
    std::vector<std::string> failure_lines;
    for (const auto& b : bodies(task)) {
      if (b.find("failed, error mode is set to") != std::string::npos) failure_lines.push_back(b);
    }
    EXPECT_EQ(failure_lines, c.failure_lines);
    if (result.ok()) {
      ASSERT_EQ(result->size(), 1u);
      EXPECT_TRUE(
          std::get<model::results::InstallResult>((*result)[0].value()).result.is_success());
    }
  }
}

TEST_F(PackageRunTest, OneStepLeavesItsRecordsInOrder) {
  queue("t1");
  model::package::Package p;
  p.name = "Pkg";
  p.steps = {
      ps1("g"), ps1("a", "g"),
      ps1("n", {}, model::package::ErrorMode::StopAsError, model::package::StepType(K::Nested))};
  standins_.answer_when(kPowerShellProgram, "step-a", {.stdout_bytes = "hello"});
  const PackageRunResult result = run(p, "t1");
  ASSERT_TRUE(result.ok());
  const std::string command =
      install::build_step_command(p.steps[1], (downloads_ / "t1" / "a").string());
  EXPECT_EQ(bodies("t1"), (std::vector<std::string>{
                              "Starting to execute: Pkg",
                              "Executing steps nested in: Title g",
                              "Executing step: Title a",
                              "Assets for step are ready",
                              "Running command: " + command + " with args: ",
                              "hello",
                              "Step 'Title a' executed successfully",
                              "Skipping step: Title n",
                          }));
  const auto recs = records("t1");
  EXPECT_EQ(recs[6]["statusCode"], 0);
  EXPECT_EQ(recs[6]["packageStepId"], "a");
  EXPECT_EQ(store::db::tasks_db::get_last_step("t1"), "a");
}

TEST_F(PackageRunTest, SuccessCodes) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> codes;
    int exit_code;
    bool success;
  };
  const Case cases[] = {
      {"3010 listed", {0, 3010}, 3010 % 256, false},  // a Linux stand-in exits with 0-255 only
      {"1 listed with 0", {0, 1}, 1, true},
      {"1 not listed", {0, 3010}, 1, false},
      {"empty list accepts nothing", {}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standins standins;
    standins.answer(kPowerShellProgram, {.exit_code = c.exit_code});
    const std::string task = "c" + std::to_string(n++);
    queue(task);
    model::package::Package p;
    model::package::PackageStep a = ps1("a");
    a.success_codes = c.codes;
    p.steps = {a};
    EXPECT_EQ(run(p, task).ok(), c.success);
  }
}

TEST_F(PackageRunTest, PackageAnswers) {
  CaptureLogger logs;
  // No steps: failure, nothing stored, conditions not evaluated.
  model::package::Package empty;
  empty.name = "Nothing";
  empty.conditions = model::package::PackageCondition{{{"cond", "c"}}, "and"};
  auto r = run(empty, "e");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<model::results::ProgressEvent>(r.error()[0].value()).body,
            "No steps included for install: Nothing");
  EXPECT_TRUE(bodies("e").empty());
  EXPECT_TRUE(standins_.calls(kPowerShellProgram).empty());

  // Failed package conditions: success with Errors, nothing run or stored.
  standins_.answer_when(kPowerShellProgram, "cond-pass", {.stdout_bytes = "True\r\n"});
  model::package::Package conditional;
  conditional.name = "Cond";
  conditional.steps = {ps1("a")};
  conditional.conditions =
      model::package::PackageCondition{{{"cond-fail-1", "c1"}, {"cond-fail-2", "c2"}}, "and"};
  r = run(conditional, "c");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<model::results::InstallResult>((*r)[0].value()).result.error_texts(),
            (std::vector<std::string>{"Skipping package due to failed conditions: c1, c2"}));
  EXPECT_TRUE(bodies("c").empty());
  EXPECT_TRUE(ran_steps().empty());

  // An unknown conjunction whose tests pass lets the package run.
  conditional.conditions = model::package::PackageCondition{{{"cond-pass", "c1"}}, "xor"};
  r = run(conditional, "x");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"a"}));

  // Duplicate top-level ids: the tree fails.
  model::package::Package dup;
  dup.name = "Dup";
  dup.steps = {ps1("a"), ps1("a")};
  r = run(dup, "d");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<model::results::ProgressEvent>(r.error()[0].value()).body,
            "Package can't be executed: Step 'a' not found");
  EXPECT_TRUE(
      logs.contains(logger::Level::Error, "Failed to build tree for task 'd': Step 'a' not found"));
}

TEST_F(PackageRunTest, AStepConditionWithStopEndsThePackageInSuccess) {
  queue("t1");
  model::package::Package p;
  p.name = "Pkg";
  model::package::PackageStep stopping = ps1("b", "g");
  stopping.conditions = model::package::PackageCondition{{{"cond-fail", "k"}}, "and"};
  stopping.stop_on_condition_failure = true;
  p.steps = {ps1("a"), ps1("g"), stopping, ps1("c")};
  const PackageRunResult r = run(p, "t1");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::get<model::results::InstallResult>((*r)[0].value()).result.is_success());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"a"}));
  const auto b = bodies("t1");
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[b.size() - 2], "Stopping execution of package due to failed conditions: k");
  for (const auto& body : b) EXPECT_EQ(body.find("error mode"), std::string::npos);
  // The stop ended the task with the condition's record, so a restart cannot walk past it.
  EXPECT_EQ(records("t1").back()["resultType"], "InstallResult");
  EXPECT_EQ(records("t1").back()["result"], "success");
  EXPECT_EQ(status("t1"), "Done");

  // Without stop: the step is skipped, the mark moves on, the walk goes on.
  queue("t2");
  stopping.stop_on_condition_failure = false;
  p.steps = {ps1("a"), ps1("g"), stopping, ps1("c")};
  ASSERT_TRUE(run(p, "t2").ok());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"a", "a", "c"}));
}

// ---- resumption and reboots ----

TEST_F(PackageRunTest, ARebootStepMarksTheTaskAndARunAfterTheRestartContinuesAfterIt) {
  ScopedEnv wait("KIV_REBOOT_WAIT_MS", "10");
  standins_.answer(kSystemctlProgram, {});
  queue("t1");
  model::package::Package p;
  p.name = "Pkg";
  p.steps = {
      ps1("a"),
      ps1("r", {}, model::package::ErrorMode::StopAsError, model::package::StepType(K::Reboot)),
      ps1("c")};

  // The reboot step's own run sees the task already Restarting with itself as the mark.
  standins_.answer_when(kPowerShellProgram, "step-r", {.stdout_bytes = "rebooting"});
  ASSERT_TRUE(run(p, "t1").ok());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"a", "r", "c"}));
  auto sys = standins_.calls(kSystemctlProgram);
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].args, (std::vector<std::string>{"reboot"}));
  EXPECT_EQ(status("t1"), "Restarting");  // the caller writes the final status

  // The computer restarted during the wait: the store queued the task again with r as its mark.
  queue("t2");
  store::db::tasks_db::set_last_step("t2", "r");
  ASSERT_TRUE(store::db::task_life::restarting("t2").ok());
  CaptureLogger logs;
  ASSERT_TRUE(run(p, "t2").ok());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"a", "r", "c", "c"}));
  EXPECT_TRUE(logs.contains(logger::Level::Trace, "'a' previously executed, skipping"));
  EXPECT_TRUE(logs.contains(logger::Level::Trace, "'r' previously executed, skipping"));
  EXPECT_EQ(standins_.calls(kSystemctlProgram).size(), 1u);
  EXPECT_EQ(store::db::tasks_db::get_last_step("t2"), "c");
}

TEST_F(PackageRunTest, AFailedRebootStepDoesNotRestart) {
  standins_.answer(kSystemctlProgram, {});
  exit_code_for("r", 1);
  queue("t1");
  model::package::Package p;
  p.steps = {
      ps1("r", {}, model::package::ErrorMode::StopAsError, model::package::StepType(K::Reboot))};
  EXPECT_FALSE(run(p, "t1").ok());
  EXPECT_TRUE(standins_.calls(kSystemctlProgram).empty());
  // Restarting until the failure ended the task, which was stored with the step's records: a
  // restart now cannot resume after the failed reboot step.
  EXPECT_EQ(status("t1"), "Failed");
}

// A process killed around the store writes of a failed step (StopAsError) and started again: the
// task either runs the step again or has already ended with it, and never goes on to a later
// step or a success. `store_fails` makes the first write of the step's own records fail (as a
// kill between the mark and them would leave it).
TEST_F(PackageRunTest, AKillAroundAFailedStepNeverSkipsItIntoASuccess) {
  struct Case {
    const char* name;
    bool store_fails;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"killed after the step's records", false, {"s1", "s2"}},
      {"killed before the step's records", true, {"s1", "s2", "s2"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standins standins;
    standins.answer(kPowerShellProgram, {});
    standins.answer_when(kPowerShellProgram, "step-s2 ",
                         {.stdout_bytes = "s2-output", .exit_code = 5});
    const std::string task = "k" + std::to_string(n++);
    queue(task);
    ASSERT_TRUE(store::db::task_life::start(task).ok());  // as the runner does
    if (c.store_fails) {
      db_.exec(
          "CREATE TRIGGER lose_s2 BEFORE INSERT ON notifications WHEN NEW.result_body LIKE "
          "'%s2-output%' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    }
    model::package::Package p;
    p.name = "Pkg";
    p.steps = {ps1("s1"), ps1("s2"), ps1("s3")};
    EXPECT_FALSE(run(p, task).ok());

    // Killed here, before the runner stored the answer; the next start queues what was running.
    db_.exec("DROP TRIGGER IF EXISTS lose_s2");
    store::db::task_life::requeue_unfinished();
    if (status(task) == "Queued") {
      ASSERT_TRUE(store::db::task_life::start(task).ok());
      EXPECT_FALSE(run(p, task).ok());
    }

    std::vector<std::string> ran;
    for (const auto& call : standins.calls(kPowerShellProgram)) {
      const auto at = call.stdin_bytes.find("step-");
      ran.push_back(call.stdin_bytes.substr(at + 5, call.stdin_bytes.find(' ', at) - at - 5));
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(status(task), "Failed");
    EXPECT_EQ(store::db::tasks_db::get_last_step(task), "s2");
    std::vector<json> installs;
    for (const auto& r : records(task)) {
      if (r["resultType"] == "InstallResult") installs.push_back(r);
    }
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0]["result"]["errors"],
              json::array({"s2-output", "Failed to run task '" + task + "'"}));
    EXPECT_EQ(installs[0]["failedStepId"], "s2");
    const auto b = bodies(task);
    EXPECT_EQ(
        std::count(b.begin(), b.end(), "Step 'Title s2' failed, error mode is set to StopAsError"),
        1);
  }
}

TEST_F(PackageRunTest, MarksFollowTheWalkAndAnUnknownMarkFailsThePackage) {
  // List G, X, C (child of G), mark C: X never ran, so it runs now.
  queue("t1");
  model::package::Package p;
  p.name = "Pkg";
  p.steps = {ps1("g"), ps1("x"), ps1("c", "g")};
  store::db::tasks_db::set_last_step("t1", "c");
  ASSERT_TRUE(run(p, "t1").ok());
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"x"}));

  // A mark that names no step: nothing runs and the package fails instead of claiming success.
  queue("t2");
  store::db::tasks_db::set_last_step("t2", "gone");
  const PackageRunResult r = run(p, "t2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<model::results::ProgressEvent>(r.error()[0].value()).body,
            "Package can't be executed: Last executed step 'gone' is not a step of the package");
  EXPECT_EQ(ran_steps(), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace quarn::execution::install
