#include "platform/process_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/process.h"

extern char** environ;

namespace quarn::platform {

namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using Stage = ProcessError::Stage;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the agent; the write
// must fail with EPIPE instead. A handler someone else installed is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void reset(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// 0 or the errno.
int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return 0;
}

ProcessError start_error(int err, Stage stage = Stage::Start) {
  return ProcessError(os_error_text(err), stage);
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(-1);
}

// A child this run no longer waits for: what it still writes is read and dropped until it
// closes its outputs, so it neither blocks on a full pipe nor dies of SIGPIPE, and it is reaped
// once it has ended (`pid` -1: it already was). The descriptors are non-blocking.
void leave_running(pid_t pid, Fd out, Fd err) {
  if (pid <= 0 && out.get() < 0 && err.get() < 0) return;
  auto drain_and_reap = [pid, fds = std::array<int, 2>{out.release(), err.release()}]() mutable {
    char sink[16384];
    while (fds[0] >= 0 || fds[1] >= 0) {
      pollfd set[2];
      nfds_t n = 0;
      for (int fd : fds) {
        if (fd >= 0) set[n++] = pollfd{fd, POLLIN, 0};
      }
      if (::poll(set, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (nfds_t k = 0; k < n; ++k) {
        if (set[k].revents == 0) continue;
        const ssize_t r = ::read(set[k].fd, sink, sizeof sink);
        if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        for (int& fd : fds) {
          if (fd == set[k].fd) {
            ::close(fd);
            fd = -1;
          }
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
    if (pid <= 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(std::move(drain_and_reap)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the outputs close (a writing child may end with SIGPIPE) and the
    // child stays a zombie until the agent ends. Nothing better is left to do.
  }
}

// Owns a started child until it has been reaped or left to run. Destroyed while it runs (the
// run was dropped), it kills the child's process group when asked to, and makes sure the child
// is reaped either way.
class Child {
 public:
  Child(pid_t pid, bool kill_on_drop) : pid_(pid), kill_on_drop_(kill_on_drop) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    if (kill_on_drop_) {
      // The child leads its own group (it is never reaped before this point, so the group id
      // cannot have been reused); killing the group also ends what the child runs in it.
      ::kill(-pid_, SIGKILL);
      // A killed process is normally gone within microseconds; reap it here so that no zombie
      // outlives the run, and leave a stuck one to the background reaper.
      for (int i = 0; i < 400; ++i) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) return;
        ::usleep(250);
      }
    }
    leave_running(pid_, Fd(), Fd());
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  bool kill_on_drop() const { return kill_on_drop_; }

  // Gives up ownership of a running child (to `leave_running`): gives its pid, or -1 when it
  // was reaped already.
  pid_t release() {
    const pid_t pid = reaped_ ? -1 : pid_;
    pid_ = -1;
    return pid;
  }

  // One non-blocking reap attempt: 0 (with `reaped()` telling whether the child has ended and
  // its status is stored), or the errno of a failed wait.
  int try_reap() {
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        exit_code_ = exit_code_of(status);
        return 0;
      }
      if (r == 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  }
  std::uint32_t exit_code() const { return exit_code_; }

 private:
  pid_t pid_;
  bool kill_on_drop_;
  bool reaped_ = false;
  std::uint32_t exit_code_ = 0;
};

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// A started child and the agent's ends of its pipes.
struct Started {
  pid_t pid = -1;
  Fd stdin_fd;  // unset when the child's input is the null device
  Fd stdout_fd;
  Fd stderr_fd;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// `name` on the agent's PATH (as Windows searches the caller's, not the user's); a name with a
// slash is used as given.
std::optional<std::string> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child of a run as another user needs, made before the fork: from the fork to
// the exec only async-signal-safe calls may run (the agent has many threads, and the child holds
// a copy of just the forking one; another may have held the allocator's lock).
struct ForkPlan {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int report_fd = -1;  // the child writes its errno here when it cannot run the program
  bool new_session = false;
  std::vector<gid_t> groups;
  gid_t gid = 0;
  uid_t uid = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void child_after_fork(const ForkPlan& plan) {
  int report_fd = plan.report_fd;
  auto report = [&report_fd](int err) {
    while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.new_session) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
  }
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 ||
      ::dup2(plan.stderr_fd, 2) < 0) {
    report(errno);
  }
  if (report_fd != 3) {
    if (::dup3(report_fd, 3, O_CLOEXEC) < 0) report(errno);
    report_fd = 3;
  }
  // Nothing else of the agent's (its database, sockets, the data folder) passes to the child.
  if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  if (::setgroups(plan.groups.size(), plan.groups.data()) != 0) report(errno);
  if (::setgid(plan.gid) != 0) report(errno);
  if (::setuid(plan.uid) != 0) report(errno);
  ::execve(plan.program, plan.argv, plan.envp);
  report(errno);
  ::_exit(127);
}

// Forks and runs the program with the spec's identity. The child reports a failure before its
// program runs on a pipe of its own; that failure is the start's error, and the child is
// reaped.
core::Result<pid_t, ProcessError> fork_as(ProcessSpec& spec, int stdin_fd, int stdout_fd,
                                          int stderr_fd) {
  const ProcessIdentity::Impl& identity = spec.identity->impl();
  const auto program = find_on_path(spec.program);
  if (!program) return core::fail(start_error(ENOENT));
  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = identity.environment;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  Pipe report;
  if (int rc = make_pipe(report); rc != 0) return core::fail(start_error(rc));
  Fd null_fd;
  if (stdin_fd < 0) {
    null_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd.get() < 0) return core::fail(start_error(errno));
    stdin_fd = null_fd.get();
  }

  ForkPlan plan;
  plan.stdin_fd = stdin_fd;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.report_fd = report.write.get();
  plan.new_session = spec.new_session;
  plan.groups.assign(identity.groups.begin(), identity.groups.end());
  plan.gid = identity.gid;
  plan.uid = identity.uid;
  plan.program = program->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();

  const pid_t pid = ::fork();
  if (pid < 0) return core::fail(start_error(errno));
  if (pid == 0) child_after_fork(plan);

  report.write.reset();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return core::fail(start_error(child_error));
  }
  return pid;
}

// Spawns the program as the agent: searched on PATH, in a process group (or session) of its own,
// with signal mask and dispositions as a fresh program expects them (the agent ignores SIGPIPE).
core::Result<pid_t, ProcessError> spawn(ProcessSpec& spec, int stdin_fd, int stdout_fd,
                                        int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (stdin_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // Nothing but the three streams passes to the child, whatever else the agent holds open
  // without close-on-exec (a library may open descriptors so): a child that outlives the agent
  // (an installer, a long command) would otherwise keep the agent's backend connections open.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    return core::fail(start_error(rc));
  }
  sigset_t empty, all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(spec.program.data());
  for (auto& a : spec.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(start_error(rc));
  return pid;
}

core::Result<Started, ProcessError> start_child(ProcessSpec& spec) {
  if (spec.command_line) {
    // What Windows hands over whole is read here as the program would read it.
    std::vector<std::string> argv = split_command_line(*spec.command_line);
    spec.command_line.reset();
    spec.program = std::move(argv.front());
    spec.args.assign(std::make_move_iterator(argv.begin() + 1),
                     std::make_move_iterator(argv.end()));
  }
  Pipe in, out, err;
  if (spec.stdin_bytes) {
    if (int rc = make_pipe(in); rc != 0) return core::fail(start_error(rc));
  }
  if (int rc = make_pipe(out); rc != 0) return core::fail(start_error(rc, Stage::StdoutPipe));
  if (int rc = make_pipe(err); rc != 0) return core::fail(start_error(rc, Stage::StderrPipe));

  auto pid = spec.identity ? fork_as(spec, in.read.get(), out.write.get(), err.write.get())
                           : spawn(spec, in.read.get(), out.write.get(), err.write.get());
  if (!pid) return core::fail(std::move(pid).error());
  // The child holds its own copies now; the parent's must go so that end-of-file arrives.
  Started started;
  started.pid = *pid;
  started.stdin_fd.reset(in.write.release());
  started.stdout_fd.reset(out.read.release());
  started.stderr_fd.reset(err.read.release());
  return started;
}

struct RunOptions {
  std::string input;
  bool kill_on_drop = true;
  std::optional<std::chrono::milliseconds> give_up_after;
  std::size_t stdout_limit = kWholeOutput;
  std::size_t stderr_limit = kWholeOutput;
};

// One run after the start: the input written, both outputs drained and the end awaited, side by
// side. The agent's ends of the pipes and the pidfd sit in an epoll set of the run's own, and the
// runtime waits on that one descriptor: whatever became ready together (typically both outputs
// and the end, when the child exits) is handled in one completion on the thread that saw it,
// with no detour over the runtime's other workers. `Handler` takes a ProcessResult.
template <class Handler>
class ChildRun : public std::enable_shared_from_this<ChildRun<Handler>> {
 public:
  using Strand = asio::strand<core::Executor>;

  ChildRun(Handler handler, core::Executor ex, Started started, RunOptions options)
      : handler_(std::move(handler)),
        strand_(asio::make_strand(ex)),
        child_(std::in_place, started.pid, options.kill_on_drop),
        input_(std::move(options.input)),
        give_up_after_(options.give_up_after),
        streams_{std::move(started.stdin_fd), std::move(started.stdout_fd),
                 std::move(started.stderr_fd)},
        events_(strand_),
        poll_timer_(strand_),
        give_up_timer_(strand_),
        stdout_(options.stdout_limit),
        stderr_(options.stderr_limit) {}

  // Builds the epoll set and starts waiting; the cancellation slot of the handler, when it has
  // one, ends the run.
  void start() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      // Weak: the slot lives in the caller's frame, which the handler keeps alive.
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) asio::dispatch(self->strand_, [self] { self->cancel(); });
      });
    }
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->begin(); });
  }

 private:
  enum Tag : std::uint32_t { kInput = 0, kStdout = 1, kStderr = 2, kExit = 3 };

  void begin() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return end_with(error_code(errno, boost::system::system_category()));
    events_.assign(ep);
    for (Fd& fd : streams_) {
      if (fd.get() >= 0) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    }
    watch_fd(streams_[kStdout].get(), EPOLLIN, kStdout);
    watch_fd(streams_[kStderr].get(), EPOLLIN, kStderr);
    // A pidfd turns the child's end into a readable descriptor; where the kernel refuses
    // pidfds the end is polled with a short timer.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, child_->pid(), 0)));
    if (pidfd_.get() >= 0) {
      watch_fd(pidfd_.get(), EPOLLIN, kExit);
    } else {
      poll_exit(std::chrono::milliseconds(1));
    }
    if (give_up_after_) {
      give_up_timer_.expires_after(*give_up_after_);
      give_up_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
        if (ec || self->finished_) return;
        self->gave_up_ = true;
        self->finish();
      });
    }
    write_input();
    wait_events();
  }

  void watch_fd(int fd, std::uint32_t events, Tag tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = tag;
    ::epoll_ctl(events_.native_handle(), EPOLL_CTL_ADD, fd, &ev);
  }

  // Takes a finished stream (or the pidfd) out of the set and closes it.
  void forget_fd(Fd& fd) {
    ::epoll_ctl(events_.native_handle(), EPOLL_CTL_DEL, fd.get(), nullptr);
    fd.reset();
  }

  void wait_events() {
    if (finished_) return;
    const bool watching = streams_[kInput].get() >= 0 || streams_[kStdout].get() >= 0 ||
                          streams_[kStderr].get() >= 0 || pidfd_.get() >= 0;
    if (!watching) return maybe_finish();
    events_.async_wait(stream_descriptor::wait_read,
                       [self = this->shared_from_this()](error_code ec) {
                         if (ec) return self->end_with(ec);
                         self->handle_ready();
                       });
  }

  void handle_ready() {
    if (finished_) return;
    std::array<epoll_event, 4> ready;
    const int n = ::epoll_wait(events_.native_handle(), ready.data(), ready.size(), 0);
    if (n < 0 && errno != EINTR)
      return end_with(error_code(errno, boost::system::system_category()));
    for (int i = 0; i < n; ++i) {
      switch (ready[i].data.u32) {
        case kInput:
          write_input();
          break;
        case kStdout:
          drain(streams_[kStdout], stdout_, out_ec_);
          break;
        case kStderr:
          drain(streams_[kStderr], stderr_, err_ec_);
          break;
        default:
          reap();
          break;
      }
    }
    wait_events();
  }

  // Writes what the pipe takes; at the end (or a failure, such as a child that never reads)
  // closes standard input, which tells the child that its input is complete.
  void write_input() {
    Fd& fd = streams_[kInput];
    if (fd.get() < 0) return;
    while (written_ < input_.size()) {
      const ssize_t n = ::write(fd.get(), input_.data() + written_, input_.size() - written_);
      if (n >= 0) {
        written_ += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!input_watched_) watch_fd(fd.get(), EPOLLOUT, kInput);
        input_watched_ = true;
        return;
      }
      write_ec_ = error_code(errno, boost::system::system_category());
      break;
    }
    if (input_watched_) return forget_fd(fd);
    fd.reset();
  }

  // Reads what is there; at the end of the stream (or a failure) it leaves the set.
  void drain(Fd& fd, OutputTail& out, error_code& result) {
    while (fd.get() >= 0) {
      const ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
      if (n > 0) {
        out.append(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) result = error_code(errno, boost::system::system_category());
      forget_fd(fd);
    }
  }

  void reap() {
    if (const int r = child_->try_reap(); r != 0) {
      wait_ec_ = error_code(r, boost::system::system_category());
    } else if (!child_->reaped()) {
      return;  // not yet: the pidfd stays in the set
    }
    forget_fd(pidfd_);
  }

  // Without a pidfd: reaps the child, or looks again after `delay` (doubling up to 50 ms).
  void poll_exit(std::chrono::milliseconds delay) {
    if (finished_) return;
    if (const int r = child_->try_reap(); r != 0) {
      wait_ec_ = error_code(r, boost::system::system_category());
      return maybe_finish();
    }
    if (child_->reaped()) return maybe_finish();
    poll_timer_.expires_after(delay);
    poll_timer_.async_wait([self = this->shared_from_this(), delay](error_code ec) {
      if (ec) return self->end_with(ec);
      self->poll_exit(std::min(delay * 2, std::chrono::milliseconds(50)));
    });
  }

  void maybe_finish() {
    const bool streams_done =
        streams_[kInput].get() < 0 && streams_[kStdout].get() < 0 && streams_[kStderr].get() < 0;
    const bool exited = child_->reaped() || wait_ec_;
    if (streams_done && exited) finish();
  }

  // The wait itself failed or was cancelled: the run ends now.
  void end_with(error_code ec) {
    if (finished_) return;
    if (!wait_ec_) wait_ec_ = ec;
    finish();
  }

  void cancel() {
    error_code ignored;
    events_.cancel(ignored);
    poll_timer_.cancel();
  }

  ProcessResult outcome() {
    if (wait_ec_) return core::fail(error_text(wait_ec_));
    if (write_ec_) return core::fail(error_text(write_ec_));
    if (out_ec_) return core::fail(error_text(out_ec_));
    if (err_ec_) return core::fail(error_text(err_ec_));
    ProcessOutput output;
    output.still_running = !child_->reaped();
    output.exit_code = output.still_running ? 0 : child_->exit_code();
    output.stdout_dropped = stdout_.dropped();
    output.stderr_dropped = stderr_.dropped();
    output.stdout_bytes = stdout_.take();
    output.stderr_bytes = stderr_.take();
    return output;
  }

  // Before the caller goes on: a child that is to die with the run is killed and reaped (or
  // left to the background reaper); one that is to outlive it (or outlived the limit) keeps
  // its outputs, drained in the background; every other descriptor of the run is closed.
  void release_child() {
    streams_[kInput].reset();
    if (gave_up_ || !child_->kill_on_drop()) {
      const pid_t pid = child_->release();
      leave_running(pid, std::move(streams_[kStdout]), std::move(streams_[kStderr]));
    }
    child_.reset();
    for (Fd& fd : streams_) fd.reset();
  }

  void finish();

  Handler handler_;
  Strand strand_;
  std::optional<Child> child_;
  std::string input_;
  std::size_t written_ = 0;
  bool input_watched_ = false;
  std::optional<std::chrono::milliseconds> give_up_after_;
  bool gave_up_ = false;
  std::array<Fd, 3> streams_;  // by Tag: input, stdout, stderr
  Fd pidfd_;
  stream_descriptor events_;  // the run's epoll set
  asio::steady_timer poll_timer_;
  asio::steady_timer give_up_timer_;
  // Shared by both outputs: they are drained one after the other. A pipe holds 64 KiB, so one
  // read takes all that a child wrote before it was read.
  std::array<char, 65536> buffer_;
  OutputTail stdout_;
  OutputTail stderr_;
  error_code write_ec_, out_ec_, err_ec_, wait_ec_;
  bool finished_ = false;
};

