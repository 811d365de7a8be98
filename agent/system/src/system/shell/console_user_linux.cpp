#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "logger/logger.h"
#include "platform/access_lists_linux.h"
#include "platform/descriptors_linux.h"
#include "platform/os_error.h"
#include "platform/process_linux.h"
#include "system/shell/console_user.h"

// Platform headers.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

// Runs `lookup(buffer, size)` (a getpw*_r or getgr*_r call) with a buffer that grows until the
// record fits; gives the call's return code.
template <class Lookup>
int with_record_buffer(std::vector<char>& buffer, Lookup lookup) {
  for (;;) {
    const int rc = lookup(buffer.data(), buffer.size());
    if (rc != ERANGE || buffer.size() >= (1u << 20)) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// getpwnam_r / getpwuid_r, the account made from what they find.
template <class Lookup>
core::Result<ConsoleUser> look_up_account(Lookup lookup, const std::string& what) {
  std::vector<char> buffer(1024);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = with_record_buffer(
      buffer, [&](char* buf, std::size_t len) { return lookup(&pw, buf, len, &found); });
  if (rc != 0) return core::fail(platform::os_error_text(rc));
  if (found == nullptr) return core::fail(fmt::format("no account for {}", what));
  return account_by(found);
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

// The name of user `uid` / group `gid`, where the system knows one.
std::optional<std::string> user_name(std::uint32_t uid) {
  std::vector<char> buffer(1024);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = with_record_buffer(
      buffer, [&](char* buf, std::size_t len) { return ::getpwuid_r(uid, &pw, buf, len, &found); });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

std::optional<std::string> group_name(std::uint32_t gid) {
  std::vector<char> buffer(1024);
  group gr{};
  group* found = nullptr;
  const int rc = with_record_buffer(
      buffer, [&](char* buf, std::size_t len) { return ::getgrgid_r(gid, &gr, buf, len, &found); });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return std::string(found->gr_name);
}

namespace lists = platform::access_lists;
using lists::Tag;

constexpr unsigned kReadExecute = lists::kRead | lists::kExecute;

// A list that could not be reached or changed: the system's error number.
core::Unexpected<GrantError> apply_failed(int err) {
  return core::fail(GrantError{GrantError::Stage::Apply, err, {}});
}

// The folder open as `fd` as messages name it: where it is now.
std::string path_of(int fd) {
  std::string path(4096, '\0');
  const ssize_t n =
      ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), path.data(), path.size());
  if (n <= 0) return fmt::format("(descriptor {})", fd);
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// An entry's account as a message names it: "user 'alice' (id 1001)", "group id 2000" where the
// system knows no name, "its group".
std::string account_text(const lists::Entry& e) {
  switch (e.tag) {
    case Tag::User:
      if (auto name = user_name(e.id)) return fmt::format("user '{}' (id {})", *name, e.id);
      return fmt::format("user id {}", e.id);
    case Tag::Group:
      if (auto name = group_name(e.id)) return fmt::format("group '{}' (id {})", *name, e.id);
      return fmt::format("group id {}", e.id);
    case Tag::OwningGroup:
      return "its group";
    default:
      break;
  }
  return {};
}

// `text` as one word of a POSIX shell: between single quotes, each quote inside written as '\''
// so that it stays part of the word. Nothing inside is expanded.
std::string shell_word(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word.push_back(c);
    }
  }
  word.push_back('\'');
  return word;
}

// An entry of another account's that letting the user in would switch on: the mask keeps off
// some of its rights, and the mask's growth would let them through.
struct WokenEntry {
  lists::Entry entry;
  unsigned mask = 0;  // as it is now
};

// An entry as setfacl takes it, by number, cut to what the mask lets through now: "u:1001:---",
// "g:2000:--x", "g::r--" for the owning group.
std::string cut_entry(const WokenEntry& w) {
  const std::string perms = lists::perms_text(w.entry.perms & w.mask);
  switch (w.entry.tag) {
    case Tag::User:
      return fmt::format("u:{}:{}", w.entry.id, perms);
    case Tag::Group:
      return fmt::format("g:{}:{}", w.entry.id, perms);
    default:
      break;
  }
  return "g::" + perms;
}

// Why a grant on the folder `shown` is refused: the entries of other accounts that the growth of
// its mask would switch on, named, and the one command that clears them all. Each entry is cut to
// what the mask lets through now, the mask kept as it is (-n): every account keeps exactly the
// rights it has, and the next grant finds nothing to switch on. Removing an entry instead could
// give its account what others or a group of theirs may, and setfacl without -n would work the
// mask out again over the entries and switch them on itself. The command is written to be pasted
// into a shell as it stands: the entries by number, every word quoted.
std::string woken_refusal(const std::vector<WokenEntry>& woken, const std::string& shown) {
  std::vector<std::string> named;
  std::vector<std::string> cut;
  for (const WokenEntry& w : woken) {
    named.push_back(account_text(w.entry) + " " + lists::perms_text(w.entry.perms));
    cut.push_back(cut_entry(w));
  }
  return fmt::format(
      "its mask keeps off entries that letting the user in would switch on ({}; mask {}); to let "
      "the user in, cut {} to what the mask lets through now, keeping the mask as it is "
      "(setfacl -n -m {} {})",
      fmt::join(named, ", "), lists::perms_text(woken.front().mask),
      woken.size() == 1 ? "it" : "them", shell_word(fmt::format("{}", fmt::join(cut, ","))),
      shell_word(shown));
}

// A list with the user's entry given what the grant needs, and what that would switch on.
struct GrantedList {
  lists::List list;
  std::vector<WokenEntry> woken;  // empty when the list may be written
};

// `list` with the user's entry given `needed` (lists::kRead, kExecute) and the mask grown by just
// that. No other entry may gain a right by the mask's growth: on a folder of the agent's own
// (`private_to_agent`) such an entry is cut to what it gives now, and one of another account that
// gives nothing is dropped; anywhere else such entries are given back in `woken`, and the list
// must not be written.
core::Result<GrantedList> granted_list(lists::List list, uid_t uid, unsigned needed,
                                       bool private_to_agent) {
  GrantedList out;
  const lists::Entry* mask = lists::find(list, Tag::Mask);
  const lists::Entry* group = lists::find(list, Tag::OwningGroup);
  if (group == nullptr) return core::fail("its access list has no group entry");
  // Without a mask the list has no named entries, and the owning group counts whole.
  const unsigned before = mask != nullptr ? mask->perms : 07;
  const unsigned after = (mask != nullptr ? mask->perms : group->perms) | needed;

  out.list.reserve(list.size() + 2);
  for (lists::Entry e : list) {
    const bool another =
        e.tag == Tag::Group || e.tag == Tag::OwningGroup || (e.tag == Tag::User && e.id != uid);
    if (another && (e.perms & after) != (e.perms & before)) {
      if (!private_to_agent) {
        out.woken.push_back({e, before});
      } else {
        e.perms &= before;
      }
    }
    if (another && private_to_agent && e.tag != Tag::OwningGroup && (e.perms & after) == 0) {
      continue;  // gives nothing, now or later
    }
    if (e.tag == Tag::User && e.id == uid) e.perms |= needed;
    if (e.tag == Tag::Mask) e.perms = after;
    out.list.push_back(e);
  }
  if (lists::find(out.list, Tag::User, uid) == nullptr)
    out.list.push_back({Tag::User, uid, needed});
  if (mask == nullptr) out.list.push_back({Tag::Mask, 0, after});
  return out;
}

// The lists a grant writes on one file or folder, worked out before anything is written.
struct PlannedLists {
  std::optional<lists::List> access;
  std::optional<lists::List> defaults;  // folders the user is let into, for what is made later
};

// The default list of a folder the user is let into: the entries of its access list that are
// not named, and the user's entry.
lists::List default_base(const lists::List& access) {
  lists::List base;
  for (const lists::Entry& e : access) {
    if (e.tag == Tag::Owner || e.tag == Tag::OwningGroup || e.tag == Tag::Others) base.push_back(e);
  }
  return base;
}

using FolderId = std::pair<dev_t, ino_t>;

FolderId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// What one grant knows beyond the folder it changes: whom it lets in, the agent's data folders,
// and the file systems found to keep access lists so far.
struct GrantContext {
  uid_t uid = 0;
  // The data folder and its Downloads (where the download location is by default).
  std::vector<FolderId> data_folders;
  std::vector<dev_t> keeping_lists;
};

// Whether the file system of the file or folder open as `fd` keeps access lists: found by writing
// back the list just read from it (which changes nothing), since some file systems (FUSE ones
// among them) give a list made from the mode when asked and refuse only a list to keep. Any
// other failure is left for the grant's own write to report.
bool keeps_lists(GrantContext& ctx, int fd, const lists::List& as_read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  if (std::find(ctx.keeping_lists.begin(), ctx.keeping_lists.end(), st.st_dev) !=
      ctx.keeping_lists.end()) {
    return true;
  }
  if (lists::write(fd, lists::Kind::Access, as_read) == lists::kNoAccessLists) return false;
  ctx.keeping_lists.push_back(st.st_dev);
  return true;
}

// Whether the folder open as `fd` is the data folder, its Downloads, or lies in them.
bool lies_in_data_folder(const GrantContext& ctx, int fd) {
  if (ctx.data_folders.empty()) return false;
  struct stat here {};
  if (::fstat(fd, &here) != 0) return false;
  platform::descriptors::Fd current;
  for (;;) {
    if (std::find(ctx.data_folders.begin(), ctx.data_folders.end(), id_of(here)) !=
        ctx.data_folders.end()) {
      return true;
    }
    platform::descriptors::Fd parent(
        ::openat(current.is_open() ? current.get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up {};
    if (!parent.is_open() || ::fstat(parent.get(), &up) != 0) return false;
    if (id_of(up) == id_of(here)) return false;  // the root
    here = up;
    current = std::move(parent);
  }
}

// Why the file or folder open as `fd`, on a file system without access lists, is not opened to
// the user, and what the operator can do: where it lies in the data folder (the default download
// location), no download location was chosen, or the one chosen lies there.
std::string no_lists_refusal(const GrantContext& ctx, int fd) {
  const std::string_view why =
      "its file system keeps no access lists, so the user cannot be let in without letting in "
      "every other account";
  if (lies_in_data_folder(ctx, fd)) {
    return fmt::format(
        "{}; it lies in the data folder, where the download location is unless another is set: "
        "set download_location to a folder on a file system that keeps them",
        why);
  }
  return fmt::format("{}; choose a download location on a file system that keeps them", why);
}

// Works out the grant of `needed` on the file or folder open as `fd`. Errors: the errno, or the
// refusal (the folder named).
struct PlanError {
  int code = 0;
  std::string refusal;
};
core::Result<PlannedLists, PlanError> plan_grant(GrantContext& ctx, int fd, unsigned needed,
                                                 bool inheritable, bool private_to_agent) {
  auto refused = [fd](const std::string& why) {
    return core::fail(PlanError{0, fmt::format("'{}': {}", path_of(fd), why)});
  };
  PlannedLists plan;
  auto access = lists::read(fd, lists::Kind::Access);
  // Its mode is all there is: opening it to the user would open it to every other account.
  if ((!access && access.error() == lists::kNoAccessLists) ||
      (access && !keeps_lists(ctx, fd, *access))) {
    return refused(no_lists_refusal(ctx, fd));
  }
  if (!access) return core::fail(PlanError{access.error(), {}});
  auto granted = granted_list(std::move(*access), ctx.uid, needed, private_to_agent);
  if (!granted) return refused(granted.error().message());
  if (!granted->woken.empty()) return refused(woken_refusal(granted->woken, path_of(fd)));
  if (inheritable) {
    auto defaults = lists::read(fd, lists::Kind::Default);
    if (!defaults) return core::fail(PlanError{defaults.error(), {}});
    if (defaults->empty()) *defaults = default_base(granted->list);
    // A folder the user is let into, with what is made in it later, is one of the agent's
    // private ones, where the entries of others are its own earlier grants.
    auto inherited = granted_list(std::move(*defaults), ctx.uid, needed, true);
    if (!inherited) return refused("its default access list: " + inherited.error().message());
    plan.defaults = std::move(inherited->list);
  }
  plan.access = std::move(granted->list);
  return plan;
}

core::Result<void, GrantError> apply(const GrantContext& ctx, int fd, const PlannedLists& plan) {
  auto failed = [&ctx, fd](int err) -> core::Unexpected<GrantError> {
    if (err == lists::kNoAccessLists) {
      return core::fail(
          GrantError{GrantError::Stage::Refused, 0,
                     fmt::format("'{}': {}", path_of(fd), no_lists_refusal(ctx, fd))});
    }
    return apply_failed(err);
  };
  if (plan.access) {
    if (const int err = lists::write(fd, lists::Kind::Access, *plan.access); err != 0)
      return failed(err);
  }
  if (plan.defaults) {
    if (const int err = lists::write(fd, lists::Kind::Default, *plan.defaults); err != 0)
      return failed(err);
  }
  return {};
}

core::Result<void, GrantError> grant_error(PlanError e) {
  if (!e.refusal.empty()) {
    return core::fail(GrantError{GrantError::Stage::Refused, 0, std::move(e.refusal)});
  }
  return apply_failed(e.code);
}

// Whether the account (`user`, its `groups`) may pass through the folder open as `fd`, as the
// kernel decides it. The owner by the owner's bits. Where the folder has an access list and its
// group bits (the mask) are not all off: the user's own entry, else every group entry of a group
// of theirs (one that lets them through is enough; matching ones that do not shut them out), else
// the entry for others; named entries and the owning group under the mask. Otherwise (no list, a
// file system that keeps none, or a mask of ---, where the kernel skips the list) the mode bits
// alone: the group's for a member of the owning group, else the others'.
bool can_pass(int fd, const struct stat& st, const ConsoleUser::Impl& user,
              const std::vector<gid_t>& groups) {
  if (user.uid == 0) return true;
  const mode_t mode = st.st_mode;
  if (st.st_uid == user.uid) return (mode & S_IXUSR) != 0;
  auto member = [&groups](std::uint32_t gid) {
    return std::find(groups.begin(), groups.end(), static_cast<gid_t>(gid)) != groups.end();
  };
  auto has_x = [](unsigned perms) { return (perms & lists::kExecute) != 0; };
  if ((mode & S_IRWXG) != 0) {
    auto list = lists::read(fd, lists::Kind::Access);
    if (!list && list.error() != lists::kNoAccessLists) return false;
    const lists::Entry* mask_entry = list ? lists::find(*list, Tag::Mask) : nullptr;
    if (mask_entry != nullptr) {
      const unsigned mask = mask_entry->perms;
      if (const lists::Entry* own = lists::find(*list, Tag::User, user.uid)) {
        return has_x(own->perms & mask);
      }
      bool matched = false;
      for (const lists::Entry& e : *list) {
        const bool of_theirs = (e.tag == Tag::OwningGroup && member(st.st_gid)) ||
                               (e.tag == Tag::Group && member(e.id));
        if (!of_theirs) continue;
        if (has_x(e.perms & mask)) return true;
        matched = true;
      }
      if (matched) return false;
      const lists::Entry* others = lists::find(*list, Tag::Others);
      return others != nullptr && has_x(others->perms);
    }
  }
  if (member(st.st_gid)) return (mode & S_IXGRP) != 0;
  return (mode & S_IXOTH) != 0;
}

// Gives what is inside the folder open as `dir` the entries it would have inherited (Windows
// propagates an inheritable entry to existing children), each child reached beneath the folder
// before it: links and special files are passed over, never followed. All of it is the agent's
// own.
core::Result<void, GrantError> grant_below(GrantContext& ctx, int dir) {
  // A listing of its own: fdopendir takes the descriptor it is given.
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return apply_failed(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return apply_failed(err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int listed = errno;
  ::closedir(listing);
  if (listed != 0) return apply_failed(listed);

  for (const std::string& name : names) {
    const platform::descriptors::Fd located(
        ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!located.is_open()) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return apply_failed(errno);
    }
    struct stat st {};
    if (::fstat(located.get(), &st) != 0) return apply_failed(errno);
    if (S_ISREG(st.st_mode)) {
      auto plan = plan_grant(ctx, located.get(), kReadExecute, false, true);
      if (!plan) return grant_error(std::move(plan).error());
      if (auto applied = apply(ctx, located.get(), *plan); !applied) return applied;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const platform::descriptors::Fd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.is_open()) {
      if (errno == ENOENT) continue;
      return apply_failed(errno);
    }
    auto plan = plan_grant(ctx, sub.get(), kReadExecute, true, true);
    if (!plan) return grant_error(std::move(plan).error());
    if (auto applied = apply(ctx, sub.get(), *plan); !applied) return applied;
    if (auto below = grant_below(ctx, sub.get()); !below) return below;
  }
  return {};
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
                                                   const platform::Folder& folder,
                                                   const std::vector<OwnFolder>& own_above) {
  const ConsoleUser::Impl& user = console_user.impl();
  const int fd = static_cast<int>(folder.handle());
  auto groups = groups_of(user);
  if (!groups) {
    return core::fail(GrantError{GrantError::Stage::Refused, 0, groups.error().message()});
  }

  // The agent's own folders by what they are, not by a name: whether each is private to it.
  GrantContext ctx;
  ctx.uid = user.uid;
  std::vector<std::pair<FolderId, bool>> own;
  for (const OwnFolder& o : own_above) {
    struct stat st {};
    if (o.folder == nullptr || ::fstat(static_cast<int>(o.folder->handle()), &st) != 0) continue;
    own.push_back({id_of(st), o.private_to_agent});
    if (o.data_folder) ctx.data_folders.push_back(id_of(st));
  }
  auto own_folder = [&own](const struct stat& st) -> std::optional<bool> {
    std::optional<bool> found;
    for (const auto& [id, private_to_agent] : own) {
      if (id == id_of(st)) found = found.value_or(false) || private_to_agent;
    }
    return found;
  };

  // The folders above first, nothing changed yet: those the folder lies in ("..", one after the
  // other), not those a path names. The agent's own are opened to the user where needed, with
  // the lists worked out now; any other must let the user through already.
  auto here_plan = plan_grant(ctx, fd, kReadExecute, true, true);
  if (!here_plan) {
    PlanError e = std::move(here_plan).error();
    if (e.refusal.empty()) return core::fail(GrantError{GrantError::Stage::Read, e.code, {}});
    return grant_error(std::move(e));
  }
  struct stat here {};
  if (::fstat(fd, &here) != 0) return apply_failed(errno);
  std::vector<std::pair<platform::descriptors::Fd, PlannedLists>> passages;
  std::vector<std::string> closed;
  platform::descriptors::Fd current;
  for (;;) {
    platform::descriptors::Fd parent(
        ::openat(current.is_open() ? current.get() : fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.is_open()) return apply_failed(errno);
    struct stat up {};
    if (::fstat(parent.get(), &up) != 0) return apply_failed(errno);
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) break;  // the root: its own parent
    if (!can_pass(parent.get(), up, user, *groups)) {
      if (const std::optional<bool> private_to_agent = own_folder(up)) {
        auto plan = plan_grant(ctx, parent.get(), lists::kExecute, false, *private_to_agent);
        if (!plan) return grant_error(std::move(plan).error());
        platform::descriptors::Fd kept(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
        if (!kept.is_open()) return apply_failed(errno);
        passages.emplace_back(std::move(kept), std::move(*plan));
      } else {
        closed.push_back(path_of(parent.get()));
      }
    }
    here = up;
    current = std::move(parent);
  }
  if (!closed.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& path : closed) quoted.push_back("'" + path + "'");
    return core::fail(GrantError{
        GrantError::Stage::Refused, 0,
        fmt::format("user '{}' cannot pass through {}, which the agent does not change: give that "
                    "user a way through (x for them in an access-list entry, for a group of "
                    "theirs, or for everyone)",
                    user.name, fmt::join(quoted, ", "))});
  }

  // Then the folder, what is in it, and the way to it.
  if (auto applied = apply(ctx, fd, *here_plan); !applied) return applied;
  if (auto below = grant_below(ctx, fd); !below) return below;
  for (const auto& [passage, plan] : passages) {
    if (auto applied = apply(ctx, passage.get(), plan); !applied) return applied;
  }
  return {};
}

core::Result<void, GrantError> grant_folder_access(const ConsoleUser& user,
                                                   const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail(GrantError{GrantError::Stage::Read, errno, {}});
  const platform::Folder opened(fd);
  return grant_folder_access(user, opened, {});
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
