// Fast scanning for a byte sequence: vector compares pick candidates, memcmp confirms them.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <vector>

#include "search/search.h"
#include "xio.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define HAVE_X86 1
#endif

// Confirms the candidates of one block: bit b of mask marks position p + b, whose first and last
// pattern bytes already match.
static inline const unsigned char *confirm(const unsigned char *p, uint64_t mask,
                                           const unsigned char *pat, size_t len) {
  while (mask) {
    unsigned b = (unsigned)__builtin_ctzll(mask);
    if (memcmp(p + b + 1, pat + 1, len - 2) == 0) return p + b;
    mask &= mask - 1;
  }
  return nullptr;
}

static const unsigned char *findscalar(const unsigned char *p, const unsigned char *last,
                                       const unsigned char *pat, size_t len) {
  for (; p <= last; p++)
    if (p[0] == pat[0] && p[len - 1] == pat[len - 1] && memcmp(p + 1, pat + 1, len - 2) == 0)
      return p;
  return nullptr;
}

#ifdef HAVE_X86
// Candidates are the positions whose first and last pattern bytes both match; on data without
// bias one position in 65536 survives to the memcmp.
__attribute__((target("avx2"))) static const unsigned char *
findavx2(const unsigned char *p, const unsigned char *last, const unsigned char *pat, size_t len) {
  const __m256i first = _mm256_set1_epi8((char)pat[0]);
  const __m256i lastb = _mm256_set1_epi8((char)pat[len - 1]);
  for (; p + 63 <= last; p += 64) {
    const unsigned char *q = p + len - 1;
    __m256i a0 = _mm256_loadu_si256((const __m256i *)p);
    __m256i a1 = _mm256_loadu_si256((const __m256i *)(p + 32));
    __m256i b0 = _mm256_loadu_si256((const __m256i *)q);
    __m256i b1 = _mm256_loadu_si256((const __m256i *)(q + 32));
    __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, first), _mm256_cmpeq_epi8(b0, lastb));
    __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, first), _mm256_cmpeq_epi8(b1, lastb));
    if (_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) continue;
    uint64_t mask =
        (uint32_t)_mm256_movemask_epi8(m0) | (uint64_t)(uint32_t)_mm256_movemask_epi8(m1) << 32;
    if (const unsigned char *hit = confirm(p, mask, pat, len)) return hit;
  }
  return findscalar(p, last, pat, len);
}

static const unsigned char *findsse2(const unsigned char *p, const unsigned char *last,
                                     const unsigned char *pat, size_t len) {
  const __m128i first = _mm_set1_epi8((char)pat[0]);
  const __m128i lastb = _mm_set1_epi8((char)pat[len - 1]);
  for (; p + 15 <= last; p += 16) {
    __m128i a = _mm_loadu_si128((const __m128i *)p);
    __m128i b = _mm_loadu_si128((const __m128i *)(p + len - 1));
    unsigned mask = (unsigned)_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, lastb)));
    if (mask == 0) continue;
    if (const unsigned char *hit = confirm(p, mask, pat, len)) return hit;
  }
  return findscalar(p, last, pat, len);
}
#endif

using finder = const unsigned char *(*)(const unsigned char *, const unsigned char *,
                                        const unsigned char *, size_t);

static finder pickfinder() {
#ifdef HAVE_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return findavx2;
  return findsse2;
#else
  return findscalar;
#endif
}

const unsigned char *findfirst(const unsigned char *p, const unsigned char *end,
                               const unsigned char *pat, size_t len) {
  static const finder find = pickfinder();
  if (end - p < (ptrdiff_t)len) return nullptr;
  const unsigned char *last = end - len;
  if (len == 1)
    return static_cast<const unsigned char *>(memchr(p, pat[0], (size_t)(last - p) + 1));
  return find(p, last, pat, len);
}

// The buffer keeps the last len - 1 bytes of each block in front of the next one, so an
// occurrence across a block boundary is seen once, whole.
int64_t findall(int fd, int64_t from, int64_t size, const unsigned char *pat, size_t len,
                const std::function<bool(int64_t)> &hit, size_t chunk) {
  if (len == 0 || from >= size || (int64_t)len > size - from) return -1;
  size_t cap = std::max(chunk, 2 * len);
  std::vector<unsigned char> buf(cap);
  if (!xseek(fd, from)) return from;
  posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
  int64_t base = from; // file offset of buf[0]: the first position not yet decided
  int64_t pos = from;  // file offset of the next read
  size_t have = 0;     // bytes held in buf
  for (;;) {
    size_t want = (size_t)std::min<int64_t>((int64_t)(cap - have), size - pos);
    int64_t r = xread(fd, buf.data() + have, want);
    if (r < 0) return base;
    have += (size_t)r;
    pos += r;
    const unsigned char *b = buf.data(), *e = b + have;
    for (const unsigned char *p = b; (p = findfirst(p, e, pat, len)); p++)
      if (!hit(base + (p - b))) return -1;
    if ((size_t)r < want || pos >= size) return -1;
    size_t keep = std::min(have, len - 1);
    memmove(buf.data(), e - keep, keep);
    base += (int64_t)(have - keep);
    have = keep;
  }
}
