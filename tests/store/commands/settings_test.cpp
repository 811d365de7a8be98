// The settings module's identity helpers and built-in defaults.

#include <gtest/gtest.h>

#include <regex>

#include "core/crypto/base64.h"
#include "core/crypto/device_keypair.h"
#include "core/panic.h"
#include "store/commands/settings_commands.h"
#include "support/core/temp_dir.h"
#include "support/logger/capture_logger.h"

namespace quarn::store::commands {
namespace {

using quarn::testing::CaptureLogger;

// Gives 0, 1, 2, ... as "random" bytes, continuing across calls.
core::crypto::SecureRandomFn counting_source() {
  auto next = std::make_shared<std::uint8_t>(0);
  return [next](std::size_t n) -> core::Result<core::crypto::Bytes> {
    core::crypto::Bytes out(n);
    for (auto& b : out) b = (*next)++;
    return out;
  };
}

core::crypto::SecureRandomFn failing_source() {
  return [](std::size_t) -> core::Result<core::crypto::Bytes> {
    return core::fail("entropy source unavailable");
  };
}

std::string panic_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::Panic& p) {
    return p.message();
  }
  return "(no panic)";
}

TEST(DeviceIdTest, IsDvcAnd32LowerCaseHexDigitsOfTheRandomBytes) {
  EXPECT_EQ(db::generate_device_id(counting_source()), "dvc_000102030405060708090a0b0c0d0e0f");
  const std::string a = db::generate_device_id();
  const std::string b = db::generate_device_id();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, std::regex("dvc_[0-9a-f]{32}"))) << id;
  }
}

TEST(DeviceIdTest, AFailingRandomSourceIsFatal) {
  CaptureLogger logs;
  const std::string text = panic_of([] { (void)db::generate_device_id(failing_source()); });
  EXPECT_EQ(text, "Failed to generate device ID: entropy source unavailable");
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].target, "quarn::settings");
  EXPECT_EQ(logs.records()[0].message, text);

  auto short_source = [](std::size_t) -> core::Result<core::crypto::Bytes> {
    return core::crypto::Bytes(3);
  };
  EXPECT_TRUE(panic_of([&] {
                (void)db::generate_device_id(short_source);
              }).starts_with("Failed to generate device ID: "));
}

TEST(KeypairPemTest, IsTheUrlSafeTextOfTwoPemBlocksOfOneKeyPair) {
  const std::string text = db::generate_keypair_pem();
  ASSERT_EQ(text.size(), 310u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);

  auto pem_bytes = core::crypto::base64url_decode_unpadded(text);
  ASSERT_TRUE(pem_bytes);
  const std::string pem = core::crypto::to_string(*pem_bytes);
  ASSERT_EQ(pem.size(), 232u);
  const std::regex layout(
      "-----BEGIN PRIVATE KEY-----\n([A-Za-z0-9+/]{64})\n-----END PRIVATE KEY-----\n"
      "-----BEGIN PUBLIC KEY-----\n([A-Za-z0-9+/]{59}=)\n-----END PUBLIC KEY-----\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(pem, m, layout)) << pem;

  auto private_der = core::crypto::base64_decode(m[1].str());
  auto public_der = core::crypto::base64_decode(m[2].str());
  ASSERT_TRUE(private_der && public_der);
  ASSERT_EQ(private_der->size(), 48u);
  ASSERT_EQ(public_der->size(), 44u);
  EXPECT_TRUE(std::equal(core::crypto::kEd25519Pkcs8Prefix.begin(),
                         core::crypto::kEd25519Pkcs8Prefix.end(), private_der->begin()));
  EXPECT_TRUE(std::equal(core::crypto::kEd25519SpkiPrefix.begin(),
                         core::crypto::kEd25519SpkiPrefix.end(), public_der->begin()));

  // The public half is the one the seed derives.
  auto pair =
      core::crypto::Ed25519KeyPair::from_seed(core::crypto::ByteView(*private_der).subspan(16));
  ASSERT_TRUE(pair);
  EXPECT_TRUE(std::equal(pair->public_key().bytes().begin(), pair->public_key().bytes().end(),
                         public_der->begin() + 12));

  // The agent's reader takes it back to the same key pair; other base64 forms of it are refused.
  auto read = core::crypto::read_device_keypair(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->seed(), pair->seed());
  EXPECT_FALSE(core::crypto::read_device_keypair(text + "=="));
  EXPECT_FALSE(core::crypto::read_device_keypair(core::crypto::base64_encode(pem)));

  EXPECT_NE(db::generate_keypair_pem(), text);
}

TEST(KeypairPemTest, UsesTheGivenSourceAndNeverAWeakKeyWhenItFails) {
  EXPECT_EQ(db::generate_keypair_pem(counting_source()),
            db::generate_keypair_pem(counting_source()));
  CaptureLogger logs;
  EXPECT_TRUE(panic_of([] {
                (void)db::generate_keypair_pem(failing_source());
              }).starts_with("Failed to generate device key pair: "));
  EXPECT_TRUE(logs.contains(logger::Level::Error, "Failed to generate device key pair: "));
}

TEST(PublicSettingTest, OnlyTheKeyPairAndTheRegisteredIdArePrivate) {
  EXPECT_FALSE(is_public_setting("device_keypair_pem"));
  EXPECT_FALSE(is_public_setting("has_registered_device_id"));
  for (const char* key : {"device_id", "new_device_id", "proxy", "DEVICE_KEYPAIR_PEM",
                          "device_keypair_pem ", "Has_Registered_Device_Id", ""}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(is_public_setting(key));
  }
}

TEST(DefaultsTest, BuiltInAddresses) {
  quarn::testing::TempDir dir;
  quarn::testing::ScopedEnv env("KIV_DATA_DIR", dir.path().string());
  EXPECT_EQ(db::default_download_location(), dir.path() / "Downloads");
  const auto dorvale = db::default_dorvale_url();
  EXPECT_EQ(dorvale.scheme(), "https");
  EXPECT_EQ(dorvale.path(), "/");
  EXPECT_FALSE(dorvale.host().empty());
  const auto sockets = db::default_sockets_url();
  EXPECT_EQ(sockets.scheme(), "wss");
  EXPECT_EQ(sockets.path(), "/v2/device");
}

}  // namespace
}  // namespace quarn::store::commands
