// Fast scanning for a byte sequence: vector compares pick candidates, memcmp confirms them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/config.h"
#include "cpu.h"
#include "msg.h"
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
  if (cpu().avx2) return findavx2;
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

// Several patterns share one pass over a block: a filter over the first bytes of every pattern
// at once marks the positions where some pattern may start, and only there are the patterns
// compared. The patterns are spread over buckets, a bit each in a byte (or two bytes, for 16
// buckets), and each filter byte has a table from its low nibble and one from its high nibble to
// the buckets whose pattern may have that nibble there; a position is a candidate for a bucket
// when every filter byte's two tables agree. Measured on random data, two patterns are found
// sooner each alone, three take as long either way, and four are found sooner together.
constexpr size_t MULTIMIN = 4;
constexpr size_t NARROW = 8; // buckets in one byte; more patterns than this get 16 buckets
// Filter bytes from each pattern's start. With 64 patterns of four bytes a fourth filter byte
// costs more time than the candidates it spares, and with 8 the third one leaves hardly any.
constexpr size_t FILTERW = 3;

// A pattern in the filter and how a candidate is confirmed for it.
struct member {
  size_t k;            // its index in the caller's patterns
  probe pr;            // what equalat compares
  uint32_t want, care; // its first bytes, up to four, in memory order, and the bits that count
};

struct multifilter {
  bool wide = false; // 16 buckets in two bytes rather than 8 in one
  std::vector<member> members;
  std::vector<unsigned> bucket[2 * NARROW]; // indices in members
  // Bucket bits by [bucket byte][filter byte][nibble], and both bucket bytes by whole byte.
  unsigned char lo[2][FILTERW][16], hi[2][FILTERW][16];
  uint16_t byte[FILTERW][256];
  std::vector<char> inside; // per pattern: 1 while it is a member
  size_t active = SIZE_MAX; // patterns fit for the filter at the last build, to tell a change
};

// A pattern goes into the filter when two of its filter bytes are fixed: with fewer, its
// bucket would take nearly every position, and its own probe does better.
static bool filterable(const pattern &q) {
  size_t fixed = 0;
  for (size_t i = 0; i < std::min(q.len, FILTERW); i++) fixed += !q.mask || q.mask[i];
  return fixed >= 2;
}

static bool fixedat(const pattern &q, size_t i) {
  return i < q.len && (!q.mask || q.mask[i]);
}

// The nibbles a bucket's patterns have at each filter byte, as bit sets; a wildcard, or a byte
// past a pattern's end, has them all.
struct nibbles {
  uint16_t lo[FILTERW] = {}, hi[FILTERW] = {};
  size_t count = 0;
  void add(const pattern &q) {
    for (size_t j = 0; j < FILTERW; j++) {
      lo[j] |= fixedat(q, j) ? (uint16_t)(1u << (q.pat[j] & 15)) : 0xffff;
      hi[j] |= fixedat(q, j) ? (uint16_t)(1u << (q.pat[j] >> 4)) : 0xffff;
    }
    count++;
  }
  // How often a random byte string is a candidate of the bucket, weighed by the patterns a
  // candidate then has to be compared with.
  double cost() const {
    if (count == 0) return 0;
    double c = 1 + (double)count / 4;
    for (size_t j = 0; j < FILTERW; j++)
      c *= __builtin_popcount(lo[j]) * __builtin_popcount(hi[j]) / 256.0;
    return c;
  }
};

// Each pattern joins the bucket whose cost it raises least, so that patterns that share nibbles
// share a bucket and the others spread out.
static void fillbuckets(multifilter &f, const std::vector<pattern> &pats, size_t nb) {
  nibbles sets[2 * NARROW];
  for (unsigned i = 0; i < f.members.size(); i++) {
    const pattern &q = pats[f.members[i].k];
    size_t best = 0;
    double bestrise = 0;
    for (size_t b = 0; b < nb; b++) {
      nibbles t = sets[b];
      t.add(q);
      double rise = t.cost() - sets[b].cost();
      if (b == 0 || rise < bestrise) best = b, bestrise = rise;
    }
    sets[best].add(q);
    f.bucket[best].push_back(i);
  }
}

static void filltables(multifilter &f, const std::vector<pattern> &pats) {
  memset(f.lo, 0, sizeof f.lo);
  memset(f.hi, 0, sizeof f.hi);
  for (size_t b = 0; b < 2 * NARROW; b++)
    for (unsigned i : f.bucket[b]) {
      const pattern &q = pats[f.members[i].k];
      unsigned char bit = (unsigned char)(1u << (b % NARROW));
      for (size_t j = 0; j < FILTERW; j++)
        for (unsigned n = 0; n < 16; n++) {
          if (!fixedat(q, j) || (q.pat[j] & 15) == n) f.lo[b / NARROW][j][n] |= bit;
          if (!fixedat(q, j) || q.pat[j] >> 4 == n) f.hi[b / NARROW][j][n] |= bit;
        }
    }
  for (size_t j = 0; j < FILTERW; j++)
    for (unsigned c = 0; c < 256; c++)
      f.byte[j][c] = (uint16_t)((f.lo[0][j][c & 15] & f.hi[0][j][c >> 4]) |
                                (f.lo[1][j][c & 15] & f.hi[1][j][c >> 4]) << 8);
}

static member makemember(size_t k, const pattern &q) {
  member m{k, makeprobe(q.pat, q.len, q.mask), 0, 0};
  unsigned char want[4] = {}, care[4] = {};
  for (size_t i = 0; i < std::min<size_t>(q.len, 4); i++) {
    want[i] = q.pat[i];
    care[i] = q.mask ? q.mask[i] : 0xff;
  }
  memcpy(&m.want, want, 4);
  memcpy(&m.care, care, 4);
  return m;
}

// Builds the filter over the patterns not done yet that suit it; with too few it stays empty.
static void buildfilter(multifilter &f, const std::vector<pattern> &pats,
                        const std::vector<int64_t> &next, const std::vector<char> &keyedin) {
  f.members.clear();
  for (std::vector<unsigned> &b : f.bucket) b.clear();
  f.inside.assign(pats.size(), 0);
  for (size_t k = 0; k < pats.size(); k++)
    if (next[k] >= 0 && !keyedin[k] && filterable(pats[k]))
      f.members.push_back(makemember(k, pats[k]));
  f.active = f.members.size();
  if (f.members.size() < MULTIMIN) return f.members.clear();
  for (const member &m : f.members) f.inside[m.k] = 1;
  f.wide = f.members.size() > NARROW;
  fillbuckets(f, pats, f.wide ? 2 * NARROW : NARROW);
  filltables(f, pats);
}

