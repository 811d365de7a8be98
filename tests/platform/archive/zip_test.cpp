/*
 * Tests extract_zip on archives made for each case. They come either from an Entry list written as
 * JSON for tests/tools/make_zip.py, or from 7z, sometimes with their headers patched afterwards by
 * edit_headers. Each test extracts the entries into the archive's own folder. It then checks the
 * files written, the exact or leading error text, and that nothing appears beside that folder or
 * behind a link. Cases whose tool is not on PATH are skipped one by one; the others still run, and
 * the skipped ones are named in a GTEST_SKIP at the end.
 */
#include "platform/archive/zip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/core/small_tmpfs.h"
#include "support/core/temp_dir.h"

namespace quarn::platform::archive {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::SmallTmpfs;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// One archive member for make_zip.py. method is the Zip method number (8 by default), and kind is
// "file", "dir" or "link"; a link's data is its target. repeat is how many copies of data make up
// the content.
struct Entry {
  std::string name;
  std::string data;
  int method = 8;
  std::string kind = "file";
  int repeat = 1;
  std::optional<std::uint64_t> size =
      std::nullopt;  // the size the headers declare, when not the true one
  std::optional<std::string> unicode_path = std::nullopt;  // Info-ZIP's UTF-8 extra field
};

// Lower-case hex of every byte, two digits each, so "a\0" becomes "6100". Names holding NUL or
// non-UTF-8 bytes thus pass through JSON intact.
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Asks the shell's command -v, which exits with 0 only when the tool is found.
bool have(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Every command is stopped by timeout after 120 seconds. Being an ASSERT inside a void helper, a
// non-zero exit returns only from this helper; the calling test goes on.
void run(const std::string& command) {
  ASSERT_EQ(std::system(("timeout 120 " + command).c_str()), 0) << command;
}

// Writes exactly the entries given (any name bytes, any method) with tests/tools/make_zip.py.
void make_zip(const fs::path& out, const std::vector<Entry>& entries) {
  nlohmann::json spec;
  spec["entries"] = nlohmann::json::array();
  for (const auto& e : entries) {
    spec["entries"].push_back({{"name_hex", hex(e.name)},
                               {"data_hex", hex(e.data)},
                               {"method", e.method},
                               {"kind", e.kind},
                               {"repeat", e.repeat}});
    // Only the optional fields that are set reach the spec; otherwise the script writes the true
    // size and no UTF-8 extra field.
    if (e.size) spec["entries"].back()["size"] = *e.size;
    if (e.unicode_path) spec["entries"].back()["unicode_path_hex"] = hex(*e.unicode_path);
  }
  // The spec lies beside the archive as <archive>.json and is removed once the script has run.
  const fs::path spec_path = out.string() + ".json";
  write_file(spec_path, spec.dump());
  run(fmt::format("python3 '{}/tools/make_zip.py' '{}' '{}'", QUARN_TESTS_SOURCE_DIR,
                  spec_path.string(), out.string()));
  fs::remove(spec_path);
}

// Text with repeats near and far (past 32 KiB, so Deflate64's long distances are used) and
// long runs.
std::string sample_content(std::size_t size, unsigned seed) {
  // The same seed always gives the same content. Every round adds the same 50000-byte random
  // block, a 3000-byte run of 'a', 200 short lines and 12000 random letters. The result is then
  // cut to exactly size bytes.
  std::mt19937 rng(seed);
  std::string block(50000, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  std::string out;
  while (out.size() < size) {
    out += block;
    out += std::string(3000, 'a');
    for (int i = 0; i < 200; ++i) out += fmt::format("line {} of the sample\n", rng() % 50);
    std::string noise(12000, '\0');
    for (auto& c : noise) c = static_cast<char>('a' + rng() % 26);
    out += noise;
  }
  out.resize(size);
  return out;
}

// Relative paths of everything below root, sorted so that two listings compare equal whatever
// order the directory yields.
std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Little-endian, as Zip stores its numbers: the bytes 50 4b 05 06 read as 0x06054b50.
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}
// Writes v little-endian over four existing bytes; the string must already reach at + 4.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// One file header of an archive, central or local, for `edit_headers`.
struct Header {
  std::size_t flags;  // offset of the general-purpose flags
  std::size_t size;   // offset of the uncompressed size
  std::size_t name;   // offset of the name
  std::size_t name_length;
};

// Calls `edit` on every central header of the archive in `zip` (a plain one, as 7z writes small
// archives) and on the local header it points to: the way to turn a real tool's archive into a
// damaged or unusual one.
void edit_headers(std::string& zip, const std::function<void(std::string&, const Header&)>& edit) {
  // The last end-of-central-directory record. Its offset 10 holds the entry count and offset 16
  // the start of the central directory.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  std::size_t p = get32(zip, end + 16);
  for (int n = get16(zip, end + 10); n > 0; --n) {
    ASSERT_EQ(get32(zip, p), 0x02014b50u);
    // Offset 42 of a central header holds the offset of its local header; both signatures are
    // checked before any edit.
    const std::size_t local = get32(zip, p + 42);
    ASSERT_EQ(get32(zip, local), 0x04034b50u);
    // Central header: flags at 8, uncompressed size at 24, name length at 28, name at 46. Local
    // header: flags at 6, size at 22, name length at 26, name at 30. For each entry, edit sees the
    // central header first, then the local one.
    edit(zip, Header{p + 8, p + 24, p + 46, get16(zip, p + 28)});
    edit(zip, Header{local + 6, local + 22, local + 30, get16(zip, local + 26)});
    // The next central header follows this one's name, extra field and comment, whose lengths sit
    // at offsets 28, 30 and 32.
    p += 46 + get16(zip, p + 28) + get16(zip, p + 30) + get16(zip, p + 32);
  }
}

// 7z's Deflate64 archive of the files `names` (paths below `src`).
void seven_deflate64(const fs::path& src, const std::string& names, const fs::path& zip) {
  // names goes into the shell command unquoted, so callers quote any name with special bytes
  // themselves, as the accented name below is.
  run(fmt::format("sh -c \"cd '{}' && 7z a -tzip -mm=Deflate64 '{}' {} >/dev/null\"", src.string(),
                  zip.string(), names));
}

class ZipTest : public ::testing::Test {
 protected:
  // The archive lies in dest/, which sits in an otherwise empty folder: anything written outside
  // dest/ shows up beside it.
  void SetUp() override { fs::create_directories(dest()); }
  fs::path dest() const { return tmp_.path() / "dest"; }
  fs::path archive() const { return dest() / "in.zip"; }
  std::vector<fs::path> outside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      if (e.path().filename() != "dest") out.push_back(e.path().filename());
    }
    return out;
  }

