// Install packages end to end: the agent binary in console mode against the local test backend,
// with the powershell.exe stand-in first on its PATH and the package's assets served by the
// backend. The task's body is fetched from the backend (queued as after a restart); its progress
// records and its InstallResult are read where the backend received them.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "model/package/package.h"
#include "model/task_model.h"
#include "store/db/task_life.h"
#include "store/db/tasks_db.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_end_to_end.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::kPowerShellProgram;
using quarn::testing::kSystemctlProgram;
using quarn::testing::StandinCall;
using quarn::testing::TempDir;
using quarn::testing::wait_until;

// Hex-encodes the SHA-256 digest of `data`. The tests use it for the expected hash of the bytes a
// step downloads, or, in the hash test, for the hash of other bytes so the check must fail.
std::string sha256_hex(const std::string& data) {
  return core::crypto::hex_encode(core::crypto::sha256(data));
}

// Missing parent folders are created before the open, and binary mode writes the content byte for
// byte. A failed open is caught by ASSERT_NE, which returns only from write_file and still marks
// the test failed.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Every "successCodes" list below `j` as texts, the way the backend sends them.
void codes_as_texts(json& j) {
  // Arrays are walked element by element, so success codes nested inside the steps list are
  // reached.
  if (j.is_array()) {
    for (auto& x : j) codes_as_texts(x);
    return;
  }
  if (!j.is_object()) return;
  for (auto& [key, value] : j.items()) {
    // Only an array under this key is rewritten, and every element must be a JSON integer; for
    // example, [0, 1] becomes ["0", "1"].
    if (key == "successCodes" && value.is_array()) {
      json texts = json::array();
      for (const auto& c : value) texts.push_back(std::to_string(c.get<int>()));
      value = texts;
    } else {
      // Every other member is searched recursively, so the key is found at any depth.
      codes_as_texts(value);
    }
  }
}

// std::system hands the command to the shell, and the raw status it returns is 0 when the command
// succeeded.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

// Each test builds a package and queues it both in the backend and in the agent's task store. It
// then starts the agent and inspects the records the backend received, the task_track status and
// the recorded PowerShell calls.
class PackagesEndToEndTest : public quarn::testing::AgentEndToEndTest {
 protected:
  void SetUp() override {
    AgentEndToEndTest::SetUp();
    // If the base setup failed fatally, the download settings below are not written.
    if (HasFatalFailure()) return;
    // The tests expect each step's files under Downloads/<task id>/<step id> inside the data
    // folder.
    downloads_ = setup_->data_dir() / "Downloads";
    setup_->set("download_location", downloads_.string());
    setup_->set("keep_downloads_for_minutes", "60");  // the test looks at the files afterwards
  }

  // The URL of `content` served by the backend as `name`.
  std::string serve(const std::string& name, const std::string& content) {
    // One trailing slash is dropped so that a path from put_file that begins with a slash joins
    // without doubling it.
    std::string base = backend().https_url();
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base + backend().put_file(name, content);
  }
  // The backend gets the body and the local store gets the queued entry, so the agent finds the
  // task already queued when it first starts.
  void queue_install(const std::string& id, const model::package::Package& p) {
    model::Task t;
    t.id = id;
    t.kind = model::Install{p};
    // The backend sends success codes as texts.
    json body = json::parse(t.serialize());
    codes_as_texts(body);
    backend().add_task(body);
    // The queue entry records the id, the async flag and the kind name. It must succeed before the
    // agent starts, or the test stops here.
    ASSERT_TRUE(store::db::task_life::queue(t.id, t.is_async, t.kind.name()).ok());
  }

