/*
 * Appends log text to one file and cuts it at the limit: write fills the current file up to the
 * limit, calls rotate and goes on in a fresh file. rotate closes the live file, moves each
 * numbered copy up by one after dropping the oldest, and renames the live file to .1. It then
 * reopens the path and gzips every rotated copy that is still plain.
 */
#include "logger/rotating_writer.h"

#include <zlib.h>

#include <vector>

#include "platform/no_follow_files.h"
#include "platform/os_error.h"

namespace quarn::log {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kDefaultLimit = 10 * 1024 * 1024;

// The live log and its rotated copies hold what the agent did: the agent's own files, 0600,
// never reached through a link.
Result<platform::PrivateFile> open_append(const fs::path& path) {
  return platform::open_private_file(path, platform::PrivateOpen::Append);
}

Status write_all(platform::PrivateFile& file, std::string_view data) {
  auto written = file.write_all(data);
  if (!written) return fail("write failed: " + platform::os_error_message(written.error()));
  return {};
}
}  // namespace

Status gzip_file(const fs::path& from, const fs::path& to) {
  auto in = platform::open_no_follow(from);
  if (!in) {
    return fail("Unable to open " + from.string() + ": " + platform::os_error_message(in.error()));
  }
  std::error_code ec;
  fs::remove(to, ec);
  auto created = platform::open_private_file(to, platform::PrivateOpen::CreateNew);
  if (!created) return fail("Unable to create " + to.string() + ": " + created.error().display());
  gzFile out = gzdopen(created->fd(), "wb6");
  if (out == nullptr) return fail("Unable to create " + to.string());
  created->release();  // the descriptor is gzdopen's now: gzclose closes it
  std::vector<char> buf(64 * 1024);
  Status st;
  for (;;) {
    auto r = in->read(buf.data(), buf.size());
    if (!r) {
      st = fail("read failed: " + platform::os_error_message(r.error()));
      break;
    }
    if (*r == 0) break;
    // gzwrite returns the number of bytes it took, so any other count is a failure.
    if (gzwrite(out, buf.data(), static_cast<unsigned>(*r)) != static_cast<int>(*r)) {
      st = fail("gzip write failed");
      break;
    }
  }
  // gzclose runs on every path so that the descriptor is closed. Its failure counts only when
  // nothing failed before it, which keeps the first error.
  if (gzclose(out) != Z_OK && st.ok()) st = fail("gzip close failed");
  return st;
}

Result<RotatingWriter> RotatingWriter::open(fs::path path, std::uint64_t limit) {
  if (limit == 0) limit = kDefaultLimit;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("Unable to create " + path.parent_path().string() + ": " + ec.message());
  auto file = open_append(path);
  if (!file) return fail(file.error());
  // The existing file's size counts towards the limit, so a file that is already at or past the
  // limit rotates on the first write.
  return RotatingWriter(std::move(path), limit, std::move(*file));
}

fs::path RotatingWriter::rotated(int n, bool gz) const {
  fs::path p = path_;
  p += "." + std::to_string(n);
  if (gz) p += ".gz";
  return p;
}

Status RotatingWriter::write(std::string_view data) {
  while (!data.empty()) {
    if (!file_.is_open()) {
      auto file = open_append(path_);
      if (!file) return fail(file.error());
      file_ = std::move(*file);
    }
    // With limit 100, size 90 and 25 bytes to write, 10 bytes are written and size reaches 100.
    // rotate then opens an empty file, and the loop writes the other 15. A write that ends exactly
    // at the limit does not rotate; the next write does, because it finds room 0.
    std::uint64_t room = size_ >= limit_ ? 0 : limit_ - size_;
    if (room == 0) {
      if (auto st = rotate(); !st) return st;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
    if (auto st = write_all(file_, data.substr(0, n)); !st) return st;
    size_ += n;
    data.remove_prefix(n);
    if (!data.empty()) {
      if (auto st = rotate(); !st) return st;
    }
  }
  return {};
}

Status RotatingWriter::rotate() {
  // The live file is closed before the renames below.
  file_ = platform::PrivateFile();
  std::error_code ec;
  // The oldest goes; every other rotated file moves up by one, compressed or not.
  fs::remove(rotated(kMaxRotations, true), ec);
  fs::remove(rotated(kMaxRotations, false), ec);
  // Errors from removing and shifting are not reported, because ec is overwritten; only the rename
  // of the live file decides the status.
  for (int n = kMaxRotations - 1; n >= 1; --n) {
    for (bool gz : {true, false}) {
      if (fs::exists(rotated(n, gz), ec)) fs::rename(rotated(n, gz), rotated(n + 1, gz), ec);
    }
  }
  fs::rename(path_, rotated(1, false), ec);
  Status renamed =
      ec ? Status(fail("Unable to rotate " + path_.string() + ": " + ec.message())) : Status();
  auto file = open_append(path_);
  if (!file) return fail(file.error());
  file_ = std::move(*file);
  // Taken from the reopened file, so if the rename failed, the size of the old content still
  // counts.
  size_ = file_.size();
  // Compress every rotated file not yet compressed.
  for (int n = 1; n <= kMaxRotations; ++n) {
    fs::path plain = rotated(n, false);
    if (!fs::exists(plain, ec)) continue;
    // A copy that fails to compress stays plain and is tried again at the next rotation.
    if (gzip_file(plain, rotated(n, true))) fs::remove(plain, ec);
  }
  return renamed;
}

}  // namespace quarn::log
