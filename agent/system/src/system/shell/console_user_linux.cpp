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

// An entry's qualifier as setfacl takes it: "u:alice", "g:2000", "g:" for the owning group.
std::string setfacl_qualifier(const lists::Entry& e) {
  switch (e.tag) {
    case Tag::User:
      return "u:" + user_name(e.id).value_or(std::to_string(e.id));
    case Tag::Group:
      return "g:" + group_name(e.id).value_or(std::to_string(e.id));
    case Tag::OwningGroup:
      return "g:";
    default:
      break;
  }
  return {};
}

// Why a grant on the list of `kind` of `shown` is refused: the entries of other accounts that the
// mask's growth would switch on, named, and the operator's two ways to clear them: remove the
// named ones, or cut each to what the mask lets through now (-n keeps the mask as it is).
std::string woken_refusal(const std::vector<lists::Entry>& woken, unsigned mask,
                          const std::string& shown, lists::Kind kind) {
  std::vector<std::string> named;
  std::vector<std::string> removable;
  std::vector<std::string> cut;
  for (const lists::Entry& e : woken) {
    named.push_back(account_text(e) + " " + lists::perms_text(e.perms));
    if (e.tag != Tag::OwningGroup) removable.push_back(setfacl_qualifier(e));
    cut.push_back(setfacl_qualifier(e) + ":" + lists::perms_text(e.perms & mask));
  }
  const std::string d = kind == lists::Kind::Default ? "-d " : "";
  std::string remedy;
  if (!removable.empty()) {
    remedy =
        fmt::format("remove {} (setfacl {}-x {} '{}') or ", removable.size() == 1 ? "it" : "them",
                    d, fmt::join(removable, ","), shown);
  }
  remedy += fmt::format("cut {} to what the mask lets through now (setfacl {}-n -m {} '{}')",
                        woken.size() == 1 ? "it" : "them", d, fmt::join(cut, ","), shown);
  return fmt::format(
      "its mask keeps off entries that letting the user in would switch on ({}; mask {}); to let "
      "the user in, {}",
      fmt::join(named, ", "), lists::perms_text(mask), remedy);
}

