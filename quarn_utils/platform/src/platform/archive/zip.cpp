#include "platform/archive/zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/utf8.h"
#include "platform/archive/deflate64.h"
#include "platform/disk_space.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/os_error.h"
#include "platform/text_locale.h"

namespace quarn::archive {
namespace {

constexpr std::uint64_t kDefaultCap = std::uint64_t{64} << 30;
constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kReadBlock = std::size_t{1} << 17;

Error invalid_path() { return Error("invalid Zip archive: Invalid file path"); }

// --- Entry names -----------------------------------------------------------------------------

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_separator(s[i])) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Drops what makes a name absolute on Windows or POSIX: "\\server\share\", "\\?\C:\",
// "\\?\UNC\server\share\", "C:", and leading separators.
std::string_view drop_prefix(std::string_view name) {
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    auto parts = split(name.substr(2));
    std::size_t skip = 0;
    if (!parts.empty() && (parts[0] == "?" || parts[0] == ".")) {
      skip = 1;
      if (parts.size() > 1 && (parts[1] == "UNC" || parts[1] == "unc")) {
        skip = 4;  // "?", "UNC", server, share
      } else if (parts.size() > 1 && is_drive(parts[1]) && parts[1].size() == 2) {
        skip = 2;
      }
    } else {
      skip = 2;  // server, share
    }
    std::string_view rest = name.substr(2);
    for (std::size_t i = 0; i < skip && !rest.empty(); ++i) {
      const auto next = std::find_if(rest.begin(), rest.end(), is_separator);
      rest = next == rest.end() ? std::string_view() : rest.substr(next - rest.begin() + 1);
    }
    name = rest;
  }
  if (is_drive(name)) name.remove_prefix(2);
  while (!name.empty() && is_separator(name.front())) name.remove_prefix(1);
  return name;
}

// The plain parts of an entry's place beneath the destination ("a\..\b/./c" gives b, c).
Result<std::vector<std::string>> reduce_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail(invalid_path());
  std::vector<std::string> out;
  for (std::string_view part : split(drop_prefix(name))) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (out.empty()) return fail(invalid_path());
      out.pop_back();
      continue;
    }
    out.emplace_back(part);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) s += '/';
    s += parts[i];
  }
  return s;
}

// --- The central directory, read directly for what libarchive does not give --------------------
//
// libarchive neither decodes Deflate64 nor tells where an entry's data lies, and it cuts names at
// a NUL. The directory gives both; entries come out of libarchive's seeking reader in the order
// of their local headers, one per header, which is how they are matched here.

struct DirectoryEntry {
  std::string name;
  std::string unicode_name;  // from the Info-ZIP Unicode Path extra field, when it fits `name`
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool read_at(std::FILE* f, std::uint64_t offset, void* data, std::size_t size) {
  if (!platform::files::seek_stream(f, offset)) return false;
  return std::fread(data, 1, size, f) == size;
}

// Where the central directory lies, from its end record (the Zip64 one when there is one).
struct DirectoryPlace {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // as recorded; a stub put before the archive shifts it
  std::uint64_t end = 0;     // where it really ends: the end record follows
};

// The end-of-central-directory record: the last one within the 64 KiB comment reach of the
// file's end.
struct EndRecord {
  std::uint64_t offset = 0;          // in the file
  std::vector<unsigned char> bytes;  // from its start to the end of the file
};

std::optional<EndRecord> find_end_record(std::FILE* f) {
  const auto file_size = platform::files::stream_size(f);
  if (!file_size || *file_size < 22) return std::nullopt;
  const std::uint64_t tail_size = std::min<std::uint64_t>(*file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_size);
  if (!read_at(f, *file_size - tail_size, tail.data(), tail.size())) return std::nullopt;
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50) {
      tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(i));
      return EndRecord{*file_size - tail_size + i, std::move(tail)};
    }
  }
  return std::nullopt;
}

std::optional<DirectoryPlace> find_directory(std::FILE* f) {
  const auto eocd = find_end_record(f);
  if (!eocd) return std::nullopt;
  const unsigned char* e = eocd->bytes.data();
  DirectoryPlace place{le16(e + 10), le32(e + 12), le32(e + 16), eocd->offset};
  if (eocd->offset >= 20) {
    unsigned char loc[20];
    if (read_at(f, eocd->offset - 20, loc, sizeof loc) && le32(loc) == 0x07064b50) {
      unsigned char z[56];
      const std::uint64_t z_offset = le64(loc + 8);
      if (read_at(f, z_offset, z, sizeof z) && le32(z) == 0x06064b50) {
        place = DirectoryPlace{le64(z + 32), le64(z + 40), le64(z + 48), z_offset};
      }
    }
  }
  if (place.size > place.end) return std::nullopt;
  return place;
}

