#include "core/crypto/sha.h"

#include <gtest/gtest.h>

#include "core/crypto/hex.h"

namespace quarn::core::crypto {
namespace {

constexpr const char* kMillionA256 =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(ShaTest, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha512(std::string_view(""))),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(hex_encode(sha512(std::string_view("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(ShaTest, IncrementalMatchesOneShotWhateverTheChunking) {
  const std::string data(1'000'000, 'a');
  for (std::size_t chunk : {1u, 7u, 4096u, 65536u, 1'000'000u}) {
    SCOPED_TRACE(chunk);
    Sha256 h256;
    Sha512 h512;
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const auto piece = std::string_view(data).substr(at, chunk);
      h256.update(piece);
      h512.update(piece);
    }
    EXPECT_EQ(hex_encode(h256.finish()), kMillionA256);
    EXPECT_EQ(h512.finish(), sha512(data));
  }
}

TEST(ShaTest, FinishStartsOver) {
  Sha256 h;
  h.update(std::string_view("abc"));
  const auto first = h.finish();
  EXPECT_EQ(h.finish(), sha256(std::string_view(""))) << "nothing fed since the last finish";
  h.update(std::string_view("ab"));
  h.update(std::string_view(""));
  h.update(std::string_view("c"));
  EXPECT_EQ(h.finish(), first);

  Sha256 moved = std::move(h);
  moved.update(std::string_view("abc"));
  EXPECT_EQ(moved.finish(), first);
}

}  // namespace
}  // namespace quarn::core::crypto
