#include <dirent.h>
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
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/data_dir.h"
#include "platform/descriptors_linux.h"
#include "platform/event_log_source.h"
#include "platform/os_error.h"

namespace quarn::platform::event_log_source {

namespace fs = std::filesystem;
using descriptors::Fd;

namespace {

using Clock = std::chrono::steady_clock;

// How often the path of a dropped channel folder is looked up again.
constexpr std::chrono::seconds kLookAgain(2);
// The most files one pass of a rescan lists before reading them: a folder filled faster than
// the job takes its events never makes the listing itself grow without bound.
constexpr std::size_t kRescanBatch = 1024;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A name that leaves the folder (deleted or moved away) is forgotten: whoever writes to a channel
// folder can make and remove names without end, and what the source remembers of them must not
// grow with that.
constexpr std::uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// The files passed over with a log line of their own (a hard link, a file too large to be an
// event): at most `kToldPerMinute` a channel in a minute; beyond them one line a minute counts
// the rest, so a writer making such files without end cannot fill the agent's log.
constexpr std::chrono::minutes kTellWindow(1);

struct Subscription {
  pugi::xpath_query query;
  Callback callback;
};

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// Files that must not be read by a rescan: those present when the channel folder was found, and
// those left unread or not deletable: by name, the inode that name had. A name is forgotten once
// it leaves the folder, or when a rescan does not find it there with that inode.
using PassedOver = std::unordered_map<std::string, ino_t>;

struct Channel {
  std::vector<std::string> parts;  // the channel path below the event log's folder
  std::string name;                // the parts joined with "/", as reports name the channel
  Fd folder;                       // not open while the channel is lost
  FolderId id;
  int wd = -1;
  bool lost = false;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  PassedOver passed_over;
  // The current minute of log lines about passed-over files, of the source's thread alone: when
  // it ends, the lines told in it and the count of those not told.
  Clock::time_point tell_until{};
  unsigned told = 0;
  std::uint64_t untold = 0;
};

// The parts of a channel path naming a folder below the event log's: relative, without "." or
// ".." parts; empty parts (doubled or trailing separators) are dropped.
std::optional<std::vector<std::string>> channel_parts(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  for (const auto& part : fs::path(std::string(path))) {
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part.string());
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

SubscribeError refused(std::uint32_t code) { return {code, error_text(code)}; }

bool hidden(std::string_view name) { return name.empty() || name.front() == '.'; }

struct Opened {
  Fd fd;
  int err = 0;  // errno of the step that failed; 0 when open
};

// Opens the channel folder from the event log's folder one part at a time, never following a
// link: a link on the way fails with ELOOP (or ENOTDIR), whoever put it there.
Opened open_channel_folder(const fs::path& root, const std::vector<std::string>& parts) {
  Opened out;
  Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.is_open()) {
    out.err = errno;
    return out;
  }
  for (const auto& part : parts) {
    Fd next(::openat(at.get(), part.c_str(), kFolderFlags));
    if (!next.is_open()) {
      out.err = errno;
      return out;
    }
    at = std::move(next);
  }
  out.fd = std::move(at);
  return out;
}

std::optional<FolderId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The errors that mean the path leads to no folder (any more), as opposed to a failure to look.
bool no_folder_there(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Every entry of the folder, through its descriptor. `each(name)` returns false to stop. True
// when the whole folder was listed.
template <class Each>
bool list_folder(int dir, Each each) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool whole = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      whole = errno == 0;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!each(std::string(name))) {
      whole = false;
      break;
    }
  }
  ::closedir(d);
  return whole;
}

// Everything the folder holds now; none when it cannot be listed whole (errno tells why), since
// what was left out would later be read as new.
std::optional<PassedOver> everything_in(int dir) {
  PassedOver out;
  errno = 0;
  const bool whole = list_folder(dir, [&](const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out[name] = st.st_ino;
    return true;
  });
  if (!whole) {
    if (errno == 0) errno = EIO;
    return std::nullopt;
  }
  return out;
}

bool passed_over_here(const PassedOver& passed_over, const std::string& name, ino_t ino) {
  const auto it = passed_over.find(name);
  return it != passed_over.end() && it->second == ino;
}

