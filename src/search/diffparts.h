// What the comparison of --diff and its signature search share: the stretches found, the bytes
// kept for them, and the files read.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "growblock.h"
#include "msg.h"

namespace diffing {

constexpr size_t MAXSTRETCH = 1 << 16; // the most bytes one patch string holds
constexpr int CONTEXTMAX = 32;         // the most bytes of context a signature takes a side

// A stretch of differing bytes, with the equal bytes between differences that lie close. Its
// bytes, and in signature mode the context around them, are kept in the differ's store.
// The fields run from the widest down, so that a stretch takes 24 bytes: every one is kept in
// signature mode.
struct stretch {
  uint64_t at = 0;
  size_t idx = 0; // where the byte at offset at stands in the store
  uint32_t len = 0;
  uint8_t lc = 0;     // context bytes stored before it (signature mode)
  uint8_t rc = 0;     // context bytes stored after it, up to the end of the shorter file
  int16_t least = -1; // the fewest context bytes a side that make its signature unique
};

// Bytes kept in order, appended at the back and dropped from the front; the appends are short
// and many, one or two a stretch, so they are copied inline. The buffer grows by regrow, which
// neither writes the room it adds nor, for a large one, copies what it holds, but moves its
// pages.
class bytestore {
  unsigned char *v = nullptr;
  size_t n = 0, cap = 0;

  // Memory that cannot be had ends the run as the new-handler does for new: nothing catches a
  // thrown bad_alloc, which would end the run by abort and without the tool's message.
  void grow(size_t k) {
    if (k > SIZE_MAX / 2 - n) outofmemory();
    size_t want = std::max<size_t>({2 * cap, n + k, 4096});
    void *q = regrow(v, cap, want);
    if (!q) outofmemory();
    v = static_cast<unsigned char *>(q);
    cap = want;
  }

public:
  bytestore() = default;
  bytestore(const bytestore &) = delete;
  bytestore &operator=(const bytestore &) = delete;
  ~bytestore() { release(v, cap); }
  size_t size() const { return n; }
  const unsigned char *data() const { return v; }
  void push(unsigned char c) {
    if (n == cap) grow(1);
    v[n++] = c;
  }
  void append(const unsigned char *p, size_t k) {
    if (cap - n < k) grow(k);
    unsigned char *q = v + n;
    if (k <= 16)
      for (size_t i = 0; i < k; i++) q[i] = p[i];
    else
      memcpy(q, p, k);
    n += k;
  }
  void dropfront(size_t k) {
    // An empty store has no buffer yet, which memmove must not be given even for no bytes.
    if (k == 0) return;
    memmove(v, v + k, n - k);
    n -= k;
  }
};

// The stretches found, in order. A signature patch keeps every one until the end, millions of
// them in a file changed throughout: the list grows by regrow, which moves the pages of a large
// one instead of copying it into new ones, so that each page is written once.
class stretchlist {
  static_assert(std::is_trivially_copyable<stretch>::value, "stretches are moved by regrow");
  stretch *v = nullptr;
  size_t n = 0, cap = 0;

  // As for bytestore: memory that cannot be had ends the run with the tool's message. The
  // signature search numbers the stretches it keeps, and their probes, in 32 bits, with the
  // highest number left for "none": a list that would pass that ends the run the same way rather
  // than let a number wrap round and a stretch take another's context.
  static constexpr size_t MOST = UINT32_MAX - 1;
  void grow() {
    if (cap >= MOST || cap > SIZE_MAX / 2 / sizeof(stretch)) outofmemory();
    size_t want = std::min<size_t>(std::max<size_t>(2 * cap, 64), MOST);
    void *q = regrow(static_cast<void *>(v), cap * sizeof(stretch), want * sizeof(stretch));
    if (!q) outofmemory();
    v = static_cast<stretch *>(q);
    cap = want;
  }

public:
  stretchlist() = default;
  stretchlist(const stretchlist &) = delete;
  stretchlist &operator=(const stretchlist &) = delete;
  ~stretchlist() { release(static_cast<void *>(v), cap * sizeof(stretch)); }
  size_t size() const { return n; }
  bool empty() const { return n == 0; }
  stretch &operator[](size_t i) { return v[i]; }
  const stretch &operator[](size_t i) const { return v[i]; }
  stretch &back() { return v[n - 1]; }
  stretch *begin() { return v; }
  stretch *end() { return v + n; }
  const stretch *begin() const { return v; }
  const stretch *end() const { return v + n; }
  void push_back(const stretch &st) {
    if (n == cap) grow();
    v[n++] = st;
  }
  void clear() { n = 0; }
};

struct input {
  const char *name;
  int fd = -1;
  uint64_t length = 0; // bytes read
  bool ended = false;
  bool sized = false; // its size is what its reads give (xsizetold), asked once when opened
};

// Sets the least context of every stretch: the least that makes it unique in both files, whose
// bytes around the stretches old and now hold. False when a read failed (said).
bool leastcontexts(stretchlist &sts, const bytestore &old, const bytestore &now, input &a,
                   input &b);

} // namespace diffing
