#pragma once

// A small tmpfs mounted on a fresh temporary folder for one test, unmounted (lazily) and removed
// at the end: a volume that a test can fill without touching the machine's disks. Mounting
// needs root; a test skips itself when `mounted()` is false and says why (`why_not()`).

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quarn::testing {

class SmallTmpfs {
 public:
  // `size` as mount(8) takes it: "2m", "96m".
  explicit SmallTmpfs(const std::string& size);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Bytes still free on the volume.
  std::uint64_t available() const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace quarn::testing
