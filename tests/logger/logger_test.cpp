/*
 * Tests the logger's target filter and line format, the size-limited writer that rotates into gzip
 * copies, the platform event source that reports over a local datagram socket, and `init_logger`.
 * The writer tests read back the live file and each `.N.gz` copy to check where a write was cut,
 * how many copies remain and which file modes they carry. `SyslogSink` binds the socket the event
 * source is pointed at through `KIV_EVENT_LOG_SOCKET`, and `journal_fields` splits what arrives
 * there into named fields. `init_logger` installs once per process, so each of its cases runs in a
 * child made by `EXPECT_EXIT`; the parent then reads the files the child left behind.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>

#include "logger/rotating_writer.h"
#include "platform/event_log.h"
#include "support/core/temp_dir.h"

namespace quarn::logger {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file;
using quarn::testing::TempDir;
using quarn::testing::write_file;

// Reads a whole gzip file in 4096-byte chunks. A file that cannot be opened gives a marker naming
// it, so a failing comparison shows which copy is absent.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (f == nullptr) return "<missing " + p.string() + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// The expected results say a target passes when it begins with the given name (so "quarnx" too) or
// with "kiv_"; case matters, and an empty target is refused.
TEST(LogTargetTest, AdmitsOwnModulesOnly) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"quarn::polling", true},
      {"quarn_utils::manifest", true},
      {"quarnx", true},
      {"kiv_something", true},
      {"Quarn::polling", false},
      {"hyper::client", false},
      {"tokio_tungstenite", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(log_target_allowed(c.target, "quarn"), c.allowed);
  }
}

TEST(LogLineTest, ExactFormat) {
  EXPECT_EQ(format_line("2025-03-04T09:15:02", Level::Info, "Registration successful"),
            "2025-03-04T09:15:02 [INFO] -> Registration successful\n");
  EXPECT_EQ(format_line("t", Level::Warn, "w"), "t [WARN] -> w\n");
  // 19 characters with '-', 'T' and ':' at positions 4, 10 and 13, the same shape as the literal
  // stamp used above.
  const std::string ts = format_log_timestamp();
  ASSERT_EQ(ts.size(), 19u) << ts;
  EXPECT_EQ(ts[4], '-');
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[13], ':');
}

// With 90 bytes already on disk and a limit of 100, the 30-byte write is split: 10 bytes fill the
// file to exactly 100, that file is rotated, and the other 20 bytes start the new live file.
TEST(RotatingWriterTest, CutsAtExactlyTheLimit) {
  TempDir dir;
  const fs::path path = dir / "KIVLumoAgent.log";
  write_file(path, std::string(90, 'a'));
  auto w = RotatingWriter::open(path, 100);
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(w->current_size(), 90u);
  ASSERT_TRUE(w->write(std::string(10, 'b') + std::string(20, 'c')));
  EXPECT_EQ(gunzip(dir / "KIVLumoAgent.log.1.gz"), std::string(90, 'a') + std::string(10, 'b'));
  // Only the compressed copy remains; the plain `.1` made during rotation is gone.
  EXPECT_FALSE(fs::exists(dir / "KIVLumoAgent.log.1"));
  EXPECT_EQ(read_file(path), std::string(20, 'c'));
  EXPECT_EQ(w->current_size(), 20u);
}

// With a limit of 64, every rotated copy must hold exactly 64 bytes. Only `.1` through `.10` may
// exist, and together with the live file they must be a contiguous tail of everything written.
TEST(RotatingWriterTest, KeepsTenCompressedRotationsAndAContiguousStream) {
  TempDir dir;
  const fs::path path = dir / "KIVLumoAgent.log";
  auto w = RotatingWriter::open(path, 64);
  ASSERT_TRUE(w);
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string line = "line " + std::to_string(i) + " of the log\n";
    all += line;
    ASSERT_TRUE(w->write(line));
  }
  // A single write larger than the limit spans several files.
  std::string big(300, 'x');
  all += big;
  ASSERT_TRUE(w->write(big));

  std::string kept;
  // Walks from `.10` down to `.1` because the highest number is the oldest copy, so the pieces
  // join in the order they were written.
  for (int n = 10; n >= 1; --n) {
    fs::path gz = dir / ("KIVLumoAgent.log." + std::to_string(n) + ".gz");
    ASSERT_TRUE(fs::exists(gz)) << gz;
    std::string part = gunzip(gz);
    EXPECT_EQ(part.size(), 64u);
    kept += part;
  }
  EXPECT_FALSE(fs::exists(dir / "KIVLumoAgent.log.11.gz"));
  kept += read_file(path);
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
  // Eleven entries means ten gzip copies plus the live log, with no uncompressed rotation left
  // behind.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 11u);
}

// A rotated copy that is a link (planted to have another file's content copied into the log
// folder) or that is gone is not compressed, and no compressed copy is made.
TEST(RotatingWriterTest, GzipFileRefusesALinkedOrMissingSource) {
  TempDir dir;
  write_file(dir / "secret", "not for the log folder");
  // The link takes the place of a rotated copy. The expected reason is the system's text for a
  // refused final link, which shows the open did not follow it.
  fs::create_symlink(dir / "secret", dir / "KIVLumoAgent.log.1");
  struct Case {
    const char* from;
    const char* reason;
  } cases[] = {
      {"KIVLumoAgent.log.1", "Too many levels of symbolic links"},
      {"KIVLumoAgent.log.2", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const fs::path to = dir / (std::string(c.from) + ".gz");
    core::Status st = gzip_file(dir / c.from, to);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "Unable to open " + (dir / c.from).string() + ": " + c.reason);
    EXPECT_FALSE(fs::exists(to));
  }
  // The link's target must be left unread and unchanged.
  EXPECT_EQ(read_file(dir / "secret"), "not for the log folder");
}

// The live log and every rotated copy are the agent's alone, whatever the umask; a link planted in
// the log's place is refused and its target left as it was.
TEST(RotatingWriterTest, LogFilesArePrivateAndLinksAreRefused) {
  TempDir dir;
  const fs::path path = dir / "KIVLumoAgent.log";
  // A umask of 022 would normally allow 0644. Expecting 0600 therefore shows the writer sets the
  // mode itself. Limit 10 and 25 bytes gives 10, 10 and 5: two gzip copies and a live file.
  const mode_t old_mask = ::umask(022);
  {
    auto w = RotatingWriter::open(path, 10);
    ASSERT_TRUE(w) << w.error().display();
    ASSERT_TRUE(w->write(std::string(25, 'x')));
  }
  ::umask(old_mask);
  for (const char* name : {"KIVLumoAgent.log", "KIVLumoAgent.log.1.gz", "KIVLumoAgent.log.2.gz"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky; 0600 means
    // owner read and write only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  const fs::path target = dir / "elsewhere";
  write_file(target, "kept");
  ::chmod(target.c_str(), 0644);
  const fs::path linked = dir / "linked.log";
  fs::create_symlink(target, linked);
  auto refused = RotatingWriter::open(linked, 100);
  ASSERT_FALSE(refused);
  // Only the word "link" is required in the message, not its exact wording.
  EXPECT_NE(refused.error().display().find("link"), std::string::npos) << refused.error().display();
  EXPECT_EQ(read_file(target), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// On reopening, the existing 30 bytes count toward the limit of 50. The next 30 bytes are cut at
// 20: the copy holds 30 '1' plus 20 '2', and the live file holds 10 '2'.
TEST(RotatingWriterTest, ContinuesCountingAfterRestart) {
  TempDir dir;
  const fs::path path = dir / "a.log";
  {
    auto w = RotatingWriter::open(path, 50);
    ASSERT_TRUE(w->write(std::string(30, '1')));
  }
  auto w = RotatingWriter::open(path, 50);
  ASSERT_TRUE(w->write(std::string(30, '2')));
  EXPECT_EQ(gunzip(dir / "a.log.1.gz"), std::string(30, '1') + std::string(20, '2'));
  EXPECT_EQ(read_file(path), std::string(10, '2'));
}

// A regular file used as a folder in the path makes creating "sub" fail, and open must return that
// as an error.
TEST(RotatingWriterTest, UnwritableFolderIsAnErrorNotACrash) {
  TempDir dir;
  write_file(dir / "blocker", "x");
  auto w = RotatingWriter::open(dir / "blocker" / "sub" / "a.log", 100);
  EXPECT_FALSE(w);
}

// A datagram socket that plays the system log.
class SyslogSink {
 public:
  // Binds a Unix datagram socket at `path`. `SO_RCVBUFFORCE` asks for a 32 MiB queue so that
  // reports sent before `drain()` can wait in it. The result is discarded, since without the
  // needed privilege the default size simply stays.
  explicit SyslogSink(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const int size = 32 * 1024 * 1024;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~SyslogSink() { ::close(fd_); }
  // Messages waiting now; a datagram that brings a descriptor (a journal entry too large for a
  // datagram) stands for the content of that file.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    // A 1 MiB receive buffer; large journal entries arrive as a descriptor, not inline.
    std::vector<char> buf(1 << 20);
    for (;;) {
      iovec iov{buf.data(), buf.size()};
      // Control space for exactly one passed descriptor.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      // `MSG_DONTWAIT` makes an empty queue return -1 at once, which ends the loop instead of
      // blocking.
      const ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
      if (n < 0) break;
      std::string text(buf.data(), static_cast<std::size_t>(n));
      if (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // A datagram that carries a descriptor is expected to have no bytes of its own.
        EXPECT_EQ(n, 0);
        // The write seal means the sender can no longer change the memory file's content after
        // sending it.
        EXPECT_EQ(::fcntl(fd, F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
        // Reading through /proc/self/fd opens the received file at its start, independent of the
        // descriptor's own offset.
        text = read_file("/proc/self/fd/" + std::to_string(fd));
        ::close(fd);
      }
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  int fd_;
};

// The fields of one entry of the journal's native protocol ("NAME=value\n", or "NAME\n", the
// value's length as 64-bit little-endian, the value and "\n"); a malformed entry gives a field
// "<malformed>".
std::map<std::string, std::string> journal_fields(const std::string& entry) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < entry.size()) {
    // Each field, in either form, starts with a name line ended by a newline.
    const std::size_t eol = entry.find('\n', at);
    if (eol == std::string::npos) return {{"<malformed>", entry.substr(at)}};
    const std::string line = entry.substr(at, eol - at);
    // Text form, "NAME=value": everything after the first '=' is the value.
    if (const auto eq = line.find('='); eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
      at = eol + 1;
      continue;
    }
    // Binary form: eight length bytes must follow the name's newline, so the value starts at `eol
    // + 9`.
    if (eol + 9 > entry.size()) return {{"<malformed>", line}};
    std::uint64_t size = 0;
    // Little-endian: the loop starts at the highest byte, so bytes 05 00 00 00 00 00 00 00 give a
    // size of 5.
    for (int i = 7; i >= 0; --i)
      size = (size << 8) | static_cast<unsigned char>(entry[eol + 1 + i]);
    const std::size_t value = eol + 9;
    // The value must fit in the entry and be followed by its own newline; otherwise the field is
    // malformed.
    if (value + size + 1 > entry.size() || entry[value + size] != '\n') {
      return {{"<malformed>", line}};
    }
    out[line] = entry.substr(value, size);
    at = value + size + 1;
  }
  return out;
}

// A socket whose file name is "socket" is a journal's and gets the journal's own fields; any
// other is a syslog socket and gets the C library's syslog() line, which the journal reads as
// well. The level decides the priority: a verbose (debug) record gets debug (7).
TEST(EventSourceTest, ReportsInTheFormItsSocketTakes) {
  TempDir dir;
  platform::EventRecord record;
  record.type = platform::EventType::Information;
  record.id = 0x40000004u;
  // Verbose with type Information; the expected priority below is debug (7).
  record.verbose = true;
  record.origin = "quarn::polling";
  record.message = "two\nlines";
  {
    SCOPED_TRACE("journal");
    SyslogSink sink(dir / "socket");
    quarn::testing::ScopedEnv env("KIV_EVENT_LOG_SOCKET", (dir / "socket").string());
    // The name is passed with a trailing NUL, yet `SYSLOG_IDENTIFIER` is expected without it, so
    // the NUL must be cut.
    auto src = platform::EventSource::register_source(std::string("KIVLumoAgent") + '\0');
    ASSERT_TRUE(src) << src.error().display();
    EXPECT_TRUE((*src)->report(record));
    auto msgs = sink.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(journal_fields(msgs[0]), (std::map<std::string, std::string>{
                                           {"PRIORITY", "7"},
                                           {"SYSLOG_FACILITY", "3"},
                                           {"SYSLOG_IDENTIFIER", "KIVLumoAgent"},
                                           {"KIV_EVENT_ID", "0x40000004"},
                                           {"KIV_LOG_TARGET", "quarn::polling"},
                                           {"MESSAGE", "two\nlines"},
                                       }));
    EXPECT_EQ((*src)->destination(),
              "the journal socket " + (dir / "socket").string() + " (source KIVLumoAgent)");

    // An entry larger than a datagram may be comes in a sealed memory file.
    const std::string big(12 << 20, 'b');
    record.message = big;
    EXPECT_TRUE((*src)->report(record));
    msgs = sink.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(journal_fields(msgs[0])["MESSAGE"], big);
    // Restored so the syslog case starts from the same two-line message.
    record.message = "two\nlines";
  }
  {
    SCOPED_TRACE("syslog");
    // Named "log.sock", not "socket", so this path takes the syslog line form.
    SyslogSink sink(dir / "log.sock");
    quarn::testing::ScopedEnv env("KIV_EVENT_LOG_SOCKET", (dir / "log.sock").string());
    auto src = platform::EventSource::register_source("KIVLumoAgent");
    ASSERT_TRUE(src) << src.error().display();
    EXPECT_TRUE((*src)->report(record));
    record.type = platform::EventType::Error;
    record.verbose = false;
    record.message = "failed";
    EXPECT_TRUE((*src)->report(record));
    auto msgs = sink.drain();
    ASSERT_EQ(msgs.size(), 2u);
    const std::string pid = std::to_string(::getpid());
    // Matches a timestamp like "Mar  4 09:15:02": a month abbreviation, then a day padded with a
    // space.
    const std::string stamp = R"([A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d)";
    // `<31>` is facility 3 times 8 plus severity 7 (debug, because the record is verbose). `<27>`
    // below is 3 times 8 plus 3 (error). The newline in the message is sent as it is.
    EXPECT_TRUE(std::regex_match(
        msgs[0], std::regex("<31>" + stamp + " KIVLumoAgent\\[" + pid + "\\]: two\nlines")))
        << msgs[0];
    EXPECT_TRUE(std::regex_match(
        msgs[1], std::regex("<27>" + stamp + " KIVLumoAgent\\[" + pid + "\\]: failed")))
        << msgs[1];
    EXPECT_EQ((*src)->destination(),
              "the system-log socket " + (dir / "log.sock").string() + " (source KIVLumoAgent)");
  }
}

// Both the journal name and a syslog name fail alike when nothing listens there, giving the
// system's text with its number.
TEST(EventSourceTest, MissingSocketFailsWithSystemText) {
  TempDir dir;
  for (const char* name : {"none.sock", "socket"}) {
    quarn::testing::ScopedEnv env("KIV_EVENT_LOG_SOCKET", (dir / name).string());
    auto src = platform::EventSource::register_source("KIVLumoAgent");
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().display(), "No such file or directory (2)");
  }
}

// init_logger installs once per process, so each case runs in a forked child.
class InitLoggerTest : public ::testing::Test {
 protected:
  // Made in the parent, so the parent can read back what the forked child wrote under it.
  TempDir dir_;
};

// In the child, exit codes 3 and 4 mark which step failed; `EXPECT_EXIT` accepts only 0.
TEST_F(InitLoggerTest, FileLoggerFiltersByLevelAndTarget) {
  EXPECT_EXIT(
      {
        auto st = init_logger(LogProvider::File, Level::Debug, 1 << 20, dir_.path(), "KIVLumoAgent",
                              "quarn");
        if (!st) _exit(3);
        QLOG_AT(Level::Info, "quarn::polling", "kept info {}", 1);
        QLOG_AT(Level::Debug, "quarn_utils::manifest", "kept debug");
        QLOG_AT(Level::Trace, "quarn::polling", "dropped trace");
        QLOG_AT(Level::Error, "hyper::client", "dropped foreign");
        // A second logger is refused and the first stays with its level.
        auto again = init_logger(LogProvider::Terminal, Level::Trace, 0, dir_.path(), "x", "quarn");
        if (again || max_level() != Level::Debug) _exit(4);
        QLOG_AT(Level::Trace, "quarn::polling", "still dropped");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = read_file(dir_ / "KIVLumoAgent.log");
  EXPECT_NE(text.find(" [INFO] -> kept info 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [DEBUG] -> kept debug\n"), std::string::npos) << text;
  // Trace is below the Debug level and "hyper::client" fails the target filter, so neither line
  // may appear.
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(text.find("still"), std::string::npos) << text;
}

TEST_F(InitLoggerTest, LevelOffWritesNothing) {
  EXPECT_EXIT(
      {
        (void)init_logger(LogProvider::File, Level::Off, 1 << 20, dir_.path(), "KIVLumoAgent",
                          "quarn");
        QLOG_AT(Level::Error, "quarn::polling", "nothing");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // With level Off, even an Error record leaves the file empty.
  EXPECT_EQ(read_file(dir_ / "KIVLumoAgent.log"), "");
}

TEST_F(InitLoggerTest, EventLogProviderMapsLevelsAndKeepsItsOwnLevel) {
  // The sink is bound in the parent before the fork, so the child's reports queue here and are
  // drained after it exits.
  SyslogSink sink(dir_ / "socket");
  quarn::testing::ScopedEnv env("KIV_EVENT_LOG_SOCKET", (dir_ / "socket").string());
  EXPECT_EXIT(
      {
        (void)init_logger(LogProvider::WinEventViewer, Level::Debug, 1 << 20, dir_.path(),
                          "KIVLumoAgent", "quarn");
        QLOG_AT(Level::Error, "quarn::a", "e");
        QLOG_AT(Level::Warn, "quarn::b", "w");
        QLOG_AT(Level::Info, "quarn::c", "i");
        QLOG_AT(Level::Debug, "quarn_utils::d", "d");
        QLOG_AT(Level::Trace, "quarn::a", "t");
        QLOG_AT(Level::Error, "hyper::client", "foreign");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  auto msgs = sink.drain();
  // Four of the six records arrive: trace is below Debug and "hyper::client" is filtered out. They
  // arrive in the order they were logged.
  ASSERT_EQ(msgs.size(), 4u);
  struct Expected {
    const char* priority;
    const char* id;
    const char* target;
    const char* message;
  } expected[] = {
      {"3", "0xC0000001", "quarn::a", "e"},
      {"4", "0x80000002", "quarn::b", "w"},
      {"6", "0x40000003", "quarn::c", "i"},
      {"7", "0x40000004", "quarn_utils::d", "d"},
  };
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    auto fields = journal_fields(msgs[i]);
    EXPECT_EQ(fields["PRIORITY"], expected[i].priority) << msgs[i];
    EXPECT_EQ(fields["KIV_EVENT_ID"], expected[i].id) << msgs[i];
    EXPECT_EQ(fields["KIV_LOG_TARGET"], expected[i].target) << msgs[i];
    EXPECT_EQ(fields["MESSAGE"], expected[i].message) << msgs[i];
    EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "KIVLumoAgent") << msgs[i];
  }
  // The event-log provider must not create the file log as well.
  EXPECT_FALSE(fs::exists(dir_ / "KIVLumoAgent.log"));
}

TEST_F(InitLoggerTest, EventLogFallsBackToTheFileLogger) {
  // No socket exists at this path, so registering the event source fails. The expected stderr text
  // is a regular expression, which is why its parentheses are escaped.
  quarn::testing::ScopedEnv env("KIV_EVENT_LOG_SOCKET", (dir_ / "absent.sock").string());
  EXPECT_EXIT(
      {
        (void)init_logger(LogProvider::WinEventViewer, Level::Info, 1 << 20, dir_.path(),
                          "KIVLumoAgent", "quarn");
        QLOG_AT(Level::Info, "quarn::a", "to the file");
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "Failed to initialize Windows Event Logger, falling back to file logger. Error: Failed to "
      "register event source: No such file or directory \\(2\\)");
  EXPECT_NE(read_file(dir_ / "KIVLumoAgent.log").find("[INFO] -> to the file"), std::string::npos);
}

// A log file that stops taking writes (a full disk; here the file-size limit) is reported once on
// standard error, and writing resumes, with a note of what is missing, once the file takes writes.
TEST_F(InitLoggerTest, AWriteFailureIsSaidOnceAndWritingResumes) {
  // The child copies its stderr into this file, because `EXPECT_EXIT` here matches nothing and the
  // text is checked afterwards.
  const fs::path err_file = dir_ / "stderr.txt";
  EXPECT_EXIT(
      {
        // Standard error goes to a pipe (the size limit does not apply to it), copied to a file
        // at the end.
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) _exit(2);
        ::dup2(pipe_fds[1], 2);
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        std::signal(SIGXFSZ, SIG_IGN);
        (void)init_logger(LogProvider::File, Level::Info, 1 << 20, dir_.path(), "KIVLumoAgent",
                          "quarn");
        QLOG_AT(Level::Info, "quarn::a", "before");
        struct rlimit full {};
        ::getrlimit(RLIMIT_FSIZE, &full);
        struct rlimit limited = full;
        limited.rlim_cur = fs::file_size(dir_ / "KIVLumoAgent.log");
        ::setrlimit(RLIMIT_FSIZE, &limited);
        for (int i = 0; i < 3; ++i) QLOG_AT(Level::Info, "quarn::a", "lost {}", i);
        ::setrlimit(RLIMIT_FSIZE, &full);
        QLOG_AT(Level::Info, "quarn::a", "after");
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
          said.append(buf, static_cast<std::size_t>(n));
        write_file(err_file, said);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string err = read_file(err_file);
  const std::string said = "Unable to write the log file " + (dir_ / "KIVLumoAgent.log").string() +
                           ", log records are dropped until it can be written again. Error: ";
  const auto first = err.find(said);
  ASSERT_NE(first, std::string::npos) << err;
  // Three lost records, but the warning appears only once.
  EXPECT_EQ(err.find(said, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("Writing the log file again"), std::string::npos) << err;
  const std::string text = read_file(dir_ / "KIVLumoAgent.log");
  EXPECT_NE(text.find("[INFO] -> before\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  // The count of 3 matches the three records written while the size limit was in force.
  EXPECT_NE(text.find("[WARN] -> The log file could not be written; 3 log records were dropped\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] -> after\n"), std::string::npos) << text;
}

// A file stands where the log folder should be. The child still exits 0, so `init_logger` must
// report success, while stderr must say the log file could not be opened.
TEST_F(InitLoggerTest, UnwritableLogFolderDropsRecordsWithoutCrashing) {
  write_file(dir_ / "blocker", "x");
  EXPECT_EXIT(
      {
        auto st = init_logger(LogProvider::File, Level::Info, 100, dir_ / "blocker", "KIVLumoAgent",
                              "quarn");
        QLOG_AT(Level::Info, "quarn::a", "lost");
        _exit(st ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "Unable to open the log file");
}

}  // namespace
}  // namespace quarn::logger
