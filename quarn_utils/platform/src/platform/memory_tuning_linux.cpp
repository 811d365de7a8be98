#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "platform/memory_tuning.h"

namespace quarn::platform {

namespace {

bool has_text_relocations(const dl_phdr_info& program) {
  for (int i = 0; i < program.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = program.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) continue;
    const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(program.dlpi_addr + header.p_vaddr);
    for (; entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL) return true;
      if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

// Unmaps the pages of the program's read-only segments (code, constants, unwind tables). Those
// pages are never written, so the next access maps the same bytes again from the file cache.
// Writable segments, relocated read-only data among them, are left alone: dropping them would
// lose what was written there. The first object reported is the program itself.
int drop_read_only_segments(dl_phdr_info* program, std::size_t, void*) {
  if (has_text_relocations(*program)) return 1;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < program->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = program->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only: a page shared with a writable neighbour stays.
    const std::uintptr_t start = program->dlpi_addr + header.p_vaddr;
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + header.p_memsz) & ~(page - 1);
    if (end > begin) {
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  }
  return 1;
}

}  // namespace

void release_idle_memory() {
  ::malloc_trim(0);
  ::dl_iterate_phdr(drop_read_only_segments, nullptr);
}

namespace detail {

void tune_allocator_for_few_threads() {
  // An explicit MALLOC_ARENA_MAX in the environment (a diagnosis) still wins.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace detail

}  // namespace quarn::platform