// One block as the filter scans it.
struct multiblock {
  const unsigned char *b, *e;
  int64_t base; // file offset of b
  std::vector<int64_t> &next;
  const std::function<bool(size_t, int64_t)> &hit;
  size_t left; // members not done
};

// Compares the patterns of the buckets in bits at q; false once every member is done.
static bool confirmmulti(const unsigned char *q, unsigned bits, const multifilter &f,
                         multiblock &s) {
  int64_t pos = s.base + (q - s.b);
  for (; bits; bits &= bits - 1)
    for (unsigned i : f.bucket[__builtin_ctz(bits)]) {
      const member &m = f.members[i];
      if (s.next[m.k] < 0 || pos < s.next[m.k] || (size_t)(s.e - q) < m.pr.len) continue;
      uint32_t head;
      // The first four bytes settle most candidates the filter's nibbles let through.
      if (s.e - q >= 4 && (memcpy(&head, q, 4), (head & m.care) != m.want)) continue;
      if (!equalat(q, m.pr) || s.hit(m.k, pos)) continue;
      s.next[m.k] = -1;
      if (--s.left == 0) return false;
    }
  return true;
}

// The filter a byte at a time, for the end of a block and where AVX2 is missing. A filter byte
// past the block's end lets every bucket through: a pattern shorter than the filter may still
// fit there, and confirmmulti holds each to the block.
static bool filterscalar(const unsigned char *q, const multifilter &f, multiblock &s) {
  for (; q < s.e; q++) {
    unsigned bits = 0xffff;
    for (size_t j = 0; j < FILTERW && j < (size_t)(s.e - q); j++) bits &= f.byte[j][q[j]];
    if (bits && !confirmmulti(q, bits, f, s)) return false;
  }
  return true;
}

#ifdef HAVE_X86
// The buckets of 32 positions from q by filter byte j's tables for one bucket byte.
__attribute__((target("avx2"))) static inline __m256i lookup(__m256i lo, __m256i hi, __m256i l,
                                                             __m256i h) {
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

__attribute__((target("avx2"))) static inline __m256i table(const unsigned char *t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)t));
}

// Reports the candidates of 32 positions from q, whose buckets are in a (and c, the second
// bucket byte, when wide); false once every member is done.
__attribute__((target("avx2"))) static bool candidates(const unsigned char *q, __m256i a, __m256i c,
                                                       bool wide, const multifilter &f,
                                                       multiblock &s) {
  alignas(32) unsigned char ra[32], rc[32];
  _mm256_store_si256((__m256i *)ra, a);
  _mm256_store_si256((__m256i *)rc, c);
  __m256i any = wide ? _mm256_or_si256(a, c) : a;
  uint32_t mask = ~(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(any, _mm256_setzero_si256()));
  for (; mask; mask &= mask - 1) {
    unsigned i = (unsigned)__builtin_ctz(mask);
    if (!confirmmulti(q + i, ra[i] | (wide ? (unsigned)rc[i] << 8 : 0), f, s)) return false;
  }
  return true;
}

// The tables of every filter byte for one bucket byte, broadcast to both lanes.
struct avxtables {
  __m256i lo[FILTERW], hi[FILTERW];
};

__attribute__((target("avx2"))) static avxtables loadtables(const multifilter &f, size_t half) {
  avxtables t;
  for (size_t j = 0; j < FILTERW; j++)
    t.lo[j] = table(f.lo[half][j]), t.hi[j] = table(f.hi[half][j]);
  return t;
}

// The buckets of the 32 positions from q for both bucket bytes (c only when wide).
template <bool WIDE>
__attribute__((target("avx2"))) static inline void
filter32(const unsigned char *q, const avxtables &ta, const avxtables &tc, __m256i &a, __m256i &c) {
  const __m256i nib = _mm256_set1_epi8(0x0f);
  for (size_t j = 0; j < FILTERW; j++) {
    __m256i v = _mm256_loadu_si256((const __m256i *)(q + j));
    __m256i l = _mm256_and_si256(v, nib), h = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
    __m256i x = lookup(ta.lo[j], ta.hi[j], l, h);
    a = j ? _mm256_and_si256(a, x) : x;
    if (!WIDE) continue;
    __m256i y = lookup(tc.lo[j], tc.hi[j], l, h);
    c = j ? _mm256_and_si256(c, y) : y;
  }
}

// 64 positions a round, so that the test for a candidate, rarely true, is made half as often.
template <bool WIDE>
__attribute__((target("avx2"))) static bool filteravx2(const unsigned char *q, const multifilter &f,
                                                       multiblock &s) {
  const avxtables ta = loadtables(f, 0), tc = WIDE ? loadtables(f, 1) : ta;
  __m256i zero = _mm256_setzero_si256(), a0 = zero, c0 = zero, a1 = zero, c1 = zero;
  for (; s.e - q >= (ptrdiff_t)(64 + FILTERW - 1); q += 64) {
    filter32<WIDE>(q, ta, tc, a0, c0);
    filter32<WIDE>(q + 32, ta, tc, a1, c1);
    __m256i any = _mm256_or_si256(a0, a1);
    if (WIDE) any = _mm256_or_si256(any, _mm256_or_si256(c0, c1));
    if (_mm256_testz_si256(any, any)) continue;
    if (!candidates(q, a0, c0, WIDE, f, s) || !candidates(q + 32, a1, c1, WIDE, f, s)) return false;
  }
  return filterscalar(q, f, s);
}

// The same filter 64 positions a vector with AVX-512, which halves the instructions a position
// costs; the shuffles work within each 16-byte lane, as AVX2's do.
struct avx512tables {
  __m512i lo[FILTERW], hi[FILTERW];
};

