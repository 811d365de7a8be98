/*
 * Writes small synthetic PE images to a temporary folder and checks what get_file_version reports
 * for them: the product version, "none", or an error message. PeOptions picks the fields to vary,
 * build_pe lays the image out byte by byte through Bytes, and read_version turns the three
 * possible outcomes into one comparable string. The last test truncates and corrupts a valid image
 * one byte at a time, so it relies on build_pe producing exactly the layout whose end it computes.
 */
#include "platform/file_versions/windows_versions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/core/temp_dir.h"

namespace quarn::platform::file_versions {
namespace {

using quarn::testing::TempDir;
using quarn::testing::write_file;

// Builds a minimal PE image with one .rsrc section, generated here rather than committed.
struct PeOptions {
  // Written into the product-version words; the tests expect these, minus the fourth part, as the
  // reported version.
  std::array<std::uint16_t, 4> product{5, 11, 9, 0};
  // Written into the file-version words and never expected in any result, so a reader that picked
  // this pair would fail the first test.
  std::array<std::uint16_t, 4> file{9, 8, 7, 6};
  // Switches the machine word, the optional-header magic and size, and where the directory count
  // and table sit.
  bool pe32_plus = true;
  bool resource_directory = true;    // data directory 2 set
  std::uint32_t resource_type = 16;  // RT_VERSION; another type means "no version resource"
  // Stored unchanged as the first field of the fixed info; the error test changes it to get a
  // "resource name" error.
  std::uint32_t signature = 0xFEEF04BD;
};

// Zero-filled buffer with little-endian writers; writes never grow it, so every offset must stay
// inside the size given at construction.
class Bytes {
 public:
  explicit Bytes(std::size_t size) : data_(size, '\0') {}
  void u16(std::size_t at, std::uint16_t v) {
    data_[at] = static_cast<char>(v & 0xFF);
    data_[at + 1] = static_cast<char>(v >> 8);
  }
  void u32(std::size_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(at + 2, static_cast<std::uint16_t>(v >> 16));
  }
  void text(std::size_t at, const std::string& s) { data_.replace(at, s.size(), s); }
  std::string data_;
};

std::string build_pe(const PeOptions& o) {
  // The section holds 0x58 bytes of tree and data entry plus the 92-byte version block, 180 bytes
  // in all, mapped at RVA 0x1000 and stored at file offset 0x200 inside a 0x300-byte buffer.
  constexpr std::size_t kPe = 0x80, kRaw = 0x200, kRva = 0x1000, kRsrcSize = 0x58 + 92;
  Bytes b(kRaw + 0x100);
  b.text(0, "MZ");
  b.u32(0x3C, kPe);
  b.text(kPe, std::string("PE\0\0", 4));
  const std::size_t coff = kPe + 4;
  const std::uint16_t optional_size = o.pe32_plus ? 240 : 224;
  b.u16(coff, o.pe32_plus ? 0x8664 : 0x14C);
  b.u16(coff + 2, 1);
  b.u16(coff + 16, optional_size);
  const std::size_t opt = coff + 20;
  b.u16(opt, o.pe32_plus ? 0x20B : 0x10B);
  // The directory count and table move by 16 bytes between the two layouts; entry 2 starts 2 × 8
  // bytes into the table, hence +16 and +20 below.
  const std::size_t count_at = o.pe32_plus ? 108 : 92, dirs_at = o.pe32_plus ? 112 : 96;
  b.u32(opt + count_at, 16);
  if (o.resource_directory) {
    b.u32(opt + dirs_at + 16, kRva);
    b.u32(opt + dirs_at + 20, kRsrcSize);
  }
  // The section header follows the optional header: for PE32+ that is 0x84 + 20 + 240 = 392.
  const std::size_t section = opt + optional_size;
  b.text(section, ".rsrc");
  b.u32(section + 8, kRsrcSize);
  b.u32(section + 12, kRva);
  b.u32(section + 16, 0x100);
  b.u32(section + 20, kRaw);
  // Resource tree: type -> name 1 -> language 0x409 -> data entry.
  b.u16(kRaw + 14, 1);
  // Each directory is a 16-byte header whose ID-entry count sits at +14, followed by one entry: an
  // ID and an offset whose top bit marks a subdirectory.
  b.u32(kRaw + 16, o.resource_type);
  b.u32(kRaw + 20, 0x80000000u | 0x18);
  b.u16(kRaw + 0x18 + 14, 1);
  b.u32(kRaw + 0x18 + 16, 1);
  b.u32(kRaw + 0x18 + 20, 0x80000000u | 0x30);
  b.u16(kRaw + 0x30 + 14, 1);
  b.u32(kRaw + 0x30 + 16, 0x409);
  b.u32(kRaw + 0x30 + 20, 0x48);
  // RVA 0x1058 lies 0x58 into the section, which maps to file offset 0x258, exactly where the
  // version block is written.
  b.u32(kRaw + 0x48, kRva + 0x58);
  b.u32(kRaw + 0x48 + 4, 92);
  // VS_VERSIONINFO with its VS_FIXEDFILEINFO.
  const std::size_t vs = kRaw + 0x58;
  // Total length 92 = a 40-byte header holding the 15-character UTF-16 key, its terminator and
  // padding, plus the 52-byte fixed info whose length goes in the next field.
  b.u16(vs, 92);
  b.u16(vs + 2, 52);
  const std::string key = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i)
    b.u16(vs + 6 + 2 * i, static_cast<std::uint16_t>(key[i]));
  const std::size_t fixed = vs + 40;
  b.u32(fixed, o.signature);
  b.u32(fixed + 4, 0x10000);
  // Each version is two 32-bit words, earlier part in the high half: {9, 8, 7, 6} gives 0x00090008
  // and 0x00070006.
  b.u32(fixed + 8, (std::uint32_t{o.file[0]} << 16) | o.file[1]);
  b.u32(fixed + 12, (std::uint32_t{o.file[2]} << 16) | o.file[3]);
  b.u32(fixed + 16, (std::uint32_t{o.product[0]} << 16) | o.product[1]);
  b.u32(fixed + 20, (std::uint32_t{o.product[2]} << 16) | o.product[3]);
  return b.data_;
}

// Success with no value reads as "none", so every outcome compares as a string.
std::string read_version(const std::filesystem::path& p) {
  auto v = get_file_version(p);
  if (!v) return "error: " + v.error().display();
  return *v ? (*v)->to_string() : "none";
}

TEST(GetFileVersionTest, ProductVersionOfAGeneratedImage) {
  struct Case {
    const char* name;
    PeOptions options;
    const char* expected;
  };
  const Case cases[] = {
      {"PE32+, fourth part dropped", {{5, 11, 9, 0}}, "5.11.9"},
      {"PE32", {{1, 4, 0, 17}, {9, 9, 9, 9}, false}, "1.4.0"},
      {"largest words", {{65535, 65534, 65533, 65532}}, "65535.65534.65533"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "app.exe", build_pe(c.options));
    EXPECT_EQ(read_version(dir / "app.exe"), c.expected);
  }
}

TEST(GetFileVersionTest, AbsentFileIsNoneAndUnreadableImagesAreErrors) {
  TempDir dir;
  // A missing file, even under a missing folder, is "none" rather than an error.
  EXPECT_EQ(read_version(dir / "missing.exe"), "none");
  EXPECT_EQ(read_version(dir / "no-folder" / "missing.exe"), "none");

  PeOptions no_dir;
  no_dir.resource_directory = false;
  PeOptions icon_only;
  icon_only.resource_type = 3;  // RT_ICON
  PeOptions bad_signature;
  bad_signature.signature = 0x12345678;
  const std::pair<std::string, std::string> cases[] = {
      {build_pe(no_dir),
       "error: The specified resource type cannot be found in the image file (1813)"},
      {build_pe(icon_only),
       "error: The specified resource type cannot be found in the image file (1813)"},
      {build_pe(bad_signature),
       "error: The specified resource name cannot be found in the image file (1814)"},
      {"#!/bin/sh\necho not an executable\n",
       "error: The file is not a valid Win32 application (193)"},
      {"", "error: The file is not a valid Win32 application (193)"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(expected);
    write_file(dir / "x.exe", bytes);
    EXPECT_EQ(read_version(dir / "x.exe"), expected);
  }
}

TEST(GetFileVersionTest, DamagedImagesNeverCrashTheReader) {
  // Every truncation and every single-byte corruption of a valid image either still reads or
  // gives an error: all offsets and counts are checked against the file.
  const std::string good = build_pe(PeOptions{});
  // Headers, resource tree and the version fields of VS_FIXEDFILEINFO end here.
  constexpr std::size_t kNeeded = 0x200 + 0x58 + 40 + 24;
  TempDir dir;
  const auto path = dir / "damaged.exe";
  // kNeeded is 664 here: every shorter prefix must fail and every longer one must still read.
  for (std::size_t len = 0; len < good.size(); ++len) {
    write_file(path, good.substr(0, len));
    auto v = get_file_version(path);
    EXPECT_EQ(v.ok(), len >= kNeeded) << "truncated to " << len;
  }
  write_file(path, good);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (std::size_t i = 0; i < kNeeded; ++i) {
    for (char value : {'\x00', '\xFF'}) {
      ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(i)), 1);
      auto v = get_file_version(path);
      if (v.ok()) {
        // Success must carry a version; a damaged existing file never reads as "none".
        EXPECT_TRUE(v->has_value());
      } else {
        EXPECT_FALSE(v.error().display().empty());
      }
    }
    // Restores the original byte so each check differs from the good image in one byte only.
    ASSERT_EQ(::pwrite(fd, &good[i], 1, static_cast<off_t>(i)), 1);
  }
  ::close(fd);
}

}  // namespace
}  // namespace quarn::platform::file_versions