  TempDir tmp_;
};

TEST_F(ZipTest, ReadsEveryMethodItKnows) {
  const std::string big = sample_content(300000, 7);
  struct Case {
    const char* label;
    int method;         // for make_zip.py; -1 when 7z makes the archive
    const char* seven;  // 7z's -mm value
    const char* tool;   // needed on PATH
    bool stub = false;  // data before the archive, as in a self-extracting one
  } cases[] = {
      {"stored", 0, nullptr, "python3"},    {"deflate", 8, nullptr, "python3"},
      {"bzip2", 12, nullptr, "python3"},    {"lzma", 14, nullptr, "python3"},
      {"xz", 95, nullptr, "python3"},       {"zstd", 93, nullptr, "zstd"},
      {"deflate64", -1, "Deflate64", "7z"}, {"deflate64 after a stub", -1, "Deflate64", "7z", true},
      {"ppmd", -1, "PPMd", "7z"},           {"7z bzip2", -1, "BZip2", "7z"},
      {"7z deflate", -1, "Deflate", "7z"},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!have(c.tool)) {
      missing += fmt::format(" {} (needs {})", c.label, c.tool);
      continue;
    }
    TempDir t;
    const fs::path out_dir = t.path() / "out";
    fs::create_directories(out_dir);
    const fs::path zip = out_dir / "a.zip";
    if (c.method >= 0) {
      make_zip(zip, {{"dir/big.bin", big, c.method}, {"small.txt", "small", c.method}});
    } else {
      const fs::path src = t.path() / "src";
      fs::create_directories(src / "dir");
      write_file(src / "dir" / "big.bin", big);
      write_file(src / "small.txt", "small");
      run(fmt::format("sh -c \"cd '{}' && 7z a -tzip -mm={} '{}' dir small.txt >/dev/null\"",
                      src.string(), c.seven, zip.string()));
    }
    // Prepending the stub shifts every offset in the archive, yet the extraction must still find
    // all entries.
    if (c.stub) write_file(zip, "MZ stub of a self-extractor" + read_file(zip));
    // The entries land in the archive's own folder, out/, not in the folder passed as the second
    // argument, as the checks below show.
    auto r = extract_zip(zip, t.path());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(read_file(out_dir / "dir" / "big.bin") == big);
    EXPECT_EQ(read_file(out_dir / "small.txt"), "small");
  }
  if (!missing.empty()) GTEST_SKIP() << "archives not made, their tool is not on PATH:" << missing;
}

