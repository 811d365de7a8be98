/*
 * Tests how the process reads the key and key id used to check server signatures, through a
 * settings source installed with `set_key_setting_source`. Each value is read once, cached for the
 * rest of the process, and falls back to the built-in value when the source stores nothing or no
 * source is installed. `testing::reset_dorvale_public_key` clears the cache between tests. A
 * stored key that will not decode makes its first use log one error, and every use from then on
 * panics. Signature checks reject malformed input before they load the key.
 */
#include "net/dorvale_public_key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto/base64.h"
#include "core/panic.h"
#include "net/sign_kiv.h"
#include "support/logger/capture_logger.h"

namespace quarn::net::sigv4 {
namespace {

using quarn::testing::CaptureLogger;

// The log target that the error for an unusable key must carry.
constexpr const char* kTarget = "quarn_utils::sigv4::dorvale_public_key::dorvale";

// A key whose standard base64 holds a "/" (so its URL-safe form differs).
const core::crypto::Ed25519KeyPair& backend_key() {
  // Derived from a fixed 32-byte seed, so the public key and its base64 text are the same on every
  // run. It is static, so it is built once.
  static const auto key = *core::crypto::Ed25519KeyPair::from_seed(
      core::crypto::Bytes{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a,
                          0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35,
                          0x36, 0x37, 0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f});
  return key;
}
std::string backend_key_b64() {
  return core::crypto::base64_encode(backend_key().public_key().bytes());
}

// The key settings as a store would give them: each text as stored, or none.
class DorvalePublicKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::reset_dorvale_public_key();
    // The source looks each setting up in `stored_` and counts every call in `reads_`, which lets
    // tests prove the caching.
    set_key_setting_source([this](std::string_view setting) -> std::optional<std::string> {
      ++reads_;
      std::lock_guard<std::mutex> lock(mu_);
      auto it = stored_.find(std::string(setting));
      if (it == stored_.end()) return std::nullopt;
      return it->second;
    });
  }
  // Removes the source and clears the cache, so no cached value or source reaches the next test.
  void TearDown() override {
    set_key_setting_source(nullptr);
    testing::reset_dorvale_public_key();
  }

  void store(const std::string& key, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    stored_[key] = text;
  }

  std::mutex mu_;
  std::map<std::string, std::string> stored_;
  std::atomic<int> reads_{0};
};

TEST_F(DorvalePublicKeyTest, KeyIdIsTheSettingOrTheBuiltInAndReadOnce) {
  EXPECT_EQ(dorvale_public_key_id(), QUARN_BUILTIN_DORVALE_KEY_ID);
  EXPECT_EQ(reads_, 1);

  store("dorvale_public_key_id", "kid-from-settings");
  // The id was cached on the first call, so a setting stored later is ignored until the cache is
  // reset.
  EXPECT_EQ(dorvale_public_key_id(), QUARN_BUILTIN_DORVALE_KEY_ID) << "kept for the process";
  EXPECT_EQ(reads_, 1) << "the source is asked once";

  testing::reset_dorvale_public_key();
  EXPECT_EQ(dorvale_public_key_id(), "kid-from-settings");

  testing::reset_dorvale_public_key();
  store("dorvale_public_key_id", "");
  // An empty text counts as a stored value, not as missing, so the built-in id is not used.
  EXPECT_EQ(dorvale_public_key_id(), "") << "an empty stored id is used as it is";
}

TEST_F(DorvalePublicKeyTest, SignedRequestsCarryTheProcessKeyId) {
  store("dorvale_public_key_id", "kid-from-settings");
  net::Request req;
  req.url = core::Url::parse("https://api.test/v1/devices/tasks").value();
  auto signed_req = sign_request_for_dorvale(req, "dvc_x", backend_key());
  ASSERT_TRUE(signed_req);
  ASSERT_EQ(signed_req->headers.size(), 3u);
  // The key id travels in the second of the three headers.
  EXPECT_EQ(signed_req->headers[1].name, "X-KIV-Key-Ids");
  EXPECT_EQ(signed_req->headers[1].value, "kid-from-settings");
}

TEST_F(DorvalePublicKeyTest, BuiltInValuesWithoutASource) {
  store("dorvale_public_key", backend_key_b64());
  store("dorvale_public_key_id", "kid-from-settings");
  // With no source installed, the stored values are never consulted and the source is never
  // called.
  set_key_setting_source(nullptr);
  EXPECT_EQ(core::crypto::base64_encode(dorvale_public_key().bytes()),
            QUARN_BUILTIN_DORVALE_PUBLIC_KEY);
  EXPECT_EQ(dorvale_public_key_id(), QUARN_BUILTIN_DORVALE_KEY_ID);
  EXPECT_EQ(reads_, 0);
}