__attribute__((target("avx512f,avx512bw"))) static avx512tables loadtables512(const multifilter &f,
                                                                              size_t half) {
  avx512tables t;
  for (size_t j = 0; j < FILTERW; j++) {
    t.lo[j] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128((const __m128i *)f.lo[half][j]));
    t.hi[j] = _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128((const __m128i *)f.hi[half][j]));
  }
  return t;
}

// The buckets of the 64 positions from q for both bucket bytes (c only when wide).
template <bool WIDE>
__attribute__((target("avx512f,avx512bw"))) static inline void
filter64(const unsigned char *q, const avx512tables &ta, const avx512tables &tc, __m512i &a,
         __m512i &c) {
  const __m512i nib = _mm512_set1_epi8(0x0f);
  for (size_t j = 0; j < FILTERW; j++) {
    __m512i v = _mm512_loadu_si512((const void *)(q + j));
    __m512i l = _mm512_and_si512(v, nib), h = _mm512_and_si512(_mm512_srli_epi16(v, 4), nib);
    __m512i x =
        _mm512_and_si512(_mm512_shuffle_epi8(ta.lo[j], l), _mm512_shuffle_epi8(ta.hi[j], h));
    a = j ? _mm512_and_si512(a, x) : x;
    if (!WIDE) continue;
    __m512i y =
        _mm512_and_si512(_mm512_shuffle_epi8(tc.lo[j], l), _mm512_shuffle_epi8(tc.hi[j], h));
    c = j ? _mm512_and_si512(c, y) : y;
  }
}

// A position the filter passes and its buckets, noted for the compare after the round.
struct candidate {
  uint32_t at;   // from the round's first position
  uint32_t bits; // the buckets, both bucket bytes
};

// Rounds of up to ROUNDVECTORS vectors are filtered before any candidate is compared, so that the
// tables stay in registers across the round instead of being saved around each compare.
constexpr size_t ROUNDVECTORS = 16;

template <bool WIDE>
__attribute__((target("avx512f,avx512bw"))) static bool
filteravx512(const unsigned char *q, const multifilter &f, multiblock &s) {
  const avx512tables ta = loadtables512(f, 0), tc = WIDE ? loadtables512(f, 1) : ta;
  candidate found[ROUNDVECTORS * 64];
  while (s.e - q >= (ptrdiff_t)(64 + FILTERW - 1)) {
    const unsigned char *round = q;
    size_t n = 0;
    for (size_t v = 0; v < ROUNDVECTORS && s.e - q >= (ptrdiff_t)(64 + FILTERW - 1); v++, q += 64) {
      __m512i a, c = _mm512_setzero_si512();
      filter64<WIDE>(q, ta, tc, a, c);
      uint64_t mask = _mm512_test_epi8_mask(a, a);
      if (WIDE) mask |= _mm512_test_epi8_mask(c, c);
      if (!mask) continue;
      alignas(64) unsigned char ra[64], rc[64];
      _mm512_store_si512((void *)ra, a);
      _mm512_store_si512((void *)rc, c);
      for (; mask; mask &= mask - 1) {
        unsigned i = (unsigned)__builtin_ctzll(mask);
        found[n++] = {(uint32_t)(q - round) + i, ra[i] | (WIDE ? (unsigned)rc[i] << 8 : 0)};
      }
    }
    for (size_t i = 0; i < n; i++)
      if (!confirmmulti(round + found[i].at, found[i].bits, f, s)) return false;
  }
  return filterscalar(q, f, s);
}
#endif

using multifinder = bool (*)(const unsigned char *, const multifilter &, multiblock &);

static multifinder pickmulti(const multifilter &f) {
#ifdef HAVE_X86
  if (cpu().avx512bw && sg.vectors >= 2) return f.wide ? filteravx512<true> : filteravx512<false>;
  if (cpu().avx2 && sg.vectors >= 1) return f.wide ? filteravx2<true> : filteravx2<false>;
#endif
  (void)f;
  return filterscalar;
}

// Scans one block for the members of a set with its finder, each from the first position it has
// not decided; false once every member is done.
template <class Set, class Finder>
static bool scanmembers(const unsigned char *b, const unsigned char *e, int64_t base, Set &set,
                        Finder find, std::vector<int64_t> &next,
                        const std::function<bool(size_t, int64_t)> &hit) {
  multiblock s{b, e, base, next, hit, 0};
  int64_t from = INT64_MAX;
  for (const member &m : set.members)
    if (next[m.k] >= 0) s.left++, from = std::min(from, next[m.k]);
  if (s.left == 0) return false;
  find(b + std::max<int64_t>(from - base, 0), set, s);
  bool more = false;
  for (const member &m : set.members) {
    if (next[m.k] < 0) continue;
    next[m.k] = std::max(next[m.k], base + (e - b) - (int64_t)m.pr.len + 1);
    more = true;
  }
  return more;
}

static bool scanmulti(const unsigned char *b, const unsigned char *e, int64_t base,
                      const multifilter &f, std::vector<int64_t> &next,
                      const std::function<bool(size_t, int64_t)> &hit) {
  return scanmembers(b, e, base, f, pickmulti(f), next, hit);
}

// Past a few dozen patterns the nibble filter's buckets let nearly every position through, and
// each candidate is compared with a bucket's worth of patterns. Such a crowd is looked up instead
// by the first bytes of each pattern: a bit table over the key of every position passes the few
// where some pattern's key may stand, and a hash table from each key to the patterns that begin
// with it leaves only those to compare. Patterns whose first four bytes are fixed take a key of
// four; those with two fixed first bytes only, a key of two, which indexes the bit table itself.
constexpr size_t NIBBLEMAX = 64;
// A key table for fewer patterns than this gives them back to the nibble filter: a pass of its
// own over every block would cost more than their share of the filter.
constexpr size_t KEYEDMIN = 16;

// The patterns of one key, those not done yet.
struct keygroup {
  uint32_t key;
  std::vector<unsigned> members; // indices in keyed::members
};

struct keyed {
  size_t klen = 0;            // 2 or 4: the fixed bytes from each member's start that make its key
  unsigned order = 16;        // the bit table holds 2^order bits
  std::vector<uint64_t> bits; // bit slot(key) set while a group with that key has members
  std::vector<uint8_t> users; // per bit: the groups with members that set it, stuck at 255
  std::vector<member> members;
  std::vector<keygroup> groups;
  std::vector<uint32_t> table; // open addressing from key to group index + 1; 0 is empty
};

