// What the comparison of --diff and its signature search share: the stretches found, the bytes
// kept for them, and the files read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace diffing {

constexpr size_t MAXSTRETCH = 1 << 16; // the most bytes one patch string holds
constexpr int CONTEXTMAX = 32;         // the most bytes of context a signature takes a side

// A stretch of differing bytes, with the equal bytes between differences that lie close. Its
// bytes, and in signature mode the context around them, are kept in the differ's store.
struct stretch {
  uint64_t at = 0;
  uint32_t len = 0;
  size_t idx = 0;     // where the byte at offset at stands in the store
  uint8_t lc = 0;     // context bytes stored before it (signature mode)
  uint8_t rc = 0;     // context bytes stored after it, up to the end of the shorter file
  int16_t least = -1; // the fewest context bytes a side that make its signature unique
};

// Bytes kept in order, appended at the back and dropped from the front; the appends are short
// and many, one or two a stretch, so they are copied inline.
class bytestore {
  std::vector<unsigned char> v;
  size_t n = 0;

  void grow(size_t k) { v.resize(std::max<size_t>({2 * v.size(), n + k, 4096})); }

public:
  size_t size() const { return n; }
  const unsigned char *data() const { return v.data(); }
  void push(unsigned char c) {
    if (n == v.size()) grow(1);
    v[n++] = c;
  }
  void append(const unsigned char *p, size_t k) {
    if (v.size() - n < k) grow(k);
    unsigned char *q = v.data() + n;
    if (k <= 16)
      for (size_t i = 0; i < k; i++) q[i] = p[i];
    else
      memcpy(q, p, k);
    n += k;
  }
  void dropfront(size_t k) {
    // An empty store has no buffer yet, which memmove must not be given even for no bytes.
    if (k == 0) return;
    memmove(v.data(), v.data() + k, n - k);
    n -= k;
  }
};

struct input {
  const char *name;
  int fd = -1;
  uint64_t length = 0; // bytes read
  bool ended = false;
};

// Sets the least context of every stretch: the least that makes it unique in both files, whose
// bytes around the stretches old and now hold. False when a read failed (said).
bool leastcontexts(std::vector<stretch> &sts, const bytestore &old, const bytestore &now, input &a,
                   input &b);

} // namespace diffing
