#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/event_log.h"
#include "platform/local_time.h"
#include "platform/os_error.h"

namespace quarn::platform {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";
constexpr int kFacilityDaemon = 3;
// The most of a message the syslog form sends when the whole would not fit in one datagram.
constexpr std::size_t kSyslogCut = 64 * 1024;

struct Target {
  std::string path;
  SystemLogForm form;
};

SystemLogForm form_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  return name == "socket" ? SystemLogForm::Journal : SystemLogForm::Syslog;
}

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return fail(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// 0 when a datagram socket at `path` takes connections, else the errno.
int reachable(const std::string& path) {
  auto addr = address_of(path);
  if (!addr) return ENAMETOOLONG;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

void append_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One field of a journal entry: "NAME=value\n", or for a value holding a line break (or a NUL)
// the name, a line break, the value's length as 64-bit little-endian, the value and a line break.
void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (value.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos) {
    out.push_back('=');
    out.append(value);
  } else {
    out.push_back('\n');
    append_le64(out, value.size());
    out.append(value);
  }
  out.push_back('\n');
}

// "Mmm dd hh:mm:ss" in local time, the day padded with a space, as syslog() writes it.
std::string syslog_timestamp() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = local_calendar_time(std::time(nullptr));
  return fmt::format("{} {:2} {:02}:{:02}:{:02}", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cut_whole(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

EventSource::EventSource(int fd, std::string source, std::string socket, SystemLogForm form)
    : fd_(fd), source_(std::move(source)), socket_(std::move(socket)), form_(form) {}

Result<std::unique_ptr<EventSource>> EventSource::register_source(std::string_view name) {
  std::string source(name);
  while (!source.empty() && source.back() == '\0') source.pop_back();

  Target target;
  const char* env = std::getenv("KIV_EVENT_LOG_SOCKET");
  if (env != nullptr && *env != '\0') {
    target = {env, form_of(env)};
  } else if (reachable(kJournalSocket) == 0) {
    target = {kJournalSocket, SystemLogForm::Journal};
  } else {
    target = {kSyslogSocket, SystemLogForm::Syslog};
  }
  if (const int err = reachable(target.path); err != 0) return fail(os_error_text(err));

  // Not connected: each record is addressed on its own, so a system log that restarts (and
  // binds its socket anew) keeps receiving.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  if (target.form == SystemLogForm::Journal) {
    // Room for large entries in one datagram, as the journal's own client library asks; without
    // the privilege to force it, as much as the system allows.
    const int size = 8 * 1024 * 1024;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
      // The default buffer stays: an entry too large for it goes through a memory file instead.
    }
  }
  return std::unique_ptr<EventSource>(
      new EventSource(fd, std::move(source), std::move(target.path), target.form));
}

std::string EventSource::destination() const {
  if (socket_ == kJournalSocket || socket_ == kSyslogSocket) {
    return "the system log (journalctl -t " + source_ + ")";
  }
  if (form_ == SystemLogForm::Journal) {
    return "the journal socket " + socket_ + " (source " + source_ + ")";
  }
  return "the system-log socket " + socket_ + " (source " + source_ + ")";
}

EventSource::~EventSource() {
  if (fd_ >= 0) ::close(fd_);
}

int EventSource::priority(const EventRecord& record) {
  switch (record.type) {
    case EventType::Error:
      return 3;
    case EventType::Warning:
      return 4;
    default:
      return record.verbose ? 7 : 6;
  }
}

std::string EventSource::journal_entry(std::string_view source, const EventRecord& record) {
  std::string out;
  out.reserve(record.message.size() + record.origin.size() + source.size() + 128);
  append_field(out, "PRIORITY", std::to_string(priority(record)));
  append_field(out, "SYSLOG_FACILITY", std::to_string(kFacilityDaemon));
  append_field(out, "SYSLOG_IDENTIFIER", source);
  append_field(out, "KIV_EVENT_ID", fmt::format("0x{:08X}", record.id));
  if (!record.origin.empty()) append_field(out, "KIV_LOG_TARGET", record.origin);
  append_field(out, "MESSAGE", record.message);
  return out;
}

std::string EventSource::syslog_line(std::string_view source, const EventRecord& record) {
  return fmt::format("<{}>{} {}[{}]: {}", kFacilityDaemon * 8 + priority(record),
                     syslog_timestamp(), source, ::getpid(), record.message);
}

bool EventSource::send_journal(const std::string& entry) {
  auto addr = address_of(socket_);
  if (!addr) return false;
  const auto* to = reinterpret_cast<const sockaddr*>(&*addr);
  if (::sendto(fd_, entry.data(), entry.size(), MSG_NOSIGNAL, to, sizeof(*addr)) ==
      static_cast<ssize_t>(entry.size())) {
    return true;
  }
  if (errno != EMSGSIZE && errno != ENOBUFS) return false;

  // Too large for one datagram: the journal takes the entry from a sealed memory file whose
  // descriptor comes with an empty datagram.
  const int mem = ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (mem < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < entry.size();) {
    const ssize_t n = ::write(mem, entry.data() + at, entry.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  ok = ok &&
       ::fcntl(mem, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (ok) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(to);
    mh.msg_namelen = sizeof(*addr);
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&mh);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &mem, sizeof(int));
    ok = ::sendmsg(fd_, &mh, MSG_NOSIGNAL) >= 0;
  }
  ::close(mem);
  return ok;
}

bool EventSource::report(const EventRecord& record) {
  if (form_ == SystemLogForm::Journal) return send_journal(journal_entry(source_, record));

  auto addr = address_of(socket_);
  if (!addr) return false;
  const auto* to = reinterpret_cast<const sockaddr*>(&*addr);
  std::string line = syslog_line(source_, record);
  if (::sendto(fd_, line.data(), line.size(), MSG_NOSIGNAL, to, sizeof(*addr)) ==
      static_cast<ssize_t>(line.size())) {
    return true;
  }
  if (errno != EMSGSIZE) return false;
  // Larger than a datagram may be: the start of the message rather than nothing.
  EventRecord cut = record;
  cut.message = cut_whole(record.message, kSyslogCut);
  line = syslog_line(source_, cut);
  return ::sendto(fd_, line.data(), line.size(), MSG_NOSIGNAL, to, sizeof(*addr)) ==
         static_cast<ssize_t>(line.size());
}

}  // namespace quarn::platform