static inline uint32_t keyat(const unsigned char *q, size_t klen) {
  uint32_t w = 0;
  memcpy(&w, q, klen);
  return w;
}

// The bit of a key: a two-byte key is its own; a four-byte one is spread by a multiplication,
// whose high bits mix all of its bytes.
static inline uint32_t slot(uint32_t key, size_t klen, unsigned order) {
  return klen == 2 ? key : (uint32_t)(key * 0x9e3779b1u) >> (32 - order);
}

static inline uint32_t tablehash(uint32_t key) {
  return (uint32_t)(((uint64_t)key * 0x9e3779b97f4a7c15ull) >> 32);
}

static keygroup *findgroup(keyed &t, uint32_t key) {
  uint32_t mask = (uint32_t)t.table.size() - 1;
  for (uint32_t h = tablehash(key) & mask;; h = (h + 1) & mask) {
    uint32_t g = t.table[h];
    if (g == 0) return nullptr;
    if (t.groups[g - 1].key == key) return &t.groups[g - 1];
  }
}

static void addtokey(keyed &t, unsigned i) {
  uint32_t key = keyat(t.members[i].pr.pat, t.klen);
  if (keygroup *g = findgroup(t, key)) return g->members.push_back(i);
  uint32_t mask = (uint32_t)t.table.size() - 1, h = tablehash(key) & mask;
  while (t.table[h]) h = (h + 1) & mask;
  t.groups.push_back({key, {i}});
  t.table[h] = (uint32_t)t.groups.size();
  uint32_t b = slot(key, t.klen, t.order);
  if (t.users[b] < 255 && t.users[b]++ == 0) t.bits[b >> 6] |= 1ull << (b & 63);
}

// A bit table of about 256 bits a key lets few positions of random data through, and its 2^20
// bits at most stay within the processor's second-level cache.
static void buildkeyed(keyed &t, size_t klen, const std::vector<pattern> &pats,
                       const std::vector<size_t> &ks) {
  t.klen = klen;
  t.order = klen == 2 ? 16 : 12;
  while (klen == 4 && t.order < 20 && (size_t)1 << t.order < 256 * ks.size()) t.order++;
  t.bits.assign(((size_t)1 << t.order) / 64, 0);
  t.users.assign((size_t)1 << t.order, 0);
  size_t cap = 16;
  while (cap < 2 * ks.size()) cap *= 2;
  t.table.assign(cap, 0);
  for (size_t k : ks) t.members.push_back(makemember(k, pats[k]));
  for (unsigned i = 0; i < t.members.size(); i++) addtokey(t, i);
}

// A group none of whose members is left clears its bit, unless another group shares it. A bit
// that 255 groups share stays set: it costs candidates, never an occurrence.
static void dropgroup(keyed &t, const keygroup &g) {
  uint32_t b = slot(g.key, t.klen, t.order);
  if (t.users[b] < 255 && --t.users[b] == 0) t.bits[b >> 6] &= ~(1ull << (b & 63));
}

// Compares the members of the group of the key at q, and keeps in it those not done; false once
// every member is done.
static bool confirmkeyed(const unsigned char *q, keyed &t, multiblock &s) {
  keygroup *g = findgroup(t, keyat(q, t.klen));
  if (!g) return true;
  int64_t pos = s.base + (q - s.b);
  size_t kept = 0;
  for (unsigned i : g->members) {
    const member &m = t.members[i];
    if (s.left && s.next[m.k] >= 0 && pos >= s.next[m.k] && (size_t)(s.e - q) >= m.pr.len &&
        equalat(q, m.pr) && !s.hit(m.k, pos)) {
      s.next[m.k] = -1;
      s.left--;
    }
    if (s.next[m.k] >= 0) g->members[kept++] = i;
  }
  g->members.resize(kept);
  if (kept == 0) dropgroup(t, *g);
  return s.left > 0;
}

static inline bool passes(const unsigned char *q, const keyed &t, size_t klen) {
  uint32_t b = slot(keyat(q, klen), klen, t.order);
  return t.bits[b >> 6] >> (b & 63) & 1;
}

// Bit j of the result: whether position q + j passes the bit table, for j from 0 to 7. Two
// loads of 8 bytes hold the keys of all eight positions.
template <size_t KLEN>
static inline unsigned passes8scalar(const unsigned char *q, const keyed &t) {
  uint64_t w[2];
  memcpy(w, q, 8);
  memcpy(w + 1, q + 4, 8);
  const uint64_t *bits = t.bits.data();
  unsigned m = 0;
  for (unsigned j = 0; j < 8; j++) {
    uint32_t b =
        slot((uint32_t)(w[j / 4] >> (8 * (j % 4))) & (KLEN == 2 ? 0xffff : ~0u), KLEN, t.order);
    m |= (unsigned)(bits[b >> 6] >> (b & 63) & 1) << j;
  }
  return m;
}

// Eight positions are tested before any branch, since nearly all of them fail.
template <size_t KLEN>
static bool filterkeyed(const unsigned char *q, keyed &t, multiblock &s) {
  for (; s.e - q >= 12; q += 8)
    for (unsigned m = passes8scalar<KLEN>(q, t); m; m &= m - 1)
      if (!confirmkeyed(q + __builtin_ctz(m), t, s)) return false;
  for (; s.e - q >= (ptrdiff_t)KLEN; q++)
    if (passes(q, t, KLEN) && !confirmkeyed(q, t, s)) return false;
  return true;
}

#ifdef HAVE_X86
// Bit k of the result: whether position q + k passes the bit table, for k from 0 to 7. The keys
// of the eight positions come from two loads of 16 bytes by a shuffle, their bits by a gather.
template <size_t KLEN>
__attribute__((target("avx2"))) static inline unsigned passes8(const unsigned char *q,
                                                               const int *words, __m128i shift) {
  const __m256i pick =
      KLEN == 2 ? _mm256_setr_epi8(0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1, 0, 1, -1,
                                   -1, 1, 2, -1, -1, 2, 3, -1, -1, 3, 4, -1, -1)
                : _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6, 0, 1, 2, 3, 1, 2,
                                   3, 4, 2, 3, 4, 5, 3, 4, 5, 6);
  __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)q)),
                                      _mm_loadu_si128((const __m128i *)(q + 4)), 1);
  __m256i key = _mm256_shuffle_epi8(v, pick);
  __m256i b =
      KLEN == 2
          ? key
          : _mm256_srl_epi32(_mm256_mullo_epi32(key, _mm256_set1_epi32((int)0x9e3779b1u)), shift);
  __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(b, 5), 4);
  w = _mm256_srlv_epi32(w, _mm256_and_si256(b, _mm256_set1_epi32(31)));
  return (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(w, 31)));
}

