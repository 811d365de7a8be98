#include "file_downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/random.h"
#include "crypto/hex.h"
#include "crypto/sha.h"
#include "file_system.h"
#include "logger/logger.h"
#include "net/http_types.h"
#include "platform/os_error.h"
#include "utils/retry_timing.h"

namespace quarn::file_downloader {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "quarn::file_downloader";
constexpr std::string_view kHttpLogTarget = "quarn::http_client";
// Pieces of a download body: large enough that the per-piece costs (a write, a hand-over to the
// hashing thread) vanish, small enough that a few of them in flight stay a few megabytes.
constexpr std::size_t kBodyPieceSize = 1024 * 1024;

// How one attempt failed: transport failures of the HTTP client are retried, nothing else is.
struct AttemptError {
  bool transport = false;
  Error error;
};

enum class Outcome { Downloaded, AlreadyPresent };

struct Attempt {
  Outcome outcome;
  fs::path path;
};

using AttemptResult = Result<Attempt, AttemptError>;

Unexpected<AttemptError> fail_attempt(Error e, bool transport = false) {
  return fail(AttemptError{transport, std::move(e)});
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Work on the pieces of a body on a thread of its own, one piece after the other. `hand` passes
// a view without copying it and returns at once, after waiting for the previous piece to be
// done: the caller keeps each piece alive until its next call (the body reader's two buffers in
// turn do exactly that).
class PieceWorker {
 public:
  explicit PieceWorker(std::function<void(std::string_view)> work)
      : work_(std::move(work)), worker_([this] { run(); }) {}
  ~PieceWorker() { stop(); }
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;

  void hand(std::string_view data) {
    // The previous piece is usually about done: a short spin spares a sleep and a wake-up,
    // which on a busy machine can cost more than hashing the piece.
    spin_until([this] { return !pending_.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this] { return !next_; });
    pending_.store(true, std::memory_order_release);
    next_ = data;
    ready_.notify_one();
  }

  // Returns once every piece handed over is done.
  void finish() { stop(); }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!next_ && !closing_) {
        lock.unlock();
        spin_until([this] { return pending_.load(std::memory_order_acquire); });
        lock.lock();
      }
      ready_.wait(lock, [this] { return next_ || closing_; });
      if (!next_) return;
      const std::string_view piece = *next_;
      lock.unlock();
      work_(piece);
      lock.lock();
      next_.reset();
      pending_.store(false, std::memory_order_release);
      idle_.notify_one();
    }
  }

  // Spins for up to about 50 microseconds until `done` holds.
  template <class Done>
  static void spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      pending_.store(true, std::memory_order_release);  // ends the worker's spin
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::optional<std::string_view> next_;  // the piece being hashed or waiting to be
  std::atomic<bool> pending_{false};      // next_ is set (read without the lock while spinning)
  bool closing_ = false;
  std::function<void(std::string_view)> work_;
  std::thread worker_;  // last: starts once everything above exists
};

