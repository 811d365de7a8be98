#include "system/files/file_downloader.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/sha.h"
#include "core/random.h"
#include "core/url.h"
#include "logger/logger.h"
#include "model/timing/retry_timing.h"
#include "net/http_types.h"
#include "platform/disk_space.h"
#include "platform/download_files.h"
#include "platform/files.h"
#include "system/files/file_system.h"

namespace quarn::system::files {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "quarn::file_downloader";
constexpr std::string_view kHttpLogTarget = "quarn::http_client";
// Pieces of a download body: large enough that the per-piece costs (a hand-over to the writing
// and hashing threads) vanish, small enough that a piece is still in a core's cache when the
// other threads read it (with pieces of a megabyte, writing them slowed to a third).
constexpr std::size_t kBodyPieceSize = 256 * 1024;
// Pieces in flight (4 MiB): the receiver goes on while a thread that was held up catches up.
constexpr std::size_t kBodyPieces = 16;

// How one attempt failed: transport failures of the HTTP client are retried, nothing else is.
struct AttemptError {
  bool transport = false;
  core::Error error;
};

enum class Outcome { Downloaded, AlreadyPresent };

struct Attempt {
  Outcome outcome;
  PlacedFile file;
};

using AttemptResult = core::Result<Attempt, AttemptError>;

core::Unexpected<AttemptError> fail_attempt(core::Error e, bool transport = false) {
  return core::fail(AttemptError{transport, std::move(e)});
}

// Work on the pieces of a body on a thread of its own, one piece after the other, in order.
// `hand` queues a view without copying it and returns once at most `in_flight - 1` pieces are
// still waiting or being worked on: the caller keeps each piece alive until `in_flight - 1`
// further calls have returned (the body reader's buffers in turn do exactly that).
//
// Both sides wait in batches: a full queue holds the caller until half of it is done, and an
// idle worker sleeps until a few pieces are queued. Waking a thread for every piece cost more
// than the work itself on a busy machine (a few futex calls and a scheduling delay each).
class PieceWorker {
 public:
  PieceWorker(std::function<void(std::string_view)> work, std::size_t in_flight)
      : in_flight_(in_flight),
        wake_at_(std::max<std::size_t>(in_flight / 4, 1)),
        work_(std::move(work)),
        worker_([this] { run(); }) {}
  ~PieceWorker() { finish(); }
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;

  void hand(std::string_view data) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(data);
    if (queue_.size() == wake_at_) ready_.notify_one();
    if (queue_.size() < in_flight_) return;
    caller_waiting_ = true;
    idle_.wait(lock, [this] { return queue_.size() <= in_flight_ / 2; });
    caller_waiting_ = false;
  }

  // Returns once every piece handed over is done.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        ready_.wait(lock, [this] { return queue_.size() >= wake_at_ || closing_; });
        if (queue_.empty()) return;
      }
      const std::string_view piece = queue_.front();
      lock.unlock();
      work_(piece);
      lock.lock();
      // Popped only now: the caller counts the piece being worked on as still in use.
      queue_.pop_front();
      if (caller_waiting_ && queue_.size() <= in_flight_ / 2) idle_.notify_one();
    }
  }

  const std::size_t in_flight_;
  const std::size_t wake_at_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::string_view> queue_;  // the front one is being worked on
  bool caller_waiting_ = false;
  bool closing_ = false;
  std::function<void(std::string_view)> work_;
  std::thread worker_;  // last: starts once everything above exists
};