std::string watch_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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
  Report report;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::atomic<bool> stopping{false};
  // Guards `channels` and the start of `thread`. Only the source's thread drops, finds again or
  // closes a channel folder, so it uses a folder's descriptor outside the lock.
  std::mutex mu;
  // By name; never erased, so a pointer to a channel stays valid for the session's life.
  std::map<std::string, Channel> channels;
  Clock::time_point next_look{};  // of the source's thread alone
  std::thread thread;

  void stop() {
    stopping = true;
    if (stop_fd >= 0) {
      const std::uint64_t one = 1;
      if (::write(stop_fd, &one, sizeof one) != sizeof one) {
        // Refused only when the counter is full: the thread has been woken already.
      }
    }
  }

  ~Impl() {
    stop();
    if (thread.joinable()) thread.join();
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void tell(const std::string& message) const {
    if (report) report(message);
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

  // Watches exactly the folder held open: its path may lead elsewhere by now.
  int watch(const Fd& folder) const {
    return ::inotify_add_watch(inotify_fd, watch_path(folder.get()).c_str(), kWatchMask);
  }

  bool any_lost() {
    std::lock_guard<std::mutex> lock(mu);
    return std::any_of(channels.begin(), channels.end(),
                       [](const auto& entry) { return entry.second.lost; });
  }

  void run() {
    pthread_setname_np(pthread_self(), "event-log");
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopping) {
      std::optional<Clock::time_point> wake = next_count_line();
      if (any_lost() && (!wake || next_look < *wake)) wake = next_look;
      int timeout = -1;
      if (wake) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
      }
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (ready > 0 && fds[0].revents != 0) read_notifications(buf, sizeof buf);
      if (!stopping && Clock::now() >= next_look && any_lost()) find_lost();
      if (!stopping) tell_counts(Clock::now());
    }
  }

  std::vector<Channel*> all_channels() {
    std::vector<Channel*> out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [name, ch] : channels) out.push_back(&ch);
    return out;
  }

  // When the first minute that holds untold lines ends.
  std::optional<Clock::time_point> next_count_line() {
    std::optional<Clock::time_point> out;
    for (const Channel* ch : all_channels()) {
      if (ch->untold != 0 && (!out || ch->tell_until < *out)) out = ch->tell_until;
    }
    return out;
  }

  // Ends the minutes that are over: a channel with lines not told gets one line counting them.
  void tell_counts(Clock::time_point now) {
    for (Channel* ch : all_channels()) {
      if (ch->tell_until > now) continue;
      if (ch->untold != 0) {
        tell(fmt::format(
            "Event log channel folder {}: {} more files passed over in the last minute (left "
            "unread or deleted unread), not logged one by one",
            ch->name, ch->untold));
      }
      ch->told = 0;
      ch->untold = 0;
    }
  }

  // A line about one file passed over: told while the channel's minute has room, else counted.
  void tell_passed_over(Channel& ch, const std::string& message) {
    const auto now = Clock::now();
    if (now >= ch.tell_until) {
      tell_counts(now);
      ch.tell_until = now + kTellWindow;
    }
    if (ch.told < kToldPerMinute) {
      ++ch.told;
      tell(message);
    } else {
      ++ch.untold;
    }
  }

  void read_notifications(char* buf, std::size_t size) {
    const ssize_t n = ::read(inotify_fd, buf, size);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n && !stopping;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost while the subscribers held the source back: every file still in a
        // channel folder is one not yet read.
        rescan_all();
        continue;
      }
      if ((ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) != 0) {
        lose_watch(ev->wd);
        continue;
      }
      if (ev->len == 0) continue;
      const std::string name(ev->name);
      if ((ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        forget(ev->wd, name);
        continue;
      }
      if ((ev->mask & IN_ISDIR) != 0) continue;
      if (hidden(name)) continue;
      // A file left for later (the source stops, or its folder could not be checked) stays where
      // the next rescan finds it.
      process(ev->wd, name);
    }
  }

  std::vector<Channel*> channels_of(int wd) {
    std::vector<Channel*> out;
    if (wd < 0) return out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [name, ch] : channels) {
      if (!ch.lost && ch.wd == wd) out.push_back(&ch);
    }
    return out;
  }

  void lose_watch(int wd) {
    for (Channel* ch : channels_of(wd)) lose(*ch);
  }

  // Removes the watch `wd` unless a channel other than `except` still reads through it (two
  // paths can lead to one folder). Under `mu`.
  void unwatch_unless_shared(int wd, const Channel* except = nullptr) {
    const bool shared = std::any_of(channels.begin(), channels.end(), [&](const auto& entry) {
      return &entry.second != except && !entry.second.lost && entry.second.wd == wd;
    });
    if (!shared && ::inotify_rm_watch(inotify_fd, wd) != 0) {
      // Refused only for a watch the system has dropped already, with its folder.
    }
  }

  // Drops the channel's folder: nothing in it is read any more. Its path is looked up again at
  // once and then every few seconds.
  void lose(Channel& ch) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ch.lost) return;
      ch.lost = true;
      unwatch_unless_shared(ch.wd, &ch);
      ch.wd = -1;
      ch.folder.reset();
    }
    tell(fmt::format(
        "Event log channel folder {} was moved or removed; its events are not read until a "
        "folder is found at its path again",
        ch.name));
    next_look = Clock::now();
  }

  void find_lost() {
    std::vector<Channel*> lost;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [name, ch] : channels) {
        if (ch.lost) lost.push_back(&ch);
      }
    }
    for (Channel* ch : lost) find_again(*ch);
    next_look = Clock::now() + kLookAgain;
  }

  // A folder found at a dropped channel's path is a new one: what lies in it already is left
  // alone, as at the first subscription.
  void find_again(Channel& ch) {
    Opened opened = open_channel_folder(root, ch.parts);
    if (!opened.fd.is_open()) return;
    const auto id = id_of(opened.fd.get());
    if (!id) return;
    const int wd = watch(opened.fd);
    if (wd < 0) return;
    std::optional<PassedOver> present = everything_in(opened.fd.get());
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!present) {
        // Looked for again in a while, like a folder not found.
        unwatch_unless_shared(wd, &ch);
        return;
      }
      ch.folder = std::move(opened.fd);
      ch.id = *id;
      ch.wd = wd;
      ch.lost = false;
      ch.passed_over = std::move(*present);
    }
    tell(fmt::format(
        "Event log channel folder {} found again; events written to it from now on are read",
        ch.name));
  }

  enum class Place { Same, Elsewhere, Unknown };

  // Whether the channel's path still leads to the folder held open: a folder moved away (or a
  // folder above it moved, or a link put in the place of one) is no longer the channel's.
  Place still_in_place(const Channel& ch) const {
    const Opened now = open_channel_folder(root, ch.parts);
    if (!now.fd.is_open()) return no_folder_there(now.err) ? Place::Elsewhere : Place::Unknown;
    const auto id = id_of(now.fd.get());
    if (!id) return Place::Unknown;
    return *id == ch.id ? Place::Same : Place::Elsewhere;
  }

  void pass_over(Channel& ch, ino_t ino, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    ch.passed_over[name] = ino;
  }

  // The name has left the folder watched as `wd`: whatever comes under it later is new.
  void forget(int wd, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [n, ch] : channels) {
      if (ch.lost || ch.wd != wd || ch.passed_over.erase(name) == 0) continue;
      // Its table of buckets keeps the size of the most names it ever held: once far fewer are
      // left, a table of their size takes its place.
      PassedOver& names = ch.passed_over;
      if (names.bucket_count() > 1024 && names.size() * 8 < names.bucket_count()) {
        PassedOver(names.begin(), names.end()).swap(names);
      }
    }
  }

  void rescan_all() {
    std::vector<Channel*> all;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [name, ch] : channels) {
        if (!ch.lost) all.push_back(&ch);
      }
    }
    for (Channel* ch : all) {
      if (stopping) return;
      rescan(*ch);
    }
  }

  // Reads every file of the channel folder not passed over, oldest first, in batches of at most
  // `kRescanBatch`.
  void rescan(Channel& ch) {
    struct Entry {
      struct timespec when;
      std::string name;
      bool operator<(const Entry& o) const {
        if (when.tv_sec != o.when.tv_sec) return when.tv_sec < o.when.tv_sec;
        if (when.tv_nsec != o.when.tv_nsec) return when.tv_nsec < o.when.tv_nsec;
        return name < o.name;
      }
    };
    for (;;) {
      int dir = -1;
      int wd = -1;
      PassedOver passed_over;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (ch.lost) return;
        dir = ch.folder.get();
        wd = ch.wd;
        passed_over = ch.passed_over;
      }
      // The oldest `kRescanBatch` candidates, kept as a heap whose top is the newest of them.
      std::vector<Entry> oldest;
      bool more = false;
      // What is remembered and still there; the rest has left the folder unnoticed (its
      // notifications were lost with the others).
      PassedOver still_there;
      const bool whole = list_folder(dir, [&](const std::string& name) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        if (passed_over_here(passed_over, name, st.st_ino)) {
          still_there[name] = st.st_ino;
          return true;
        }
        if (hidden(name) || !S_ISREG(st.st_mode)) return true;
        Entry e{st.st_mtim, name};
        if (oldest.size() < kRescanBatch) {
          oldest.push_back(std::move(e));
          std::push_heap(oldest.begin(), oldest.end());
        } else {
          more = true;
          if (e < oldest.front()) {
            std::pop_heap(oldest.begin(), oldest.end());
            oldest.back() = std::move(e);
            std::push_heap(oldest.begin(), oldest.end());
          }
        }
        return true;
      });
      if (whole) {
        std::lock_guard<std::mutex> lock(mu);
        if (ch.lost) return;
        ch.passed_over = std::move(still_there);
      }
      std::sort_heap(oldest.begin(), oldest.end());
      bool read_any = false;
      for (const auto& e : oldest) {
        if (stopping) return;
        read_any = process(wd, e.name) || read_any;
      }
      // A batch that took nothing would come back the same: the rest waits for the next rescan.
      if (!more || !read_any) return;
    }
  }

  // Reads the file at most once, hands it to each subscription of the channel whose query
  // matches, then deletes it. False when the file was left for later (the source stops, or the
  // folder could not be checked); true when it is dealt with, or gone.
  bool process(int wd, const std::string& name) {
    Channel* ch = nullptr;
    for (Channel* c : channels_of(wd)) {
      switch (still_in_place(*c)) {
        case Place::Same:
          if (ch == nullptr) ch = c;
          break;
        case Place::Elsewhere:
          lose(*c);
          break;
        case Place::Unknown:
          return false;
      }
    }
    if (ch == nullptr) return true;  // not a channel folder any more: none of its files is read

    int dir = -1;
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard<std::mutex> lock(mu);
      dir = ch->folder.get();
      // Every channel this folder serves (two paths can lead to one folder).
      for (auto& [n, c] : channels) {
        if (!c.lost && c.wd == wd) {
          subs.insert(subs.end(), c.subscriptions.begin(), c.subscriptions.end());
        }
      }
    }
    const std::string where = ch->name + "/" + name;

    // O_NONBLOCK keeps a FIFO from holding the open; O_NOCTTY keeps a terminal from becoming the
    // agent's.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.is_open()) {
      // Gone already (read by a rescan), or a link, which is never followed.
      if (errno == ENOENT) return true;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
      pass_over(*ch, st.st_ino, name);
      return true;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
      pass_over(*ch, st.st_ino, name);
      return true;
    }
    if (st.st_nlink > 1) {
      // Its other name may lie anywhere, in a folder this channel's writers cannot read.
      tell_passed_over(
          *ch, fmt::format("Event file {} has another name outside its channel folder; left unread",
                           where));
      pass_over(*ch, st.st_ino, name);
      return true;
    }

    Content content = read_content(fd.get(), st);
    if (content.too_large) {
      const int err = remove(*ch, dir, name, st);
      tell_passed_over(
          *ch, err == 0
                   ? fmt::format("Event file {} is larger than {} bytes; deleted unread", where,
                                 kMaxEventBytes)
                   : fmt::format("Event file {} is larger than {} bytes; left unread, it cannot "
                                 "be deleted: {}",
                                 where, kMaxEventBytes, os_error_text(err)));
      return true;
    }
    Result<std::string> rendered = std::move(content.text);
    if (content.err != 0) rendered = fail(os_error_text(content.err));
    pugi::xml_document doc;
    bool xml = false;
    if (rendered) {
      xml = static_cast<bool>(doc.load_buffer(rendered->data(), rendered->size(),
                                              pugi::parse_default, pugi::encoding_auto));
    }
    const Result<std::string>* text = &rendered;
    for (const auto& sub : subs) {
      if (stopping) return false;  // unread: the file stays
      // What cannot be read or read as XML goes to every subscription: it is reported there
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
      sub->callback(n);  // its answer is not used
    }
    if (stopping) return false;  // a callback may have refused it on the way out: the file stays
    if (const int err = remove(*ch, dir, name, st); err != 0) {
      tell_passed_over(*ch, fmt::format("Event file {} was read but cannot be deleted: {}; it is "
                                        "not read again",
                                        where, os_error_text(err)));
    }
    return true;
  }

  struct Content {
    std::string text;
    bool too_large = false;
    int err = 0;  // errno of a failed read
  };

  // The whole file, unless it is (or grows) larger than kMaxEventBytes: no more than that is
  // ever read.
  static Content read_content(int fd, const struct stat& st) {
    Content out;
    if (st.st_size > static_cast<off_t>(kMaxEventBytes)) {
      out.too_large = true;
      return out;
    }
    char chunk[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.err = errno;
        return out;
      }
      if (n == 0) return out;
      out.text.append(chunk, static_cast<std::size_t>(n));
      if (out.text.size() > kMaxEventBytes) {
        out.text = {};
        out.too_large = true;
        return out;
      }
    }
  }

  // Deletes the file just read from the folder it was read in, unless another file has taken
  // its name meanwhile (that one is a new event with its own notification). A file that cannot
  // be deleted is passed over. Gives the errno of a failed deletion, else 0.
  int remove(Channel& ch, int dir, const std::string& name, const struct stat& read) {
    struct stat now {};
    if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (now.st_ino != read.st_ino || now.st_dev != read.st_dev) return 0;
    if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
    const int err = errno;
    pass_over(ch, read.st_ino, name);
    return err;
  }
};

