/*
 * Sets, reads and detects POSIX access lists, picks setfacl commands out of printed text, and runs
 * a shell command in a forked child with a time limit. set_access_list and access_list_text go
 * through libacl, with type_of mapping ListKind to the access or default list type.
 * has_access_list instead asks for the raw extended attributes, so nothing is parsed. run_in_shell
 * collects the child's stdout and stderr through one pipe while polling for its exit.
 */
#include "support/core/access_lists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Platform headers.
#include <acl/libacl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quarn::testing {

namespace {
acl_type_t type_of(ListKind kind) {
  return kind == ListKind::Access ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT;
}
}  // namespace

void set_access_list(const std::filesystem::path& path, const std::string& text, ListKind kind) {
  acl_t acl = acl_from_text(text.c_str());
  // ASSERT_NE returns from the function when the text does not parse, so there is nothing to free
  // on that path.
  ASSERT_NE(acl, nullptr) << text;
  const int set = acl_set_file(path.c_str(), type_of(kind), acl);
  // The list is freed before the second assertion, because a failing ASSERT_EQ returns at once.
  acl_free(acl);
  ASSERT_EQ(set, 0) << path << ": " << text;
}

std::string access_list_text(const std::filesystem::path& path, ListKind kind) {
  acl_t acl = acl_get_file(path.c_str(), type_of(kind));
  // A missing list and an unreadable one both come back as "".
  if (acl == nullptr) return "";
  // Short tags, numeric ids and commas give the form tests compare against, such as
  // "u::rwx,u:1001:rwx,g::---,m::---,o::---".
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
  acl_free(acl);
  if (text == nullptr) return "";
  std::string out = text;
  acl_free(text);
  return out;
}

bool has_access_list(const std::filesystem::path& path) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // With a null buffer and size 0 the call only reports the value's length, so any non-negative
    // result means the attribute exists; lgetxattr does not follow a symlink.
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) return true;
  }
  return false;
}

// Each search restarts one past the last match, so every "(setfacl " yields a command, including
// one nested inside another.
std::vector<std::string> printed_setfacl_commands(const std::string& text) {
  std::vector<std::string> commands;
  for (auto at = text.find("(setfacl "); at != std::string::npos;
       at = text.find("(setfacl ", at + 1)) {
    bool quoted = false;
    // Scanning starts at the "s"; single quotes toggle quoting, an unquoted backslash skips the
    // next character, and the first unquoted ")" ends the command. For "(setfacl -m 'u:a)':rwx f)"
    // this gives "setfacl -m 'u:a)':rwx f".
    std::size_t end = at + 1;
    for (; end < text.size(); ++end) {
      if (text[end] == '\'') {
        quoted = !quoted;
      } else if (!quoted && text[end] == '\\') {
        ++end;  // a character taken as it is
      } else if (!quoted && text[end] == ')') {
        break;
      }
    }
    // Without a closing parenthesis, end is text.size() and the command runs to the end of the
    // text.
    commands.push_back(text.substr(at + 1, end - at - 1));
  }
  return commands;
}

int run_in_shell(const std::string& command, const std::filesystem::path& cwd,
                 std::string* output) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the shell, which only holds the copies on fds 1 and
  // 2; the pipe therefore reaches its end once every holder of those has gone.
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    // 126 reports a failed chdir and 127 a failed exec; the caller receives both as ordinary exit
    // statuses.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The pipe is read to its end first: it ends when the shell and what it started have gone.
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The child's exit is checked only when a read returns no data, either EAGAIN or end of file.
    if (n > 0) {
      if (output != nullptr) output->append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // On timeout only the shell is killed and reaped, and -1 is returned.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(out[0]);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything still left in the pipe after the shell is reaped is appended; the loop stops at end
  // of file or at EAGAIN.
  for (char buf[4096];;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    if (output != nullptr) output->append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A shell ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quarn::testing
