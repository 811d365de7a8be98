#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "logger/logger.h"
#include "platform/descriptors_linux.h"
#include "platform/os_error.h"
#include "platform/process_linux.h"
#include "system/shell/console_user.h"

// Platform headers.
#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

namespace quarn::system::shell {

// The account of the user of the session.
struct ConsoleUser::Impl {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
};

namespace {
constexpr std::string_view kLogTarget = "quarn::shell::impersonation";
namespace fs = std::filesystem;

// ---- the console user ----

core::Result<ConsoleUser> account_by(const passwd* pw) {
  auto user = std::make_shared<ConsoleUser::Impl>();
  user->name = pw->pw_name;
  user->uid = pw->pw_uid;
  user->gid = pw->pw_gid;
  user->home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
  user->shell = pw->pw_shell != nullptr && *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/sh";
  return ConsoleUser(std::move(user));
}

// getpwnam_r / getpwuid_r with a buffer that grows until the record fits.
template <class Lookup>
core::Result<ConsoleUser> look_up_account(Lookup lookup, const std::string& what) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = lookup(&pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return core::fail(platform::os_error_text(rc));
    if (found == nullptr) return core::fail(fmt::format("no account for {}", what));
    return account_by(found);
  }
}

core::Result<ConsoleUser> account_of_uid(uid_t uid) {
  return look_up_account([uid](passwd* pw, char* buf, std::size_t len,
                               passwd** out) { return ::getpwuid_r(uid, pw, buf, len, out); },
                         fmt::format("uid {}", uid));
}

core::Result<ConsoleUser> account_of_name(const std::string& name) {
  return look_up_account(
      [&name](passwd* pw, char* buf, std::size_t len, passwd** out) {
        return ::getpwnam_r(name.c_str(), pw, buf, len, out);
      },
      fmt::format("user '{}'", name));
}

// Frees the string lists sd-login hands out.
struct StringList {
  char** items = nullptr;
  int count = 0;
  ~StringList() {
    for (int i = 0; i < count; ++i) std::free(items[i]);
    std::free(items);
  }
};

// The active session of the first seat that has one.
std::optional<std::string> active_seat_session() {
  StringList seats;
  seats.count = sd_get_seats(&seats.items);
  if (seats.count < 0) {
    seats.count = 0;
    return std::nullopt;
  }
  for (int i = 0; i < seats.count; ++i) {
    char* session = nullptr;
    if (sd_seat_get_active(seats.items[i], &session, nullptr) < 0 || session == nullptr) continue;
    std::string id = session;
    std::free(session);
    if (sd_session_is_active(id.c_str()) > 0) return id;
  }
  return std::nullopt;
}

// The first session, in the session manager's order, whose state is "active".
core::Result<std::optional<std::string>> first_active_session() {
  StringList sessions;
  const int n = sd_get_sessions(&sessions.items);
  if (n < 0) return core::fail("WTSEnumerateSessionsW: " + platform::os_error_text(-n));
  sessions.count = n;
  for (int i = 0; i < sessions.count; ++i) {
    char* state = nullptr;
    const int rc = sd_session_get_state(sessions.items[i], &state);
    if (rc < 0) return core::fail("WTSQuerySessionInformationW: " + platform::os_error_text(-rc));
    const bool active = state != nullptr && std::strcmp(state, "active") == 0;
    std::free(state);
    if (active) return std::optional<std::string>(sessions.items[i]);
  }
  return std::optional<std::string>();
}

// ---- the folder grant ----

struct Acl {
  acl_t acl = nullptr;
  explicit Acl(acl_t a) : acl(a) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() {
    if (acl != nullptr) acl_free(acl);
  }
};

// The named-user entry for `uid`, created when missing. Nullptr (errno set) on failure.
acl_entry_t user_entry(acl_t* acl, uid_t uid) {
  acl_entry_t entry;
  for (int id = acl_get_entry(*acl, ACL_FIRST_ENTRY, &entry); id == 1;
       id = acl_get_entry(*acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return nullptr;
    if (tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    if (qualifier == nullptr) return nullptr;
    const bool same = *qualifier == uid;
    acl_free(qualifier);
    if (same) return entry;
  }
  if (acl_create_entry(acl, &entry) != 0) return nullptr;
  if (acl_set_tag_type(entry, ACL_USER) != 0) return nullptr;
  if (acl_set_qualifier(entry, &uid) != 0) return nullptr;
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0) return nullptr;
  return entry;
}

// Adds `add` (ACL_READ, ACL_EXECUTE) to the user's entry in `acl` and recomputes the mask.
// Gives 0 or the errno.
int add_user_perms(acl_t* acl, uid_t uid, std::initializer_list<acl_perm_t> add) {
  acl_entry_t entry = user_entry(acl, uid);
  if (entry == nullptr) return errno != 0 ? errno : EINVAL;
  acl_permset_t perms;
  if (acl_get_permset(entry, &perms) != 0) return errno;
  for (acl_perm_t p : add) {
    if (acl_add_perm(perms, p) != 0) return errno;
  }
  if (acl_set_permset(entry, perms) != 0) return errno;
  if (acl_calc_mask(acl) != 0) return errno;
  return 0;
}

// The path through which the file open as `fd` is reached again, itself and nothing else: the
// descriptor pins it, whatever its names lead to by now. For the calls that take a path alone
// (the default access list of a folder, the list of a descriptor opened only to locate a file).
std::string pinned_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Adds the user's entry to the access list of the file or folder open as `fd` (and, for a
// folder, to the default list its new entries inherit). Gives the GrantError of the failing
// stage. `path_only`: `fd` locates the file without opening it (O_PATH), so its lists are
// reached through `pinned_path`.
std::optional<GrantError> grant_one(int fd, uid_t uid, bool is_dir,
                                    std::initializer_list<acl_perm_t> perms, bool inheritable,
                                    bool path_only = false) {
  const std::string pinned = pinned_path(fd);
  Acl access(path_only ? acl_get_file(pinned.c_str(), ACL_TYPE_ACCESS) : acl_get_fd(fd));
  if (access.acl == nullptr) return GrantError{GrantError::Stage::Read, errno};
  if (int rc = add_user_perms(&access.acl, uid, perms); rc != 0) {
    return GrantError{GrantError::Stage::Apply, rc};
  }
  const int set = path_only ? acl_set_file(pinned.c_str(), ACL_TYPE_ACCESS, access.acl)
                            : acl_set_fd(fd, access.acl);
  if (set != 0) return GrantError{GrantError::Stage::Apply, errno};
  if (!is_dir || !inheritable) return std::nullopt;

  // There is no descriptor call for the default list.
  Acl defaults(acl_get_file(pinned.c_str(), ACL_TYPE_DEFAULT));
  if (defaults.acl == nullptr) return GrantError{GrantError::Stage::Read, errno};
  if (acl_entries(defaults.acl) == 0) {
    // A default list needs the owner, group and other entries: start from the access list.
    acl_free(defaults.acl);
    defaults.acl = acl_dup(access.acl);
    if (defaults.acl == nullptr) return GrantError{GrantError::Stage::Apply, errno};
  }
  if (int rc = add_user_perms(&defaults.acl, uid, perms); rc != 0) {
    return GrantError{GrantError::Stage::Apply, rc};
  }
  if (acl_set_file(pinned.c_str(), ACL_TYPE_DEFAULT, defaults.acl) != 0) {
    return GrantError{GrantError::Stage::Apply, errno};
  }
  return std::nullopt;
}

// Whether `user` may pass through the folder open as `fd` already: as its owner, as "others",
// or by a named entry (under the mask). Group rights are not worked out: a missing answer only
// adds an entry that was not needed.
bool can_traverse(int fd, const ConsoleUser::Impl& user) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (user.uid == 0) return true;
  if (st.st_uid == user.uid) return (st.st_mode & S_IXUSR) != 0;
  if ((st.st_mode & S_IXOTH) != 0) return true;
  Acl acl(acl_get_fd(fd));
  if (acl.acl == nullptr) return false;
  bool user_x = false, mask_x = true;
  acl_entry_t entry;
  for (int id = acl_get_entry(acl.acl, ACL_FIRST_ENTRY, &entry); id == 1;
       id = acl_get_entry(acl.acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) continue;
    if (tag == ACL_MASK) mask_x = acl_get_perm(perms, ACL_EXECUTE) == 1;
    if (tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
    if (qualifier == nullptr) continue;
    if (*qualifier == user.uid) user_x = acl_get_perm(perms, ACL_EXECUTE) == 1;
    acl_free(qualifier);
  }
  return user_x && mask_x;
}

// Gives what is inside the folder open as `dir` the entry it would have inherited (Windows
// propagates an inheritable entry to existing children), each child reached beneath the folder
// before it: links and special files are passed over, never followed. Gives 0 or the errno.
int grant_below(int dir, uid_t uid) {
  // A listing of its own: fdopendir takes the descriptor it is given.
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return errno;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listed = errno;
  ::closedir(listing);
  if (listed != 0) return listed;

  for (const std::string& name : names) {
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return errno;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err == 0 && S_ISREG(st.st_mode)) {
      if (auto failed = grant_one(fd, uid, false, {ACL_READ, ACL_EXECUTE}, true, true)) {
        err = failed->code;
      }
    }
    ::close(fd);
    if (err != 0) return err;
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    err = 0;
    if (auto failed = grant_one(sub, uid, true, {ACL_READ, ACL_EXECUTE}, true)) err = failed->code;
    if (err == 0) err = grant_below(sub, uid);
    ::close(sub);
    if (err != 0) return err;
  }
  return 0;
}

// ---- the identity of a run ----

std::string user_path(std::uint32_t uid) {
  return uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                  : "/usr/local/bin:/usr/bin:/bin";
}

core::Result<std::vector<gid_t>> groups_of(const ConsoleUser::Impl& user) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = count;
    if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    count = n > count ? n : count * 2;
    groups.resize(static_cast<std::size_t>(count));
  }
  return core::fail(fmt::format("the groups of '{}' cannot be read", user.name));
}

