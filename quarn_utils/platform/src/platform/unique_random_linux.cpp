#include <sys/mman.h>
#include <unistd.h>

#include "platform/unique_random.h"

namespace quarn::platform::detail {

std::span<std::uint8_t> allocate_fork_wiped_page() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return {};
  const auto size = static_cast<std::size_t>(page);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  // Kernels before 4.14 do not know the advice: no page then, rather than one a child shares.
  if (::madvise(p, size, MADV_WIPEONFORK) != 0) {
    ::munmap(p, size);
    return {};
  }
  return {static_cast<std::uint8_t*>(p), size};
}

void release_fork_wiped_page(std::span<std::uint8_t> page) noexcept {
  if (!page.empty()) ::munmap(page.data(), page.size());
}

}  // namespace quarn::platform::detail
