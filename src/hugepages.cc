// Large arrays in huge pages, and blocks that grow by moving their pages.
#include "hugepages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr size_t PAGE = 4096;

size_t mapped(size_t bytes) {
  return (bytes + PAGE - 1) & ~(PAGE - 1);
}

// A mapping of its own for a block of bytes, advised whole so that mremap can still move it.
void *mapblock(size_t bytes) {
  void *q =
      mmap(nullptr, mapped(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (q == MAP_FAILED) return nullptr;
  madvise(q, mapped(bytes), MADV_HUGEPAGE);
  return q;
}

} // namespace

void askhugepages(void *p, size_t bytes) {
  // Only the whole huge pages inside the array are advised, so that none reaches past it.
  uintptr_t lo = ((uintptr_t)p + HUGEPAGE - 1) & ~(uintptr_t)(HUGEPAGE - 1);
  uintptr_t hi = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGEPAGE - 1);
  // The advice only changes how the pages not touched yet are handed out, and a system without
  // huge pages ignores it, so its result is not looked at.
  if (lo < hi) madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
}

void *regrow(void *p, size_t had, size_t want) {
  // Which kind a block is follows from its size, so a block never shrinks from one to the other.
  if (want <= had) return p;
  if (want < HUGEMIN) return realloc(p, want);
  if (had >= HUGEMIN) {
    void *q = mremap(p, mapped(had), mapped(want), MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
  }
  void *q = mapblock(want);
  if (q && had) memcpy(q, p, had);
  if (q) free(p);
  return q;
}

void release(void *p, size_t had) {
  if (had >= HUGEMIN)
    munmap(p, mapped(had));
  else
    free(p);
}