TEST_F(ZipTest, EntryNamesStayInsideTheDestination) {
  // Parent steps that climb out of dest/ and names with NUL are refused. Drive letters, leading
  // slashes and UNC or verbatim prefixes are dropped, so the rest lands under dest/. Inside a
  // name, . and .. are resolved, and backslashes become separators.
  struct Case {
    std::string name;
    std::optional<std::string> lands;  // path below dest/, or nullopt when refused
  } cases[] = {
      {"../x", std::nullopt},
      {"..\\..\\x.txt", std::nullopt},
      {"a/../../x.txt", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {"C:\\x.txt", "x.txt"},
      {"c:x.txt", "x.txt"},
      {"/etc/abs.txt", "etc/abs.txt"},
      {"\\\\server\\share\\unc.txt", "unc.txt"},
      {"\\\\?\\C:\\verbatim.txt", "verbatim.txt"},
      {"\\\\?\\UNC\\server\\share\\vunc.txt", "vunc.txt"},
      {"a/./b/../c.txt", "a/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"h\xc3\xa9llo/\xc3\xbcn\xc3\xaf.txt", "h\xc3\xa9llo/\xc3\xbcn\xc3\xaf.txt"},
  };
  for (const auto& c : cases) {
    // Traced as hex, since some names hold NUL or non-ASCII bytes.
    SCOPED_TRACE(hex(c.name));
    TempDir t;
    const fs::path d = t.path() / "dest";
    fs::create_directories(d);
    make_zip(d / "in.zip", {{"first.txt", "1"}, {c.name, "payload"}});
    auto r = extract_zip(d / "in.zip", t.path());
    if (c.lands) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(read_file(d / *c.lands), "payload");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "invalid Zip archive: Invalid file path");
    }
    // Only dest/ may exist in t afterwards: a refused or stripped name must not write anything
    // beside it.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(t.path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"dest"});
  }
}