  std::string status(const std::string& id) const {
    // Returns "<no row>" for a missing row and "<null>" for a NULL status, so a failure message
    // shows which case occurred instead of throwing.
    auto rows = setup_->db.query("SELECT status FROM task_track WHERE id = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0].value_or("<null>");
  }
  // The records the backend received for the task, in order.
  std::vector<json> delivered(const std::string& id) const {
    std::vector<json> out;
    // The backend's document is held in a named local, so iterating its "results" member refers
    // into a live object.
    const json received = backend().received();
    for (const auto& r : received["results"]) {
      // Records are matched by id and keep their arrival order, so back() is the latest record for
      // the task.
      if (r.value("id", "") == id) out.push_back(r);
    }
    return out;
  }
  bool wait_install_result(const std::string& id) const {
    // Polls for up to 30 seconds for any InstallResult record of the task. It returns false on
    // timeout, so callers can ASSERT on it.
    return wait_until(
        [&] {
          for (const auto& r : delivered(id)) {
            if (r["resultType"] == "InstallResult") return true;
          }
          return false;
        },
        30s);
  }
  std::vector<std::string> delivered_bodies(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& r : delivered(id)) {
      // Only ProgressEvent records are kept, and only their body text, in delivery order.
      if (r["resultType"] == "ProgressEvent") out.push_back(r["body"]);
    }
    return out;
  }
  std::vector<StandinCall> runs_of(const std::string& marker) const {
    std::vector<StandinCall> out;
    // Each step's command or script carries its own marker text, so a PowerShell call is matched
    // to its step by searching its stdin.
    for (auto& c : setup_->standins.calls(kPowerShellProgram)) {
      if (c.stdin_bytes.find(marker) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  fs::path downloads_;
};

model::package::PackageStep step(const std::string& id, model::package::StepType type,
                                 const std::string& command, const std::string& args = "") {
  // The step's title is "Step <id>" and its only success code is 0. Callers fill in assets,
  // additional files or embedded scripts afterwards.
  model::package::PackageStep s;
  s.id = id;
  s.title = "Step " + id;
  s.step_type = type;
  s.command = command;
  s.args = args;
  s.success_codes = {0};
  return s;
}

// One archive whose entries use three methods: Deflate64 (written by 7z), then a stored and a
// deflated entry added by zip.
std::string mixed_zip() {
  // The temporary folder holds the source files and the archive, whose bytes are read back before
  // the folder goes out of scope.
  TempDir dir;
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "deflate64 line " + std::to_string(i) + "\n";
  write_file(dir / "d64" / "big.txt", big);
  write_file(dir / "stored.txt", "stored entry");
  write_file(dir / "deflated.txt", std::string(5000, 'z'));
  const std::string d = dir.path().string();
  // The order matters: 7z creates mixed.zip, and the two zip calls then add to that same archive.
  // The zipinfo check below confirms the first entry kept its method.
  EXPECT_EQ(run_shell("cd '" + d + "' && 7z a -tzip -mm=Deflate64 mixed.zip d64 >/dev/null"), 0);
  EXPECT_EQ(run_shell("cd '" + d +
                      "' && zip -q -0 mixed.zip stored.txt && zip -q -6 mixed.zip deflated.txt"),
            0);
  // The methods really are 9, 0 and 8.
  const std::string listing = dir.path().string() + "/listing.txt";
  // zipinfo -v prints each entry's compression method. The three searches fail the test if any of
  // the three methods is missing.
  EXPECT_EQ(run_shell("cd '" + d + "' && zipinfo -v mixed.zip > listing.txt"), 0);
  const std::string info = quarn::testing::read_file(listing);
  EXPECT_NE(info.find("deflated (enhanced-64k)"), std::string::npos) << info;
  EXPECT_NE(info.find("compression method:                             deflated\n"),
            std::string::npos);
  EXPECT_NE(info.find("compression method:                             none (stored)"),
            std::string::npos);
  return quarn::testing::read_file(dir / "mixed.zip");
}

TEST_F(PackagesEndToEndTest, InstallRunsItsStepsWithTheirAssetsAndReportsDone) {
  // The first step writes a script, downloads the archive and unpacks it; the second downloads an
  // MSI. Each step's PowerShell call prints a known line chosen by its marker, and that line must
  // appear among the progress bodies.
  const std::string zip = mixed_zip();
  model::package::Package p;
  p.name = "Tools";
  p.package_version_id = "pv1";
  p.version = "1.0";
  model::package::PackageStep s1 =
      step("s1", model::package::StepType(model::package::StepType::Kind::Ps1), "'setup.ps1'");
  s1.embedded_file_name = "setup.ps1";
  // The script ends with a signature block. Later checks assert that "SIG" never reaches
  // PowerShell, while the written file keeps the block.
  s1.embedded_file = "Write-Output e2e-ps1\r\n# SIG # Begin signature block\r\n# abc\r\n";
  // An additional file is given by its name, the URL the backend serves it at, and its expected
  // hash.
  s1.additional_files.push_back({"payload.zip", serve("payload.zip", zip), sha256_hex(zip)});
  model::package::PackageStep s2 =
      step("s2", model::package::StepType(model::package::StepType::Kind::Msi), "msiexec.exe",
           "/i e2e-pkg.msi /qn");
  s2.asset_url = serve("e2e-pkg.msi", "MSI bytes");
  s2.asset_hash = sha256_hex("MSI bytes");
  s2.file_name = "e2e-pkg.msi";
  p.steps = {s1, s2};
  setup_->standins.answer_when(kPowerShellProgram, "e2e-ps1", {.stdout_bytes = "ps1 ran\r\n"});
  setup_->standins.answer_when(kPowerShellProgram, "e2e-pkg.msi", {.stdout_bytes = "msi ran\r\n"});
  queue_install("pkg-ok", p);

  start_agent();
  ASSERT_TRUE(wait_install_result("pkg-ok")) << log();
  // The InstallResult arriving is not enough: the local row must also reach Notified within 30
  // seconds.
  EXPECT_TRUE(wait_until([&] { return status("pkg-ok") == "Notified"; }, 30s)) << status("pkg-ok");

  const auto records = delivered("pkg-ok");
  EXPECT_EQ(records.back()["resultType"], "InstallResult");
  EXPECT_EQ(records.back()["result"], "success");
  const auto bodies = delivered_bodies("pkg-ok");
  const fs::path s1_folder = downloads_ / "pkg-ok" / "s1";
  const fs::path s2_folder = downloads_ / "pkg-ok" / "s2";
  const std::vector<std::string> expected_start = {"Starting to execute: Tools",
                                                   "Executing step: Step s1",
                                                   "Downloading additional file: payload.zip",
                                                   "Extracting file: payload.zip",
                                                   "Writing embedded file: setup.ps1",
                                                   "Assets for step are ready"};
  // This check comes first so that the six-element slice below cannot read past the end.
  ASSERT_GE(bodies.size(), expected_start.size()) << log();
  // The first six bodies must appear in exactly this order: every asset is ready before the
  // script's output.
  EXPECT_EQ(std::vector<std::string>(bodies.begin(), bodies.begin() + 6), expected_start);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "ps1 ran\r\n"), bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Step 'Step s1' executed successfully"),
            bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "Downloading from: " + s2.asset_url),
            bodies.end());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), "msi ran\r\n"), bodies.end());
  // The last body must be the second step's success line, so nothing is reported after it.
  EXPECT_EQ(bodies.back(), "Step 'Step s2' executed successfully");

  // The ps1 step ran its embedded script inline, without the signature block, in its folder.
  auto ps1 = runs_of("e2e-ps1");
  ASSERT_EQ(ps1.size(), 1u);
  EXPECT_NE(ps1[0].stdin_bytes.find("Set-Location " + s1_folder.string() + "\r\n"),
            std::string::npos);
  EXPECT_EQ(ps1[0].stdin_bytes.find("SIG"), std::string::npos);
  // The msi step started msiexec with its arguments through Start-Process.
  auto msi = runs_of("e2e-pkg.msi");
  ASSERT_EQ(msi.size(), 1u);
  // The arguments travel as one array element, msiexec runs in the step's folder, and the script
  // exits with the process's exit code.
  EXPECT_EQ(msi[0].stdin_bytes,
            "$arg_list = @('/i e2e-pkg.msi /qn'); $process = Start-Process \"msiexec.exe\""
            " -WorkingDirectory \"" +
                s2_folder.string() +
                "\" -ArgumentList $arg_list -PassThru; $process | Wait-Process;"
                " exit $process.ExitCode\n");
  // Every entry of the archive, whatever its method, is unpacked beside it.
  EXPECT_EQ(quarn::testing::read_file(s1_folder / "stored.txt"), "stored entry");
  EXPECT_EQ(quarn::testing::read_file(s1_folder / "deflated.txt"), std::string(5000, 'z'));
  EXPECT_EQ(quarn::testing::read_file(s1_folder / "d64" / "big.txt").substr(0, 17),
            "deflate64 line 0\n");
  // On disk the script keeps its signature block, unlike the text sent to PowerShell.
  EXPECT_EQ(quarn::testing::read_file(s1_folder / "setup.ps1"), *s1.embedded_file);
  EXPECT_EQ(quarn::testing::read_file(s2_folder / "e2e-pkg.msi"), "MSI bytes");
}