// The environment of a run as `user`: what a login of theirs would set.
std::vector<std::string> user_environment(const ConsoleUser::Impl& user) {
  return {
      "HOME=" + user.home,           "USER=" + user.name,
      "LOGNAME=" + user.name,        "SHELL=" + user.shell,
      "PATH=" + user_path(user.uid), fmt::format("XDG_RUNTIME_DIR=/run/user/{}", user.uid),
  };
}

}  // namespace

core::Result<ConsoleUser> find_console_user() {
  if (const char* test_user = std::getenv(std::string(kTestConsoleUserVariable).c_str());
      test_user != nullptr && *test_user != '\0') {
    QLOG_WARN("{} is set: user '{}' stands for the console user", kTestConsoleUserVariable,
              test_user);
    auto account = account_of_name(test_user);
    if (!account) return core::fail("WTSQueryUserToken: " + account.error().message());
    return account;
  }

  std::optional<std::string> session = active_seat_session();
  if (!session) {
    auto first = first_active_session();
    if (!first) return core::fail(first.error());
    session = std::move(*first);
  }
  if (!session) return core::fail("No active sessions");

  uid_t uid = 0;
  if (int rc = sd_session_get_uid(session->c_str(), &uid); rc < 0) {
    return core::fail("WTSQueryUserToken: " + platform::os_error_text(-rc));
  }
  auto account = account_of_uid(uid);
  if (!account) return core::fail("WTSQueryUserToken: " + account.error().message());
  return account;
}

