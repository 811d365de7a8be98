#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/data_dir.h"
#include "platform/event_log_source.h"
#include "platform/os_error.h"

namespace quarn::platform::event_log_source {

namespace fs = std::filesystem;

namespace {

struct Subscription {
  pugi::xpath_query query;
  Callback callback;
};

struct Channel {
  fs::path folder;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  // Files that must not be read by a rescan: those present when the channel was first watched,
  // and those read but not deletable, by inode number and name.
  std::set<std::pair<ino_t, std::string>> passed_over;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A channel path names a folder below the event log's: relative, without "." or ".." parts.
bool channel_path_ok(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (const auto& part : fs::path(std::string(path))) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

SubscribeError refused(std::uint32_t code) { return {code, error_text(code)}; }

bool hidden(std::string_view name) { return name.empty() || name.front() == '.'; }

}  // namespace

std::string error_text(std::uint32_t code) {
  switch (code) {
    case kAccessDenied:
      return "Access is denied. (5)";
    case kInvalidQuery:
      return "The specified query is invalid. (15001)";
    case kChannelNotFound:
      return "The specified channel could not be found. (15007)";
    default:
      return os_error_text(static_cast<int>(code));
  }
}

fs::path default_folder() {
  if (const char* env = std::getenv("KIV_EVENT_LOG_DIR"); env != nullptr && *env != '\0') {
    return fs::path(env);
  }
  return data_dir::root() / "EventLog";
}

struct Session::Impl {
  fs::path root;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards `channels` and the start of `thread`
  std::map<int, Channel> channels;
  std::thread thread;

  void stop() {
    stopping = true;
    if (stop_fd >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
    }
  }

  ~Impl() {
    stop();
    if (thread.joinable()) thread.join();
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  Result<void, SubscribeError> open_fds() {
    if (inotify_fd >= 0) return {};
    inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0)
      return fail(SubscribeError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
    stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0)
      return fail(SubscribeError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
    return {};
  }

  void run() {
    pthread_setname_np(pthread_self(), "event-log");
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopping) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n && !stopping;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost while the subscribers held the source back: every file still in a
          // channel folder is one not yet read.
          rescan_all();
          continue;
        }
        if ((ev->mask & IN_IGNORED) != 0) {
          std::lock_guard<std::mutex> lock(mu);
          channels.erase(ev->wd);
          continue;
        }
        if (ev->len == 0 || (ev->mask & IN_ISDIR) != 0) continue;
        const std::string name(ev->name);
        if (hidden(name)) continue;
        process(ev->wd, name);
      }
    }
  }