// "NAME.part-<16 hex digits>" beside `target`.
fs::path part_path(const fs::path& target) {
  auto random = core::secure_random_bytes(8);
  // Without randomness, the time still makes a clash unlikely; the file is created only where
  // nothing exists, so a clash fails the attempt rather than touching another file.
  std::string suffix =
      random ? core::crypto::hex_encode(core::crypto::ByteView(random->data(), random->size()))
             : fmt::format("{:016x}",
                           static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::path p = target;
  p += ".part-" + suffix;
  return p;
}

std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The digest as hexadecimal digits against the expected text, both in upper case; nothing is
// trimmed from `expected`.
bool digest_matches(core::crypto::ByteView digest, std::string_view expected) {
  return to_upper(core::crypto::hex_encode(digest)) == to_upper(expected);
}

// The address as log lines show it: user information (credentials) is never written.
std::string shown_url(const std::string& text) {
  auto parsed = core::Url::parse(text);
  if (parsed) {
    parsed->remove_credentials();
    return parsed->href();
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
core::Task<core::Result<net::ResponseStream, net::HttpError>> http_get(net::HttpClient client,
                                                                       std::string url) {
  auto parsed = core::Url::parse(url);
  if (!parsed) {
    net::HttpError err(net::HttpErrorKind::InvalidUrl,
                       fmt::format("invalid URL '{}'", shown_url(url)),
                       core::Error(parsed.error().message()));
    QLOG_AT(logger::Level::Error, kHttpLogTarget, "Get '{}' failed: {}", shown_url(url),
            err.display());
    co_return core::fail(std::move(err));
  }
  net::Request request;
  request.method = "GET";
  request.url = std::move(*parsed);
  auto opened = co_await client.open(std::move(request));
  if (!opened) {
    QLOG_AT(logger::Level::Error, kHttpLogTarget, "Get '{}' failed: {}", shown_url(url),
            opened.error().display());
  }
  co_return opened;
}

// The request itself, before anything is touched: a digest to check against, and a name that
// stays inside the download folder.
core::Result<void, AttemptError> check_request(const std::string& url, const std::string& file_name,
                                               const std::string& hash, const std::string& label) {
  if (hash.empty()) {
    QLOG_ERROR("'{}': hash missing for '{}'. {}", file_name, shown_url(url), label);
    return fail_attempt(core::Error(fmt::format("'{}': asset must have a hash", file_name)));
  }
  // The name comes from outside (a package step, a manifest): it must not pick a place on disk
  // beyond the caller's folder.
  if (leaves_folder(file_name)) {
    QLOG_ERROR("'{}': file name must stay inside the download folder. {}", file_name, label);
    return fail_attempt(core::Error(
        fmt::format("'{}': file name must stay inside the download folder", file_name)));
  }
  return {};
}

// Whether the file `name` in `folder` is a plain file whose digest is `expected`. Blocks.
core::Result<bool> matches_hash(const platform::Folder& folder, const std::string& name,
                                std::string_view expected) {
  core::crypto::Sha256 digest;
  core::Status read = platform::read_file_in_pieces(
      folder, name, kHashBufferSize, [&digest](std::string_view piece) { digest.update(piece); });
  if (!read) return core::fail(std::move(read).error());
  const auto sum = digest.finish();
  return digest_matches(sum, expected);
}

// True when a regular file with the expected digest already has the final name. Only a regular
// file counts: a link there could name any file of the machine.
bool already_present(const PlacedFile& place, const std::string& hash) {
  core::Result<bool> matches = matches_hash(*place.folder, place.name, hash);
  return matches && *matches;
}

// The folder the file `file_name` (checked by check_request) goes into below `dir`, each folder
// part opened beneath the one before and made when missing (private, like the step folder it is
// in), never through a link. Blocks.
core::Result<PlacedFile> place_of(const platform::HeldFolder& dir, const std::string& file_name) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(file_name)) {
    const std::string text = part.string();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  if (parts.empty()) return core::fail(fmt::format("'{}': the file name names no file", file_name));
  PlacedFile place;
  place.name = parts.back();
  place.path = dir.path / file_name;
  place.folder = dir.folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = platform::open_or_create_child_folder(*place.folder, parts[i]);
    if (!next) return core::fail(std::move(next).error());
    place.folder = std::make_shared<const platform::Folder>(std::move(*next));
  }
  return place;
}

// Sends the request and gives the response once its status says a body follows.
core::Task<core::Result<net::ResponseStream, AttemptError>> request_body(net::HttpClient client,
                                                                         std::string url,
                                                                         std::string file_name,
                                                                         std::string label) {
  auto opened = co_await http_get(client, url);
  if (!opened) co_return fail_attempt(opened.error().to_error(), true);
  net::ResponseStream stream = std::move(*opened);
  const unsigned status = stream.head().status;
  if (status < 200 || status > 299) {
    std::string text =
        fmt::format("'{}': there was an error processing your request, statusCode: {}", file_name,
                    net::status_display(status));
    QLOG_ERROR("{}: {}", label, text);
    co_return fail_attempt(core::Error(std::move(text)));
  }
  co_return std::move(stream);
}

// The file the body goes into: new, beside the final name in the same folder, so only a file
// whose digest matched ever carries that name.
core::Result<platform::DownloadFile, AttemptError> create_part_file(const PlacedFile& place,
                                                                    const std::string& file_name,
                                                                    const std::string& label) {
  const std::string part_name = part_path(place.name).string();
  auto created = platform::create_download_file(*place.folder, part_name);
  if (!created) {
    QLOG_ERROR("'{}': failed to create file '{}'. {}: {}", file_name,
               (place.path.parent_path() / part_name).string(), label, created.error().display());
    return fail_attempt(std::move(created).error());
  }
  return std::move(*created);
}

// The error of a download that would eat into the free space kept for the store and the log.
core::Error out_of_room(const std::string& file_name, const core::Error& cause) {
  return core::Error(fmt::format("'{}': download stopped", file_name), cause);
}

// The length the response head announces, 0 when it announces none (or nonsense: the body then
// shows its length as it arrives).
std::uint64_t announced_length(const net::Response& head) {
  const std::string* text = net::find_header(head.headers, "Content-Length");
  if (text == nullptr) return 0;
  std::uint64_t n = 0;
  for (const char c : *text) {
    if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Drains the body into `file` and gives its SHA-256. The body is read on the connection's strand
// in pieces; each piece is written and hashed on two threads of their own while the next ones
// are received, so the download runs at the pace of the slowest of receiving, writing and
// hashing rather than of their sum. A body that would eat into the free space kept on the disk
// (an endless one, say) is stopped there.
core::Task<core::Result<core::crypto::Sha256Digest, AttemptError>> receive_body(
    net::ResponseStream& stream, platform::DownloadFile& file, platform::SpaceBudget& budget,
    std::string file_name, std::string label) {
  core::crypto::Sha256 digest;
  core::Status write_failure;
  bool out_of_space = false;
  std::atomic<bool> write_failed{false};
  PieceWorker hasher([&digest](std::string_view piece) { digest.update(piece); }, kBodyPieces);
  PieceWorker writer(
      [&write_failure, &out_of_space, &write_failed, &file, &budget](std::string_view piece) {
        if (write_failed.load(std::memory_order_relaxed)) return;
        core::Status written = budget.take(piece.size());
        out_of_space = !written;
        if (written) written = file.append(piece);
        if (!written) {
          write_failure = std::move(written);
          write_failed.store(true, std::memory_order_release);
        }
      },
      kBodyPieces);
  auto sink = [&write_failed, &hasher, &writer](std::string_view piece) {
    if (write_failed.load(std::memory_order_acquire)) return false;
    hasher.hand(piece);
    writer.hand(piece);
    return true;
  };
  auto draining = stream.read_body(sink, kBodyPieceSize, kBodyPieces);
  auto drained = co_await std::move(draining);
  writer.finish();
  hasher.finish();
  if (out_of_space) {
    QLOG_ERROR("'{}': download stopped, the disk is nearly full. {}: {}", file_name, label,
               write_failure.error().display());
    co_return fail_attempt(out_of_room(file_name, write_failure.error()));
  }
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
  co_return digest.finish();
}

// One attempt.
core::Task<AttemptResult> download_file(net::HttpClient client, std::string url,
                                        std::string file_name, platform::HeldFolder dir,
                                        std::string hash, std::string label) {
  if (auto checked = check_request(url, file_name, hash, label); !checked) {
    co_return core::fail(std::move(checked).error());
  }
  auto place_job = [dir, file_name]() { return place_of(dir, file_name); };
  auto placed = co_await files::on_blocking_pool<core::Result<PlacedFile>>(std::move(place_job));
  if (!placed) {
    core::Error err = std::move(placed).error();
    QLOG_ERROR("'{}': failed to create dir '{}'. {}: {}", file_name,
               (dir.path / file_name).parent_path().string(), label, err.display());
    co_return fail_attempt(std::move(err));
  }
  const PlacedFile place = std::move(*placed);
  if (already_present(place, hash)) {
    QLOG_DEBUG("'{}': file already exists, skipping download. {}", file_name, label);
    co_return Attempt{Outcome::AlreadyPresent, place};
  }

  QLOG_DEBUG("'{}': downloading file from: '{}' as '{}'. {}", file_name, shown_url(url),
             place.path.string(), label);
  auto requested = co_await request_body(client, url, file_name, label);
  if (!requested) co_return core::fail(std::move(requested).error());
  net::ResponseStream stream = std::move(*requested);
  // A body announced larger than the disk can spare is not started.
  platform::SpaceBudget budget(*place.folder);
  if (auto fits = budget.check(announced_length(stream.head())); !fits) {
    QLOG_ERROR("'{}': download stopped, the disk is nearly full. {}: {}", file_name, label,
               fits.error().display());
    co_return fail_attempt(out_of_room(file_name, fits.error()));
  }
  auto part = create_part_file(place, file_name, label);
  if (!part) co_return core::fail(std::move(part).error());
  platform::DownloadFile file = std::move(*part);

  auto received = co_await receive_body(stream, file, budget, file_name, label);
  if (!received) co_return core::fail(std::move(received).error());
  if (!digest_matches(*received, hash)) {
    std::string text = fmt::format("'{}': file does not match asset hash", file_name);
    QLOG_ERROR("{}: {}", label, text);
    co_return fail_attempt(core::Error(std::move(text)));
  }
  if (auto moved = file.finish_as(place.name); !moved) {
    QLOG_ERROR("'{}': failed to move the download to '{}'. {}: {}", file_name, place.path.string(),
               label, moved.error().display());
    co_return fail_attempt(std::move(moved).error());
  }
  co_return Attempt{Outcome::Downloaded, place};
}

}  // namespace

core::Result<bool> file_matches_hash(const fs::path& path, std::string_view expected) {
  core::crypto::Sha256 digest;
  core::Status read = platform::read_file_in_pieces(
      path, kHashBufferSize, [&digest](std::string_view piece) { digest.update(piece); });
  if (!read) return core::fail(std::move(read).error());
  const auto sum = digest.finish();
  return digest_matches(sum, expected);
}

core::Task<core::Result<PlacedFile>> download_asset_in(net::HttpClient client, std::string url,
                                                       std::string file_name,
                                                       platform::HeldFolder dir, std::string hash,
                                                       std::string label) {
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    AttemptResult result = co_await download_file(client, url, file_name, dir, hash, label);
    const std::string took =
        model::timing::format_duration(std::chrono::steady_clock::now() - started);
    if (result) {
      if (result->outcome == Outcome::Downloaded) {
        QLOG_INFO("'{}' download took {}. {}", file_name, took, label);
      }
      co_return std::move(result->file);
    }
    AttemptError& err = result.error();
    if (err.transport) {
      QLOG_DEBUG("'{}' download attemp {}/{} failed, it took {}. {}: {}", file_name, attempt,
                 kMaxAttempts, took, label, err.error.display());
      continue;
    }
    QLOG_ERROR("'{}' download failed, it took {}. {}: {}", file_name, took, label,
               err.error.display());
    co_return core::fail(std::move(err.error));
  }
  co_return core::fail(fmt::format("Download retries exhausted for {}", file_name));
}

core::Task<core::Result<fs::path>> download_asset(net::HttpClient client, std::string url,
                                                  std::string file_name, fs::path dir,
                                                  std::string hash, std::string label) {
  const auto started = std::chrono::steady_clock::now();
  auto failed = [&](const core::Error& err) {
    QLOG_ERROR("'{}' download failed, it took {}. {}: {}", file_name,
               model::timing::format_duration(std::chrono::steady_clock::now() - started), label,
               err.display());
  };
  // A request that cannot be made touches nothing on disk.
  if (auto checked = check_request(url, file_name, hash, label); !checked) {
    core::Error err = std::move(checked).error().error;
    failed(err);
    co_return core::fail(std::move(err));
  }
  // The folder is the caller's own path (the agent's Updates folder): made when missing, then
  // held for the download.
  auto open_job = [dir]() -> core::Result<platform::Folder> {
    if (auto made = platform::files::create_folders(dir); !made) return core::fail(made.error());
    return platform::open_folder(dir);
  };
  auto opened =
      co_await files::on_blocking_pool<core::Result<platform::Folder>>(std::move(open_job));
  if (!opened) {
    core::Error err = std::move(opened).error();
    failed(err);
    co_return core::fail(std::move(err));
  }
  platform::HeldFolder held{dir, std::make_shared<const platform::Folder>(std::move(*opened))};
  auto placed = co_await download_asset_in(std::move(client), std::move(url), std::move(file_name),
                                           std::move(held), std::move(hash), std::move(label));
  if (!placed) co_return core::fail(std::move(placed).error());
  co_return std::move(placed->path);
}

}  // namespace quarn::system::files
