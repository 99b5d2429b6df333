// The threads that read two files block by block and find where each block pair differs.
#include "search/pairscan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "search/search.h"
#include "xio.h"

namespace {

// The bytes of a word that are zero, as their top bits.
uint64_t zerobytes(uint64_t v) {
  const uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
  return ~(((v & low7) + low7) | v | low7);
}

// Differing bytes from i on, up to n: where the run of differences that starts at i ends.
size_t differingto(const unsigned char *a, const unsigned char *b, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    uint64_t z = zerobytes(x ^ y);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (z) return i + (size_t)__builtin_ctzll(z) / 8;
#else
    if (z) return i + (size_t)__builtin_clzll(z) / 8;
#endif
  }
  while (i < n && a[i] != b[i]) i++;
  return i;
}

} // namespace

pairscan::pairscan(int fda, int fdb, size_t block, int threads)
    : fda(fda), fdb(fdb), block(block), window((size_t)threads + 1) {
  slots.reset(new slot[window]);
  // One region for all the slots, aligned to a page so that each block starts on one.
  size_t bytes = 2 * block * window;
  void *p = nullptr;
  // Without the room no thread starts, and the caller reads on its own.
  if (posix_memalign(&p, 4096, bytes) != 0) return;
  room.reset(static_cast<unsigned char *>(p));
  for (size_t i = 0; i < window; i++) slots[i].room = room.get() + 2 * block * i;
  try {
    for (int t = 0; t < threads; t++) pool.emplace_back(&pairscan::work, this);
  } catch (const std::system_error &) {
    // Fewer threads read, or none, and then the caller reads on its own.
  }
}

pairscan::~pairscan() {
  stop.store(true);
  turns.wake();
  for (std::thread &t : pool) t.join();
}

// Each thread takes the next block to read, once its slot is free; none takes one past the block
// that ended a file or failed, which is the last the caller takes.
void pairscan::work() {
  for (;;) {
    uint64_t k = claimed.fetch_add(1);
    turns.await([&] { return stop.load() || k < freed.load() + window; });
    if (stop.load() || k > last.load()) return;
    scan(k, slots[k % window]);
  }
}

// Reads block k of both files into slot s and lists where they differ.
void pairscan::scan(uint64_t k, slot &s) {
  scannedblock &sb = s.b;
  unsigned char *a = s.room, *b = a + block;
  int64_t off = (int64_t)(k * block);
  sb.a = a;
  sb.b = b;
  sb.runs.clear();
  sb.na = xpread(fda, a, block, off);
  sb.erra = sb.na < 0 ? errno : 0;
  sb.nb = sb.na < 0 ? 0 : xpread(fdb, b, block, off);
  sb.errb = sb.nb < 0 ? errno : 0;
  if (sb.na >= 0 && sb.nb >= 0) {
    size_t n = (size_t)std::min(sb.na, sb.nb);
    for (size_t i = equalrun(a, b, n); i < n; i += equalrun(a + i, b + i, n - i)) {
      size_t end = differingto(a, b, i, n);
      sb.runs.push_back((uint32_t)i);
      sb.runs.push_back((uint32_t)end);
      i = end;
    }
  }
  if (sb.na < (int64_t)block || sb.nb < (int64_t)block) {
    uint64_t l = last.load();
    while (k < l && !last.compare_exchange_weak(l, k)) {
    }
  }
  s.ready.store(k + 1);
  turns.wake();
}

const scannedblock &pairscan::next() {
  slot &s = slots[taken % window];
  turns.await([&] { return s.ready.load() == taken + 1; });
  taken++;
  return s.b;
}

void pairscan::done() {
  freed.store(taken);
  turns.wake();
}