TEST_F(PackagesEndToEndTest, AWrongAssetHashFailsThePackageAndRunsNothing) {
  // The asset is served with the hash of different bytes, so its download must fail. The following
  // script step must not run, and the errors list the download error before the task failure.
  model::package::Package p;
  p.name = "Broken";
  model::package::PackageStep s1 =
      step("s1", model::package::StepType(model::package::StepType::Kind::Exe), "e2e-bad.exe");
  s1.asset_url = serve("e2e-bad.exe", "real bytes");
  s1.asset_hash = sha256_hex("other bytes");
  s1.file_name = "e2e-bad.exe";
  p.steps = {s1, step("s2", model::package::StepType(model::package::StepType::Kind::Ps1),
                      "Write-Output e2e-after")};
  queue_install("pkg-hash", p);

  start_agent();
  ASSERT_TRUE(wait_install_result("pkg-hash")) << log();
  const auto records = delivered("pkg-hash");
  const json& result = records.back();
  EXPECT_EQ(result["result"]["errors"],
            (json{"Download failed: 'e2e-bad.exe': file does not match asset hash",
                  "Failed to run task 'pkg-hash'"}));
  // failedStepId names the step whose asset failed, not the later step.
  EXPECT_EQ(result["failedStepId"], "s1");
  EXPECT_TRUE(runs_of("e2e-bad.exe").empty());
  EXPECT_TRUE(runs_of("e2e-after").empty());
  EXPECT_TRUE(wait_until([&] { return status("pkg-hash") == "Notified"; }, 30s))
      << status("pkg-hash");
  // The failed step stored the task's end with its own records; the runner's store of the same
  // answer afterwards is refused, so the backend gets one report.
  EXPECT_TRUE(wait_until(
      [&] { return log().find("Task pkg-hash already has its final status") != std::string::npos; },
      30s))
      << log();
  std::size_t reports = 0;
  // Each bool adds as 0 or 1, so this counts the InstallResult records. The count is taken after
  // the refusal is logged, once the runner's second store has been tried.
  for (const auto& r : delivered("pkg-hash")) reports += r["resultType"] == "InstallResult";
  EXPECT_EQ(reports, 1u);
}

