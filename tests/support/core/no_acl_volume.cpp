#include "support/core/no_acl_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace quarn::testing {

namespace {

// Runs `argv` (found on PATH) with its output in `log`, for at most a minute; gives "" when it
// exited 0, else what went wrong with the tail of its output.
std::string run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::string("waitpid: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return argv[0] + " did not end within a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string output = read_file(log);
  if (output.size() > 400) output = output.substr(output.size() - 400);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && output.empty())
    return argv[0] + " could not be run (not installed?)";
  return argv[0] + " failed: " + output;
}

}  // namespace

NoAclVolume::NoAclVolume(Kind kind) : root_(dir_.path() / "volume") {
  if (::geteuid() != 0) {
    why_not_ = "mounting a volume needs root";
    return;
  }
  if (kind == Kind::Fuse) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = std::string("no FUSE file system can be mounted here: /dev/fuse: ") +
                 std::strerror(errno);
      return;
    }
    const std::filesystem::path mirrored = dir_.path() / "mirrored";
    std::filesystem::create_directory(mirrored);
    std::filesystem::create_directory(root_);
    ::chmod(mirrored.c_str(), 0755);
    // bindfs goes to the background once the mount is in place, and ends when it is unmounted.
    if (auto failed = run({"bindfs", "-o", "xattr-none", mirrored.string(), root_.string()},
                          dir_.path() / "bindfs.log");
        !failed.empty()) {
      why_not_ = "no FUSE file system without access lists can be mounted here: " + failed;
      return;
    }
    mounted_ = true;
    return;
  }
  const std::filesystem::path image = dir_.path() / "volume.img";
  {
    // Sparse: the blocks mkfs.btrfs writes are all it takes of the disk.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 512 << 20) != 0) {
      why_not_ = std::string("could not make the image: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  std::filesystem::create_directory(root_);
  if (auto failed = run({"mkfs.btrfs", "-q", image.string()}, dir_.path() / "mkfs.log");
      !failed.empty()) {
    why_not_ = "no btrfs volume without access lists can be made here: " + failed;
    return;
  }
  if (auto failed = run({"mount", "-o", "loop,noacl", image.string(), root_.string()},
                        dir_.path() / "mount.log");
      !failed.empty()) {
    why_not_ =
        "no btrfs volume without access lists can be mounted here (loop devices?): " + failed;
    return;
  }
  mounted_ = true;
}

NoAclVolume::~NoAclVolume() {
  if (!mounted_) return;
  // A plain unmount ends bindfs at once; a lazy one waits for what still uses the volume.
  if (::umount2(root_.c_str(), 0) != 0) ::umount2(root_.c_str(), MNT_DETACH);
}

}  // namespace quarn::testing