// The extra fields read here: Zip64's 64-bit values of the fields that hold all ones, in this
// order, and Info-ZIP's UTF-8 form of a name stored in the DOS code page (taken only while the
// name is the one it was made for, by its CRC).
void apply_extra_fields(DirectoryEntry& d, const unsigned char* x, std::size_t extra_len) {
  for (std::size_t q = 0; q + 4 <= extra_len;) {
    const std::uint16_t id = le16(x + q);
    const std::size_t len = le16(x + q + 2);
    if (q + 4 + len > extra_len) break;
    if (id == 0x7075 && len >= 5 && x[q + 4] == 1) {
      const auto name_crc = crc32_z(crc32(0L, Z_NULL, 0),
                                    reinterpret_cast<const Bytef*>(d.name.data()), d.name.size());
      if (le32(x + q + 5) == name_crc) {
        d.unicode_name.assign(reinterpret_cast<const char*>(x + q + 9), len - 5);
      }
    }
    if (id == 0x0001) {
      std::size_t r = q + 4;
      auto take = [&](std::uint64_t& field) {
        if (field != 0xffffffffu) return;
        if (r + 8 <= q + 4 + len) {
          field = le64(x + r);
          r += 8;
        }
      };
      take(d.size);
      take(d.compressed);
      take(d.offset);
    }
    q += 4 + len;
  }
}

// The entry whose header starts at `p`, and where the next header starts; none when the header
// runs past the directory.
std::optional<std::pair<DirectoryEntry, std::size_t>> read_header(
    const std::vector<unsigned char>& dir, std::size_t p) {
  const unsigned char* h = &dir[p];
  DirectoryEntry d;
  d.flags = le16(h + 8);
  d.method = le16(h + 10);
  d.crc = le32(h + 16);
  d.compressed = le32(h + 20);
  d.size = le32(h + 24);
  d.offset = le32(h + 42);
  const std::size_t name_len = le16(h + 28);
  const std::size_t extra_len = le16(h + 30);
  const std::size_t comment_len = le16(h + 32);
  const std::size_t next = p + 46 + name_len + extra_len + comment_len;
  if (next > dir.size()) return std::nullopt;
  d.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
  apply_extra_fields(d, h + 46 + name_len, extra_len);
  return std::make_pair(std::move(d), next);
}

// Reads the directory; an empty result when it cannot be read (libarchive then has its say).
std::vector<DirectoryEntry> read_directory(std::FILE* f) {
  const auto place = find_directory(f);
  if (!place) return {};
  // Data put before the archive (a self-extracting stub) shifts every offset alike.
  const std::uint64_t start = place->end - place->size;
  const std::uint64_t shift = start - std::min(place->offset, start);
  std::vector<unsigned char> dir(place->size);
  if (!read_at(f, start, dir.data(), dir.size())) return {};

  std::vector<DirectoryEntry> entries;
  std::size_t p = 0;
  while (entries.size() < place->count && p + 46 <= dir.size() && le32(&dir[p]) == 0x02014b50) {
    auto header = read_header(dir, p);
    if (!header) break;
    header->first.offset += shift;
    entries.push_back(std::move(header->first));
    p = header->second;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const auto& a, const auto& b) { return a.offset == b.offset; }),
                entries.end());
  return entries;
}

// --- libarchive -------------------------------------------------------------------------------

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<struct archive, ArchiveCloser>;

std::string reader_message(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr && *s != '\0' ? s : "unknown error";
}

// libarchive's texts name what it cannot do ("Unsupported ZIP compression method", "Passphrase
// required"); everything else is damage.
Error reader_error(struct archive* a) {
  std::string reason = reader_message(a);
  const bool unsupported = reason.find("nsupported") != std::string::npos ||
                           reason.find("assphrase") != std::string::npos ||
                           reason.find("ncrypt") != std::string::npos;
  return Error(fmt::format("{} Zip archive: {}", unsupported ? "unsupported" : "invalid", reason));
}

// --- Writing beneath the destination ----------------------------------------------------------

class Extraction {
 public:
  Extraction(platform::Folder root, std::uint64_t cap, platform::SpaceBudget budget, std::FILE* raw)
      : root_(std::move(root)), cap_(cap), budget_(std::move(budget)), raw_(raw) {}

