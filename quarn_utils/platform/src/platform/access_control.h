#pragma once

// File access-control lists: security identifiers, access-list entries, the security descriptor
// of a file or folder, and the calls that read and write it (GetNamedSecurityInfoW and
// SetNamedSecurityInfoW on file objects, with the privilege "SeSecurityPrivilege" for the SACL).
//
// The model is the Windows one, small and in memory: an access list is a vector of entries, each
// with a type, inheritance flags, an access mask and an optional SID. `SecurityApi` is the seam:
// the agent's algorithm runs against it, tests give it an in-memory file system.
//
// Linux stand-in (`posix_security_api`): a folder's DACL is derived from its POSIX mode and
// owner, and a DACL written back is applied as a mode and owner:
//   - the owner class: BUILTIN\Administrators (S-1-5-32-544) when the agent's own account owns
//     the folder, else the owner as a Unix user SID (S-1-22-1-<uid>);
//   - the group class: the group as a Unix group SID (S-1-22-2-<gid>);
//   - the other class: BUILTIN\Users (S-1-5-32-545).
// Rights: r = list/read (0x1 | 0x8 | 0x20000), w = write/delete (0x2 | 0x4 | 0x10 | 0x40 | 0x100 |
// 0x10000 | 0x40000 | 0x80000), x = traverse and read attributes (0x20 | 0x80 | 0x100000); so
// FILE_ALL_ACCESS is rwx and FILE_READ_ATTRIBUTES alone is x (traverse). An Administrators entry
// written back makes the agent's account the owner. Entries POSIX cannot express (deny entries,
// other SIDs, two entries for one class) are refused with ERROR_INVALID_ACL (1336). There is no
// SACL (it reads empty) and no inheritance from the parent (every DACL reads as protected).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::platform::access_control {

inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kUsersSid = "S-1-5-32-545";

inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint8_t kObjectInherit = 0x1;
inline constexpr std::uint8_t kContainerInherit = 0x2;
inline constexpr std::uint8_t kInheritedAce = 0x10;

// Windows error codes the stand-in reports.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;
inline constexpr std::uint32_t kErrorInvalidAcl = 1336;

// A security identifier in its S-1-... text form (compared as text: the stand-in keeps SIDs
// canonical).
struct Sid {
  std::string text;
  friend bool operator==(const Sid&, const Sid&) = default;
};

// ConvertStringSidToSidW: a well-formed "S-1-<authority>(-<sub authority>)*" text gives its SID;
// anything else ERROR_INVALID_SID.
core::Result<Sid, std::uint32_t> convert_string_sid(std::string_view text);

enum class AceType : std::uint8_t {
  Unknown,
  AccessAllow,
  AccessAllowCallback,
  AccessAllowObject,
  AccessAllowCallbackObject,
  AccessDeny,
  AccessDenyCallback,
  AccessDenyObject,
  AccessDenyCallbackObject,
  SystemAudit,
  SystemAuditCallback,
  SystemAuditObject,
  SystemAuditCallbackObject,
  SystemMandatoryLabel,
  SystemResourceAttribute,
};

// The type's name as messages show it: "AccessAllow", "SystemMandatoryLabel", ...
std::string_view ace_type_name(AceType type);

struct Ace {
  AceType type = AceType::AccessAllow;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::optional<Sid> sid;  // absent for an entry that carries none
  friend bool operator==(const Ace&, const Ace&) = default;
};

using Acl = std::vector<Ace>;

struct SecurityDescriptor {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  std::optional<Acl> dacl;  // absent: no DACL
  std::optional<Acl> sacl;  // absent: no SACL
  bool dacl_protected = false;
};

// The named-security-info calls on file objects. Errors are Windows error codes.
class SecurityApi {
 public:
  virtual ~SecurityApi() = default;
  // Owner, group, DACL, SACL and label of the file or folder.
  virtual core::Result<SecurityDescriptor, std::uint32_t> get(
      const std::filesystem::path& path) = 0;
  // Writes the DACL (DACL_SECURITY_INFORMATION), protected from inheritance when asked.
  virtual core::Result<void, std::uint32_t> set_dacl(const std::filesystem::path& path,
                                                     const Acl& dacl, bool protect) = 0;
  // Writes the SACL (SACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION).
  virtual core::Result<void, std::uint32_t> set_sacl(const std::filesystem::path& path,
                                                     const Acl& sacl) = 0;
};

// The stand-in over POSIX modes and owners (see above). Blocks (file system calls).
std::unique_ptr<SecurityApi> posix_security_api();

// The access mask of a POSIX permission triplet (bits r=4, w=2, x=1), and back.
std::uint32_t mask_of_mode_bits(unsigned bits);
unsigned mode_bits_of_mask(std::uint32_t mask);

}  // namespace quarn::platform::access_control