TEST_F(ZipTest, NamesWithoutTheUtf8FlagAreReadAsDosText) {
  // 0x81 is "ü" in code page 437, whatever the entry's method.
  for (const int method : {8, 9}) {
    SCOPED_TRACE(method);
    make_zip(archive(), {{"gr\x81n.txt", "green", method}});
    auto r = extract_zip(archive(), dest());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(read_file(dest() / "gr\xc3\xbcn.txt"), "green");
  }

  // Whatever name libarchive reads for an entry (any byte above ASCII; an Info-ZIP UTF-8 form
  // beside the DOS one), a Deflate64 entry is decoded and lands where a deflated one does.
  struct NameCase {
    const char* label;
    std::string name;
    std::optional<std::string> unicode_path;
  } names[] = {
      {"bytes 0x80 to 0xbf", {}, std::nullopt},
      {"bytes 0xc0 to 0xff", {}, std::nullopt},
      {"a UTF-8 extra field", "gr\x81n.txt", "gr\xc3\xbcn-utf8.txt"},
  };
  // Fills the first two names with every byte from 0x80 to 0xbf and from 0xc0 to 0xff.
  for (int b = 0x80; b < 0x100; ++b) names[b < 0xc0 ? 0 : 1].name += static_cast<char>(b);
  for (const auto& n : names) {
    std::vector<std::vector<fs::path>> listings;
    for (const int method : {8, 9}) {
      SCOPED_TRACE(fmt::format("{}, method {}", n.label, method));
      TempDir t;
      Entry e{n.name, "x", method};
      e.unicode_path = n.unicode_path;
      make_zip(t.path() / "in.zip", {e});
      auto r = extract_zip(t.path() / "in.zip", t.path());
      ASSERT_TRUE(r.ok()) << r.error().display();
      listings.push_back(tree(t.path()));
    }
    EXPECT_EQ(listings[0], listings[1]) << n.label;
    // The tree holds in.zip plus what was extracted, so two items mean the name became one file at
    // the top level; listings[0] == listings[1] shows both methods agree.
    EXPECT_EQ(listings[0].size(), 2u) << n.label;
  }

  // A Windows tool's archive: 7z's Deflate64 entry "\xc3\xa9.txt" renamed to the DOS bytes 82 82
  // (two "é") with the UTF-8 flag cleared in both headers.
  if (!have("7z")) GTEST_SKIP() << "7z is not on PATH: its Deflate64 archive is not tested";
  const fs::path src = tmp_.path() / "src";
  fs::create_directories(src);
  write_file(src / "\xc3\xa9.txt", "accent");
  const fs::path zip = tmp_.path() / "dos.zip";
  seven_deflate64(src, "'\xc3\xa9.txt'", zip);
  std::string bytes = read_file(zip);
  // Overwrites the two UTF-8 bytes of "é" with 0x82 0x82 and clears bit 3 of the flags' high byte,
  // that is bit 11 of the flags, in the central and local headers alike.
  edit_headers(bytes, [](std::string& b, const Header& h) {
    ASSERT_EQ(b.substr(h.name, h.name_length), "\xc3\xa9.txt");
    b[h.name] = b[h.name + 1] = '\x82';
    b[h.flags + 1] = static_cast<char>(b[h.flags + 1] & ~0x08);
  });
  write_file(archive(), bytes);
  auto r = extract_zip(archive(), dest());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(dest() / "\xc3\xa9\xc3\xa9.txt"), "accent");
}

TEST_F(ZipTest, FoldersAndReplacedFiles) {
  // The older content is longer than "new", so any leftover tail would show if the file were not
  // replaced whole.
  write_file(dest() / "a.txt", "an older and much longer content");
  // Folder entries end in a slash or a backslash. "a.txt/../b.txt" resolves to b.txt even though
  // a.txt is a file.
  make_zip(archive(), {{"empty/", "", 0, "dir"},
                       {"nested\\deep\\", "", 0, "dir"},
                       {"a.txt", "new"},
                       {"a.txt/../b.txt", "b"}});
  auto r = extract_zip(archive(), dest());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_TRUE(fs::is_directory(dest() / "empty"));
  EXPECT_TRUE(fs::is_directory(dest() / "nested" / "deep"));
  EXPECT_EQ(read_file(dest() / "a.txt"), "new");
  EXPECT_EQ(read_file(dest() / "b.txt"), "b");
  // Extraction leaves the archive itself in place.
  EXPECT_TRUE(fs::exists(archive()));
}

