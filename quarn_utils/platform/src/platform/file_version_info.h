#pragma once

// The fixed part of an executable's version resource (VS_FIXEDFILEINFO), as GetFileVersionInfoW
// and VerQueryValueW on the root block "\" give it.
//
// Linux stand-in: the version resource of a PE file is plain data, so the file is parsed here
// (DOS and PE headers, section table, resource directory RT_VERSION -> first name -> first
// language, VS_VERSIONINFO). Every offset is checked against the file's size and each directory
// is read with a bounded count, so a damaged or hostile file gives an error, never a crash.

#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace quarn::platform {

struct FixedFileInfo {
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
};

// Reads the file's fixed version information. Errors carry the system's text with its number:
// an unreadable file, a file that is no PE image ("... not a valid Win32 application (193)"), an
// image without a version resource ("... resource type cannot be found ... (1813)"), or a damaged
// or empty version resource ("... resource name cannot be found ... (1814)"). Blocks.
core::Result<FixedFileInfo> read_fixed_file_info(const std::filesystem::path& path);

}  // namespace quarn::platform