  void rescan_all() {
    std::vector<int> wds;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& [wd, ch] : channels) wds.push_back(wd);
    }
    for (int wd : wds) {
      fs::path folder;
      std::set<std::pair<ino_t, std::string>> passed_over;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = channels.find(wd);
        if (it == channels.end()) continue;
        folder = it->second.folder;
        passed_over = it->second.passed_over;
      }
      struct Entry {
        fs::file_time_type when;
        std::string name;
      };
      std::vector<Entry> entries;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::error_code ec2;
        const std::string name = e.path().filename().string();
        if (hidden(name) || !e.is_regular_file(ec2)) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || passed_over.contains({st.st_ino, name}))
          continue;
        entries.push_back({e.last_write_time(ec2), name});
      }
      std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.when != b.when ? a.when < b.when : a.name < b.name;
      });
      for (const auto& e : entries) {
        if (stopping) return;
        process(wd, e.name);
      }
    }
  }

  // Reads the file at most once, hands it to each subscription of the channel whose query
  // matches, then deletes it.
  void process(int wd, const std::string& name) {
    fs::path folder;
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = channels.find(wd);
      if (it == channels.end()) return;
      folder = it->second.folder;
      subs = it->second.subscriptions;
    }
    const fs::path path = folder / name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return;  // gone already (read by a rescan), or not a file we may follow
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    Result<std::string> rendered = read_all(fd.get(), st);
    const Result<std::string>* text = &rendered;
    pugi::xml_document doc;
    bool xml = false;
    if (rendered) {
      xml = static_cast<bool>(doc.load_buffer(rendered->data(), rendered->size(),
                                              pugi::parse_default, pugi::encoding_auto));
    }
    for (const auto& sub : subs) {
      if (stopping) return;  // unread: the file stays
      // What cannot be rendered or read as XML goes to every subscription: it is reported there
      // rather than lost without a word.
      bool wanted = !rendered || !xml;
      if (!wanted) {
        try {
          wanted = sub->query.evaluate_boolean(doc);
        } catch (const std::exception&) {
          wanted = false;  // an allocation failure inside the evaluation
        }
      }
      if (!wanted) continue;
      Notification n;
      n.action = NotifyAction::Deliver;
      n.render = [text] { return *text; };
      (void)sub->callback(n);
    }
    if (stopping) return;  // a callback may have refused it on the way out: the file stays
    remove(wd, path, st);
  }

  static Result<std::string> read_all(int fd, const struct stat& st) {
    if (st.st_size > static_cast<off_t>(kMaxEventBytes)) {
      return fail(fmt::format("the event is larger than {} bytes", kMaxEventBytes));
    }
    std::string out;
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
      if (out.size() > kMaxEventBytes) {
        return fail(fmt::format("the event is larger than {} bytes", kMaxEventBytes));
      }
    }
    return out;
  }

  // Deletes the file just read, unless another file has taken its name meanwhile (that one is
  // a new event with its own notification).
  void remove(int wd, const fs::path& path, const struct stat& read) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return;
    if (now.st_ino != read.st_ino || now.st_dev != read.st_dev) return;
    if (::unlink(path.c_str()) == 0) return;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = channels.find(wd); it != channels.end()) {
      it->second.passed_over.emplace(read.st_ino, path.filename().string());
    }
  }
};

Session::Session(fs::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(folder);
}

Session::~Session() = default;

void Session::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stop();
}

Result<void, SubscribeError> Session::subscribe(std::string_view channel_path,
                                                std::string_view query, Callback callback) {
  if (!channel_path_ok(channel_path)) return fail(refused(kChannelNotFound));
  const fs::path folder = impl_->root / fs::path(std::string(channel_path));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == EACCES) return fail(refused(kAccessDenied));
    return fail(refused(kChannelNotFound));
  }
  if (!S_ISDIR(st.st_mode)) return fail(refused(kChannelNotFound));
  if (::access(folder.c_str(), R_OK | X_OK) != 0) return fail(refused(kAccessDenied));

  auto sub = std::make_shared<Subscription>();
  try {
    sub->query = pugi::xpath_query(std::string(query).c_str());
  } catch (const std::exception&) {
    return fail(refused(kInvalidQuery));
  }
  if (!sub->query) return fail(refused(kInvalidQuery));
  sub->callback = std::move(callback);

  std::lock_guard<std::mutex> lock(impl_->mu);
  if (auto st2 = impl_->open_fds(); !st2) return st2;
  const int wd = ::inotify_add_watch(impl_->inotify_fd, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd < 0) {
    if (errno == EACCES) return fail(refused(kAccessDenied));
    if (errno == ENOENT || errno == ENOTDIR) return fail(refused(kChannelNotFound));
    return fail(SubscribeError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
  }
  auto [it, fresh] = impl_->channels.try_emplace(wd);
  if (fresh) {
    it->second.folder = folder;
    // Only events written from now on count: what lies there already is never read.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      struct stat est {};
      if (::lstat(e.path().c_str(), &est) == 0) {
        it->second.passed_over.emplace(est.st_ino, e.path().filename().string());
      }
    }
  }
  it->second.subscriptions.push_back(std::move(sub));
  if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return {};
}

}  // namespace quarn::platform::event_log_source
