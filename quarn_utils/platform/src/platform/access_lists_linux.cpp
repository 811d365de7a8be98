/*
 * Reads and writes the POSIX access and default lists of a file already open as a descriptor,
 * through libacl, addressing it by its /proc/self/fd path. The file's entries convert to and from
 * the module's Entry list (a tag, an id for named users and groups, and r/w/x bits). find,
 * other_writer and perms_text inspect such lists. drop_inherited replaces an inherited access list
 * with the one the mode gives and removes a folder's default list. The descriptor must stay open
 * for the whole of each call.
 */
#include "platform/access_lists_linux.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>

// Platform headers.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::platform::access_lists {

namespace {

// The path through which the file open as `fd` is reached again, itself and nothing else: the
// descriptor pins it, whatever its names lead to by now. libacl's calls for default lists (and
// for descriptors opened only to locate a file) take a path alone.
std::string pinned_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

acl_type_t type_of(Kind kind) { return kind == Kind::Access ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT; }

// Frees the list on every return path; copying is deleted so that it is freed once.
struct Owned {
  acl_t acl = nullptr;
  explicit Owned(acl_t a) : acl(a) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (acl != nullptr) acl_free(acl);
  }
};

// Gives false for a tag with no Entry counterpart, which read reports as EINVAL.
bool tag_of(acl_tag_t tag, Tag* out) {
  switch (tag) {
    case ACL_USER_OBJ:
      *out = Tag::Owner;
      return true;
    case ACL_USER:
      *out = Tag::User;
      return true;
    case ACL_GROUP_OBJ:
      *out = Tag::OwningGroup;
      return true;
    case ACL_GROUP:
      *out = Tag::Group;
      return true;
    case ACL_MASK:
      *out = Tag::Mask;
      return true;
    case ACL_OTHER:
      *out = Tag::Others;
      return true;
    default:
      return false;
  }
}

acl_tag_t acl_tag(Tag tag) {
  switch (tag) {
    case Tag::Owner:
      return ACL_USER_OBJ;
    case Tag::User:
      return ACL_USER;
    case Tag::OwningGroup:
      return ACL_GROUP_OBJ;
    case Tag::Group:
      return ACL_GROUP;
    case Tag::Mask:
      return ACL_MASK;
    case Tag::Others:
      break;
  }
  return ACL_OTHER;
}

// Only named users and groups carry an id qualifier.
bool named(Tag tag) { return tag == Tag::User || tag == Tag::Group; }

}  // namespace

core::Result<List, int> read(int fd, Kind kind) {
  const std::string pinned = pinned_path(fd);
  const Owned acl(acl_get_file(pinned.c_str(), type_of(kind)));
  // Falls back to EINVAL when libacl fails with errno still 0.
  if (acl.acl == nullptr) return core::fail(errno != 0 ? errno : EINVAL);
  List list;
  acl_entry_t entry;
  // acl_get_entry gives 1 for each entry, and 0 at the end or -1 on error, either of which stops
  // the loop.
  for (int id = acl_get_entry(acl.acl, ACL_FIRST_ENTRY, &entry); id == 1;
       id = acl_get_entry(acl.acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag;
    acl_permset_t perms;
    Entry out;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0)
      return core::fail(errno);
    if (!tag_of(tag, &out.tag)) return core::fail(EINVAL);
    if (named(out.tag)) {
      // libacl hands back its own copy of the uid or gid, which must be freed with acl_free.
      auto* qualifier = static_cast<std::uint32_t*>(acl_get_qualifier(entry));
      if (qualifier == nullptr) return core::fail(errno);
      out.id = *qualifier;
      acl_free(qualifier);
    }
    out.perms = (acl_get_perm(perms, ACL_READ) == 1 ? kRead : 0) |
                (acl_get_perm(perms, ACL_WRITE) == 1 ? kWrite : 0) |
                (acl_get_perm(perms, ACL_EXECUTE) == 1 ? kExecute : 0);
    list.push_back(out);
  }
  return list;
}