// 16 positions a round; the loads of the second eight reach 28 bytes from the round's first
// position.
template <size_t KLEN>
__attribute__((target("avx2"))) static bool filterkeyedavx2(const unsigned char *q, keyed &t,
                                                            multiblock &s) {
  const __m128i shift = _mm_cvtsi32_si128((int)(32 - t.order));
  for (; s.e - q >= 28; q += 16) {
    const int *words = reinterpret_cast<const int *>(t.bits.data());
    unsigned m = passes8<KLEN>(q, words, shift) | passes8<KLEN>(q + 8, words, shift) << 8;
    for (; m; m &= m - 1)
      if (!confirmkeyed(q + __builtin_ctz(m), t, s)) return false;
  }
  return filterkeyed<KLEN>(q, t, s);
}

// The same test for 16 positions with AVX-512: a byte permutation picks the keys of all sixteen
// out of one load of 64 bytes, and one gather fetches their words of the bit table.
template <size_t KLEN>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static inline unsigned
passes16(const unsigned char *q, const int *words, __m128i shift, __m512i pick) {
  __m512i v = _mm512_loadu_si512((const void *)q);
  // The masked forms leave no lane undefined, which older compilers warn of.
  __m512i key = _mm512_maskz_permutexvar_epi8(KLEN == 2 ? 0x3333333333333333ull : ~0ull, pick, v);
  __m512i b =
      KLEN == 2 ? key
                : _mm512_maskz_srl_epi32(
                      0xffff, _mm512_mullo_epi32(key, _mm512_set1_epi32((int)0x9e3779b1u)), shift);
  __m512i w = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xffff,
                                          _mm512_maskz_srli_epi32(0xffff, b, 5), words, 4);
  w = _mm512_maskz_srlv_epi32(0xffff, w, _mm512_and_si512(b, _mm512_set1_epi32(31)));
  return (unsigned)_mm512_test_epi32_mask(w, _mm512_set1_epi32(1));
}

// 32 positions a round; the second load reaches 80 bytes from the round's first position.
template <size_t KLEN>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static bool
filterkeyedavx512(const unsigned char *q, keyed &t, multiblock &s) {
  const __m128i shift = _mm_cvtsi32_si128((int)(32 - t.order));
  alignas(64) unsigned char order[64];
  for (unsigned i = 0; i < 64; i++) order[i] = (unsigned char)(i / 4 + i % 4);
  const __m512i pick = _mm512_load_si512((const void *)order);
  for (; s.e - q >= 80; q += 32) {
    const int *words = reinterpret_cast<const int *>(t.bits.data());
    uint32_t m = passes16<KLEN>(q, words, shift, pick) |
                 (uint32_t)passes16<KLEN>(q + 16, words, shift, pick) << 16;
    for (; m; m &= m - 1)
      if (!confirmkeyed(q + __builtin_ctz(m), t, s)) return false;
  }
  return filterkeyedavx2<KLEN>(q, t, s);
}
#endif

using keyedfinder = bool (*)(const unsigned char *, keyed &, multiblock &);

static keyedfinder pickkeyed(const keyed &t) {
#ifdef HAVE_X86
  if (cpu().avx512vbmi && sg.vectors >= 2)
    return t.klen == 2 ? filterkeyedavx512<2> : filterkeyedavx512<4>;
  if (cpu().avx2 && sg.vectors >= 1) return t.klen == 2 ? filterkeyedavx2<2> : filterkeyedavx2<4>;
#endif
  return t.klen == 2 ? filterkeyed<2> : filterkeyed<4>;
}

// Scans one block for the members of a key table, as scanmulti does for the filter's.
static bool scankeyed(const unsigned char *b, const unsigned char *e, int64_t base, keyed &t,
                      std::vector<int64_t> &next, const std::function<bool(size_t, int64_t)> &hit) {
  return scanmembers(b, e, base, t, pickkeyed(t), next, hit);
}

static bool fixedhead(const pattern &q, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!fixedat(q, i)) return false;
  return true;
}

// Every way findeach scans: the key tables, if the patterns are that many, and the nibble filter
// and the patterns scanned one by one for the rest.
struct scanners {
  keyed two, four;
  multifilter f;
  std::vector<char> keyedin; // per pattern: 1 when a key table holds it
};

// Many patterns go to the key tables by how many of their first bytes are fixed; a table that
// would hold few gives them back.
static void route(scanners &sc, const std::vector<pattern> &pats) {
  sc.keyedin.assign(pats.size(), 0);
  size_t fit = 0;
  for (const pattern &q : pats) fit += filterable(q);
  if (fit <= NIBBLEMAX) return;
  std::vector<size_t> two, four;
  for (size_t k = 0; k < pats.size(); k++)
    if (fixedhead(pats[k], 4))
      four.push_back(k);
    else if (fixedhead(pats[k], 2))
      two.push_back(k);
  for (std::vector<size_t> *ks : {&two, &four}) {
    if (ks->size() < KEYEDMIN) continue;
    buildkeyed(ks == &two ? sc.two : sc.four, ks == &two ? 2 : 4, pats, *ks);
    for (size_t k : *ks) sc.keyedin[k] = 1;
  }
}

