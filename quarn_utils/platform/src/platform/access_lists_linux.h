#pragma once

// POSIX access lists (libacl) as the Linux stand-ins read and write them: a list of plain
// entries, so that a change can be worked out, checked and only then written. Only _linux.cpp
// files include this.
//
// A named entry (User, Group) and the owning group count only as far as the mask lets them; the
// mask is what the mode's group bits show when a list has named entries.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace quarn::platform::access_lists {

inline constexpr unsigned kRead = 4;
inline constexpr unsigned kWrite = 2;
inline constexpr unsigned kExecute = 1;

enum class Tag { Owner, User, OwningGroup, Group, Mask, Others };

struct Entry {
  Tag tag = Tag::Owner;
  std::uint32_t id = 0;  // the user or group of a named entry
  unsigned perms = 0;    // kRead | kWrite | kExecute
  friend bool operator==(const Entry&, const Entry&) = default;
};

using List = std::vector<Entry>;

enum class Kind { Access, Default };

// The error a file system that keeps no access lists gives (btrfs mounted noacl, ZFS with
// acltype=off, NFSv4, most FUSE file systems): there, the mode bits alone decide, nothing is
// inherited, and no entry can be written.
inline constexpr int kNoAccessLists = EOPNOTSUPP;

// The list of `kind` of the file or folder open as `fd` (any descriptor, O_PATH too, reached
// through /proc/self/fd). Without entries of its own, the access list is the one its mode gives
// and the default list is empty. Error: the errno (kNoAccessLists where the file system keeps
// none).
core::Result<List, int> read(int fd, Kind kind);

// Writes `list` as the list of `kind` of the file or folder open as `fd`; an empty default list
// removes the folder's default list. Gives 0 or the errno (EINVAL for a list that is not whole).
int write(int fd, Kind kind, const List& list);

// The first entry found at `tag` (and `id` for a named entry), or nullptr.
Entry* find(List& list, Tag tag, std::uint32_t id = 0);
const Entry* find(const List& list, Tag tag, std::uint32_t id = 0);

// What of `list` lets an account other than root and the agent's own write, as a message shows
// it ("user id 1001", "group id 100", "its group", "everyone"); none: nullopt. Every entry
// counts with all its rights, the mask aside: a mask is one chmod away from letting them in.
std::optional<std::string> other_writer(const List& list);

// Rights as "rwx" text ("r-x").
std::string perms_text(unsigned perms);

// Takes from the file or folder open as `fd` (just made by the agent) what it took from the
// default list of the folder it was made in, and gives it `mode`: what the agent makes carries no
// entry the agent did not put there itself. On a file system that keeps no access lists nothing
// was inherited, and the mode is left as it was made. Gives 0 or the errno.
int drop_inherited(int fd, unsigned mode);

}  // namespace quarn::platform::access_lists