core::Result<void, GrantError> grant_folder_access(const ConsoleUser& console_user,
                                                   const platform::Folder& folder) {
  const ConsoleUser::Impl& user = console_user.impl();
  const int fd = static_cast<int>(folder.handle());
  if (auto failed = grant_one(fd, user.uid, true, {ACL_READ, ACL_EXECUTE}, true)) {
    return core::fail(*failed);
  }
  if (const int err = grant_below(fd, user.uid); err != 0) {
    return core::fail(GrantError{GrantError::Stage::Apply, err});
  }

  // Pass-through only above the folder: the user can reach it but list none of its parents. The
  // folders above are those the folder itself lies in ("..", one after the other), not those a
  // path names.
  struct stat here {};
  if (::fstat(fd, &here) != 0) return core::fail(GrantError{GrantError::Stage::Apply, errno});
  platform::descriptors::Fd current;
  for (;;) {
    platform::descriptors::Fd parent(
        ::openat(current.is_open() ? current.get() : fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) return core::fail(GrantError{GrantError::Stage::Apply, errno});
    struct stat up {};
    if (::fstat(parent.get(), &up) != 0)
      return core::fail(GrantError{GrantError::Stage::Apply, errno});
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) break;  // the root: its own parent
    if (!can_traverse(parent.get(), user)) {
      if (auto failed = grant_one(parent.get(), user.uid, true, {ACL_EXECUTE}, false)) {
        return core::fail(GrantError{GrantError::Stage::Apply, failed->code});
      }
    }
    here = up;
    current = std::move(parent);
  }
  return {};
}

core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(GrantError{GrantError::Stage::Read, errno});
  const platform::Folder opened(fd);
  return grant_folder_access(user, opened);
}

core::Result<platform::ProcessIdentity> identity_of(const ConsoleUser& console_user) {
  const ConsoleUser::Impl& user = console_user.impl();
  auto groups = groups_of(user);
  if (!groups) return core::fail("CreateEnvironmentBlock: " + groups.error().message());
  return platform::posix_identity(user.uid, user.gid,
                                  std::vector<std::uint32_t>(groups->begin(), groups->end()),
                                  user_environment(user));
}

}  // namespace quarn::system::shell
