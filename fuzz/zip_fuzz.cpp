// libFuzzer target for ZIP extraction: the input is written as an archive into a fresh folder
// and extracted there. Extraction must end with success or an error, never crash or hang, and
// never create anything beside that folder (names, links and Deflate64 data all come from the
// input), and every link it makes points inside. The folders are removed after every run.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/archive/zip.h"

namespace {

namespace fs = std::filesystem;

// One parent per fuzzing process, made and removed around every run so that nothing is left
// behind when the process ends.
fs::path parent() {
  return fs::temp_directory_path() / ("quarn-zip-fuzz-" + std::to_string(::getpid()));
}

// Whether following `link` can reach anything outside the destination, which is `inside`
// resolved and `as_named` as the extraction named it. A link that resolves to itself or runs in
// a circle leads nowhere: the system refuses to follow it (ELOOP), inside and out. Where the
// resolution fails otherwise, the link's text is judged as it is written.
bool leads_outside(const fs::path& link, const fs::path& inside, const fs::path& as_named) {
  std::error_code ec;
  const fs::path written = link.parent_path() / fs::read_symlink(link, ec);
  if (ec) return false;  // no longer a link
  fs::path target = fs::weakly_canonical(written, ec);
  if (ec == std::errc::too_many_symbolic_link_levels) return false;
  const fs::path& root = ec ? as_named : inside;
  if (ec) target = written.lexically_normal();
  const auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  return end != root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path base = parent();
  const fs::path dest = base / "dest";
  fs::remove_all(base);
  fs::create_directories(dest);
  const fs::path archive = dest / "in.zip";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A small cap keeps a run short; a well-compressed input could otherwise write gigabytes.
  auto r = quarn::platform::archive::extract_zip(archive, base,
                                                 quarn::platform::archive::ZipLimits{1 << 22});
  (void)r;
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path().filename() != "dest") std::abort();  // something was written outside
  }
  // Every link made points inside the destination.
  const fs::path inside = fs::canonical(dest);
  const fs::path as_named = dest.lexically_normal();
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    if (e.is_symlink() && leads_outside(e.path(), inside, as_named)) std::abort();
  }
  fs::remove_all(base);
  return 0;
}
