#include "logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/private_files.h"

namespace quarn::log {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kDefaultLimit = 10 * 1024 * 1024;

// The live log and its rotated copies hold what the agent did: the agent's own files, 0600,
// never reached through a link.
Result<int> open_append(const fs::path& path) {
  auto file = platform::open_private_file(path, platform::PrivateOpen::Append);
  if (!file) return fail(file.error());
  return file->release();
}

Status write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write failed: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}
}  // namespace

Status gzip_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail("Unable to open " + from.string() + ": " + std::strerror(errno));
  std::error_code ec;
  fs::remove(to, ec);
  auto created = platform::open_private_file(to, platform::PrivateOpen::CreateNew);
  if (!created) {
    ::close(in);
    return fail("Unable to create " + to.string() + ": " + created.error().display());
  }
  const int out_fd = created->release();
  gzFile out = gzdopen(out_fd, "wb6");
  if (out == nullptr) {
    ::close(out_fd);
    ::close(in);
    return fail("Unable to create " + to.string());
  }
  std::vector<char> buf(64 * 1024);
  Status st;
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st = fail(std::string("read failed: ") + std::strerror(errno));
      break;
    }
    if (r == 0) break;
    if (gzwrite(out, buf.data(), static_cast<unsigned>(r)) != static_cast<int>(r)) {
      st = fail("gzip write failed");
      break;
    }
  }
  ::close(in);
  if (gzclose(out) != Z_OK && st.ok()) st = fail("gzip close failed");
  return st;
}

Result<RotatingWriter> RotatingWriter::open(fs::path path, std::uint64_t limit) {
  if (limit == 0) limit = kDefaultLimit;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("Unable to create " + path.parent_path().string() + ": " + ec.message());
  auto fd = open_append(path);
  if (!fd) return fail(fd.error());
  struct stat st {};
  std::uint64_t size = ::fstat(*fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return RotatingWriter(std::move(path), limit, *fd, size);
}

RotatingWriter::RotatingWriter(RotatingWriter&& o) noexcept
    : path_(std::move(o.path_)), limit_(o.limit_), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingWriter::rotated(int n, bool gz) const {
  fs::path p = path_;
  p += "." + std::to_string(n);
  if (gz) p += ".gz";
  return p;
}

Status RotatingWriter::write(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) {
      auto fd = open_append(path_);
      if (!fd) return fail(fd.error());
      fd_ = *fd;
    }
    std::uint64_t room = size_ >= limit_ ? 0 : limit_ - size_;
    if (room == 0) {
      if (auto st = rotate(); !st) return st;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
    if (auto st = write_all(fd_, data.data(), n); !st) return st;
    size_ += n;
    data.remove_prefix(n);
    if (!data.empty()) {
      if (auto st = rotate(); !st) return st;
    }
  }
  return {};
}

Status RotatingWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  // The oldest goes; every other rotated file moves up by one, compressed or not.
  fs::remove(rotated(kMaxRotations, true), ec);
  fs::remove(rotated(kMaxRotations, false), ec);
  for (int n = kMaxRotations - 1; n >= 1; --n) {
    for (bool gz : {true, false}) {
      if (fs::exists(rotated(n, gz), ec)) fs::rename(rotated(n, gz), rotated(n + 1, gz), ec);
    }
  }
  fs::rename(path_, rotated(1, false), ec);
  Status renamed =
      ec ? Status(fail("Unable to rotate " + path_.string() + ": " + ec.message())) : Status();
  auto fd = open_append(path_);
  if (!fd) return fail(fd.error());
  fd_ = *fd;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Compress every rotated file not yet compressed.
  for (int n = 1; n <= kMaxRotations; ++n) {
    fs::path plain = rotated(n, false);
    if (!fs::exists(plain, ec)) continue;
    if (gzip_file(plain, rotated(n, true))) fs::remove(plain, ec);
  }
  return renamed;
}

}  // namespace quarn::log
