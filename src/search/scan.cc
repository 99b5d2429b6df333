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

// A pattern is looked for by two of its bytes at a time: those least likely to stand in a file,
// so that long runs of zeros or of 0xff in an image do not turn every position into a candidate.
// A masked pattern is probed by its fixed bytes only; with one fixed byte, lo == hi.
struct probe {
  const unsigned char *pat;
  size_t len;
  size_t lo, hi;             // offsets of the two probe bytes in pat, lo <= hi
  const unsigned char *mask; // null, or 0xff for each byte compared and 0 for a wildcard
};

static int commonness(unsigned char c) {
  if (c == 0x00) return 9;
  if (c == 0xff) return 8;
  if (c == ' ' || (c >= 'a' && c <= 'z')) return 6;
  if (c < 0x20 || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 5;
  if (c < 0x80) return 4;
  return 3;
}

// A wildcard byte is never picked while a fixed one is left.
static int rank(const unsigned char *pat, const unsigned char *mask, size_t i) {
  return mask && !mask[i] ? 100 : commonness(pat[i]);
}

static probe makeprobe(const unsigned char *pat, size_t len, const unsigned char *mask) {
  size_t a = 0;
  for (size_t i = 1; i < len; i++)
    if (rank(pat, mask, i) < rank(pat, mask, a)) a = i;
  size_t b = a == 0 ? len - 1 : 0;
  for (size_t i = 0; i < len; i++)
    if (i != a && rank(pat, mask, i) < rank(pat, mask, b)) b = i;
  if (mask && !mask[b]) b = a;
  return {pat, len, a < b ? a : b, a < b ? b : a, mask};
}

static inline bool equalat(const unsigned char *p, const probe &pr) {
  if (!pr.mask) return memcmp(p, pr.pat, pr.len) == 0;
  for (size_t i = 0; i < pr.len; i++)
    if ((p[i] & pr.mask[i]) != pr.pat[i]) return false;
  return true;
}

// Confirms the candidates of one block: bit k of mask marks position p + k, whose probe bytes
// already match.
static inline const unsigned char *confirm(const unsigned char *p, uint64_t mask, const probe &pr) {
  while (mask) {
    unsigned k = (unsigned)__builtin_ctzll(mask);
    if (equalat(p + k, pr)) return p + k;
    mask &= mask - 1;
  }
  return nullptr;
}

static const unsigned char *findscalar(const unsigned char *p, const unsigned char *last,
                                       const probe &pr) {
  for (; p <= last; p++)
    if (p[pr.lo] == pr.pat[pr.lo] && p[pr.hi] == pr.pat[pr.hi] && equalat(p, pr)) return p;
  return nullptr;
}

#ifdef HAVE_X86
__attribute__((target("avx2"))) static const unsigned char *
findavx2(const unsigned char *p, const unsigned char *last, const probe &pr) {
  const __m256i x = _mm256_set1_epi8((char)pr.pat[pr.lo]);
  const __m256i y = _mm256_set1_epi8((char)pr.pat[pr.hi]);
  for (; p + 63 <= last; p += 64) {
    const unsigned char *a = p + pr.lo, *b = p + pr.hi;
    __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)a), x),
                                  _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)b), y));
    __m256i m1 =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(a + 32)), x),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256((const __m256i *)(b + 32)), y));
    __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    uint64_t mask =
        (uint32_t)_mm256_movemask_epi8(m0) | (uint64_t)(uint32_t)_mm256_movemask_epi8(m1) << 32;
    if (const unsigned char *hit = confirm(p, mask, pr)) return hit;
  }
  return findscalar(p, last, pr);
}

static const unsigned char *findsse2(const unsigned char *p, const unsigned char *last,
                                     const probe &pr) {
  const __m128i x = _mm_set1_epi8((char)pr.pat[pr.lo]);
  const __m128i y = _mm_set1_epi8((char)pr.pat[pr.hi]);
  for (; p + 15 <= last; p += 16) {
    __m128i a = _mm_loadu_si128((const __m128i *)(p + pr.lo));
    __m128i b = _mm_loadu_si128((const __m128i *)(p + pr.hi));
    unsigned mask =
        (unsigned)_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, x), _mm_cmpeq_epi8(b, y)));
    if (mask == 0) continue;
    if (const unsigned char *hit = confirm(p, mask, pr)) return hit;
  }
  return findscalar(p, last, pr);
}
#endif