int write(int fd, Kind kind, const List& list) {
  const std::string pinned = pinned_path(fd);
  // An empty default list means removing it; ENODATA, where there is none, counts as success.
  if (kind == Kind::Default && list.empty()) {
    return acl_delete_def_file(pinned.c_str()) == 0 || errno == ENODATA ? 0 : errno;
  }
  // The size is only a starting capacity; acl_create_entry may move the list, which is why it
  // takes &acl.acl.
  Owned acl(acl_init(static_cast<int>(list.size())));
  if (acl.acl == nullptr) return errno;
  for (const Entry& e : list) {
    acl_entry_t entry;
    acl_permset_t perms;
    if (acl_create_entry(&acl.acl, &entry) != 0 || acl_set_tag_type(entry, acl_tag(e.tag)) != 0)
      return errno;
    if (named(e.tag) && acl_set_qualifier(entry, &e.id) != 0) return errno;
    if (acl_get_permset(entry, &perms) != 0 || acl_clear_perms(perms) != 0) return errno;
    if ((e.perms & kRead) != 0 && acl_add_perm(perms, ACL_READ) != 0) return errno;
    if ((e.perms & kWrite) != 0 && acl_add_perm(perms, ACL_WRITE) != 0) return errno;
    if ((e.perms & kExecute) != 0 && acl_add_perm(perms, ACL_EXECUTE) != 0) return errno;
    if (acl_set_permset(entry, perms) != 0) return errno;
  }
  // An incomplete list (no owner, owning group or others entry, or named entries without a mask)
  // fails with EINVAL before the file is touched.
  if (acl_valid(acl.acl) != 0) return EINVAL;
  return acl_set_file(pinned.c_str(), type_of(kind), acl.acl) == 0 ? 0 : errno;
}

// The id is compared only for User and Group tags. The first match is returned.
Entry* find(List& list, Tag tag, std::uint32_t id) {
  for (Entry& e : list) {
    if (e.tag == tag && (!named(tag) || e.id == id)) return &e;
  }
  return nullptr;
}

// The search itself changes nothing, so the const overload reuses the mutable one.
const Entry* find(const List& list, Tag tag, std::uint32_t id) {
  return find(const_cast<List&>(list), tag, id);
}

// Names the first entry that grants write access to anyone but the owner, root (id 0) or the
// effective user. The mask is skipped, since it only limits. A list whose Others entry holds rw-
// gives "everyone".
std::optional<std::string> other_writer(const List& list) {
  const uid_t agent = ::geteuid();
  for (const Entry& e : list) {
    if ((e.perms & kWrite) == 0) continue;
    switch (e.tag) {
      case Tag::Owner:
      case Tag::Mask:
        break;
      case Tag::User:
        if (e.id != 0 && e.id != agent) return fmt::format("user id {}", e.id);
        break;
      case Tag::Group:
        return fmt::format("group id {}", e.id);
      case Tag::OwningGroup:
        return std::string("its group");
      case Tag::Others:
        return std::string("everyone");
    }
  }
  return std::nullopt;
}

// kRead | kExecute gives "r-x".
std::string perms_text(unsigned perms) {
  std::string text = "---";
  if ((perms & kRead) != 0) text[0] = 'r';
  if ((perms & kWrite) != 0) text[1] = 'w';
  if ((perms & kExecute) != 0) text[2] = 'x';
  return text;
}

// Returns 0 or an errno value.
int drop_inherited(int fd, unsigned mode) {
  const std::string pinned = pinned_path(fd);
  // Nearly always nothing was inherited: one look at both lists says so.
  const int extended = acl_extended_file(pinned.c_str());
  // 0 means the list holds only what the mode expresses and there is no default list.
  if (extended == 0) return 0;
  // kNoAccessLists is taken to mean there are no lists to drop.
  if (extended < 0) return errno == kNoAccessLists ? 0 : errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // Only folders carry a default list; ENODATA means there was none.
  if (S_ISDIR(st.st_mode) && acl_delete_def_file(pinned.c_str()) != 0 && errno != ENODATA) {
    return errno;
  }
  // The list the mode alone gives replaces the inherited one (the kernel then keeps no list).
  const Owned plain(acl_from_mode(mode));
  if (plain.acl == nullptr) return errno;
  return acl_set_file(pinned.c_str(), ACL_TYPE_ACCESS, plain.acl) == 0 ? 0 : errno;
}

}  // namespace quarn::platform::access_lists