  // The folder that holds parts[0..count), created as needed, opened part by part without
  // following links. The last one is kept: entries of one folder usually come together.
  Result<const platform::Folder*> folder(const std::vector<std::string>& parts, std::size_t count) {
    if (count == 0) return &root_;
    if (cached_ && cached_parts_.size() == count &&
        std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin())) {
      return &*cached_;
    }
    cached_.reset();
    std::optional<platform::Folder> current;
    for (std::size_t i = 0; i < count; ++i) {
      const platform::Folder& parent = current ? *current : root_;
      auto next = platform::open_or_create_child_folder(parent, parts[i]);
      if (!next) {
        return fail(Error(fmt::format("cannot create folder '{}'", join(parts, i + 1)),
                          std::move(next).error()));
      }
      current = std::move(*next);
    }
    cached_parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    cached_ = std::move(current);
    return &*cached_;
  }

  // Writes a file entry. `declared` is the size its headers give (kUnknownSize when they give
  // none): a file that would take more space than the volume can spare is not started, and one
  // that turns out larger than declared is cut off there, whatever its method, so a lying header
  // costs at most what it declared. A file that fails part-way is removed.
  Status write_file(struct archive* a, std::uint64_t declared,
                    const std::vector<std::string>& parts, const DirectoryEntry* deflate64,
                    bool executable) {
    const std::string name = join(parts, parts.size());
    if (declared != kUnknownSize) {
      if (declared > cap_ - written_) return fail(over_limit());
      if (auto st = budget_.check(declared); !st) return fail(cannot_write(name, st.error()));
    }
    auto dir = folder(parts, parts.size() - 1);
    if (!dir) return fail(std::move(dir).error());
    auto file = platform::create_or_empty_file(**dir, parts.back(), executable);
    if (!file) return fail(cannot_write(name, file.error()));
    Entry entry{name, declared};
    Status st = deflate64 != nullptr ? copy_deflate64(*deflate64, *file, entry)
                                     : copy_data(a, *file, entry);
    if (st) {
      if (auto closed = file->close(); !closed) st = fail(cannot_write(name, closed.error()));
    }
    if (!st) {
      // What a failed entry wrote is no use to anyone and may be large: it goes at once.
      *file = platform::WritableFile();
      if (Status removed = platform::remove_child_file(**dir, parts.back()); !removed) {
        st = fail(st.error().display() + " (the part written stays: " + removed.error().display() +
                  ")");
      }
    }
    return st;
  }

  // A link is made only when its target, read from the link's own folder with both separators,
  // stays inside the destination. What is stored is that target written plainly ("../" up to the
  // destination, then down): no ".." that passes through another link, which the system would
  // resolve differently from the check.
  Status write_link(const std::vector<std::string>& parts, std::string_view target) {
    const std::string name = join(parts, parts.size());
    auto refuse = [&] {
      return fail(
          fmt::format("invalid Zip archive: link '{}' points outside the destination", name));
    };
    if (target.empty() || target.find('\0') != std::string_view::npos) return refuse();
    if (is_separator(target.front()) || is_drive(target)) return refuse();
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    for (std::string_view part : split(target)) {
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (resolved.empty()) return refuse();
        resolved.pop_back();
        continue;
      }
      resolved.emplace_back(part);
    }
    std::string stored;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) stored += "../";
    stored += resolved.empty() ? "." : join(resolved, resolved.size());
    auto dir = folder(parts, parts.size() - 1);
    if (!dir) return fail(std::move(dir).error());
    if (auto st = platform::create_link(**dir, parts.back(), stored); !st) {
      return fail(Error(fmt::format("cannot create link '{}'", name), std::move(st).error()));
    }
    return {};
  }

 private:
  // The file entry being written.
  struct Entry {
    const std::string& name;
    std::uint64_t declared;
    std::uint64_t written = 0;
  };

  static Error cannot_write(const std::string& name, const Error& cause) {
    return Error(fmt::format("cannot write '{}'", name), cause);
  }

  Error over_limit() const {
    return Error(fmt::format("Zip archive expands past the limit of {} bytes", cap_));
  }

  // Counts and writes one decoded block of `entry`.
  Status put(Entry& entry, platform::WritableFile& file, const void* data, std::size_t size) {
    if (size > entry.declared - entry.written) {
      return fail(fmt::format("invalid Zip archive: '{}' holds more than its declared {} bytes",
                              entry.name, entry.declared));
    }
    if (size > cap_ - written_) return fail(over_limit());
    if (auto st = budget_.take(size); !st) return fail(cannot_write(entry.name, st.error()));
    if (auto st = file.write(data, size); !st) return fail(cannot_write(entry.name, st.error()));
    entry.written += size;
    written_ += size;
    return {};
  }

  Status copy_data(struct archive* a, platform::WritableFile& file, Entry& entry) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) return {};
      // A bad CRC or size comes back as a warning with no data: it is damage all the same.
      if (r != ARCHIVE_OK) return fail(reader_error(a));
      if (offset < 0 || static_cast<std::uint64_t>(offset) != entry.written) {
        return fail(fmt::format("invalid Zip archive: unexpected data offset in '{}'", entry.name));
      }
      if (auto st = put(entry, file, block, size); !st) return st;
    }
  }

  // The entry's raw bytes follow its local header; the directory tells where that header is and
  // how long the data is.
  Status copy_deflate64(const DirectoryEntry& d, platform::WritableFile& file, Entry& entry) {
    auto damaged = [&](std::string_view why) {
      return fail(fmt::format("invalid Zip archive: {} in '{}'", why, entry.name));
    };
    unsigned char local[30];
    if (!read_at(raw_, d.offset, local, sizeof local) || le32(local) != 0x04034b50) {
      return damaged("missing local header");
    }
    std::uint64_t position = d.offset + 30 + le16(local + 26) + le16(local + 28);
    if (!platform::files::seek_stream(raw_, position)) {
      return damaged("data out of range");
    }
    std::uint64_t left = d.compressed;
    ByteSource source = [&](std::uint8_t* data, std::size_t size) -> Result<std::size_t> {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
      if (want == 0) return std::size_t{0};
      const std::size_t got = std::fread(data, 1, want, raw_);
      left -= got;
      return got;
    };
    uLong crc = crc32(0L, Z_NULL, 0);
    ByteSink sink = [&](const std::uint8_t* data, std::size_t size) -> Status {
      if (auto st = put(entry, file, data, size); !st) return st;
      crc = crc32_z(crc, data, size);
      return {};
    };
    auto decoded = inflate64(source, sink);
    if (!decoded) {
      const Error& e = decoded.error();
      if (e.message().rfind("invalid Deflate64 data", 0) == 0) return damaged(e.message());
      return fail(e);
    }
    if (*decoded != d.size) return damaged("size does not match");
    if (crc != d.crc) return damaged("CRC check failed");
    return {};
  }

  platform::Folder root_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
  platform::SpaceBudget budget_;
  std::FILE* raw_;
  std::vector<std::string> cached_parts_;
  std::optional<platform::Folder> cached_;
};