TEST_F(ZipTest, LinksAreMadeOnlyWhenTheyStayInside) {
  struct Case {
    std::string name;
    std::string target;
    // A kept target stays relative to the link's folder after resolving ., .. and backslashes.
    // sub/dot's target resolves to sub/f.txt and is written as ../sub/f.txt. A target that leaves
    // the destination, is absolute or carries a drive letter is refused.
    std::optional<std::string> stored;  // the link written, or nullopt when refused
  } cases[] = {
      {"sub/in", "../f.txt", "../f.txt"},
      {"sub/dot", "./x/../f.txt", "../sub/f.txt"},
      {"top", "sub", "sub"},
      {"back", "sub\\..\\f.txt", "f.txt"},
      {"esc", "../outside.txt", std::nullopt},
      {"sub/esc2", "../../outside.txt", std::nullopt},
      {"abs", "/etc/passwd", std::nullopt},
      {"drive", "C:\\Windows", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.target);
    TempDir t;
    const fs::path d = t.path() / "dest";
    fs::create_directories(d);
    make_zip(d / "in.zip", {{"f.txt", "f"}, {c.name, c.target, 0, "link"}});
    auto r = extract_zip(d / "in.zip", t.path());
    if (c.stored) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(fs::read_symlink(d / c.name).string(), *c.stored);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), fmt::format("invalid Zip archive: link '{}' points outside "
                                                 "the destination",
                                                 c.name));
      // A refused link leaves nothing behind at its path.
      EXPECT_FALSE(fs::is_symlink(d / c.name));
    }
  }
}

TEST_F(ZipTest, NothingIsWrittenThroughALink) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "secret.txt", "keep");
  // Links planted in dest/ before extraction point at a folder and a file outside it.
  fs::create_directory_symlink(elsewhere, dest() / "planted_dir");
  fs::create_symlink(elsewhere / "secret.txt", dest() / "planted_file");
  struct Case {
    std::vector<Entry> entries;
    const char* error;
  } cases[] = {
      {{{"planted_dir/x.txt", "x"}},
       "cannot create folder 'planted_dir': 'planted_dir' is a link, which is not followed"},
      {{{"planted_file", "overwritten"}},
       "cannot write 'planted_file': 'planted_file' is a link, which is not followed"},
      // A link the archive itself made inside is not written through either.
      {{{"sub/", "", 0, "dir"}, {"lnk", "sub", 0, "link"}, {"lnk/x.txt", "x"}},
       "cannot create folder 'lnk': 'lnk' is a link, which is not followed"},
  };
  // dest/ is not cleared between cases, so the planted links are present for each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    make_zip(archive(), c.entries);
    auto r = extract_zip(archive(), dest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The outside folder must still hold only its file, unchanged. The archive's own link must not
  // have let x.txt into sub/.
  EXPECT_EQ(tree(elsewhere), std::vector<fs::path>{"secret.txt"});
  EXPECT_EQ(read_file(elsewhere / "secret.txt"), "keep");
  EXPECT_FALSE(fs::exists(dest() / "sub" / "x.txt"));
}

TEST_F(ZipTest, StopsAtTheSizeLimit) {
  // 4 MiB of zeros in a few KiB, once deflated and once Deflate64 (our own decoder).
  make_zip(archive(), {{"ok.txt", "fits"}, {"bomb.bin", std::string(4096, '\0'), 8, "file", 1024}});
  auto r = extract_zip(archive(), dest(), ZipLimits{1 << 20});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Zip archive expands past the limit of 1048576 bytes");
  // The entry extracted before the limit was reached stays on disk.
  EXPECT_EQ(read_file(dest() / "ok.txt"), "fits");
  EXPECT_FALSE(fs::exists(dest() / "bomb.bin"));  // its declared size is over the limit

  if (!have("7z")) GTEST_SKIP() << "7z is not on PATH: the Deflate64 bomb is not tested";
  const fs::path src = tmp_.path() / "src";
  fs::create_directories(src);
  write_file(src / "bomb.bin", std::string(4 << 20, '\0'));
  const fs::path zip64 = dest() / "d64.zip";
  run(fmt::format("sh -c \"cd '{}' && 7z a -tzip -mm=Deflate64 '{}' bomb.bin >/dev/null\"",
                  src.string(), zip64.string()));
  // 7z's Deflate64 archive of 4 MiB of zeros must also stop at a 1 MiB limit.
  r = extract_zip(zip64, dest(), ZipLimits{1 << 20});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Zip archive expands past the limit of 1048576 bytes");
  // Under the limit the same archive extracts.
  r = extract_zip(zip64, dest(), ZipLimits{5 << 20});
  EXPECT_TRUE(r.ok()) << r.error().display();
}