TEST_F(PackagesEndToEndTest, AnEmbeddedFileNameThatClimbsOutIsRefused) {
  // The embedded file name "../x" points above the step folder. It must be refused before anything
  // is written or run.
  model::package::Package p;
  p.name = "Escape";
  model::package::PackageStep s1 =
      step("s1", model::package::StepType(model::package::StepType::Kind::Ps1),
           "Write-Output e2e-escape");
  s1.embedded_file_name = "../x";
  s1.embedded_file = "escaped";
  p.steps = {s1};
  queue_install("pkg-escape", p);

  start_agent();
  ASSERT_TRUE(wait_install_result("pkg-escape")) << log();
  const json result = delivered("pkg-escape").back();
  EXPECT_EQ(result["result"]["errors"][0],
            "Download failed: '../x': the file name leaves the step folder");
  EXPECT_TRUE(runs_of("e2e-escape").empty());
  // Both the task folder and Downloads itself are checked, then the whole tree is walked for any
  // file named x.
  EXPECT_FALSE(fs::exists(downloads_ / "pkg-escape" / "x"));
  EXPECT_FALSE(fs::exists(downloads_ / "x"));
  for (const auto& e : fs::recursive_directory_iterator(downloads_)) {
    EXPECT_NE(e.path().filename(), "x") << e.path();
  }
}

TEST_F(PackagesEndToEndTest, ARestartDuringARebootStepResumesAfterIt) {
  // The package has three steps with a reboot in the middle. systemctl answers with defaults, so
  // the reboot request is only recorded.
  model::package::Package p;
  p.name = "Reboots";
  p.steps = {step("a", model::package::StepType(model::package::StepType::Kind::Ps1),
                  "Write-Output e2e-before"),
             step("r", model::package::StepType(model::package::StepType::Kind::Reboot),
                  "Write-Output e2e-reboot"),
             step("c", model::package::StepType(model::package::StepType::Kind::Ps1),
                  "Write-Output e2e-after")};
  setup_->standins.answer(kSystemctlProgram, {});
  queue_install("pkg-reboot", p);

  // The agent asks for the restart, then waits (10 seconds) for it: the "restart" kills it.
  start_agent();
  // The test waits until the reboot is requested; by then the task row must already read
  // Restarting.
  ASSERT_TRUE(wait_until([&] { return !setup_->standins.calls(kSystemctlProgram).empty(); }, 30s))
      << log();
  EXPECT_EQ(setup_->standins.calls(kSystemctlProgram)[0].args,
            (std::vector<std::string>{"reboot"}));
  EXPECT_EQ(status("pkg-reboot"), "Restarting");
  // SIGKILL ends the agent without letting it finish, as the restart would. It must exit within 10
  // seconds before the fixture's handle is released.
  agent_->send_signal(SIGKILL);
  ASSERT_TRUE(agent_->wait_for_exit(10s).has_value());
  agent_.reset();
  // Step c must not have run before the kill.
  EXPECT_TRUE(runs_of("e2e-after").empty());

  // The second start resumes from the stored state: each step ran exactly once over both runs, and
  // systemctl was called only the first time.
  start_agent();
  ASSERT_TRUE(wait_install_result("pkg-reboot")) << log();
  EXPECT_EQ(delivered("pkg-reboot").back()["result"], "success");
  EXPECT_EQ(runs_of("e2e-before").size(), 1u);
  EXPECT_EQ(runs_of("e2e-reboot").size(), 1u);
  EXPECT_EQ(runs_of("e2e-after").size(), 1u);
  EXPECT_EQ(setup_->standins.calls(kSystemctlProgram).size(), 1u);
}

}  // namespace
}  // namespace quarn