// A name stored in the DOS code page (code page 437) as UTF-8.
std::string dos_name_as_utf8(std::string_view raw) {
  static constexpr std::uint16_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
  };
  std::string out;
  out.reserve(raw.size() * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      crypto::append_utf8(out, kHigh[b - 0x80]);
    }
  }
  return out;
}

// Whether libarchive's `name` for an entry is the directory entry's name, in any of the forms
// libarchive may have made of it: the bytes as stored (flagged UTF-8), Info-ZIP's UTF-8 extra
// field, or the DOS code page converted (the flag clear).
bool same_entry_name(const DirectoryEntry& d, std::string_view name) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  name = trim(name);
  if (trim(d.name) == name) return true;
  if (!d.unicode_name.empty() && trim(d.unicode_name) == name) return true;
  return (d.flags & kFlagUtf8Name) == 0 && trim(dos_name_as_utf8(d.name)) == name;
}

// The directory entry of a Deflate64 entry that libarchive gave as the n-th one, checked by name.
const DirectoryEntry* deflate64_entry(const std::vector<DirectoryEntry>& directory, std::size_t n,
                                      std::string_view name) {
  if (n >= directory.size() || directory[n].method != kMethodDeflate64) return nullptr;
  return same_entry_name(directory[n], name) ? &directory[n] : nullptr;
}

// libarchive reads the archive through these callbacks from the one stream that the rest of the
// extraction reads too (the directory, a Deflate64 entry's raw bytes): every read seeks to where
// libarchive's own position is, so the two never disturb each other.
struct Source {
  std::FILE* file = nullptr;
  std::uint64_t position = 0;
  std::unique_ptr<char[]> buffer{new char[kReadBlock]};
};

la_ssize_t source_read(struct archive* a, void* data, const void** out) {
  auto* source = static_cast<Source*>(data);
  if (!platform::files::seek_stream(source->file, source->position)) {
    archive_set_error(a, EIO, "cannot seek in the archive");
    return ARCHIVE_FATAL;
  }
  const std::size_t n = std::fread(source->buffer.get(), 1, kReadBlock, source->file);
  if (n == 0 && std::ferror(source->file) != 0) {
    archive_set_error(a, EIO, "cannot read the archive");
    return ARCHIVE_FATAL;
  }
  source->position += n;
  *out = source->buffer.get();
  return static_cast<la_ssize_t>(n);
}