TEST_F(ZipTest, AnEntryLargerThanItDeclaresIsCutOffAndRemoved) {
  // 1 MiB of zeros whose headers declare 10 bytes, after an honest entry that stays.
  const std::string cut_off =
      "invalid Zip archive: 'liar.bin' holds more than its declared 10 bytes";
  struct Case {
    const char* label;
    int method;         // for make_zip.py; -1 for 7z's Deflate64 with its sizes edited
    const char* tool;   // needed on PATH
    std::string error;  // the start of the error
  } cases[] = {
      {"stored", 0, "python3", cut_off},
      {"deflate", 8, "python3", cut_off},
      {"deflate64", 9, "python3", cut_off},
      {"bzip2", 12, "python3", cut_off},
      // libarchive's LZMA decoder stops at the declared size itself, and calls it damage.
      {"lzma", 14, "python3", "invalid Zip archive: "},
      {"xz", 95, "python3", cut_off},
      {"zstd", 93, "zstd", cut_off},
      {"7z deflate64", -1, "7z", cut_off},
  };
  std::string missing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!have(c.tool)) {
      missing += fmt::format(" {} (needs {})", c.label, c.tool);
      continue;
    }
    // dest/ is emptied for each case, so a.bin and liar.bin are checked afresh.
    fs::remove_all(dest());
    fs::create_directories(dest());
    if (c.method >= 0) {
      make_zip(archive(), {{"a.bin", "fits"},
                           {"liar.bin", std::string(4096, '\0'), c.method, "file", 256, 10}});
    } else {
      const fs::path src = tmp_.path() / "src";
      fs::create_directories(src);
      write_file(src / "a.bin", "fits");
      write_file(src / "liar.bin", std::string(1 << 20, '\0'));
      const fs::path made = tmp_.path() / "7z.zip";
      fs::remove(made);
      seven_deflate64(src, "a.bin liar.bin", made);
      std::string bytes = read_file(made);
      // Sets liar.bin's uncompressed size to 10 in both of its headers and leaves a.bin's headers
      // alone.
      edit_headers(bytes, [](std::string& b, const Header& h) {
        if (b.substr(h.name, h.name_length) == "liar.bin") put32(b, h.size, 10);
      });
      write_file(archive(), bytes);
    }
    auto r = extract_zip(archive(), dest());
    ASSERT_FALSE(r.ok());
    // rfind at position 0 checks that the error starts with c.error.
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    EXPECT_EQ(read_file(dest() / "a.bin"), "fits");
    // The cut-off entry is removed, while the honest entry before it stays.
    EXPECT_FALSE(fs::exists(dest() / "liar.bin"));
  }
  if (!missing.empty()) GTEST_SKIP() << "archives not made, their tool is not on PATH:" << missing;
}

