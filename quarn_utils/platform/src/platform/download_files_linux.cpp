#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/descriptors_linux.h"
#include "platform/download_files.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace {

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Written data is handed to the disk in steps of this size. Left to the kernel, a large download
// stays in the page cache until the flush before the rename, which then waits for all of it
// (about a third of a second per gigabyte here); started as the file grows, the disk works while
// the rest arrives.
constexpr std::uint64_t kSendToDiskStep = 8 * 1024 * 1024;

}  // namespace

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : handle_(other.handle_),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      written_(other.written_),
      sent_to_disk_(other.sent_to_disk_) {
  other.handle_ = -1;
  other.name_.clear();
}

DownloadFile& DownloadFile::operator=(DownloadFile&& other) noexcept {
  if (this != &other) {
    drop();
    handle_ = other.handle_;
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    written_ = other.written_;
    sent_to_disk_ = other.sent_to_disk_;
    other.handle_ = -1;
    other.name_.clear();
  }
  return *this;
}

DownloadFile::~DownloadFile() { drop(); }

void DownloadFile::drop() {
  if (handle_ >= 0) ::close(fd_of(handle_));
  handle_ = -1;
  if (!name_.empty()) ::unlinkat(fd_of(folder_.handle()), name_.c_str(), 0);
  name_.clear();
}

Status DownloadFile::append(std::string_view data) {
  const int fd = fd_of(handle_);
  // A failed append ends the download, and the part file goes with it.
  if (const int err = descriptors::write_all(fd, data.data(), data.size()); err != 0) {
    return fail(os_error_text(err));
  }
  written_ += data.size();
  if (written_ - sent_to_disk_ >= kSendToDiskStep) {
    // Only starts the writing: the flush in `finish_as` is what waits for it.
    if (::sync_file_range(fd, static_cast<off_t>(sent_to_disk_),
                          static_cast<off_t>(written_ - sent_to_disk_),
                          SYNC_FILE_RANGE_WRITE) != 0) {
      // A failure here is one the flush meets again, and reports.
    }
    sent_to_disk_ = written_;
  }
  return {};
}

Status DownloadFile::finish_as(const std::filesystem::path& target) {
  // renameat ignores the folder for an absolute target.
  const int dir = fd_of(folder_.handle());
  if (::fsync(fd_of(handle_)) != 0 || ::renameat(dir, name_.c_str(), dir, target.c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  name_.clear();
  return {};
}

Result<DownloadFile> create_download_file(const Folder& folder, const std::string& name) {
  auto own = reopen_folder(folder);
  if (!own) return fail(std::move(own).error());
  const int fd = ::openat(fd_of(own->handle()), name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  return DownloadFile(fd, std::move(*own), name);
}

Result<DownloadFile> create_download_file(const std::filesystem::path& path) {
  // The folder is the caller's own path; the file's name in it is never followed.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(os_error_text(errno));
  const Folder folder(dir);
  return create_download_file(folder, path.filename().string());
}

namespace {

Status read_pieces(int fd, std::size_t piece_size,
                   const std::function<void(std::string_view)>& on_piece) {
  std::unique_ptr<char[]> buffer(new char[piece_size]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), piece_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    on_piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

Status read_file_in_pieces(const std::filesystem::path& path, std::size_t piece_size,
                           const std::function<void(std::string_view)>& on_piece) {
  const descriptors::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return fail(os_error_text(errno));
  return read_pieces(file.get(), piece_size, on_piece);
}

Status read_file_in_pieces(const Folder& folder, const std::string& name, std::size_t piece_size,
                           const std::function<void(std::string_view)>& on_piece) {
  auto reader = open_child_file(folder, name);
  if (!reader) return fail(os_error_text(reader.error()));
  const descriptors::Fd file(static_cast<int>(reader->release()));
  return read_pieces(file.get(), piece_size, on_piece);
}

}  // namespace quarn::platform