la_int64_t source_seek(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(data);
  la_int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = static_cast<la_int64_t>(source->position);
      break;
    case SEEK_END: {
      const auto size = platform::files::stream_size(source->file);
      if (!size) return ARCHIVE_FATAL;
      base = static_cast<la_int64_t>(*size);
      break;
    }
    default:
      return ARCHIVE_FATAL;
  }
  if (offset < -base) return ARCHIVE_FATAL;
  source->position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

// Unpacks the archive open as `raw` into `destination`.
Result<void> extract(std::FILE* raw, platform::Folder destination, const ZipLimits& limits) {
  // Entry names come out in the thread's character set: UTF-8 whatever the process locale.
  platform::Utf8TextScope utf8;
  Source source;  // outlives the reader that calls into it
  source.file = raw;
  Reader reader(archive_read_new());
  if (!reader) return fail("invalid Zip archive: out of memory");
  struct archive* a = reader.get();
  archive_read_support_format_zip_seekable(a);
  // Names without the UTF-8 flag are in the DOS code page, as Windows tools write them.
  archive_read_set_options(a, "zip:hdrcharset=CP437");
  archive_read_set_read_callback(a, source_read);
  archive_read_set_seek_callback(a, source_seek);
  archive_read_set_callback_data(a, &source);
  if (archive_read_open1(a) != ARCHIVE_OK) return fail(reader_error(a));

  const std::vector<DirectoryEntry> directory = read_directory(raw);
  for (const auto& d : directory) {
    if (d.name.find('\0') != std::string::npos) return fail(invalid_path());
  }

  const std::uint64_t cap = limits.max_total_bytes != 0 ? limits.max_total_bytes : kDefaultCap;

  auto budget_folder = platform::reopen_folder(destination);
  if (!budget_folder) return fail(std::move(budget_folder).error());
  Extraction extraction(std::move(destination), cap, platform::SpaceBudget(*budget_folder), raw);
  struct archive_entry* entry = nullptr;
  for (std::size_t n = 0;; ++n) {
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(reader_error(a));
    const char* utf8_name = archive_entry_pathname_utf8(entry);
    if (utf8_name == nullptr) utf8_name = archive_entry_pathname(entry);
    if (utf8_name == nullptr) return fail(invalid_path());
    const std::string_view name = utf8_name;
    auto parts = reduce_name(name);
    if (!parts) return fail(std::move(parts).error());

    const auto type = archive_entry_filetype(entry);
    const bool is_folder = type == AE_IFDIR || (!name.empty() && is_separator(name.back()));
    if (is_folder) {
      auto dir = extraction.folder(*parts, parts->size());
      if (!dir) return fail(std::move(dir).error());
      continue;
    }
    if (parts->empty()) return fail(invalid_path());
    if (archive_entry_is_encrypted(entry)) {
      return fail(
          fmt::format("unsupported Zip archive: '{}' is encrypted and no password is known", name));
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink_utf8(entry);
      if (target == nullptr) target = archive_entry_symlink(entry);
      if (auto st = extraction.write_link(*parts, target != nullptr ? target : ""); !st) return st;
      continue;
    }
    if (type != AE_IFREG && type != 0) continue;  // devices, pipes: nothing to make here
    const DirectoryEntry* d64 = deflate64_entry(directory, n, name);
    const std::uint64_t declared =
        d64 != nullptr ? d64->size
        : archive_entry_size_is_set(entry) != 0
            ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
            : kUnknownSize;
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    if (auto st = extraction.write_file(a, declared, *parts, d64, executable); !st) return st;
  }
  return {};
}

}  // namespace

Result<void> extract_zip(const platform::Folder& folder, const std::string& name,
                         const ZipLimits& limits) {
  auto opened = platform::open_child_stream(folder, name);
  if (!opened) return fail(platform::os_error_text(opened.error()));
  File raw(*opened);
  auto destination = platform::reopen_folder(folder);
  if (!destination) return fail(std::move(destination).error());
  return extract(raw.get(), std::move(*destination), limits);
}

Result<void> extract_zip(const std::filesystem::path& archive,
                         const std::filesystem::path& fallback_folder, const ZipLimits& limits) {
  File raw(std::fopen(archive.c_str(), "rb"));
  if (!raw) return fail(platform::os_error_text(errno));
  const std::filesystem::path destination =
      archive.has_parent_path() ? archive.parent_path() : fallback_folder;
  auto root = platform::open_or_create_folder(destination);
  if (!root) return fail(std::move(root).error());
  return extract(raw.get(), std::move(*root), limits);
}

}  // namespace quarn::archive
