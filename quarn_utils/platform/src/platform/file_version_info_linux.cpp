/*
 * Reads the fixed version block of a PE image straight from the file's bytes.
 * `read_fixed_file_info` opens the file, accepts only a regular file, and wraps the descriptor in
 * a `FileReader` whose every read is checked against the size taken at that moment. `read_headers`
 * walks the DOS, COFF and optional headers into an `Image` holding the section table and where the
 * resource table lies. `read_version_resource` maps addresses to file offsets through that `Image`
 * and descends exactly three directory levels to the VS_VERSIONINFO block. Each failure ends in
 * one of three fixed texts, or the system's text when open or fstat fails.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/file_version_info.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace {

// The Windows texts of the three failures (with their error numbers).
constexpr const char* kNotAnImage = "The file is not a valid Win32 application (193)";
constexpr const char* kNoVersionResource =
    "The specified resource type cannot be found in the image file (1813)";
constexpr const char* kBadVersionResource =
    "The specified resource name cannot be found in the image file (1814)";

// Matched against the ids of the level-1 entries only.
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
// Set in an entry's name, the entry is named rather than numbered; set in its target, the target
// is a subdirectory, and it is masked off to get the offset.
constexpr std::uint32_t kHighBit = 0x80000000u;

// Bounded random access to the open file.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }

  bool read(std::uint64_t offset, void* out, std::size_t n) const {
    // Written so nothing can wrap: with `offset` at most `size_`, `size_ - offset` is the room
    // left. Size 100, offset 98, n 4: 4 > 2, refused.
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      // A zero return is the end of the file before `n` bytes (it shrank since fstat); failing
      // here keeps the loop from spinning.
      if (r <= 0) return false;
      p += r;
      offset += static_cast<std::uint64_t>(r);
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  std::optional<std::uint16_t> u16(std::uint64_t offset) const {
    unsigned char b[2];
    if (!read(offset, b, 2)) return std::nullopt;
    // Little-endian whatever the host's order, as PE fields are stored.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    unsigned char b[4];
    if (!read(offset, b, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  }

 private:
  int fd_;
  std::uint64_t size_;
};

struct Section {
  std::uint32_t virtual_address;
  std::uint32_t virtual_size;
  std::uint32_t raw_size;
  std::uint32_t raw_offset;
};

struct Image {
  std::vector<Section> sections;
  std::uint32_t resource_rva = 0;
  std::uint32_t resource_size = 0;

  // File offset of `rva` when `length` bytes from there lie in one section's file data.
  std::optional<std::uint64_t> offset_of(std::uint32_t rva, std::uint32_t length) const {
    for (const auto& s : sections) {
      std::uint64_t start = s.virtual_address;
      std::uint64_t end = start + s.raw_size;
      if (rva >= start && static_cast<std::uint64_t>(rva) + length <= end) {
        return static_cast<std::uint64_t>(s.raw_offset) + (rva - start);
      }
    }
    return std::nullopt;
  }

  // How many bytes of file data follow `rva` in its section (0 when it lies in none).
  std::uint32_t available_from(std::uint32_t rva) const {
    for (const auto& s : sections) {
      std::uint64_t start = s.virtual_address;
      std::uint64_t end = start + s.raw_size;
      // `end - rva` is at most `raw_size`, so it fits in 32 bits.
      if (rva >= start && rva < end) return static_cast<std::uint32_t>(end - rva);
    }
    return 0;
  }
};

core::Result<Image> read_headers(const FileReader& f) {
  unsigned char mz[2];
  if (!f.read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z') return core::fail(kNotAnImage);
  // The 32-bit field at 0x3C gives the offset of the "PE\0\0" signature.
  auto pe = f.u32(0x3C);
  if (!pe) return core::fail(kNotAnImage);
  unsigned char sig[4];
  if (!f.read(*pe, sig, 4) || sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0) {
    return core::fail(kNotAnImage);
  }
  // The COFF header follows the signature: section count at +2, optional header size at +16; the
  // optional header starts after its 20 bytes.
  const std::uint64_t coff = static_cast<std::uint64_t>(*pe) + 4;
  auto section_count = f.u16(coff + 2);
  auto optional_size = f.u16(coff + 16);
  if (!section_count || !optional_size) return core::fail(kNotAnImage);
  const std::uint64_t opt = coff + 20;
  auto magic = f.u16(opt);
  if (!magic) return core::fail(kNotAnImage);
  std::uint64_t count_at, dirs_at;
  // The data-directory count and the directories sit 16 bytes further in PE32+ than in PE32.
  if (*magic == 0x10B) {  // PE32
    count_at = 92;
    dirs_at = 96;
  } else if (*magic == 0x20B) {  // PE32+
    count_at = 108;
    dirs_at = 112;
  } else {
    return core::fail(kNotAnImage);
  }
  // Fields of the optional header are read only inside its declared size, not merely inside the
  // file.
  if (count_at + 4 > *optional_size) return core::fail(kNotAnImage);
  auto dir_count = f.u32(opt + count_at);
  if (!dir_count) return core::fail(kNotAnImage);

  Image image;
  // The resource table is data directory 2.
  constexpr std::uint64_t kResourceDir = 2;
  // With too few directories, or a header too short to hold directory 2, `resource_rva` stays 0
  // and the caller reports no version resource. Each directory is 8 bytes: address, then size.
  if (*dir_count > kResourceDir && dirs_at + (kResourceDir + 1) * 8 <= *optional_size) {
    auto rva = f.u32(opt + dirs_at + kResourceDir * 8);
    auto size = f.u32(opt + dirs_at + kResourceDir * 8 + 4);
    if (!rva || !size) return core::fail(kNotAnImage);
    image.resource_rva = *rva;
    image.resource_size = *size;
  }

  // The section table follows the optional header at its declared size, 40 bytes an entry; the
  // count is 16-bit, so at most 65535 are reserved.
  const std::uint64_t table = opt + *optional_size;
  image.sections.reserve(*section_count);
  for (std::uint32_t i = 0; i < *section_count; ++i) {
    const std::uint64_t at = table + static_cast<std::uint64_t>(i) * 40;
    auto vsize = f.u32(at + 8), vaddr = f.u32(at + 12), rsize = f.u32(at + 16),
         roff = f.u32(at + 20);
    if (!vsize || !vaddr || !rsize || !roff) return core::fail(kNotAnImage);
    image.sections.push_back({*vaddr, *vsize, *rsize, *roff});
  }
  return image;
}

// One entry of a resource directory: its id (or name) and where it points (relative to the
// start of the resource table; high bit: a subdirectory).
struct DirEntry {
  std::uint32_t name;
  std::uint32_t target;
};

// The entries of the directory `offset` bytes into the resource table.
std::optional<std::vector<DirEntry>> read_directory(const FileReader& f, std::uint64_t table,
                                                    std::uint32_t table_size,
                                                    std::uint32_t offset) {
  // A directory header is 16 bytes, with the named-entry and id-entry counts at 12 and 14.
  if (offset > table_size || table_size - offset < 16) return std::nullopt;
  auto named = f.u16(table + offset + 12);
  auto ids = f.u16(table + offset + 14);
  if (!named || !ids) return std::nullopt;
  const std::uint32_t count = static_cast<std::uint32_t>(*named) + *ids;
  // Every entry must fit in the table; dividing avoids overflow. Table size 64, offset 0: room for
  // (64 - 16) / 8 = 6 entries.
  if ((table_size - offset - 16) / 8 < count) return std::nullopt;
  std::vector<DirEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = table + offset + 16 + static_cast<std::uint64_t>(i) * 8;
    auto name = f.u32(at), target = f.u32(at + 4);
    if (!name || !target) return std::nullopt;
    out.push_back({*name, *target});
  }
  return out;
}

core::Result<FixedFileInfo> read_version_resource(const FileReader& f, const Image& image) {
  // Under 16 bytes cannot hold even the root directory's header.
  if (image.resource_rva == 0 || image.resource_size < 16) return core::fail(kNoVersionResource);
  auto table = image.offset_of(image.resource_rva, 16);
  if (!table) return core::fail(kNoVersionResource);
  // The resource table may be declared larger than the section's file data; read only what
  // the file holds.
  const std::uint32_t table_size =
      std::min(image.resource_size, image.available_from(image.resource_rva));

  // Level 1: the type RT_VERSION (an id entry, pointing to a subdirectory).
  auto types = read_directory(f, *table, table_size, 0);
  if (!types) return core::fail(kNoVersionResource);
  std::optional<std::uint32_t> names_dir;
  for (const auto& e : *types) {
    if ((e.name & kHighBit) == 0 && e.name == kRtVersion && (e.target & kHighBit) != 0) {
      names_dir = e.target & ~kHighBit;
      break;
    }
  }
  if (!names_dir) return core::fail(kNoVersionResource);

  // Level 2: the resource name (VS_VERSION_INFO is id 1; take it, else the first), level 3: the
  // first language. Exactly two more levels: no recursion, no loops through the table.
  auto names = read_directory(f, *table, table_size, *names_dir);
  if (!names || names->empty()) return core::fail(kBadVersionResource);
  // The first entry serves when none has id 1.
  const DirEntry* name = &names->front();
  for (const auto& e : *names) {
    if ((e.name & kHighBit) == 0 && e.name == 1) {
      name = &e;
      break;
    }
  }
  if ((name->target & kHighBit) == 0) return core::fail(kBadVersionResource);
  auto languages = read_directory(f, *table, table_size, name->target & ~kHighBit);
  if (!languages || languages->empty()) return core::fail(kBadVersionResource);
  const DirEntry& language = languages->front();
  // The language entry must point to a data entry (high bit clear) whose 16 bytes lie in the
  // table: data address at 0, size at 4.
  if ((language.target & kHighBit) != 0 || language.target > table_size ||
      table_size - language.target < 16) {
    return core::fail(kBadVersionResource);
  }
  // This address is relative to the image, not to the resource table, so it is mapped through the
  // sections again.
  auto data_rva = f.u32(*table + language.target);
  auto data_size = f.u32(*table + language.target + 4);
  if (!data_rva || !data_size) return core::fail(kBadVersionResource);

  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 32 bits,
  // then the VS_FIXEDFILEINFO of wValueLength bytes.
  constexpr std::uint32_t kFixedAt = 40;
  // 40 is 6 bytes of three 16-bit fields, 32 of the key (16 UTF-16 units with its terminator) and
  // 2 of padding; 52 is the thirteen 32-bit fields of the fixed block.
  constexpr std::uint32_t kFixedSize = 52;
  if (*data_size < kFixedAt + kFixedSize) return core::fail(kBadVersionResource);
  auto data = image.offset_of(*data_rva, kFixedAt + kFixedSize);
  if (!data) return core::fail(kBadVersionResource);
  auto length = f.u16(*data);
  auto value_length = f.u16(*data + 2);
  // Both the data entry's size and the block's own wLength and wValueLength must cover the fixed
  // block.
  if (!length || !value_length || *length < kFixedAt + kFixedSize || *value_length < kFixedSize) {
    return core::fail(kBadVersionResource);
  }
  static constexpr char kKey[] = "VS_VERSION_INFO";
  // `sizeof(kKey)` is 16, so the terminating zero unit is compared too.
  for (std::size_t i = 0; i < sizeof(kKey); ++i) {
    auto ch = f.u16(*data + 6 + i * 2);
    if (!ch || *ch != static_cast<std::uint16_t>(kKey[i])) return core::fail(kBadVersionResource);
  }
  const std::uint64_t fixed = *data + kFixedAt;
  auto signature = f.u32(fixed);
  if (!signature || *signature != kFixedInfoSignature) return core::fail(kBadVersionResource);
  FixedFileInfo info;
  // File version at 8 and 12, product version at 16 and 20, after the signature and the
  // structure's version field.
  auto fms = f.u32(fixed + 8), fls = f.u32(fixed + 12), pms = f.u32(fixed + 16),
       pls = f.u32(fixed + 20);
  if (!fms || !fls || !pms || !pls) return core::fail(kBadVersionResource);
  info.file_version_ms = *fms;
  info.file_version_ls = *fls;
  info.product_version_ms = *pms;
  info.product_version_ls = *pls;
  return info;
}

}  // namespace

core::Result<FixedFileInfo> read_fixed_file_info(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::fail(os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::fail(kNotAnImage);
  }
  // The size is taken once; a file cut short later makes reads fail instead of reading past its
  // end.
  FileReader reader(fd, static_cast<std::uint64_t>(st.st_size));
  auto image = read_headers(reader);
  // A header failure passes its text through unchanged, and the descriptor is closed on both
  // paths.
  core::Result<FixedFileInfo> out = image.ok()
                                        ? read_version_resource(reader, *image)
                                        : core::Result<FixedFileInfo>(core::fail(image.error()));
  ::close(fd);
  return out;
}

}  // namespace quarn::platform
