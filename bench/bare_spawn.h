#pragma once

// The reference of the benchmarks that run a child process through the agent: the same program
// started bare with `posix_spawnp`, its input written to its standard input, both outputs read to
// their ends with `poll`, then `waitpid`. What starting a child costs without the agent around it.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace quarn::bench {

// One bare run of `program` (searched on PATH) with `args` after it. False when anything failed
// or the program did not exit with 0.
inline bool bare_run(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::array<pollfd, 2> fds{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
  std::array<char, 65536> buf;
  int open = rc == 0 ? 2 : 0;
  while (open > 0 && ::poll(fds.data(), fds.size(), -1) > 0) {
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      if (::read(p.fd, buf.data(), buf.size()) <= 0) {
        p.fd = -1;
        --open;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn::bench