TEST_F(DorvalePublicKeyTest, PublicKeyFromTheBuiltInValueWhenNoneIsStored) {
  const auto& key = dorvale_public_key();
  EXPECT_EQ(core::crypto::base64_encode(key.bytes()), QUARN_BUILTIN_DORVALE_PUBLIC_KEY);
}

TEST_F(DorvalePublicKeyTest, PublicKeyFromTheSettingVerifiesAndStaysForTheProcess) {
  store("dorvale_public_key", backend_key_b64());
  const std::string message = "server frame";
  const std::string sig = sign_bytes_hex(backend_key(), message);
  EXPECT_TRUE(verify_signature(message, sig));
  EXPECT_EQ(dorvale_public_key().bytes(), backend_key().public_key().bytes());

  store("dorvale_public_key", QUARN_BUILTIN_DORVALE_PUBLIC_KEY);
  // The key cached by the first verification stays in use, so a signature made with the test key
  // still verifies after the stored text changes.
  EXPECT_TRUE(verify_signature(message, sig)) << "a changed row counts from the next start";
}

TEST_F(DorvalePublicKeyTest, UnusableKeyIsLoggedOnceAndFatalForEveryUse) {
  std::string url_safe = backend_key_b64();
  ASSERT_NE(url_safe.find('/'), std::string::npos);
  std::replace(url_safe.begin(), url_safe.end(), '/', '_');
  std::string unpadded = backend_key_b64();
  unpadded.pop_back();
  const std::string b31 = core::crypto::base64_encode(core::crypto::Bytes(31, 9));
  const std::string b33 = core::crypto::base64_encode(core::crypto::Bytes(33, 9));

  const struct {
    const char* what;
    std::string value;
  } cases[] = {
      {"URL-safe alphabet", url_safe},
      {"no padding", unpadded},
      {"trailing line feed", backend_key_b64() + "\n"},
      {"31 bytes", b31},
      {"33 bytes", b33},
      {"empty", ""},
  };
  // Decoding is strict: the URL-safe alphabet, missing padding, a trailing line feed, a wrong
  // length (31 or 33 bytes) and empty text are each unusable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::reset_dorvale_public_key();
    store("dorvale_public_key", c.value);
    CaptureLogger logger;
    try {
      (void)dorvale_public_key();
      ADD_FAILURE() << "no panic";
    } catch (const core::Panic& p) {
      // The panic message keeps only a fixed text, while the single log record carries the details
      // after the prefix.
      EXPECT_EQ(p.message(), "Public key is not valid: ()");
    }
    const auto records = logger.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logger::Level::Error);
    EXPECT_EQ(records[0].target, kTarget);
    EXPECT_EQ(records[0].message.rfind("Public key is not valid: ", 0), 0u) << records[0].message;
    EXPECT_GT(records[0].message.size(), std::string("Public key is not valid: ").size());

    // Sticky: a repaired row changes nothing, every later use panics without a new record.
    store("dorvale_public_key", backend_key_b64());
    EXPECT_THROW((void)verify_signature(std::string_view("m"), std::string(128, '0')), core::Panic);
    EXPECT_THROW((void)verify_response({{"x-kiv-date", "d"},
                                        {"authorization",
                                         "A Credential=k/dorvale/v1, SignedHeaders=x-kiv-date, "
                                         "Signature=" +
                                             std::string(128, '0')}},
                                       ""),
                 core::Panic);
    EXPECT_EQ(logger.records().size(), 1u);
  }
}

// The stored key would not decode, yet no panic occurs. A short signature and missing headers are
// rejected before the key is ever loaded.
TEST_F(DorvalePublicKeyTest, MalformedSignaturesFailBeforeTheKeyIsNeeded) {
  store("dorvale_public_key", "not base64");
  auto r = verify_signature(std::string_view("m"), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::InvalidCredentialsSignature);
  auto missing = verify_response({}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), VerifyError::MissingDate);
}

TEST_F(DorvalePublicKeyTest, ConcurrentFirstUsersShareOneValue) {
  store("dorvale_public_key", backend_key_b64());
  store("dorvale_public_key_id", "kid");
  std::vector<const void*> keys(8), ids(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads make their first call at the same time. Equal addresses show that every thread
    // got the same cached object, not a copy of its own.
    threads.emplace_back([&, i] {
      keys[i] = &dorvale_public_key();
      ids[i] = &dorvale_public_key_id();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(keys[i], keys[0]);
    EXPECT_EQ(ids[i], ids[0]);
  }
  EXPECT_EQ(dorvale_public_key_id(), "kid");
}

}  // namespace
}  // namespace quarn::net::sigv4
