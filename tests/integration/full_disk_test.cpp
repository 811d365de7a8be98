// The real agent with its data folder on a small tmpfs (mounted by the test, so it runs as root
// only): on 2 MB, a Command result of 200 KB that does not fit is kept, reported at ERROR and
// stored once space is freed, then delivered; the command runs once. On 200 MB, archives whose
// entry declares 1 byte and expands to 1 GiB fail their step without filling the volume.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "model/task_model.h"
#include "support/core/agent_process.h"
#include "support/core/small_tmpfs.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/net/test_backend.h"
#include "support/store/agent_setup.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarn::testing::AgentProcess;
using quarn::testing::AgentSetup;
using quarn::testing::SmallTmpfs;
using quarn::testing::TestBackend;

// Fills the file system of `file` until it refuses, then gives back `keep_free` bytes.
void fill_leaving(const fs::path& file, std::uintmax_t keep_free) {
  {
    std::ofstream out(file, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      out.flush();
      if (!out) break;
    }
  }
  const auto size = fs::file_size(file);
  fs::resize_file(file, size > keep_free ? size - keep_free : 0);
}

TEST(FullDiskTest, AResultThatDoesNotFitIsKeptStoredOnceSpaceIsFreedAndTheCommandRunsOnce) {
  SmallTmpfs tmpfs("2m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();

  TestBackend backend;
  AgentSetup setup(backend);
  setup.set("log_provider", "Terminal");  // the log file would be on the full disk
  setup.set("log_level", "DEBUG");
  setup.write_token("tok-full-disk");
  for (const auto& entry : fs::directory_iterator(setup.data_dir())) {
    fs::copy(entry.path(), tmpfs.path() / entry.path().filename(), fs::copy_options::recursive);
  }
  auto options = setup.options();
  options.data_dir = tmpfs.path();
  AgentProcess agent(std::move(options));
  ASSERT_TRUE(backend.wait_for("connections", {{"joined", true}}, 1, 60s)) << agent.stdout_text();

  const std::string big(200 * 1024, 'b');
  setup.standins.answer_when(quarn::testing::kPowerShellProgram, "Write-Output big",
                             {.stdout_bytes = big});
  const fs::path filler = tmpfs.path() / "filler";
  fill_leaving(filler, 96 * 1024);
  backend.push_frame({{"event", "task"},
                      {"data",
                       {{"id", "full-disk-1"},
                        {"isAsync", false},
                        {"deviceId", setup.device_id},
                        {"taskType", "Command"},
                        {"execute", {{"command", "Write-Output big"}}}}}});
  ASSERT_TRUE(agent.wait_for_output("Unable to store the results of task full-disk-1", 60s))
      << agent.stdout_text();
  EXPECT_NE(agent.stdout_text().find("database or disk is full"), std::string::npos);
  std::this_thread::sleep_for(1500ms);  // a try or two more while the disk is still full
  fs::remove(filler);

  std::optional<json> result;
  ASSERT_TRUE(quarn::testing::wait_until(
      [&] {
        std::this_thread::sleep_for(100ms);
        for (const auto& r : backend.requests("receiver")) {
          for (const auto& t : r["json"]["tasks"]) {
            if (t["resultType"] == "CommandResult" && t["id"] == "full-disk-1") result = t;
          }
        }
        return result.has_value();
      },
      90s))
      << agent.stdout_text();
  EXPECT_EQ((*result)["result"].get<std::string>().size(), big.size());
  EXPECT_NE(agent.stdout_text().find("Results of task full-disk-1 stored after all"),
            std::string::npos);

  std::size_t runs = 0;
  for (const auto& call : setup.standins.calls(quarn::testing::kPowerShellProgram)) {
    if (call.stdin_bytes.find("Write-Output big") != std::string::npos) ++runs;
  }
  EXPECT_EQ(runs, 1u);

  agent.send_signal(SIGINT);
  EXPECT_TRUE(agent.wait_for_exit(30s).has_value());
}

// A ZIP archive of one entry "bomb.bin": 1 GiB of zeros whose headers declare 1 byte, written by
// tests/tools/make_zip.py with `method`.
std::string lying_archive(int method) {
  quarn::testing::TempDir dir;
  json entry = {{"name_hex", "626f6d622e62696e"},
                {"data_hex", std::string(8192, '0')},
                {"repeat", 262144},
                {"size", 1},
                {"method", method}};
  json spec;
  spec["entries"] = json::array({entry});
  quarn::testing::write_file(dir / "spec.json", spec.dump());
  const std::string command = "timeout 300 python3 '" + std::string(QUARN_TESTS_SOURCE_DIR) +
                              "/tools/make_zip.py' '" + (dir / "spec.json").string() + "' '" +
                              (dir / "bomb.zip").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return quarn::testing::read_file(dir / "bomb.zip");
}

// The agent's records of task `id` that the backend received.
std::vector<json> delivered(TestBackend& backend, const std::string& id) {
  std::vector<json> out;
  const json received = backend.received();
  for (const auto& r : received["results"]) {
    if (r.value("id", "") == id) out.push_back(r);
  }
  return out;
}

TEST(FullDiskTest, AnArchiveLargerThanItDeclaresFailsItsStepAndLeavesTheVolumeUsable) {
  SmallTmpfs tmpfs("200m");
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.why_not();
  // What the store and the log keep of a 200 MB volume.
  constexpr std::uint64_t kKept = 64u << 20;

  TestBackend backend;
  AgentSetup setup(backend);
  setup.set("log_provider", "Terminal");
  setup.set("keep_downloads_for_minutes", "60");  // the step folders are looked at afterwards
  setup.write_token("tok-zip-bomb");
  for (const auto& entry : fs::directory_iterator(setup.data_dir())) {
    fs::copy(entry.path(), tmpfs.path() / entry.path().filename(), fs::copy_options::recursive);
  }
  auto options = setup.options();
  options.data_dir = tmpfs.path();
  AgentProcess agent(std::move(options));
  ASSERT_TRUE(backend.wait_for("connections", {{"joined", true}}, 1, 60s)) << agent.stdout_text();

  struct Case {
    const char* id;
    int method;
  } cases[] = {{"bomb-deflate64", 9}, {"bomb-deflate", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string zip = lying_archive(c.method);
    std::string base = backend.https_url();
    if (!base.empty() && base.back() == '/') base.pop_back();
    model::package::PackageStep step;
    step.id = "s1";
    step.title = "Unpack";
    step.command = "Write-Output unpacked";
    step.additional_files.push_back({"bomb.zip",
                                     base + backend.put_file(c.id + std::string(".zip"), zip),
                                     core::crypto::hex_encode(core::crypto::sha256(zip))});
    model::package::Package package;
    package.name = "Bomb";
    package.steps = {step};
    model::Task task;
    task.id = c.id;
    task.kind = model::Install{package};
    // Pushed over the socket: the background pre-download extracts it too.
    backend.push_frame({{"event", "task"}, {"data", json::parse(task.serialize())}});

    std::optional<json> result;
    ASSERT_TRUE(quarn::testing::wait_until(
        [&] {
          std::this_thread::sleep_for(100ms);
          for (const auto& r : delivered(backend, c.id)) {
            if (r["resultType"] == "InstallResult") result = r;
          }
          return result.has_value();
        },
        90s))
        << agent.stdout_text();
    const std::string errors = (*result)["result"].dump();
    EXPECT_NE(errors.find("invalid Zip archive: 'bomb.bin' holds more than its declared 1 bytes"),
              std::string::npos)
        << errors;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmpfs.path() / "Downloads" / c.id / "s1")) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"bomb.zip"});
    EXPECT_GE(tmpfs.available(), kKept);
  }

  // Results are still stored and delivered.
  backend.push_frame({{"event", "task"},
                      {"data",
                       {{"id", "after-bombs"},
                        {"isAsync", false},
                        {"deviceId", setup.device_id},
                        {"taskType", "Command"},
                        {"execute", {{"command", "Write-Output after"}}}}}});
  EXPECT_TRUE(quarn::testing::wait_until(
      [&] {
        std::this_thread::sleep_for(100ms);
        for (const auto& r : delivered(backend, "after-bombs")) {
          if (r["resultType"] == "CommandResult") return true;
        }
        return false;
      },
      60s))
      << agent.stdout_text();

  agent.send_signal(SIGINT);
  EXPECT_TRUE(agent.wait_for_exit(30s).has_value());
}

}  // namespace
}  // namespace quarn
