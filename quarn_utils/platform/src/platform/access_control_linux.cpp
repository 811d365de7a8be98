#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/access_control.h"

namespace quarn::platform::access_control {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRead = 0x1 | 0x8 | 0x20000;
constexpr std::uint32_t kWrite = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000;
constexpr std::uint32_t kExecute = 0x20 | 0x80 | 0x100000;
// Every entry derived from a mode carries both object and container inheritance.
constexpr std::uint8_t kInherit = kObjectInherit | kContainerInherit;

// Any errno value without a case here is returned as its own number.
std::uint32_t windows_code(int err) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return static_cast<std::uint32_t>(err);
  }
}

std::string unix_user_sid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::string unix_group_sid(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

class PosixSecurityApi final : public SecurityApi {
 public:
  core::Result<SecurityDescriptor, std::uint32_t> get(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::fail(windows_code(errno));
    // A folder owned by the effective user shows as Administrators; uid 1000 owned by someone else
    // shows as "S-1-22-1-1000".
    const std::string owner =
        st.st_uid == ::geteuid() ? std::string(kAdministratorsSid) : unix_user_sid(st.st_uid);
    SecurityDescriptor sd;
    sd.owner = Sid{owner};
    sd.group = Sid{unix_group_sid(st.st_gid)};
    sd.dacl_protected = true;
    sd.sacl = Acl{};
    Acl dacl;
    // Classes with no bits get no entry: mode 0750 gives an owner entry with the mask 0x1F01FF and
    // a group entry for r-x, and nothing for Users.
    auto add = [&](unsigned bits, std::string sid) {
      if (bits != 0)
        dacl.push_back(Ace{AceType::AccessAllow, kInherit, mask_of_mode_bits(bits), Sid{sid}});
    };
    add((st.st_mode >> 6) & 7, owner);
    add((st.st_mode >> 3) & 7, unix_group_sid(st.st_gid));
    add(st.st_mode & 7, std::string(kUsersSid));
    sd.dacl = std::move(dacl);
    return sd;
  }

  // The protect flag is ignored, because every DACL read back is protected anyway.
  core::Result<void, std::uint32_t> set_dacl(const fs::path& path, const Acl& dacl, bool) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::fail(windows_code(errno));
    std::optional<unsigned> owner, group, other;
    bool make_agent_owner = false;
    for (const Ace& ace : dacl) {
      // Deny, audit, object or callback entries, and entries without a SID, have no POSIX meaning.
      if (ace.type != AceType::AccessAllow || !ace.sid) return core::fail(kErrorInvalidAcl);
      const std::string& sid = ace.sid->text;
      std::optional<unsigned>* slot = nullptr;
      // Administrators and the owner's own user SID both fill the owner class, so a DACL naming
      // both is refused as a duplicate.
      if (sid == kAdministratorsSid) {
        slot = &owner;
        make_agent_owner = true;
      } else if (sid == unix_user_sid(st.st_uid)) {
        slot = &owner;
      } else if (sid == unix_group_sid(st.st_gid)) {
        slot = &group;
      } else if (sid == kUsersSid) {
        slot = &other;
      } else {
        return core::fail(kErrorInvalidAcl);
      }
      if (slot->has_value()) return core::fail(kErrorInvalidAcl);
      *slot = mode_bits_of_mask(ace.mask);
    }
    // The group is left unchanged through (gid_t)-1. The chown runs before the chmod, so a chmod
    // that fails afterwards leaves the new owner in place.
    if (make_agent_owner && st.st_uid != ::geteuid()) {
      if (::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
        return core::fail(windows_code(errno));
      }
    }
    // A class with no entry gets no bits: a lone Administrators entry with kFileAllAccess gives
    // mode 0700. Only the nine permission bits are written, so any setuid, setgid or sticky bit is
    // cleared.
    const mode_t mode = static_cast<mode_t>((owner.value_or(0) << 6) | (group.value_or(0) << 3) |
                                            other.value_or(0));
    if (::chmod(path.c_str(), mode) != 0) return core::fail(windows_code(errno));
    return {};
  }

  core::Result<void, std::uint32_t> set_sacl(const fs::path& path, const Acl& sacl) override {
    struct stat st {};
    // The stat only reports a missing path; there is no SACL to write.
    if (::stat(path.c_str(), &st) != 0) return core::fail(windows_code(errno));
    for (const Ace& ace : sacl) {
      // Entries without a SID pass and are dropped.
      if (ace.sid) return core::fail(kErrorInvalidAcl);
    }
    return {};
  }
};

}  // namespace

// "S-1-5-32-544" yields the parts 5, 32 and 544 (three in all). "S-1-" has no parts and fails, and
// a part that overflows 64 bits fails in from_chars.
core::Result<Sid, std::uint32_t> convert_string_sid(std::string_view text) {
  // S-1-<authority>-<sub>...: every part a decimal number.
  if (!text.starts_with("S-1-")) return core::fail(kErrorInvalidSid);
  std::string_view rest = text.substr(4);
  int parts = 0;
  while (!rest.empty()) {
    const auto dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      return core::fail(kErrorInvalidSid);
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
    // A trailing dash, as in "S-1-5-", leaves an empty part.
    if (rest.empty()) return core::fail(kErrorInvalidSid);
  }
  // The count includes the authority, so one to sixteen numbers follow "S-1-".
  if (parts < 1 || parts > 16) return core::fail(kErrorInvalidSid);
  return Sid{std::string(text)};
}

std::string_view ace_type_name(AceType type) {
  switch (type) {
    case AceType::Unknown:
      return "Unknown";
    case AceType::AccessAllow:
      return "AccessAllow";
    case AceType::AccessAllowCallback:
      return "AccessAllowCallback";
    case AceType::AccessAllowObject:
      return "AccessAllowObject";
    case AceType::AccessAllowCallbackObject:
      return "AccessAllowCallbackObject";
    case AceType::AccessDeny:
      return "AccessDeny";
    case AceType::AccessDenyCallback:
      return "AccessDenyCallback";
    case AceType::AccessDenyObject:
      return "AccessDenyObject";
    case AceType::AccessDenyCallbackObject:
      return "AccessDenyCallbackObject";
    case AceType::SystemAudit:
      return "SystemAudit";
    case AceType::SystemAuditCallback:
      return "SystemAuditCallback";
    case AceType::SystemAuditObject:
      return "SystemAuditObject";
    case AceType::SystemAuditCallbackObject:
      return "SystemAuditCallbackObject";
    case AceType::SystemMandatoryLabel:
      return "SystemMandatoryLabel";
    case AceType::SystemResourceAttribute:
      return "SystemResourceAttribute";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

// 7 gives 0x20009 | 0xD0156 | 0x1000A0 = 0x1F01FF, which is kFileAllAccess.
std::uint32_t mask_of_mode_bits(unsigned bits) {
  std::uint32_t mask = 0;
  if (bits & 4) mask |= kRead;
  if (bits & 2) mask |= kWrite;
  if (bits & 1) mask |= kExecute;
  return mask;
}

// One bit per right decides: 0x80 alone (kFileReadAttributes) gives 1, and a mask holding 0x4 but
// not 0x2 gives no write bit.
unsigned mode_bits_of_mask(std::uint32_t mask) {
  unsigned bits = 0;
  if (mask & 0x1) bits |= 4;
  if (mask & 0x2) bits |= 2;
  if (mask & (0x20 | 0x80)) bits |= 1;
  return bits;
}

std::unique_ptr<SecurityApi> posix_security_api() { return std::make_unique<PosixSecurityApi>(); }

}  // namespace quarn::platform::access_control
