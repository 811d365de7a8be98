#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return {};
}

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(-1);
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Owns a started child until it has been reaped. Destroyed unreaped (the run was dropped), it
// kills the child's process group when asked to, and makes sure the child is reaped either way.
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
    reap_in_background(pid_);
  }

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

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

rt::Task<error_code> read_all(stream_descriptor& d, std::string& out) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), kAsTuple);
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return error_code{};
    if (ec) co_return ec;
  }
}

rt::Task<error_code> write_all(stream_descriptor& d, const std::string& data) {
  error_code result;
  if (d.is_open() && !data.empty()) {
    auto [ec, n] = co_await asio::async_write(d, asio::buffer(data), kAsTuple);
    result = ec;
  }
  // Closing standard input tells the child that its input is complete.
  error_code ignored;
  d.close(ignored);
  co_return result;
}

// Completes once the child has ended and has been reaped. A pidfd turns the child's end into a
// readable descriptor; where the kernel refuses pidfds the end is polled with a short timer.
rt::Task<error_code> wait_exit(Child& child, int pidfd) {
  auto ex = co_await asio::this_coro::executor;
  if (pidfd >= 0) {
    stream_descriptor pd(ex, pidfd);
    auto [ec] = co_await pd.async_wait(stream_descriptor::wait_read, kAsTuple);
    if (ec) co_return ec;
  }
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    int r = child.try_reap();
    if (r != 0) co_return error_code(r, boost::system::system_category());
    if (child.reaped()) co_return error_code{};
    asio::steady_timer timer(ex, delay);
    auto [ec] = co_await timer.async_wait(kAsTuple);
    if (ec) co_return ec;
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// The body of run_process, run on a strand of its own (see there).
rt::Task<Result<ProcessOutput>> run_child(ProcessSpec spec) {
  using namespace asio::experimental::awaitable_operators;

  Pipe in, out, err;
  if (spec.stdin_bytes) {
    if (auto st = make_pipe(in); !st) co_return fail(st.error());
  }
  if (auto st = make_pipe(out); !st) co_return fail(st.error());
  if (auto st = make_pipe(err); !st) co_return fail(st.error());

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (spec.stdin_bytes) {
    ::posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Own process group, so that a dropped run can end the child with what it started; signal
  // mask and dispositions as a fresh program expects them (the agent ignores SIGPIPE).
  sigset_t empty, all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
  // The child holds its own copies now; the parent's must go so that end-of-file arrives.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (rc != 0) co_return fail(os_error_text(rc));

  Child child(pid, spec.kill_on_drop);
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto ex = co_await asio::this_coro::executor;
  stream_descriptor stdin_d(ex);
  if (spec.stdin_bytes) stdin_d.assign(in.write.release());
  stream_descriptor stdout_d(ex, out.read.release());
  stream_descriptor stderr_d(ex, err.read.release());

  ProcessOutput result;
  static const std::string kNothing;
  const std::string& input = spec.stdin_bytes ? *spec.stdin_bytes : kNothing;
  auto io = write_all(stdin_d, input) && read_all(stdout_d, result.stdout_bytes) &&
            read_all(stderr_d, result.stderr_bytes) && wait_exit(child, pidfd.release());
  auto [write_ec, out_ec, err_ec, wait_ec] = co_await std::move(io);

  if (wait_ec) co_return fail(error_text(wait_ec));
  if (write_ec) co_return fail(error_text(write_ec));
  if (out_ec) co_return fail(error_text(out_ec));
  if (err_ec) co_return fail(error_text(err_ec));
  result.exit_code = child.exit_code();
  co_return result;
}

}  // namespace

rt::Task<Result<ProcessOutput>> run_process(ProcessSpec spec) {
  ignore_sigpipe_once();
  // The writer, the two readers and the exit wait run side by side. On a strand, they never
  // run at the same time on two worker threads, and a cancellation from the caller is handed
  // over on the strand too, never into the middle of one of them.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn hands results over in a default-constructible slot.
  auto body = [](ProcessSpec s) -> rt::Task<std::optional<Result<ProcessOutput>>> {
    co_return co_await run_child(std::move(s));
  };
  auto op = asio::co_spawn(strand, body(std::move(spec)), asio::use_awaitable);
  std::optional<Result<ProcessOutput>> result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace quarn::platform
