#pragma once

// Semantic versions (SemVer 2.0.0): the agent's own version and the releases the manifest and
// the backend offer, read strictly and ordered by precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarn::core {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty: a release
  std::vector<std::string> build;  // build metadata identifiers

  // Reads "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: numbers without leading zeros that fit in
  // 64 bits, non-empty identifiers of ASCII letters, digits and hyphens, numeric pre-release
  // identifiers without leading zeros. Nothing else (no "v", no blanks). The error names the
  // first fault.
  static Result<Version> parse(std::string_view text);

  // "1.2.3-rc.1+b7".
  std::string to_string() const;

  // Precedence of SemVer 2.0.0 (major, minor, patch, then pre-release: a release is greater
  // than its pre-releases, identifiers compared numerically or in ASCII order, numeric ones
  // lower), then the build metadata as the final tie-break (compared the same way).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace quarn::core
