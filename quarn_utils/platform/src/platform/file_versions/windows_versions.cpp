#include "platform/file_versions/windows_versions.h"

#include <fmt/format.h>

#include "platform/file_version_info.h"

namespace quarn::platform::file_versions {

std::string FileVersion::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

core::Result<std::optional<FileVersion>> get_file_version(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // Absent means "not installed" to the self-update check; only a file that exists and cannot
  // be read as an executable with a version is an error.
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    return std::optional<FileVersion>();
  }
  auto info = platform::read_fixed_file_info(path);
  if (!info) return core::fail(info.error());
  FileVersion v;
  v.major = info->product_version_ms >> 16;
  v.minor = info->product_version_ms & 0xFFFF;
  v.patch = info->product_version_ls >> 16;
  return std::optional<FileVersion>(v);
}

}  // namespace quarn::platform::file_versions