// The file a download is written to: new, beside its final name, and removed unless it was
// renamed to that name. Only a file whose digest matched ever carries the final name.
struct PartFile {
  fs::path path;
  bool renamed = false;
  ~PartFile() {
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

// "NAME.part-<16 hex digits>" beside `target`.
fs::path part_path(const fs::path& target) {
  auto random = secure_random_bytes(8);
  std::string suffix = random ? crypto::hex_encode(crypto::ByteView(random->data(), random->size()))
                              : std::to_string(::getpid());
  fs::path p = target;
  p += ".part-" + suffix;
  return p;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The digest as hexadecimal digits against the expected text, both in upper case; nothing is
// trimmed from `expected`.
bool digest_matches(crypto::ByteView digest, std::string_view expected) {
  return to_upper(crypto::hex_encode(digest)) == to_upper(expected);
}

// The address as log lines show it: user information (credentials) is never written.
std::string shown_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (parsed) {
    boost::urls::url u(*parsed);
    u.remove_userinfo();
    return std::string(u.buffer());
  }
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const auto authority = scheme_end + 3;
  const auto at = text.find('@', authority);
  const auto slash = text.find('/', authority);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return text;
  return text.substr(0, authority) + text.substr(at + 1);
}

// A name that could lead the file out of its download folder: absolute, or with a ".." part.
bool leaves_folder(const std::string& file_name) {
  const fs::path p(file_name);
  if (p.has_root_path()) return true;
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

// A plain GET of `url`; gives the response head with its body still to read.
rt::Task<Result<net::ResponseStream, net::HttpError>> http_get(net::HttpClient client,
                                                               std::string url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    net::HttpError err(net::HttpErrorKind::InvalidUrl,
                       fmt::format("invalid URL '{}'", shown_url(url)),
                       Error(parsed.error().message()));
    QLOG_AT(log::Level::Error, kHttpLogTarget, "Get '{}' failed: {}", shown_url(url),
            err.display());
    co_return fail(std::move(err));
  }
  net::Request request;
  request.method = "GET";
  request.url = boost::urls::url(*parsed);
  auto opened = co_await client.open(std::move(request));
  if (!opened) {
    QLOG_AT(log::Level::Error, kHttpLogTarget, "Get '{}' failed: {}", shown_url(url),
            opened.error().display());
  }
  co_return opened;
}

// One attempt.
rt::Task<AttemptResult> download_file(net::HttpClient client, std::string url,
                                      std::string file_name, fs::path dir, std::string hash,
                                      std::string label) {
  if (hash.empty()) {
    QLOG_ERROR("'{}': hash missing for '{}'. {}", file_name, shown_url(url), label);
    co_return fail_attempt(Error(fmt::format("'{}': asset must have a hash", file_name)));
  }
  // The name comes from outside (a package step, a manifest): it must not pick a place on disk
  // beyond the caller's folder.
  if (leaves_folder(file_name)) {
    QLOG_ERROR("'{}': file name must stay inside the download folder. {}", file_name, label);
    co_return fail_attempt(
        Error(fmt::format("'{}': file name must stay inside the download folder", file_name)));
  }

  auto created = co_await file_system::create_dir_all(file_name, dir);
  if (!created) co_return fail_attempt(std::move(created).error());
  const fs::path path = std::move(*created);

  // Only a regular file of that name counts: a link there could name any file of the machine.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    Result<bool> matches = file_matches_hash(path, hash);
    if (matches && *matches) {
      QLOG_DEBUG("'{}': file already exists, skipping download. {}", file_name, label);
      co_return Attempt{Outcome::AlreadyPresent, path};
    }
  }

  QLOG_DEBUG("'{}': downloading file from: '{}' as '{}'. {}", file_name, shown_url(url),
             path.string(), label);
  auto opened = co_await http_get(client, url);
  if (!opened) co_return fail_attempt(opened.error().to_error(), true);
  net::ResponseStream stream = std::move(*opened);

  const unsigned status = stream.head().status;
  if (status < 200 || status > 299) {
    std::string text =
        fmt::format("'{}': there was an error processing your request, statusCode: {}", file_name,
                    net::status_display(status));
    QLOG_ERROR("{}: {}", label, text);
    co_return fail_attempt(Error(std::move(text)));
  }

  crypto::Sha256 digest;
  PieceWorker hasher([&digest](std::string_view piece) { digest.update(piece); });

  if (fs::path(file_name).has_parent_path()) {
    const fs::path parent = path.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      Error err(platform::os_error_text(ec.value()));
      QLOG_ERROR("'{}': failed to create dir '{}'. {}: {}", file_name, parent.string(), label,
                 err.display());
      co_return fail_attempt(std::move(err));
    }
  }

