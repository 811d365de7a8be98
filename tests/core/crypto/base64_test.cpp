#include "core/crypto/base64.h"

#include <gtest/gtest.h>

#include "core/crypto/hex.h"

namespace quarn::core::crypto {
namespace {

std::string text_of(const Result<Bytes>& r) { return to_string(*r); }

TEST(Base64Test, EncodesBothAlphabets) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode_unpadded(high), "-_-_");
  EXPECT_EQ(base64url_encode_unpadded(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_encode_unpadded(std::string_view("fo")), "Zm8");
}

TEST(Base64Test, RoundTripsEveryLength) {
  Bytes data;
  for (int len = 0; len < 70; ++len) {
    SCOPED_TRACE(len);
    auto std_text = base64_encode(data);
    auto url_text = base64url_encode_unpadded(data);
    auto a = base64_decode(std_text);
    auto b = base64url_decode_unpadded(url_text);
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*a, data);
    EXPECT_EQ(*b, data);
    data.push_back(static_cast<std::uint8_t>(len * 37 + 11));
  }
}

struct DecodeCase {
  const char* text;
  bool ok;
  const char* decoded;  // when ok
};

TEST(Base64Test, StandardDecodeIsStrict) {
  const DecodeCase cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zg", false, nullptr},     // padding missing
      {"Zg=", false, nullptr},    // padding short
      {"Zg===", false, nullptr},  // padding long
      {"Z===", false, nullptr},   // three "="
      {"====", false, nullptr},
      {"Zh==", false, nullptr},      // spare bits set
      {"Zm9=", false, nullptr},      // spare bits set
      {"Zg==Zg==", false, nullptr},  // padding inside
      {"=Zg=", false, nullptr},
      {"Zm 9v", false, nullptr},   // white space
      {"Zm9v\n", false, nullptr},  // trailing line feed
      {"Zm-v", false, nullptr},    // URL-safe character
      {"Zm_v", false, nullptr},
      {"Zm9v\xc3\xa9", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error().display());
    if (c.ok && r) {
      EXPECT_EQ(text_of(r), c.decoded);
    }
  }
}

TEST(Base64Test, UrlSafeUnpaddedDecodeIsStrict) {
  const DecodeCase cases[] = {
      {"Zg", true, "f"},        {"Zm8", true, "fo"},
      {"Zm9v", true, "foo"},    {"-_-_", true, "\xfb\xff\xbf"},
      {"Zg==", false, nullptr},                            // padding is refused
      {"Zm8=", false, nullptr}, {"+/+/", false, nullptr},  // standard alphabet
      {"Z", false, nullptr},                               // no encoder makes one character
      {"Zh", false, nullptr},                              // spare bits set
      {"Zm9", false, nullptr},  {"Zm9v\n", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64url_decode_unpadded(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r) {
      EXPECT_EQ(text_of(r), c.decoded);
    }
  }
}

TEST(Base64Test, PemBodyDecodeSkipsOnlyLineWhiteSpace) {
  const DecodeCase cases[] = {
      {"Zm9v\r\nYmFy", true, "foobar"}, {" Zm9v\tYmFy \n", true, "foobar"}, {"Zg=\n=", true, "f"},
      {"Zm9v\vYmFy", false, nullptr},  // vertical tab is not skipped
      {"Zm9vYmF", false, nullptr},     // still needs padding
      {"Zh==\n", false, nullptr},      // still strict about spare bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode_skipping_whitespace(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r) {
      EXPECT_EQ(text_of(r), c.decoded);
    }
  }
}

TEST(Base64Test, ErrorNamesTheOffendingOffset) {
  auto r = base64_decode("Zm9v!mFy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid base64 character 0x21 at offset 4");
}

TEST(HexTest, WritesLowerCaseAndReadsEitherCase) {
  const Bytes data = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(data), "000fabff");
  for (const char* text : {"000fabff", "000FABFF", "000fAbFf"}) {
    SCOPED_TRACE(text);
    auto r = hex_decode(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
  EXPECT_TRUE(hex_decode("")) << "empty text is zero bytes";
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00\n", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad));
  }
}

}  // namespace
}  // namespace quarn::core::crypto
