#include "core/crypto/device_keypair.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/base64.h"
#include "core/crypto/hex.h"
#include "support/core/temp_dir.h"

namespace quarn::core::crypto {
namespace {

nlohmann::json known_answers() {
  return nlohmann::json::parse(
      testing::read_file(std::string(QUARN_TESTS_SOURCE_DIR) + "/net/fixtures/known_answers.json"));
}

const std::string kPrivateBlockBody =  // PKCS#8 of the seed 00 01 .. 1f
    "MC4CAQAwBQYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";

std::string text_of_pem(const std::string& pem) { return base64url_encode_unpadded(pem); }

TEST(DeviceKeypairTest, WritesTheSameTextAsAnIndependentEncoder) {
  const auto ka = known_answers();
  const auto pair =
      *Ed25519KeyPair::from_seed(*hex_decode(ka["device_seed_hex"].get<std::string>()));
  const std::string text = write_device_keypair(pair);
  EXPECT_EQ(text, ka["keypair_text"]);
  EXPECT_EQ(text.size(), 310u);
  EXPECT_EQ(base64url_decode_unpadded(text)->size(), 232u);
}

TEST(DeviceKeypairTest, ReadsBackTheKeyPair) {
  const auto ka = known_answers();
  auto pair = read_device_keypair(ka["keypair_text"].get<std::string>());
  ASSERT_TRUE(pair) << pair.error().display();
  EXPECT_EQ(hex_encode(pair->seed()), ka["device_seed_hex"]);
  EXPECT_EQ(hex_encode(pair->public_key().bytes()), ka["device_public_hex"]);

  auto fresh = Ed25519KeyPair::generate();
  ASSERT_TRUE(fresh);
  auto again = read_device_keypair(write_device_keypair(*fresh));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seed(), fresh->seed());
}

TEST(DeviceKeypairTest, AcceptsOtherLayoutsOfThePrivateBlock) {
  const std::string begin = "-----BEGIN PRIVATE KEY-----";
  const std::string end = "-----END PRIVATE KEY-----";
  const std::string body = kPrivateBlockBody;
  const std::string cases[] = {
      // CRLF line ends, body wrapped and indented
      begin + "\r\n" + body.substr(0, 20) + "\r\n\t" + body.substr(20) + " \r\n" + end + "\r\n",
      // private block after the public one; the public block is never read
      "-----BEGIN PUBLIC KEY-----\nnot even base64\n-----END PUBLIC KEY-----\n" + begin + "\n" +
          body + "\n" + end + "\n",
      // private block alone
      begin + "\n" + body + "\n" + end,
  };
  for (const auto& pem : cases) {
    SCOPED_TRACE(pem);
    auto pair = read_device_keypair(text_of_pem(pem));
    ASSERT_TRUE(pair) << pair.error().display();
    EXPECT_EQ(hex_encode(pair->seed()),
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  }
}

TEST(DeviceKeypairTest, RefusesMalformedTexts) {
  const auto ka = known_answers();
  const std::string good = ka["keypair_text"];
  const std::string pem = ka["keypair_pem"];
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  const std::string end = "\n-----END PRIVATE KEY-----\n";

  std::string with_plus = good;
  std::string with_slash = good;
  with_plus[100] = '+';
  with_slash[100] = '/';

  // 47 and 49 bytes, and 48 bytes of another algorithm (X25519, OID 1.3.101.110).
  Bytes der47 = *base64_decode(kPrivateBlockBody);
  der47.pop_back();
  Bytes der49 = *base64_decode(kPrivateBlockBody);
  der49.push_back(0);
  Bytes x25519 = *base64_decode(kPrivateBlockBody);
  x25519[11] = 0x6e;

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"padded", good + "=="},
      {"plus sign", with_plus},
      {"slash", with_slash},
      {"standard base64 with padding", base64_encode(pem)},
      {"not base64", "not a key pair"},
      {"empty", ""},
      {"public block only", text_of_pem(pem.substr(119))},
      {"no end line", text_of_pem(begin + kPrivateBlockBody + "\n")},
      {"47-byte key", text_of_pem(begin + base64_encode(der47) + end)},
      {"49-byte key", text_of_pem(begin + base64_encode(der49) + end)},
      {"other algorithm", text_of_pem(begin + base64_encode(x25519) + end)},
      {"body not base64",
       text_of_pem(begin + "MC4CAQAw!QYDK2VwBCIEIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f" +
                   end)},
      {"body without padding", text_of_pem(begin + "Zm9vYmE" + end)},
      {"not UTF-8", text_of_pem("\xff" + pem)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_device_keypair(c.text);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_FALSE(r.error().display().empty());
    }
  }
}

}  // namespace
}  // namespace quarn::core::crypto