template <class Handler>
void ChildRun<Handler>::finish() {
  if (finished_) return;
  finished_ = true;
  auto slot = asio::get_associated_cancellation_slot(handler_);
  if (slot.is_connected()) slot.clear();
  ProcessResult result = outcome();
  // The descriptors leave the epoll set before they are handed on or closed.
  error_code ignored;
  events_.close(ignored);
  pidfd_.reset();
  release_child();
  poll_timer_.cancel();
  give_up_timer_.cancel();
  auto ex = asio::get_associated_executor(handler_, strand_.get_inner_executor());
  asio::dispatch(ex, [handler = std::move(handler_), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

struct InitiateRun {
  template <class Handler>
  void operator()(Handler handler, Started started, RunOptions options) const {
    auto ex = asio::get_associated_executor(handler);
    auto run = std::make_shared<ChildRun<std::decay_t<Handler>>>(
        std::move(handler), core::Executor(ex), std::move(started), std::move(options));
    run->start();
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ProcessIdentity posix_identity(std::uint32_t uid, std::uint32_t gid,
                               std::vector<std::uint32_t> groups,
                               std::vector<std::string> environment) {
  auto impl = std::make_shared<ProcessIdentity::Impl>();
  impl->uid = uid;
  impl->gid = gid;
  impl->groups = std::move(groups);
  impl->environment = std::move(environment);
  return ProcessIdentity(std::move(impl));
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: no backslash rules, a quote only groups.
  {
    std::string name;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      name.push_back(c);
    }
    args.push_back(std::move(name));
  }
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < line.size() && line[i] == '\\') {
          ++run;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && is_blank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

core::Task<ProcessResult> run_os_process(ProcessSpec spec) {
  ignore_sigpipe_once();
  core::Result<Started, ProcessError> started = start_child(spec);
  if (!started) co_return core::fail(std::move(started).error());
  RunOptions options;
  options.input = spec.stdin_bytes ? std::move(*spec.stdin_bytes) : std::string();
  options.kill_on_drop = spec.kill_on_drop;
  options.give_up_after = spec.give_up_after;
  options.stdout_limit = spec.stdout_limit;
  options.stderr_limit = spec.stderr_limit;
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(ProcessResult)>(
      InitiateRun{}, asio::use_awaitable, std::move(*started), std::move(options));
  ProcessResult result = co_await std::move(op);
  co_return result;
}

}  // namespace quarn::platform