// Extraction onto a volume of 96 MiB, of which 64 MiB are kept free for the store and the log.
TEST(ZipOnASmallVolumeTest, KeepsTheFreeSpaceOfTheStoreAndTheLog) {
  SmallTmpfs volume("96m");
  // Without the small volume the test is skipped, with the reason it could not be mounted.
  if (!volume.mounted()) GTEST_SKIP() << volume.why_not();
  // 64 MiB is 67108864 bytes, leaving about 32 MiB of the 96 MiB volume for extracted data.
  constexpr std::uint64_t kKept = 64u << 20;
  const std::string zeros(4096, '\0');
  constexpr int kMiB = 256;  // repeats of `zeros` in a MiB
  // First case: 48 MiB is 50331648 bytes, more than the spare space. Second: 12 MiB (12582912
  // bytes) each; a.bin and b.bin take 24 MiB, and c.bin would bring the total to 36. The last two
  // declare 1 byte but hold 256 MiB, and must be cut off rather than fill the volume.
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string error;                // the start of the error
    std::vector<std::string> stay;    // entries on disk afterwards
    std::vector<std::string> absent;  // entries not on disk
  } cases[] = {
      {"an honest entry larger than the spare space",
       {{"ok.txt", "fits"}, {"big.bin", zeros, 8, "file", 48 * kMiB}},
       "cannot write 'big.bin': not enough free space: 50331648 more bytes would leave less than "
       "the 67108864 bytes kept free for the agent's store and log (",
       {"ok.txt"},
       {"big.bin"}},
      {"entries that fit one by one but not together",
       {{"a.bin", zeros, 8, "file", 12 * kMiB},
        {"b.bin", zeros, 9, "file", 12 * kMiB},
        {"c.bin", zeros, 8, "file", 12 * kMiB}},
       "cannot write 'c.bin': not enough free space: 12582912 more bytes",
       {"a.bin", "b.bin"},
       {"c.bin"}},
      {"a Deflate64 entry declaring 1 byte of 256 MiB",
       {{"bomb.bin", zeros, 9, "file", 256 * kMiB, 1}},
       "invalid Zip archive: 'bomb.bin' holds more than its declared 1 bytes",
       {},
       {"bomb.bin"}},
      {"a deflated entry declaring 1 byte of 256 MiB",
       {{"bomb.bin", zeros, 8, "file", 256 * kMiB, 1}},
       "invalid Zip archive: 'bomb.bin' holds more than its declared 1 bytes",
       {},
       {"bomb.bin"}},
  };
  // The archive lies in step/, which is removed and remade for each case.
  const fs::path d = volume.path() / "step";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(d);
    fs::create_directories(d);
    make_zip(d / "in.zip", c.entries);
    auto r = extract_zip(d / "in.zip", volume.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << r.error().display();
    for (const auto& name : c.stay) EXPECT_TRUE(fs::exists(d / name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(d / name)) << name;
    // After every failure, at least the kept 64 MiB must still be free.
    EXPECT_GE(volume.available(), kKept);
  }
}

TEST_F(ZipTest, DamagedArchivesFailWithTheReadersReason) {
  make_zip(dest() / "good.zip", {{"a.txt", sample_content(100000, 3)}});
  const std::string good = read_file(dest() / "good.zip");
  std::string flipped = good;
  // Offset 200 lies past the local header and the name, inside the deflated data, so the damage
  // shows up while inflating.
  flipped[200] = static_cast<char>(flipped[200] ^ 0x55);  // inside the deflated data
  struct Case {
    const char* label;
    std::string bytes;
    const char* prefix;
  } cases[] = {
      {"not a zip", "just some text, not an archive", "invalid Zip archive: "},
      {"empty", "", "invalid Zip archive: "},
      {"truncated", good.substr(0, good.size() / 2), "invalid Zip archive: "},
      {"damaged data", flipped, "invalid Zip archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(archive(), c.bytes);
    auto r = extract_zip(archive(), dest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(c.prefix, 0), 0u) << r.error().display();
  }
  // A missing archive fails with the system's error text, without the "invalid Zip archive"
  // prefix.
  auto missing = extract_zip(dest() / "missing.zip", dest());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "No such file or directory (2)");
}

TEST_F(ZipTest, EncryptedEntriesNeedAPassword) {
  if (!have("7z")) GTEST_SKIP() << "7z is not on PATH: no encrypted archive can be made";
  const fs::path src = tmp_.path() / "src";
  fs::create_directories(src);
  write_file(src / "s.txt", "secret");
  // Both Zip encryption methods of 7z must fail the same way when no password is known.
  for (const char* method : {"-mem=AES256", "-mem=ZipCrypto"}) {
    SCOPED_TRACE(method);
    fs::remove(archive());
    run(fmt::format("sh -c \"cd '{}' && 7z a -tzip -pswordfish {} '{}' s.txt >/dev/null\"",
                    src.string(), method, archive().string()));
    auto r = extract_zip(archive(), dest());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "unsupported Zip archive: 's.txt' is encrypted and no password is known");
    // Nothing is written for an encrypted entry.
    EXPECT_FALSE(fs::exists(dest() / "s.txt"));
  }
}

}  // namespace
}  // namespace quarn::platform::archive
