#include "base/memory.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>
#endif

namespace orim::base {

void LimitMallocArenas(int n) {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && n > 0) ::mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

#if defined(__linux__)
namespace {

struct Range {
  uintptr_t begin, end;
};

// The whole pages inside the main program's loaded segments that are
// never writable.
std::vector<Range> ReadOnlySegments() {
  std::vector<Range> out;
  struct Walk {
    std::vector<Range>* out;
    uintptr_t page;
  } walk{&out, static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE))};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* w = static_cast<Walk*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          const uintptr_t hi = lo + ph.p_memsz;
          // Only pages wholly inside the segment: a page shared with a
          // writable neighbour keeps what was written to it.
          const uintptr_t begin = (lo + w->page - 1) & ~(w->page - 1);
          const uintptr_t end = hi & ~(w->page - 1);
          if (begin < end) w->out->push_back({begin, end});
        }
        return 1;  // the first object is the program itself
      },
      &walk);
  return out;
}

// Whether any mapping that meets r holds private (anonymous) pages.
bool HasPrivateCopies(const Range& r) {
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return true;  // unknown: leave it
  bool meets = false, found = false;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    uintptr_t lo = 0, hi = 0;
    // A mapping's first line starts "begin-end "; its fields are "Name: value".
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2) {
      meets = lo < r.end && r.begin < hi;
      continue;
    }
    unsigned long kb = 0;
    if (meets && std::sscanf(line, "Anonymous: %lu kB", &kb) == 1 && kb > 0) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

}  // namespace

size_t DropStartupPages() {
  size_t dropped = 0;
  for (const Range& r : ReadOnlySegments()) {
    if (HasPrivateCopies(r)) continue;
    if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_DONTNEED) == 0) dropped += r.end - r.begin;
  }
  return dropped;
}
#else
size_t DropStartupPages() { return 0; }
#endif

}  // namespace orim::base