  // A new file (never one already there, never through a link), renamed over the final name once
  // its digest matched.
  PartFile part;
  const fs::path part_name = part_path(path);
  FdCloser file{
      ::open(part_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (file.fd < 0) {
    Error err(platform::os_error_text(errno));
    QLOG_ERROR("'{}': failed to create file '{}'. {}: {}", file_name, part_name.string(), label,
               err.display());
    co_return fail_attempt(std::move(err));
  }
  part.path = part_name;

  // The body is drained on the connection's strand in pieces of about a megabyte; each piece is
  // written and hashed on two threads of their own while the next one is received, so the
  // download runs at the pace of the slowest of receiving, writing and hashing rather than of
  // their sum.
  Status write_failure;
  std::atomic<bool> write_failed{false};
  PieceWorker writer([&write_failure, &write_failed, &file](std::string_view piece) {
    if (write_failed.load(std::memory_order_relaxed)) return;
    Status written = write_all(file.fd, piece);
    if (!written) {
      write_failure = std::move(written);
      write_failed.store(true, std::memory_order_release);
    }
  });
  auto sink = [&write_failed, &hasher, &writer](std::string_view piece) {
    if (write_failed.load(std::memory_order_acquire)) return false;
    hasher.hand(piece);
    writer.hand(piece);
    return true;
  };
  auto draining = stream.read_body(sink, kBodyPieceSize);
  auto drained = co_await std::move(draining);
  writer.finish();
  hasher.finish();
  if (!write_failure) {
    QLOG_ERROR("'{}': failed to write buffer. {}: {}", file_name, label,
               write_failure.error().display());
    co_return fail_attempt(std::move(write_failure).error());
  }
  if (!drained) {
    QLOG_ERROR("'{}': failed to stream chunk of response. {}: {}", file_name, label,
               drained.error().display());
    co_return fail_attempt(drained.error().to_error(), true);
  }

  const auto sum = digest.finish();
  if (!digest_matches(sum, hash)) {
    std::string text = fmt::format("'{}': file does not match asset hash", file_name);
    QLOG_ERROR("{}: {}", label, text);
    co_return fail_attempt(Error(std::move(text)));
  }
  // rename replaces whatever has the final name (a link itself, not its target).
  if (::fsync(file.fd) != 0 || ::rename(part_name.c_str(), path.c_str()) != 0) {
    Error err(platform::os_error_text(errno));
    QLOG_ERROR("'{}': failed to move the download to '{}'. {}: {}", file_name, path.string(), label,
               err.display());
    co_return fail_attempt(std::move(err));
  }
  part.renamed = true;
  co_return Attempt{Outcome::Downloaded, path};
}

}  // namespace

Result<bool> file_matches_hash(const fs::path& path, std::string_view expected) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return fail(platform::os_error_text(errno));
  std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);
  crypto::Sha256 digest;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  const auto sum = digest.finish();
  return digest_matches(sum, expected);
}

rt::Task<Result<fs::path>> download_asset(net::HttpClient client, std::string url,
                                          std::string file_name, fs::path dir, std::string hash,
                                          std::string label) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    AttemptResult result = co_await download_file(client, url, file_name, dir, hash, label);
    const std::string took = utils::format_duration(std::chrono::steady_clock::now() - started);
    if (result) {
      if (result->outcome == Outcome::Downloaded) {
        QLOG_INFO("'{}' download took {}. {}", file_name, took, label);
      }
      co_return std::move(result->path);
    }
    AttemptError& err = result.error();
    if (err.transport) {
      QLOG_DEBUG("'{}' download attemp {}/{} failed, it took {}. {}: {}", file_name, attempt,
                 kMaxAttempts, took, label, err.error.display());
      continue;
    }
    QLOG_ERROR("'{}' download failed, it took {}. {}: {}", file_name, took, label,
               err.error.display());
    co_return fail(std::move(err.error));
  }
  co_return fail(fmt::format("Download retries exhausted for {}", file_name));
}

}  // namespace quarn::file_downloader
