#pragma once

// The product version of an installed executable, read from its version resource.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace quarn::platform::file_versions {

// A version of major, minor and patch only (no pre-release, no build metadata).
struct FileVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // "5.11.9"
  std::string to_string() const;
  friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// The product version of the executable at `path`: major and minor are the high and low words
// of the product version's most significant 32 bits, patch the high word of its least
// significant 32 bits (the fourth part is dropped: 5.11.9.0 gives 5.11.9). None when the file's
// metadata cannot be read (no such file, or no access); an error with the system's text when
// the file has no readable version resource. Blocks (file reads).
core::Result<std::optional<FileVersion>> get_file_version(const std::filesystem::path& path);

}  // namespace quarn::platform::file_versions
