#include "app/polling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/backend/dorvale_client.h"
#include "core/data_dir.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "store/db/init.h"
#include "store/db/settings_db.h"
#include "support/core/registration_form.h"
#include "support/core/scripted_random.h"
#include "support/core/standins.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"
#include "support/net/test_backend.h"
#include "support/store/temp_database.h"

namespace quarn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::backend::DorvaleClient;
using quarn::testing::CaptureLogger;
using quarn::testing::Standins;
using quarn::testing::TempDatabase;
using quarn::testing::TempDir;
using quarn::testing::TestBackend;

// Draws the largest value every time, so the waits are exact.
TEST(ReadTokenFileTest, ReadsOnlyARegularUtf8FileAndTrimsWhiteSpace) {
  TempDatabase db;
  const fs::path token = core::data_dir::token_file();
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"line break", "tok-123\n", "tok-123"},
      {"blanks around", " \t tok 123 \r\n", "tok 123"},
      {"unicode spaces", "\xC2\xA0tok\xE2\x80\x83", "tok"},
      {"only white space", " \n\t ", ""},
      {"not UTF-8", "tok\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn::testing::write_file(token, c.content);
    EXPECT_EQ(client::backend::read_token_file(), c.expected);
  }

  fs::remove(token);
  EXPECT_EQ(client::backend::read_token_file(), std::nullopt);
  // A link is not followed, even to a good token.
  TempDir elsewhere;
  quarn::testing::write_file(elsewhere / "secret", "tok");
  fs::create_symlink(elsewhere / "secret", token);
  EXPECT_EQ(client::backend::read_token_file(), std::nullopt);
  fs::remove(token);
  fs::create_directory(token);
  EXPECT_EQ(client::backend::read_token_file(), std::nullopt);
  fs::remove(token);
  // A FIFO neither blocks nor counts.
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  EXPECT_EQ(client::backend::read_token_file(), std::nullopt);
}

// A migrated store with an identity, pointed at a local backend; PowerShell answers nothing.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    store::db::init_database([](const store::db::settings_db::LogSettings&) {});
    EXPECT_TRUE(store::db::settings_db::set("dorvale_url", backend_.http_url()));
    standins_.answer(quarn::testing::kPowerShellProgram, {});
  }

  std::shared_ptr<DorvaleClient> client() { return DorvaleClient::create(); }
  void write_token(const std::string& text) {
    quarn::testing::write_file(core::data_dir::token_file(), text);
  }
  void run(std::shared_ptr<DorvaleClient> c) {
    RegistrationTiming timing;
    timing.rng = &rng_;
    timing.sleep = [this](std::chrono::nanoseconds d) -> core::Task<void> {
      waits_.push_back(d);
      if (on_sleep_) on_sleep_();
      co_return;
    };
    runtime_.block_on(register_device(std::move(c), std::move(timing)));
  }

  TempDatabase db_;
  TestBackend backend_;
  Standins standins_;
  CaptureLogger log_;
  quarn::testing::ScriptedRandom rng_{UINT64_MAX};  // the highest draw
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void()> on_sleep_;
  core::Runtime runtime_{2};
};

TEST_F(RegistrationTest, RegistersWithTheTokenAndRecordsTheRegisteredId) {
  write_token("  tok-123\n");
  auto c = client();
  const std::string device_id = c->device_id();
  run(c);

  const nlohmann::json requests = backend_.requests("register");
  ASSERT_EQ(requests.size(), 1u);
  std::map<std::string, std::string> form = quarn::testing::registration_form(requests[0]);
  EXPECT_EQ(form["token"], "tok-123");
  EXPECT_EQ(form["deviceId"], device_id);
  EXPECT_EQ(form["os"], "windows");
  EXPECT_EQ(form["manufacturer"], "Unknown");
  EXPECT_EQ(requests[0]["response"]["status"], 200) << requests[0].dump();
  EXPECT_EQ(store::db::settings_db::get("has_registered_device_id"), device_id);
  EXPECT_FALSE(fs::exists(core::data_dir::token_file()));
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(log_.contains(logger::Level::Info, "Registration successful."));
  for (const auto& r : log_.records()) {
    EXPECT_EQ(r.message.find("tok-123"), std::string::npos) << "token in a log line: " << r.message;
  }

  // The next start sends nothing and does not need a token file.
  log_.clear();
  run(client());
  EXPECT_EQ(backend_.requests("register").size(), 1u);
  EXPECT_TRUE(log_.contains(logger::Level::Debug, "Device is already registered."));
}

TEST_F(RegistrationTest, RefusalsAreRetriedWithGrowingWaits) {
  write_token("tok-123");
  backend_.script("register", {{"status", 409}, {"body", "already taken"}}, 2);
  run(client());
  EXPECT_EQ(backend_.requests("register").size(), 3u);
  // 1 s + 199 ms, then doubled and stretched by a fifth less one millisecond.
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[0], 1199ms);
  EXPECT_EQ(waits_[1], 2398ms + 478ms);
  EXPECT_TRUE(log_.contains(logger::Level::Warn,
                            "Device registration failed, reattempt in 1.199s. Error: Registration "
                            "status: 409 - error: already taken"));
  EXPECT_TRUE(
      log_.contains(logger::Level::Warn, "Device registration failed, reattempt in 2.876s."));
  EXPECT_TRUE(store::db::settings_db::get("has_registered_device_id"));
}

TEST_F(RegistrationTest, RegisteredDeviceNeverTouchesTheTokenFile) {
  auto first = client();
  ASSERT_TRUE(store::db::settings_db::set("has_registered_device_id", first->device_id()));
  fs::create_directory(core::data_dir::token_file());  // unreadable as a token
  run(client());
  EXPECT_TRUE(backend_.requests("register").empty());
}

TEST_F(RegistrationTest, MissingTokenFileIsFatal) {
  auto c = client();
  EXPECT_THROW(run(c), core::Panic);
  EXPECT_TRUE(log_.contains(logger::Level::Error, "Unable to read required token file"));
  EXPECT_TRUE(backend_.requests("register").empty());
}

TEST_F(RegistrationTest, FailedSaveIsRetriedWithoutRegisteringAgain) {
  write_token("tok-123");
  auto c = client();
  db_.exec("ALTER TABLE settings RENAME TO settings_away");
  on_sleep_ = [this] { db_.exec("ALTER TABLE settings_away RENAME TO settings"); };
  run(c);
  EXPECT_EQ(backend_.requests("register").size(), 1u);
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_TRUE(
      log_.contains(logger::Level::Warn,
                    "Fail to save registered device id, reattempt in 1.199s. Error message:"));
  EXPECT_EQ(store::db::settings_db::get("has_registered_device_id"), c->device_id());
}

TEST_F(RegistrationTest, UnreachableBackendIsRetried) {
  write_token("tok-123");
  ASSERT_TRUE(store::db::settings_db::set("dorvale_url", "http://127.0.0.1:1/"));
  auto c = client();
  // Nothing answers there, so the loop goes on; the test ends it after two waits.
  on_sleep_ = [this] {
    if (waits_.size() == 2) throw std::runtime_error("enough");
  };
  EXPECT_THROW(run(c), std::runtime_error);
  EXPECT_EQ(log_.count("Device registration failed, reattempt in "), 2u);
  EXPECT_TRUE(fs::exists(core::data_dir::token_file()));
}

}  // namespace
}  // namespace quarn::app
