// The real agent with its data folder on a 2 MB tmpfs (mounted by the test, so it runs as root
// only): a Command result of 200 KB that does not fit is kept, reported at ERROR and stored once
// space is freed, then delivered; the command runs once.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/agent_process.h"
#include "support/agent_setup.h"
#include "support/small_tmpfs.h"
#include "support/standins.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"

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

}  // namespace
}  // namespace quarn
