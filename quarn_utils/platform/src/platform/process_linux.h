#pragma once

// The Linux side of the process seam (platform/process.h): what an identity is here, and how a
// command line given whole becomes a program and its arguments. Only _linux.cpp files (and the
// tests) include this.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quarn::platform {

struct ProcessIdentity::Impl {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The supplementary groups (the primary group may be among them).
  std::vector<std::uint32_t> groups;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
};

// The identity of that uid, gid, groups and environment.
ProcessIdentity posix_identity(std::uint32_t uid, std::uint32_t gid,
                               std::vector<std::uint32_t> groups,
                               std::vector<std::string> environment);

// The arguments a Windows program reads from `command_line` by the standard rules: the program
// name up to the first blank (or between quotes, taken literally); then blank-separated
// arguments where double quotes group, 2n backslashes before a quote give n and the quote
// groups, 2n+1 give n and a literal quote, other backslashes are literal, and "" inside a
// quoted part is a literal quote.
std::vector<std::string> split_command_line(std::string_view command_line);

}  // namespace quarn::platform