// `list` with the user's entry given `needed` (lists::kRead, kExecute) and the mask grown by just
// that. No other entry may gain a right by the mask's growth: on a folder of the agent's own
// (`private_to_agent`) such an entry is cut to what it gives now, and one of another account that
// gives nothing is dropped; anywhere else the change is refused, the entries named (`shown` and
// `kind` say whose list it is).
core::Result<lists::List> granted_list(lists::List list, uid_t uid, unsigned needed,
                                       bool private_to_agent, const std::string& shown,
                                       lists::Kind kind) {
  const lists::Entry* mask = lists::find(list, Tag::Mask);
  const lists::Entry* group = lists::find(list, Tag::OwningGroup);
  if (group == nullptr) return core::fail("its access list has no group entry");
  // Without a mask the list has no named entries, and the owning group counts whole.
  const unsigned before = mask != nullptr ? mask->perms : 07;
  const unsigned after = (mask != nullptr ? mask->perms : group->perms) | needed;

  std::vector<lists::Entry> woken;
  lists::List out;
  out.reserve(list.size() + 2);
  for (lists::Entry e : list) {
    const bool another =
        e.tag == Tag::Group || e.tag == Tag::OwningGroup || (e.tag == Tag::User && e.id != uid);
    if (another && (e.perms & after) != (e.perms & before)) {
      if (!private_to_agent) {
        woken.push_back(e);
      } else {
        e.perms &= before;
      }
    }
    if (another && private_to_agent && e.tag != Tag::OwningGroup && (e.perms & after) == 0) {
      continue;  // gives nothing, now or later
    }
    if (e.tag == Tag::User && e.id == uid) e.perms |= needed;
    if (e.tag == Tag::Mask) e.perms = after;
    out.push_back(e);
  }
  if (!woken.empty()) return core::fail(woken_refusal(woken, before, shown, kind));
  if (lists::find(out, Tag::User, uid) == nullptr) out.push_back({Tag::User, uid, needed});
  if (mask == nullptr) out.push_back({Tag::Mask, 0, after});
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

// Works out the grant of `needed` on the file or folder open as `fd`. Errors: the errno, or the
// refusal (the folder named).
struct PlanError {
  int code = 0;
  std::string refusal;
};
core::Result<PlannedLists, PlanError> plan_grant(int fd, uid_t uid, unsigned needed,
                                                 bool inheritable, bool private_to_agent) {
  const std::string shown = path_of(fd);
  auto refused = [&shown](const std::string& why) {
    return core::fail(PlanError{0, fmt::format("'{}': {}", shown, why)});
  };
  PlannedLists plan;
  auto access = lists::read(fd, lists::Kind::Access);
  if (!access && access.error() == lists::kNoAccessLists) {
    // Its mode is all there is: opening it to the user would open it to every other account.
    return refused(
        "its file system keeps no access lists, so the user cannot be let in without letting "
        "in every other account; choose a download location on a file system that keeps them");
  }
  if (!access) return core::fail(PlanError{access.error(), {}});
  auto granted =
      granted_list(std::move(*access), uid, needed, private_to_agent, shown, lists::Kind::Access);
  if (!granted) return refused(granted.error().message());
  if (inheritable) {
    auto defaults = lists::read(fd, lists::Kind::Default);
    if (!defaults) return core::fail(PlanError{defaults.error(), {}});
    if (defaults->empty()) *defaults = default_base(*granted);
    auto inherited = granted_list(std::move(*defaults), uid, needed, private_to_agent, shown,
                                  lists::Kind::Default);
    if (!inherited) return refused("its default access list: " + inherited.error().message());
    plan.defaults = std::move(*inherited);
  }
  plan.access = std::move(*granted);
  return plan;
}

core::Result<void, GrantError> apply(int fd, const PlannedLists& plan) {
  if (plan.access) {
    if (const int err = lists::write(fd, lists::Kind::Access, *plan.access); err != 0)
      return apply_failed(err);
  }
  if (plan.defaults) {
    if (const int err = lists::write(fd, lists::Kind::Default, *plan.defaults); err != 0)
      return apply_failed(err);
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
core::Result<void, GrantError> grant_below(int dir, uid_t uid) {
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
      auto plan = plan_grant(located.get(), uid, kReadExecute, false, true);
      if (!plan) return grant_error(std::move(plan).error());
      if (auto applied = apply(located.get(), *plan); !applied) return applied;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const platform::descriptors::Fd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.is_open()) {
      if (errno == ENOENT) continue;
      return apply_failed(errno);
    }
    auto plan = plan_grant(sub.get(), uid, kReadExecute, true, true);
    if (!plan) return grant_error(std::move(plan).error());
    if (auto applied = apply(sub.get(), *plan); !applied) return applied;
    if (auto below = grant_below(sub.get(), uid); !below) return below;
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
  std::vector<std::pair<std::pair<dev_t, ino_t>, bool>> own;
  for (const OwnFolder& o : own_above) {
    struct stat st {};
    if (o.folder == nullptr || ::fstat(static_cast<int>(o.folder->handle()), &st) != 0) continue;
    own.push_back({{st.st_dev, st.st_ino}, o.private_to_agent});
  }
  auto own_folder = [&own](const struct stat& st) -> std::optional<bool> {
    std::optional<bool> found;
    for (const auto& [id, private_to_agent] : own) {
      if (id.first == st.st_dev && id.second == st.st_ino)
        found = found.value_or(false) || private_to_agent;
    }
    return found;
  };

  // The folders above first, nothing changed yet: those the folder lies in ("..", one after the
  // other), not those a path names. The agent's own are opened to the user where needed, with
  // the lists worked out now; any other must let the user through already.
  auto here_plan = plan_grant(fd, user.uid, kReadExecute, true, true);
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
        auto plan = plan_grant(parent.get(), user.uid, lists::kExecute, false, *private_to_agent);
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
  if (auto applied = apply(fd, *here_plan); !applied) return applied;
  if (auto below = grant_below(fd, user.uid); !below) return below;
  for (const auto& [passage, plan] : passages) {
    if (auto applied = apply(passage.get(), plan); !applied) return applied;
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