// Scans one block for every pattern not done yet, each from the first position it has not
// decided; false once every pattern is done. The filter is built again when a pattern it holds
// is done, so that the done one's candidates stop costing; a key table drops a done pattern at
// once.
static bool scanblock(const unsigned char *b, const unsigned char *e, int64_t base,
                      const std::vector<pattern> &pats, std::vector<int64_t> &next,
                      const std::function<bool(size_t, int64_t)> &hit, scanners &sc) {
  bool more = false;
  for (keyed *t : {&sc.two, &sc.four})
    if (!t->members.empty()) more = scankeyed(b, e, base, *t, next, hit) || more;
  multifilter &f = sc.f;
  size_t fit = 0;
  for (size_t k = 0; k < pats.size(); k++)
    fit += next[k] >= 0 && !sc.keyedin[k] && filterable(pats[k]);
  if (fit != f.active) buildfilter(f, pats, next, sc.keyedin);
  more = (!f.members.empty() && scanmulti(b, e, base, f, next, hit)) || more;
  for (size_t k = 0; k < pats.size(); k++) {
    if (next[k] < 0 || f.inside[k] || sc.keyedin[k]) continue;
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

// The bytes of the file a scan reads: the stretches of data and, where no pattern can lie in a
// hole alone, nothing of the holes but the edges an occurrence may reach into.
struct span {
  int64_t lo, hi;
};

// A hole reads as zeros, so a pattern with a fixed bit that is set never lies wholly in one.
static bool needsdata(const pattern &q) {
  for (size_t i = 0; i < q.len; i++)
    if (q.pat[i] & (q.mask ? q.mask[i] : 0xff)) return true;
  return false;
}

// The spans of [from, size) an occurrence of a pattern at most len bytes long may lie in: each
// stretch of data, widened by len - 1 bytes of the holes on either side, so that an occurrence
// across a hole's edge is seen whole, and merged with its neighbour where they meet. A file
// system that cannot tell holes, or a lookup that fails, leaves data everywhere from there on.
static std::vector<span> dataspans(int fd, int64_t from, int64_t size, size_t len) {
  std::vector<span> spans;
  const int64_t edge = (int64_t)len - 1;
  for (int64_t off = from; off < size;) {
    int64_t d = xnextdata(fd, off), h = -1;
    if (d < 0 && errno == ENXIO) break;
    if (d < 0 || d < off) d = off;
    if (d >= size) break;
    h = xnexthole(fd, d);
    if (h <= d || h > size) h = size;
    span s{std::max(from, d - edge), std::min(size, h + edge)};
    if (!spans.empty() && s.lo <= spans.back().hi)
      spans.back().hi = s.hi;
    else
      spans.push_back(s);
    off = h;
  }
  return spans;
}

// What a scan keeps from one span to the next: each pattern's first position not decided, the
// scanners built for the patterns, and the buffer.
struct scanstate {
  const std::vector<pattern> &pats;
  const std::function<bool(size_t, int64_t)> &hit;
  size_t len;                // the longest pattern
  size_t chunk;              // the block read at a time
  std::vector<int64_t> next; // per pattern: first position not decided; -1 done
  scanners sc;
  std::vector<unsigned char> buf;
  scanstate(const std::vector<pattern> &p, const std::function<bool(size_t, int64_t)> &h, size_t l,
            size_t c)
      : pats(p), hit(h), len(l), chunk(c), next(p.size(), 0) {
    route(sc, pats);
  }
};

enum class spanend { more, done, failed };

// Scans the bytes [lo, hi) in blocks, read from the current position or, with positioned, by
// offset. The buffer keeps the last bytes of each block, as many as the longest pattern has but
// one, in front of the next one, so an occurrence across a block boundary is seen once, whole;
// a shorter pattern goes on from the first position it has not decided. A small span gets a
// buffer of its size, so that many sequences over it cost no more than their reads. progress
// gives the offset the progress line counts from, or -1 for none. done: every pattern is done,
// or the file ended early.
static spanend scanspan(int fd, int64_t lo, int64_t hi, scanstate &st, bool positioned,
                        int64_t progress, int64_t total) {
  size_t cap = std::max((size_t)std::min<int64_t>((int64_t)st.chunk, hi - lo), 2 * st.len);
  if (st.buf.size() < cap) st.buf.resize(cap);
  for (int64_t &n : st.next)
    if (n >= 0) n = std::max(n, lo);
  int64_t base = lo; // file offset of buf[0]
  int64_t pos = lo;  // file offset of the next read
  size_t have = 0;   // bytes held in buf
  for (;;) {
    size_t want = (size_t)std::min<int64_t>((int64_t)(cap - have), hi - pos);
    unsigned char *to = st.buf.data() + have;
    int64_t r = positioned ? xpread(fd, to, want, pos) : xread(fd, to, want);
    if (r < 0) return spanend::failed;
    have += (size_t)r;
    pos += r;
    if (progress >= 0) sayprogress("Searching", pos - progress, total);
    const unsigned char *b = st.buf.data(), *e = b + have;
    if (!scanblock(b, e, base, st.pats, st.next, st.hit, st.sc)) return spanend::done;
    if ((size_t)r < want) return spanend::done;
    if (pos >= hi) return spanend::more;
    size_t keep = std::min(have, st.len - 1);
    memmove(st.buf.data(), e - keep, keep);
    base += (int64_t)(have - keep);
    have = keep;
  }
}

// When a read fails: the first position some pattern had not decided yet.
static int64_t undecided(const std::vector<int64_t> &next) {
  return *std::min_element(next.begin(), next.end(), [](int64_t a, int64_t b) {
    return (uint64_t)a < (uint64_t)b; // a pattern that is done (-1) comes last
  });
}

static size_t longest(const std::vector<pattern> &pats) {
  size_t len = 0;
  for (const pattern &q : pats) len = std::max(len, q.len);
  return len;
}

// The spans a scan of [from, size) reads: only those around the data where every pattern needs
// some; a stream, which cannot seek, has no holes to skip.
static std::vector<span> scanspans(int fd, int64_t from, int64_t size,
                                   const std::vector<pattern> &pats) {
  bool skip = !sg.stream && std::all_of(pats.begin(), pats.end(), needsdata);
  return skip ? dataspans(fd, from, size, longest(pats)) : std::vector<span>{{from, size}};
}

// One thread reads the spans in file order.
static int64_t findserial(int fd, int64_t from, int64_t size, const std::vector<pattern> &pats,
                          const std::function<bool(size_t, int64_t)> &hit, size_t chunk,
                          const std::vector<span> &spans) {
  scanstate st(pats, hit, longest(pats), chunk);
  for (int64_t &n : st.next) n = from;
  if (!sg.stream) posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
  for (const span &s : spans) {
    if (!sg.stream && !xseek(fd, s.lo)) return undecided(st.next);
    spanend end = scanspan(fd, s.lo, s.hi, st, false, from, sg.stream ? -1 : size - from);
    if (end == spanend::failed) return undecided(st.next);
    if (end == spanend::done) return -1;
  }
  return -1;
}

// A search of one large file is spread over threads: the spans are cut into pieces that the
// threads take in file order, each scanning its own with scanners of its own and keeping the
// occurrences it finds, which the calling thread hands to hit piece after piece, in file order,
// so that every pattern's occurrences come as one thread would find them. The threads keep only
// a few pieces ahead of the one handed over, and only so many occurrences, so that the
// occurrences held wait in little memory.
constexpr size_t PIECEBLOCKS = 16;          // blocks in a piece: 4 MiB of blocks of 256 KiB
constexpr int64_t THREADEDMIN = 64ll << 20; // a smaller file is read by one thread
constexpr int AUTOTHREADS = 4;              // threads chosen at most without --threads
// A file that must come from the disk is read faster in long streams: each thread then takes up
// to this many pieces in a row (128 MiB), so that the read-ahead of its descriptor grows to its
// full window and stays there, where pieces taken by turns would each start it afresh.
constexpr size_t COLDRUN = 32;
constexpr size_t PROBES = 64; // pages looked up to tell whether the file is in the page cache

// Occurrences in [lo, hi) of the patterns, read up to end, which reaches len - 1 bytes further
// where the span goes on.
struct piece {
  int64_t lo, hi, end;
  std::vector<std::pair<uint32_t, int64_t>> hits; // pattern and offset, in the order found
  size_t posted = 0;                              // of them, those counted in threadrun::held
  bool ready = false;                             // scanned, or given up
  bool failed = false;                            // a read failed in it
};

// What the threads share; the occurrences of a piece are its scanner's until it is ready.
struct threadrun {
  std::mutex m;
  std::condition_variable cv;
  std::vector<piece> pieces;
  size_t claimed = 0;                        // pieces taken by a thread
  size_t delivered = 0;                      // pieces handed over
  size_t ahead = 0;                          // pieces a thread may take past the one handed over
  size_t run = 1;                            // pieces a thread takes in a row
  size_t held = 0;                           // occurrences posted by pieces not handed over
  size_t unheld = 0;                         // the piece after the one being handed over
  size_t step = 1;                           // occurrences a thread gathers before posting them
  bool stop = false;                         // every pattern is done, or a read failed
  std::unique_ptr<std::atomic<bool>[]> done; // per pattern: hit said no more
};

static std::vector<piece> cutpieces(const std::vector<span> &spans, size_t len, int64_t step) {
  std::vector<piece> v;
  for (const span &s : spans)
    for (int64_t lo = s.lo; lo < s.hi; lo += step) {
      piece p;
      p.lo = lo;
      p.hi = std::min(s.hi, lo + step);
      p.end = std::min(s.hi, p.hi + (int64_t)len - 1);
      v.push_back(std::move(p));
    }
  return v;
}

// Scans one piece for the patterns not done; a pattern found done meanwhile stops at once.
static bool scanpiece(int fd, piece &p, scanstate &st, threadrun &run) {
  for (size_t k = 0; k < st.next.size(); k++)
    st.next[k] = run.done[k].load(std::memory_order_relaxed) ? -1 : p.lo;
  if (std::all_of(st.next.begin(), st.next.end(), [](int64_t n) { return n < 0; })) return true;
  return scanspan(fd, p.lo, p.end, st, true, -1, -1) != spanend::failed;
}

// Posts a step of occurrences of p. A thread whose piece comes after the next to be handed over
// then waits while the threads hold too many: memory stays bounded however dense the
// occurrences. The thread of the piece after the one being handed over never waits here, so the
// scan goes on while the occurrences before it are handed over, and each piece handed over lets
// the next thread on.
static void holdback(threadrun &run, piece &p) {
  std::unique_lock<std::mutex> lock(run.m);
  p.posted += run.step;
  run.held += run.step;
  const size_t at = (size_t)(&p - run.pieces.data());
  run.cv.wait(lock, [&] { return run.stop || run.held <= sg.heldmax || at <= run.unheld; });
}

// A descriptor of its own for the same open file: the kernel keeps the state of its read-ahead
// with each open file, and one shared by threads that read far apart would read ahead for none.
heldfd ownfd(int fd) {
  char name[64];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return heldfd(xopen(name, O_RDONLY));
}

// The next run of pieces for a thread, as [first, last); first == last when there is no more.
static std::pair<size_t, size_t> claim(threadrun &run) {
  std::unique_lock<std::mutex> lock(run.m);
  run.cv.wait(lock, [&] {
    return run.stop || run.claimed == run.pieces.size() || run.claimed < run.delivered + run.ahead;
  });
  if (run.stop) return {0, 0};
  size_t first = run.claimed;
  run.claimed = std::min(run.pieces.size(), first + run.run);
  return {first, run.claimed};
}

// Scans the runs of pieces the thread claims, one piece after the other; a run ends early where
// a read failed or the scan was stopped, since no piece after that is handed over.
static void scanthread(int shared, threadrun &run, const std::vector<pattern> &pats, size_t chunk) {
  heldfd own = ownfd(shared);
  const int fd = own.fd >= 0 ? own.fd : shared;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  piece *cur = nullptr;
  size_t gathered = 0; // occurrences of cur not posted yet
  std::function<bool(size_t, int64_t)> keep = [&](size_t k, int64_t pos) {
    if (pos < cur->hi) {
      cur->hits.emplace_back((uint32_t)k, pos);
      if (++gathered == run.step) gathered = 0, holdback(run, *cur);
    }
    return !run.done[k].load(std::memory_order_relaxed);
  };
  scanstate st(pats, keep, longest(pats), chunk);
  for (;;) {
    std::pair<size_t, size_t> r = claim(run);
    if (r.first == r.second) return;
    for (size_t i = r.first; i < r.second; i++) {
      cur = &run.pieces[i];
      gathered = 0;
      bool ok = scanpiece(fd, *cur, st, run);
      std::lock_guard<std::mutex> lock(run.m);
      // The rest of a step counts too, so that pieces of few occurrences each add up.
      cur->posted += gathered;
      run.held += gathered;
      cur->failed = !ok;
      cur->ready = true;
      run.cv.notify_all();
      if (!ok || run.stop) break;
    }
  }
}

// Hands the occurrences of each piece to hit in file order, as the threads finish them. Returns
// the first piece whose read failed, or the count of pieces.
static size_t deliver(threadrun &run, size_t patterns,
                      const std::function<bool(size_t, int64_t)> &hit, int64_t from, int64_t size) {
  size_t left = patterns; // patterns not done
  for (size_t i = 0; i < run.pieces.size(); i++) {
    piece &p = run.pieces[i];
    {
      std::unique_lock<std::mutex> lock(run.m);
      run.cv.wait(lock, [&] { return p.ready; });
      run.unheld = i + 1;
      run.cv.notify_all();
    }
    if (p.failed) return i;
    for (const std::pair<uint32_t, int64_t> &h : p.hits) {
      if (run.done[h.first].load(std::memory_order_relaxed) || hit(h.first, h.second)) continue;
      run.done[h.first].store(true, std::memory_order_relaxed);
      left--;
    }
    std::vector<std::pair<uint32_t, int64_t>>().swap(p.hits);
    sayprogress("Searching", p.hi - from, size - from);
    std::lock_guard<std::mutex> lock(run.m);
    run.held -= p.posted;
    run.delivered = i + 1;
    run.stop = left == 0;
    run.cv.notify_all();
    if (run.stop) break;
  }
  return run.pieces.size();
}

int scanthreads(int64_t bytes) {
  if (opts.threads > 0) return opts.threads;
  if (bytes < THREADEDMIN) return 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::min(AUTOTHREADS, CPU_COUNT(&set));
}

// Starts up to n scanning threads; fewer where the system has no more to give.
static std::vector<std::thread> startthreads(int n, int fd, threadrun &run,
                                             const std::vector<pattern> &pats, size_t chunk) {
  std::vector<std::thread> pool;
  try {
    for (int t = 0; t < n; t++)
      pool.emplace_back(scanthread, fd, std::ref(run), std::cref(pats), chunk);
  } catch (const std::system_error &) {
  }
  return pool;
}

static void stopthreads(threadrun &run, std::vector<std::thread> &pool) {
  {
    std::lock_guard<std::mutex> lock(run.m);
    run.stop = true;
    run.cv.notify_all();
  }
  for (std::thread &t : pool) t.join();
}

// Whether most of the pieces' first pages are in the page cache; where that cannot be told, they
// are taken to be.
static bool cachedpieces(int fd, const std::vector<piece> &pieces) {
  if (sg.cached >= 0) return sg.cached;
  std::vector<int64_t> offs;
  for (size_t i = 0; i < PROBES && i < pieces.size(); i++)
    offs.push_back(pieces[i * pieces.size() / std::min(PROBES, pieces.size())].lo);
  int64_t held = xcached(fd, offs.data(), offs.size());
  return held < 0 || 2 * (size_t)held >= offs.size();
}

// Pieces a thread takes in a row: one at a time from the page cache, which shares the work out
// most evenly; long runs from the disk, yet at least two for each thread, so that one that
// reads faster can take more.
static size_t runlength(int fd, const std::vector<piece> &pieces, int threads) {
  if (cachedpieces(fd, pieces)) return 1;
  return std::max<size_t>(1, std::min(COLDRUN, pieces.size() / (2 * (size_t)threads)));
}

// Where a read fails, the one-thread scan from the start says what it always said: it meets the
// failure where it met it before and returns the same position. What was handed over already is
// not handed over again.
static int64_t findthreaded(int fd, int64_t from, int64_t size, const std::vector<pattern> &pats,
                            const std::function<bool(size_t, int64_t)> &hit, size_t chunk,
                            const std::vector<span> &spans, int threads) {
  threadrun run;
  run.pieces = cutpieces(spans, longest(pats), (int64_t)(chunk * PIECEBLOCKS));
  if (run.pieces.size() < 2) return findserial(fd, from, size, pats, hit, chunk, spans);
  threads = (int)std::min<size_t>((size_t)threads, run.pieces.size());
  run.run = runlength(fd, run.pieces, threads);
  run.ahead = 2 * (size_t)threads * run.run;
  run.step = std::max<size_t>(1, sg.heldmax / 64);
  run.done.reset(new std::atomic<bool>[pats.size()]);
  for (size_t k = 0; k < pats.size(); k++) run.done[k].store(false);
  std::vector<std::thread> pool = startthreads(threads, fd, run, pats, chunk);
  if (pool.empty()) return findserial(fd, from, size, pats, hit, chunk, spans);
  size_t failed = deliver(run, pats.size(), hit, from, size);
  stopthreads(run, pool);
  if (failed == run.pieces.size()) return -1;
  const int64_t cut = run.pieces[failed].lo;
  std::function<bool(size_t, int64_t)> rest = [&](size_t k, int64_t pos) {
    return !run.done[k].load() && (pos < cut || hit(k, pos));
  };
  return findserial(fd, from, size, pats, rest, chunk, spans);
}

int64_t findeach(int fd, int64_t from, int64_t size, const std::vector<pattern> &pats,
                 const std::function<bool(size_t, int64_t)> &hit, size_t chunk) {
  if (longest(pats) == 0 || from >= size) return -1;
  std::vector<span> spans = scanspans(fd, from, size, pats);
  int64_t bytes = 0;
  for (const span &s : spans) bytes += s.hi - s.lo;
  int threads = sg.stream || !xpositioned(fd) ? 1 : scanthreads(bytes);
  if (threads <= 1) return findserial(fd, from, size, pats, hit, chunk, spans);
  return findthreaded(fd, from, size, pats, hit, chunk, spans, threads);
}

int64_t findall(int fd, int64_t from, int64_t size, const unsigned char *pat, size_t len,
                const std::function<bool(int64_t)> &hit, size_t chunk, const unsigned char *mask) {
  if (len == 0 || from >= size || (int64_t)len > size - from) return -1;
  std::vector<pattern> one{{pat, len, mask}};
  return findeach(
      fd, from, size, one, [&hit](size_t, int64_t p) { return hit(p); }, chunk);
}
