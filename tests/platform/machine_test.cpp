/*
 * Runs the machine and code-page queries against fake system roots built in a temporary folder,
 * each case writing only the file one query reads under a fresh root, so no case sees another's
 * files. Host name, OS version values and time zone are read from that root, the real system is
 * checked once without one, and the UTF-8 and console conversions are tested on bytes directly.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include "core/crypto/utf8.h"
#include "platform/code_page.h"
#include "support/core/temp_dir.h"

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;

// Creates missing parent folders first, so a nested path like proc/sys/kernel/hostname can be
// written under an empty root.
void put(const fs::path& root, const std::string& rel, const std::string& content) {
  fs::create_directories((root / rel).parent_path());
  quarn::testing::write_file(root / rel, content);
}

TEST(MachineTest, HostNameIsTheFirstLabel) {
  struct Case {
    const char* file;
    std::optional<std::string> expected;
  };
  // Only the text before the first dot is kept, invalid UTF-8 bytes become U+FFFD (EF BF BD), and
  // a blank line is a failure rather than an empty name.
  const Case cases[] = {
      {"build-box\n", "build-box"},
      {"build-box.example.org\n", "build-box"},
      {"caf\xE9-pc\n", "caf\xEF\xBF\xBD-pc"},  // invalid UTF-8 replaced
      {"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir root;
    put(root.path(), "proc/sys/kernel/hostname", c.file);
    auto name = host_name(root.path());
    ASSERT_EQ(name.ok(), c.expected.has_value()) << (name.ok() ? *name : name.error().display());
    if (c.expected) {
      EXPECT_EQ(*name, *c.expected);
    }
  }
  // Without the file at all the query fails too.
  TempDir empty;
  EXPECT_FALSE(host_name(empty.path()).ok());
  // The real system always has one.
  auto real = host_name();
  ASSERT_TRUE(real.ok()) << real.error().display();
  EXPECT_FALSE(real->empty());
}

TEST(MachineTest, VersionKeyValuesFromTheKernelRelease) {
  struct Case {
    const char* release;
    std::optional<std::uint32_t> major, minor;
    std::optional<std::string> build;
  };
  // The first two dot-separated numbers are major and minor, and "6.1.0-18-amd64" yields build
  // "0"; "5.10" has no build, and text with no numbers leaves every value unreadable while the key
  // still opens.
  const Case cases[] = {
      {"6.1.0-18-amd64\n", 6, 1, "0"},
      {"10.0.22631\n", 10, 0, "22631"},
      {"5.10\n", 5, 10, std::nullopt},
      {"garbage\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    TempDir root;
    put(root.path(), "proc/sys/kernel/osrelease", c.release);
    auto key = OsVersionKey::open(root.path());
    ASSERT_TRUE(key.ok());
    auto major = key->read_u32("CurrentMajorVersionNumber");
    auto minor = key->read_u32("CurrentMinorVersionNumber");
    auto build = key->read_string("CurrentBuildNumber");
    EXPECT_EQ(major.ok() ? std::optional(*major) : std::nullopt, c.major);
    EXPECT_EQ(minor.ok() ? std::optional(*minor) : std::nullopt, c.minor);
    EXPECT_EQ(build.ok() ? std::optional(*build) : std::nullopt, c.build);
    // Values are typed as in the registry: a DWORD is not readable as text.
    EXPECT_FALSE(key->read_string("CurrentMajorVersionNumber").ok());
  }
  // Without osrelease the key cannot be opened.
  TempDir empty;
  EXPECT_FALSE(OsVersionKey::open(empty.path()).ok());
}

TEST(MachineTest, TimeZoneFromTheLocaltimeLinkOrTheTimezoneFile) {
  struct Case {
    const char* name;
    std::optional<std::string> link;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  // The name is the link target's part after zoneinfo/, skipping posix/ when present; the link is
  // preferred, a link outside zoneinfo falls back to etc/timezone, a name with parent-directory
  // steps is refused, and having neither source is an error.
  const Case cases[] = {
      {"absolute link", "/usr/share/zoneinfo/Europe/Berlin", std::nullopt, "Europe/Berlin"},
      {"relative posix link", "../usr/share/zoneinfo/posix/America/New_York", std::nullopt,
       "America/New_York"},
      {"link wins over file", "/usr/share/zoneinfo/Asia/Tokyo", "Europe/Paris\n", "Asia/Tokyo"},
      {"file only", std::nullopt, "Europe/Paris\n", "Europe/Paris"},
      {"link outside zoneinfo, file used", "/etc/some-local-file", "Etc/UTC\n", "Etc/UTC"},
      {"implausible name", std::nullopt, "../../etc/passwd\n", std::nullopt},
      {"nothing configured", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "etc");
    if (c.link) fs::create_symlink(*c.link, root / "etc/localtime");
    if (c.file) put(root.path(), "etc/timezone", *c.file);
    auto tz = time_zone_name(root.path());
    // Success must match whether a name is expected; the message shows the name or the error
    // otherwise.
    ASSERT_EQ(tz.ok(), c.expected.has_value()) << (tz.ok() ? *tz : tz.error().display());
    if (c.expected) {
      EXPECT_EQ(*tz, *c.expected);
    }
  }
}

TEST(CodePageTest, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The lone 0x81 is a continuation byte with no lead byte before it.
  const Case cases[] = {
      {"", true},
      {"plain ascii\r\n", true},
      {"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // ü € 😀
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xC3", false},                                 // truncated
      {"\x81", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(core::crypto::is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(CodePageTest, ConsoleConversions) {
  // In these cases each byte becomes the code point of the same value: 0xFC to U+00FC (C3 BC),
  // 0xDF to U+00DF (C3 9F) and 0x81 to U+0081 (C2 81), while ASCII and CR LF pass through.
  auto decoded = decode_console_bytes(
      "Gr\xFC\xDF"
      "e \x81\r\n");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xC2\x81\r\n");
  // Each invalid byte, including a trailing lead byte with nothing after it, becomes one U+FFFD.
  EXPECT_EQ(core::crypto::utf8_lossy_per_byte("a\xFF"
                                              "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Valid UTF-8 comes back unchanged.
  auto encoded = encode_console_text(
      "Gr\xC3\xBC\xC3\x9F"
      "e");
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // The lead byte 0xC3 at index 2 is followed by '(' rather than a continuation byte, and the
  // error gives that 0-based offset.
  auto bad = encode_console_text("ok\xC3(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "invalid UTF-8 sequence at byte 2");
}

}  // namespace
}  // namespace quarn::platform
