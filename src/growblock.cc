// Blocks that grow by moving their pages: a large one is a mapping of its own, moved by mremap.
#include "growblock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// No block is advised for huge pages. Where a virtual machine hands its free memory back to its
// host, a fresh huge page costs the host's work on every page of it, 10 to 20 times what the
// same memory costs in small pages, and on a host whose memory is cut up a fault in a region so
// advised may wait for the kernel to compact it: a run then pays more for its first touches than
// its fewer misses of the page tables save.

namespace {

constexpr size_t PAGE = 4096;

size_t mapped(size_t bytes) {
  return (bytes + PAGE - 1) & ~(PAGE - 1);
}

void *mapblock(size_t bytes) {
  void *q =
      mmap(nullptr, mapped(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return q == MAP_FAILED ? nullptr : q;
}

} // namespace

void *regrow(void *p, size_t had, size_t want) {
  // Which kind a block is follows from its size, so a block never shrinks from one to the other.
  if (want <= had) return p;
  if (want < GROWMIN) return realloc(p, want);
  if (had >= GROWMIN) {
    void *q = mremap(p, mapped(had), mapped(want), MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
  }
  void *q = mapblock(want);
  if (q && had) memcpy(q, p, had);
  if (q) free(p);
  return q;
}

void release(void *p, size_t had) {
  if (had >= GROWMIN)
    munmap(p, mapped(had));
  else
    free(p);
}