Session::Session(fs::path folder, Report report) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(folder);
  impl_->report = std::move(report);
}

Session::~Session() = default;

void Session::stop() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stop();
}

Result<void, SubscribeError> Session::subscribe(std::string_view channel_path,
                                                std::string_view query, Callback callback) {
  const auto parts = channel_parts(channel_path);
  if (!parts) return fail(refused(kChannelNotFound));
  Opened opened = open_channel_folder(impl_->root, *parts);
  if (!opened.fd.is_open()) {
    if (opened.err == EACCES) return fail(refused(kAccessDenied));
    return fail(refused(kChannelNotFound));
  }
  if (::faccessat(opened.fd.get(), ".", R_OK | X_OK, 0) != 0) return fail(refused(kAccessDenied));
  const auto id = id_of(opened.fd.get());
  if (!id) return fail(SubscribeError{static_cast<std::uint32_t>(errno), os_error_text(errno)});

  auto sub = std::make_shared<Subscription>();
  try {
    sub->query = pugi::xpath_query(std::string(query).c_str());
  } catch (const std::exception&) {
    return fail(refused(kInvalidQuery));
  }
  if (!sub->query) return fail(refused(kInvalidQuery));
  sub->callback = std::move(callback);

  std::lock_guard<std::mutex> lock(impl_->mu);
  if (auto st = impl_->open_fds(); !st) return st;
  const std::string name = joined(*parts);
  auto it = impl_->channels.find(name);
  if (it == impl_->channels.end()) {
    const int wd = impl_->watch(opened.fd);
    if (wd < 0) {
      if (errno == EACCES) return fail(refused(kAccessDenied));
      if (errno == ENOENT || errno == ENOTDIR) return fail(refused(kChannelNotFound));
      return fail(SubscribeError{static_cast<std::uint32_t>(errno), os_error_text(errno)});
    }
    Channel ch;
    ch.parts = *parts;
    ch.name = name;
    ch.id = *id;
    ch.wd = wd;
    // Only events written from now on count: what lies there already is never read.
    std::optional<PassedOver> present = everything_in(opened.fd.get());
    if (!present) {
      const int err = errno;
      impl_->unwatch_unless_shared(wd);
      return fail(SubscribeError{static_cast<std::uint32_t>(err), os_error_text(err)});
    }
    ch.passed_over = std::move(*present);
    ch.folder = std::move(opened.fd);
    it = impl_->channels.emplace(name, std::move(ch)).first;
  }
  // A channel already watched keeps its folder; the source itself notices when its path leads
  // elsewhere.
  it->second.subscriptions.push_back(std::move(sub));
  if (!impl_->thread.joinable()) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return {};
}

}  // namespace quarn::platform::event_log_source