using finder = const unsigned char *(*)(const unsigned char *, const unsigned char *,
                                        const probe &);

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
                               const unsigned char *pat, size_t len, const unsigned char *mask) {
  static const finder find = pickfinder();
  if (end - p < (ptrdiff_t)len) return nullptr;
  const unsigned char *last = end - len;
  if (len == 1)
    return static_cast<const unsigned char *>(memchr(p, pat[0], (size_t)(last - p) + 1));
  return find(p, last, makeprobe(pat, len, mask));
}

// Scans one block for every pattern not done yet, each from the first position it has not
// decided; false once every pattern is done.
static bool scanblock(const unsigned char *b, const unsigned char *e, int64_t base,
                      const std::vector<pattern> &pats, std::vector<int64_t> &next,
                      const std::function<bool(size_t, int64_t)> &hit) {
  bool more = false;
  for (size_t k = 0; k < pats.size(); k++) {
    if (next[k] < 0) continue;
    const unsigned char *p = b + std::max<int64_t>(next[k] - base, 0);
    for (; p < e && (p = findfirst(p, e, pats[k].pat, pats[k].len, pats[k].mask)); p++)
      if (!hit(k, base + (p - b))) break;
    if (p && p < e) {
      next[k] = -1;
      continue;
    }
    // Every position whose occurrence would fit in the block is decided.
    next[k] = std::max(next[k], base + (e - b) - (int64_t)pats[k].len + 1);
    more = true;
  }
  return more;
}

// The buffer keeps the last bytes of each block, as many as the longest pattern has but one, in
// front of the next one, so an occurrence across a block boundary is seen once, whole; a
// shorter pattern goes on from the first position it has not decided. A small file gets a
// buffer of its size, so that many sequences over it cost no more than their reads.
int64_t findeach(int fd, int64_t from, int64_t size, const std::vector<pattern> &pats,
                 const std::function<bool(size_t, int64_t)> &hit, size_t chunk) {
  size_t len = 0;
  for (const pattern &q : pats) len = std::max(len, q.len);
  if (len == 0 || from >= size) return -1;
  size_t cap = std::max((size_t)std::min<int64_t>((int64_t)chunk, size - from), 2 * len);
  std::vector<unsigned char> buf(cap);
  std::vector<int64_t> next(pats.size(), from); // per pattern: first position not decided; -1 done
  if (!sg.stream) {
    if (!xseek(fd, from)) return from;
    posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
  }
  int64_t base = from; // file offset of buf[0]
  int64_t pos = from;  // file offset of the next read
  size_t have = 0;     // bytes held in buf
  for (;;) {
    size_t want = (size_t)std::min<int64_t>((int64_t)(cap - have), size - pos);
    int64_t r = xread(fd, buf.data() + have, want);
    if (r < 0)
      return *std::min_element(next.begin(), next.end(), [](int64_t a, int64_t b) {
        return (uint64_t)a < (uint64_t)b; // a pattern that is done (-1) comes last
      });
    have += (size_t)r;
    pos += r;
    sayprogress("Searching", pos - from, sg.stream ? -1 : size - from);
    const unsigned char *b = buf.data(), *e = b + have;
    if (!scanblock(b, e, base, pats, next, hit)) return -1;
    if ((size_t)r < want || pos >= size) return -1;
    size_t keep = std::min(have, len - 1);
    memmove(buf.data(), e - keep, keep);
    base += (int64_t)(have - keep);
    have = keep;
  }
}

int64_t findall(int fd, int64_t from, int64_t size, const unsigned char *pat, size_t len,
                const std::function<bool(int64_t)> &hit, size_t chunk, const unsigned char *mask) {
  if (len == 0 || from >= size || (int64_t)len > size - from) return -1;
  std::vector<pattern> one{{pat, len, mask}};
  return findeach(
      fd, from, size, one, [&hit](size_t, int64_t p) { return hit(p); }, chunk);
}
