// The signature search of --diff: the least context that makes each stretch unique in both files.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "cli/config.h"
#include "cpu.h"
#include "msg.h"
#include "patch/patch.h"
#include "patch/write.h"
#include "search/diffparts.h"
#include "search/ipsbps.h"
#include "search/search.h"
#include "xio.h"
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace diffing;

namespace {

constexpr size_t SCANWINDOW = 1 << 20; // bytes the signature scan takes at a time
constexpr int NOCONTEXT = 1000;        // a least context past CONTEXTMAX: none is unique

// The signature search. A stretch's signature with k bytes of context a side (fewer at the ends
// of the files) must occur once in each file. A longer signature holds a shorter one at a fixed
// place, so each occurrence elsewhere of the shortest ones tells at once how far the context
// would have to grow to rule it out; one scan of each file settles every stretch. Signatures of
// up to 3 bytes are counted by their value in tables; each longer one holds a 4-byte anchor, and
// at each place where an anchor stands the bytes around it are compared with the stretch's.
constexpr int INFINITE = 1 << 20; // an occurrence elsewhere that matches all the context there is
constexpr size_t FEWANCHORS = 16; // up to this many anchors are looked for one by one

// What one file's scan needs of a stretch; stretches whose bytes and context are alike share one.
struct probe {
  const unsigned char *full; // the context before, the stretch, the context after
  uint64_t at;               // offset of the stretch
  int lc, len, rc;
  int anchork = 0; // the least k whose signature is 4 bytes or longer; CONTEXTMAX + 1 when none
  int x = 0;       // where the anchor starts in full
  int maxbad = -1; // the most context an occurrence elsewhere matches, on both sides
};

int candlen(const probe &p, int k) {
  return std::min(k, p.lc) + p.len + std::min(k, p.rc);
}

const unsigned char *candat(const probe &p, int k) {
  return p.full + p.lc - std::min(k, p.lc);
}

// A filter of the hashes of 4-byte keys, with 16 bits or more for each key it holds, so that a
// position it passes is mostly one where a key stands.
struct keyfilter {
  std::vector<uint64_t> bits;
  int shift = 16;
  void size(size_t keys, size_t per = 16, int maxlog = 28) {
    int log = 16;
    while (log < maxlog && ((size_t)1 << log) < per * keys) log++;
    bits.assign((size_t)1 << (log - 6), 0);
    shift = 32 - log;
  }
  uint32_t hash(uint32_t key) const { return (key * 0x9E3779B1u) >> shift; }
  void add(uint32_t key) {
    uint32_t h = hash(key);
    bits[h >> 6] |= (uint64_t)1 << (h & 63);
  }
  const uint64_t *word(uint32_t key) const { return &bits[hash(key) >> 6]; }
  bool has(uint32_t key) const {
    uint32_t h = hash(key);
    return bits[h >> 6] >> (h & 63) & 1;
  }
};

// Seen counts of the short signatures: 0 not looked for, 1 not seen yet, 2 once, 3 more often.
struct shorttables {
  std::vector<uint8_t> t[4];                    // by length: 256, 65536 and 1 << 24 entries
  size_t left = 0;                              // signatures looked for and not seen twice yet
  size_t leftof[4] = {};                        // the same by length
  std::vector<std::pair<uint32_t, int>> wanted; // each signature looked for: its bytes, length
  keyfilter filter;                             // the 3-byte ones
  bool filtered = false; // whether the filter is small enough to be worth a look first
  // For up to COMPACT probes the 3-byte signatures are kept in an open-addressing table small
  // enough for the cache rather than in the table of all 1 << 24: keys, FREE in a free slot.
  std::vector<uint32_t> keys3;
  std::vector<uint8_t> states3;
  uint32_t mask3 = 0;
  uint8_t notlooked = 0; // the state of a 3-byte signature the compact table does not hold: never
                         // written, so that the threads of a scan may share it
};
constexpr size_t COMPACT = 1 << 18;
constexpr uint32_t FREE = UINT32_MAX;

uint32_t shortkey(const unsigned char *b, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v |= (uint32_t)b[i] << (8 * i);
  return v;
}

uint32_t slothash(uint32_t key) {
  uint64_t h = (uint64_t)key * 0x9E3779B97F4A7C15ull;
  return (uint32_t)(h >> 32);
}

// The seen count of the n-byte signature key; add makes room for one that the compact table
// does not hold yet, without add such a one reads as not looked for.
uint8_t &keystate(shorttables &t, uint32_t key, int n, bool add) {
  if (n < 3 || t.keys3.empty()) {
    if (t.t[n].empty()) t.t[n].assign((size_t)1 << (8 * n), 0);
    return t.t[n][key];
  }
  uint32_t i = slothash(key) & t.mask3;
  while (t.keys3[i] != FREE && t.keys3[i] != key) i = (i + 1) & t.mask3;
  if (t.keys3[i] == FREE) {
    if (!add) return t.notlooked;
    t.keys3[i] = key;
  }
  return t.states3[i];
}

uint8_t &shortstate(shorttables &t, const unsigned char *b, int n) {
  return keystate(t, shortkey(b, n), n, true);
}

// The threads of a scan share the probes and the seen counts. Each count and each probe's
// maxbad only ever grows, and the result is the largest value, whatever the order the threads
// came in; the counts of what is left only tell a scan it may stop early.
template <class T>
T shared(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

void raisebad(probe &p, int bad) {
  int was = shared(p.maxbad);
  while (was < bad && !__atomic_compare_exchange_n(&p.maxbad, &was, bad, true, __ATOMIC_RELAXED,
                                                   __ATOMIC_RELAXED)) {
  }
}

uint32_t load32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The anchors of the probes: each probe's anchor bytes in list, and an open-addressing table of
// the distinct anchors, each slot leading to a chain of the probes that share it, behind a filter
// of their hashes.
constexpr uint32_t NONE = UINT32_MAX;

struct slot {
  uint32_t key = 0, head = NONE;
};

// The probes are walked in order, and the filter and table entries they need, which lie anywhere in
// tables of up to 16 MiB, are asked for this many probes ahead.
constexpr size_t LOOKAHEAD = 32;

struct anchors {
  std::vector<std::pair<uint32_t, uint32_t>> list; // anchor bytes, probe
  std::vector<slot> table;                         // head NONE marks a free slot
  std::vector<uint32_t> next;                      // the next probe with the same anchor
  std::vector<uint64_t> own; // by probe: where its own anchor stands, which is no other place
  // With up to COMPACT probes: one filter of the first 3 bytes of the anchors and of the 3-byte
  // signatures, small enough for the cache, so that one look a position serves both.
  bool joint = false;
  keyfilter first3;
  uint32_t mask = 0;
  keyfilter filter;
};

// The first probe whose anchor is key, or NONE.
uint32_t firstwith(const anchors &an, uint32_t key) {
  for (uint32_t i = slothash(key) & an.mask;; i = (i + 1) & an.mask)
    if (an.table[i].head == NONE || an.table[i].key == key) return an.table[i].head;
}

void buildtable(anchors &an, size_t probes) {
  size_t slots = 16;
  while (slots < 2 * an.list.size()) slots *= 2;
  an.table.assign(slots, slot());
  an.next.assign(probes, NONE);
  an.mask = (uint32_t)(slots - 1);
  // Filled from the back, so that each chain runs in the order of the probes.
  for (size_t j = an.list.size(); j-- > 0;) {
    if (j >= LOOKAHEAD)
      __builtin_prefetch(&an.table[slothash(an.list[j - LOOKAHEAD].first) & an.mask]);
    auto [key, probe] = an.list[j];
    uint32_t i = slothash(key) & an.mask;
    while (an.table[i].head != NONE && an.table[i].key != key) i = (i + 1) & an.mask;
    an.table[i].key = key;
    an.next[probe] = an.table[i].head;
    an.table[i].head = probe;
  }
}

// The least k whose signature is 4 bytes or longer, and where its anchor starts.
void placeanchor(probe &p) {
  p.anchork = 0;
  while (p.anchork <= CONTEXTMAX && candlen(p, p.anchork) < 4) p.anchork++;
  p.x = p.lc - std::min(p.anchork, p.lc);
}

// Where the filter and table entries of probe p lie, asked for ahead of their use.
void prefetchprobe(const shorttables &t, const anchors &an, const probe &p, bool filter) {
  for (int k = 0; k < p.anchork; k++) {
    int n = candlen(p, k);
    if (!t.t[n].empty()) __builtin_prefetch(&t.t[n][shortkey(candat(p, k), n)]);
  }
  if (filter && p.anchork <= CONTEXTMAX) __builtin_prefetch(an.filter.word(load32(p.full + p.x)));
}

// The joint filter is sized for sizeas probes (at least as many as there are), so that the
// filters of two sets sized alike can be laid over each other.
void prepare(std::vector<probe> &ps, shorttables &t, anchors &an, size_t sizeas = 0) {
  an.own.assign(ps.size(), UINT64_MAX);
  t.filter.size(ps.size());
  t.filtered = t.filter.bits.size() * 8 <= (1 << 20); // past that, the table is looked at at once
  if (!t.filtered) std::vector<uint64_t>().swap(t.filter.bits);
  bool compact = ps.size() <= COMPACT;
  if (compact) {
    size_t slots = 16;
    while (slots < 2 * ps.size()) slots *= 2;
    t.keys3.assign(slots, FREE);
    t.states3.assign(slots, 0);
    t.mask3 = (uint32_t)(slots - 1);
    an.first3.size(2 * std::max(sizeas, ps.size()), 256, 22);
  }
  an.filter.size(ps.size());
  for (probe &p : ps) placeanchor(p);
  for (uint32_t i = 0; i < ps.size(); i++) {
    if (i + LOOKAHEAD < ps.size()) prefetchprobe(t, an, ps[i + LOOKAHEAD], true);
    probe &p = ps[i];
    for (int k = 0; k < p.anchork; k++) {
      int n = candlen(p, k);
      uint8_t &s = shortstate(t, candat(p, k), n);
      if (s != 0) continue;
      s = 1, t.left++, t.leftof[n]++;
      uint32_t key = shortkey(candat(p, k), n);
      t.wanted.push_back({key, n});
      if (n == 3 && t.filtered) t.filter.add(key);
      if (n == 3 && compact) an.first3.add(key);
    }
    if (p.anchork > CONTEXTMAX) continue;
    uint32_t key = load32(p.full + p.x);
    an.list.push_back({key, i});
    an.own[i] = p.at - (uint64_t)p.lc + (uint64_t)p.x;
    an.filter.add(key);
    if (compact) an.first3.add(key & 0xffffff);
  }
  if (an.list.size() > FEWANCHORS) buildtable(an, ps.size());
  an.joint = an.list.size() > FEWANCHORS && t.wanted.size() > FEWANCHORS && compact;
}

// The bytes of the file at hand: [start, end) of it, in buf.
struct window {
  const unsigned char *buf;
  uint64_t start, end;
};

// Compares the bytes around an anchor found at offset pos with the probe's.
void anchorhit(probe &p, const window &w, uint64_t pos) {
  uint64_t c = pos - (uint64_t)p.x + (uint64_t)p.lc; // where the stretch would stand
  if (c == p.at || c + (uint64_t)p.len > w.end) return;
  const unsigned char *q = w.buf + (c - w.start);
  if (memcmp(q, p.full + p.lc, (size_t)p.len) != 0) return;
  int lm = 0, rm = 0;
  while (lm < p.lc && c - (uint64_t)lm > w.start && q[-lm - 1] == p.full[p.lc - lm - 1]) lm++;
  while (rm < p.rc && c + (uint64_t)(p.len + rm) < w.end &&
         q[p.len + rm] == p.full[p.lc + p.len + rm])
    rm++;
  int bad = std::min(lm == p.lc ? INFINITE : lm, rm == p.rc ? INFINITE : rm);
  raisebad(p, bad);
}

// Counts an occurrence of the n-byte signature at q. Most positions hold none looked for, or one
// seen twice already, and only read their count.
inline void bump(shorttables &t, int n, const unsigned char *q) {
  uint32_t key = shortkey(q, n);
  uint8_t &s = n < 3 || t.keys3.empty() ? t.t[n][key] : keystate(t, key, n, false);
  for (uint8_t was = shared(s); was == 1 || was == 2;) {
    if (!__atomic_compare_exchange_n(&s, &was, (uint8_t)(was + 1), true, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
      continue;
    if (was == 2) {
      __atomic_fetch_sub(&t.left, 1, __ATOMIC_RELAXED);
      __atomic_fetch_sub(&t.leftof[n], 1, __ATOMIC_RELAXED);
    }
    break;
  }
}

// Positions are looked at in batches: the filter words and then the table slots that a batch
// needs are asked for ahead of their use, so that the cache misses overlap.
constexpr size_t SCANBATCH = 64;

void anchorbatch(std::vector<probe> &ps, const anchors &an, const window &w, uint64_t from,
                 uint64_t to) {
  uint32_t keys[SCANBATCH], hit[SCANBATCH];
  size_t n = (size_t)(to - from), hits = 0;
  const unsigned char *b = w.buf + (from - w.start);
  for (size_t j = 0; j < n; j++) {
    keys[j] = load32(b + j);
    __builtin_prefetch(an.filter.word(keys[j]));
  }
  for (size_t j = 0; j < n; j++)
    if (an.filter.has(keys[j])) {
      hit[hits++] = (uint32_t)j;
      __builtin_prefetch(&an.table[slothash(keys[j]) & an.mask]);
    }
  for (size_t h = 0; h < hits; h++) {
    uint64_t pos = from + hit[h];
    for (uint32_t i = firstwith(an, keys[hit[h]]); i != NONE; i = an.next[i])
      if (an.own[i] != pos && shared(ps[i].maxbad) < CONTEXTMAX) anchorhit(ps[i], w, pos);
  }
}

// The offsets j < n from b whose first 3 bytes pass the filter f, in order, into out; b holds
// avail bytes, n + 3 or more.
size_t passingscalar(const unsigned char *b, size_t n, const keyfilter &f, uint32_t *out,
                     size_t j = 0) {
  size_t k = 0;
  for (; j < n; j++)
    if (f.has(load32(b + j) & 0xffffff)) out[k++] = (uint32_t)j;
  return k;
}

#if defined(__x86_64__)
// The same, sixteen offsets at a step: each offset's 3 bytes are spread into a lane of 32 bits,
// hashed, and their filter bits gathered, so that no offset costs a branch.
__attribute__((target("avx2"))) size_t passingwide(const unsigned char *b, size_t n, size_t avail,
                                                   const keyfilter &f, uint32_t *out) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5,
                                          6, -1, 5, 6, 7, -1, 6, 7, 8, -1, 7, 8, 9, -1);
  const __m256i mul = _mm256_set1_epi32((int)0x9E3779B1u), low5 = _mm256_set1_epi32(31);
  const __m128i shift = _mm_cvtsi32_si128(f.shift);
  const int *words = (const int *)f.bits.data(); // bit h of the filter is bit h % 32 of word h / 32
  size_t k = 0, j = 0;
  // Sixteen offsets read the 16 bytes from j + 8 on.
  for (; j + 16 <= n && j + 24 <= avail; j += 16) {
    unsigned m = 0;
    for (int half = 0; half < 2; half++) {
      __m128i raw = _mm_loadu_si128((const __m128i *)(b + j + 8 * half));
      __m256i key = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), spread);
      __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(key, mul), shift);
      __m256i w = _mm256_i32gather_epi32(words, _mm256_srli_epi32(h, 5), 4);
      __m256i bit = _mm256_slli_epi32(_mm256_srlv_epi32(w, _mm256_and_si256(h, low5)), 31);
      m |= (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(bit)) << (8 * half);
    }
    for (; m; m &= m - 1) out[k++] = (uint32_t)(j + (size_t)__builtin_ctz(m));
  }
  return k + passingscalar(b, n, f, out + k, j);
}

#endif

size_t passing(const unsigned char *b, size_t n, size_t avail, const keyfilter &f, uint32_t *out) {
#if defined(__x86_64__)
  if (cpu().avx2) return passingwide(b, n, avail, f, out);
#endif
  (void)avail;
  return passingscalar(b, n, f, out);
}

// The probes of one file, their seen counts and their anchors.
struct probeset {
  std::vector<probe> &ps;
  shorttables &t;
  const anchors &an;
};

// The anchors that stand at pos, which passed the joint filter, and its 3-byte signature.
inline void jointhit(probeset &set, const window &w, uint64_t pos, bool three) {
  const unsigned char *b = w.buf + (pos - w.start);
  const anchors &an = set.an;
  for (uint32_t i = firstwith(an, load32(b)); i != NONE; i = an.next[i])
    if (an.own[i] != pos && shared(set.ps[i].maxbad) < CONTEXTMAX) anchorhit(set.ps[i], w, pos);
  if (three) bump(set.t, 3, b);
}

constexpr size_t GROUP = 4096; // positions whose filter looks are taken at a time

// Looks for the anchors and the 3-byte signatures at the positions [from, to) of the window at
// once; each position costs one look at the joint filter, and the few that pass it are looked
// at a group at a time.
void jointscan(probeset set, const window &w, uint64_t from, uint64_t to) {
  bool three = shared(set.t.leftof[3]) != 0;
  uint32_t hits[GROUP];
  for (uint64_t at = from; at < to; at += GROUP) {
    size_t n = (size_t)std::min<uint64_t>(GROUP, to - at);
    size_t k = passing(w.buf + (at - w.start), n, (size_t)(w.end - at), set.an.first3, hits);
    for (size_t h = 0; h < k; h++) jointhit(set, w, at + hits[h], three);
  }
}

// Offset ranges [first, second), in order and apart.
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Whether pos lies outside every range.
bool outside(const ranges &r, uint64_t pos) {
  auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(pos, UINT64_MAX));
  return it == r.begin() || std::prev(it)->second <= pos;
}

// The joint scan of the old file for both files' probes at once: outside the ranges dirty, what
// the new file's probes read at a position is the same in both files. One look at the filter
// laid over both serves both sets.
void mergedscan(probeset old, probeset now, const keyfilter &both, const ranges &dirty,
                const window &w, uint64_t from, uint64_t to) {
  bool three = shared(old.t.leftof[3]) != 0, threenow = shared(now.t.leftof[3]) != 0;
  uint32_t hits[GROUP];
  for (uint64_t at = from; at < to; at += GROUP) {
    size_t n = (size_t)std::min<uint64_t>(GROUP, to - at);
    const unsigned char *b = w.buf + (at - w.start);
    size_t k = passing(b, n, (size_t)(w.end - at), both, hits);
    for (size_t h = 0; h < k; h++) {
      uint64_t pos = at + hits[h];
      uint32_t key = load32(b + hits[h]) & 0xffffff;
      if (old.an.first3.has(key)) jointhit(old, w, pos, three);
      if (now.an.first3.has(key) && outside(dirty, pos)) jointhit(now, w, pos, threenow);
    }
  }
}

// Looks for the anchors at the positions [from, last) of the window.
void scananchors(probeset set, const window &w, uint64_t from, uint64_t last) {
  std::vector<probe> &ps = set.ps;
  const anchors &an = set.an;
  if (an.list.size() <= FEWANCHORS) {
    // A few anchors are each found fastest by the vector scanner.
    for (auto [key, i] : an.list) {
      unsigned char pat[4];
      memcpy(pat, &key, 4);
      const unsigned char *b = w.buf + (from - w.start), *e = w.buf + (last + 3 - w.start);
      for (; from < last && shared(ps[i].maxbad) < CONTEXTMAX && (b = findfirst(b, e, pat, 4)); b++)
        anchorhit(ps[i], w, w.start + (uint64_t)(b - w.buf));
    }
  } else if (an.joint) {
    jointscan(set, w, from, last);
  } else {
    for (uint64_t pos = from; pos < last; pos += SCANBATCH)
      anchorbatch(ps, an, w, pos, std::min(last, pos + SCANBATCH));
  }
}

// Counts the short signatures at the positions [from, to) of the window; the joint scan counted
// the 3-byte ones up to last, where the anchors end.
void scanshort(probeset set, const window &w, uint64_t from, uint64_t to, uint64_t last) {
  shorttables &t = set.t;
  if (t.wanted.size() <= FEWANCHORS) {
    for (auto [key, n] : t.wanted) {
      unsigned char pat[4];
      memcpy(pat, &key, 4);
      uint8_t &st = keystate(t, key, n, false);
      uint64_t end = std::min(to + (uint64_t)n - 1, w.end);
      const unsigned char *b = w.buf + (from - w.start), *e = w.buf + (end - w.start);
      for (; from < end && shared(st) < 3 && (b = findfirst(b, e, pat, (size_t)n)); b++)
        bump(t, n, b);
    }
    return;
  }
  for (int n = 1; n <= 3; n++) {
    if (!shared(t.leftof[n])) continue;
    uint64_t end = std::min(to, w.end >= (uint64_t)n ? w.end - (uint64_t)n + 1 : 0);
    uint64_t pos = n == 3 && set.an.joint ? std::max(from, last) : from;
    // Whether any is left is read now and then: the threads share the count.
    for (; pos < end && ((pos & 4095) != 0 || shared(t.leftof[n])); pos++) {
      const unsigned char *q = w.buf + (pos - w.start);
      if (n == 3 && !t.filtered && pos + 32 < end) __builtin_prefetch(&t.t[3][shortkey(q + 32, 3)]);
      if (n < 3 || !t.filtered || t.filter.has(shortkey(q, n))) bump(t, n, q);
    }
  }
}

// Where the anchors' positions end in a window whose positions end at to.
uint64_t anchorsend(const window &w, uint64_t to) {
  return std::min(to, w.end >= 4 ? w.end - 3 : 0);
}

// Scans the positions [from, to) of the window.
void scanrange(probeset set, const window &w, uint64_t from, uint64_t to) {
  uint64_t last = anchorsend(w, to);
  scananchors(set, w, from, last);
  scanshort(set, w, from, to, last);
}

// The scan cuts the file into pieces that threads take in turn; each piece is read in windows,
// small enough to stay in the cache while the few anchors are looked for one by one, each with
// the bytes before it that a context reaches back to and the bytes after it that a probe reaches.
constexpr uint64_t SCANPIECE = 1 << 22;
constexpr size_t BEFORE = CONTEXTMAX + 8, AFTER = MAXSTRETCH + 2 * CONTEXTMAX + 8;

// What the threads of one file's scan share.
struct scanjob {
  probeset set;
  size_t pieces = 0;            // the last one reaches to the end of the file
  std::atomic<size_t> next{0};  // the next piece to take
  std::vector<int> failed;      // by piece: the errno of a failed read, or 0
  const ranges *only = nullptr; // where set, the pieces are these ranges alone
  size_t after = AFTER;         // the bytes past a piece that its positions may read
  // The scan of the old file for the new one's probes too, outside the ranges dirty, with the
  // filter laid over both sets' joint filters.
  probeset *now = nullptr;
  const ranges *dirty = nullptr;
  keyfilter both;
  explicit scanjob(probeset s) : set(s) {}
};

// Scans the positions [from, to) of the window for the job: for one set, or for both, the new
// file's between the ranges dirty; where both look up their anchors and 3-byte signatures in
// one joint filter, the filter laid over both serves them at once.
void scanjobrange(scanjob &job, const window &w, uint64_t from, uint64_t to) {
  if (!job.now) {
    scanrange(job.set, w, from, to);
    return;
  }
  uint64_t last = anchorsend(w, to);
  bool merged = job.set.an.joint && job.now->an.joint;
  if (merged) {
    mergedscan(job.set, *job.now, job.both, *job.dirty, w, from, last);
    scanshort(job.set, w, from, to, last);
  } else {
    scanrange(job.set, w, from, to);
  }
  const ranges &r = *job.dirty;
  auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(from, UINT64_MAX));
  uint64_t pos = it == r.begin() ? from : std::max(from, std::prev(it)->second);
  for (; pos < to; it++) {
    uint64_t end = it == r.end() ? to : std::min(to, it->first);
    if (pos < end && merged) scanshort(*job.now, w, pos, end, last);
    if (pos < end && !merged) scanrange(*job.now, w, pos, end);
    if (it == r.end()) break;
    pos = std::max(pos, it->second);
  }
}

// Scans the positions of piece k, read through fd into buf. False when a read failed.
bool scanpiece(scanjob &job, size_t k, int fd, std::vector<unsigned char> &buf) {
  uint64_t lo = k * SCANPIECE, hi = k + 1 == job.pieces ? UINT64_MAX : lo + SCANPIECE;
  if (job.only) lo = (*job.only)[k].first, hi = (*job.only)[k].second;
  uint64_t start = lo - std::min<uint64_t>(lo, BEFORE),
           next = lo; // buf[0]'s offset; the next position
  size_t have = 0;
  for (;;) {
    uint64_t at = start + have;
    size_t want = buf.size() - have;
    if (hi != UINT64_MAX) want = (size_t)std::min<uint64_t>(want, hi + job.after - at);
    int64_t r = xpread(fd, buf.data() + have, want, (int64_t)at);
    if (r < 0) return false;
    bool eof = (size_t)r < want;
    have += (size_t)r;
    window w{buf.data(), start, start + have};
    uint64_t to = std::min(hi, eof ? w.end : w.end - job.after);
    if (next < to) scanjobrange(job, w, next, to);
    next = std::max(next, to);
    if (eof || next >= hi) return true;
    size_t keep = (size_t)(w.end - (next - BEFORE));
    memmove(buf.data(), buf.data() + (have - keep), keep);
    start = next - BEFORE;
    have = keep;
  }
}

// Takes pieces until none is left; a thread with a descriptor of its own, so that the kernel
// reads ahead for each, or the run's where it cannot open one.
void scanpieces(scanjob &job, int fd, bool own) {
  heldfd mine = own ? ownfd(fd) : heldfd();
  if (mine.fd >= 0) fd = mine.fd;
  std::vector<unsigned char> buf(SCANWINDOW + BEFORE + AFTER);
  for (size_t k; (k = job.next.fetch_add(1)) < job.pieces;)
    if (!scanpiece(job, k, fd, buf)) job.failed[k] = errno ? errno : EIO;
}

// The size of a regular file; 0 for anything else.
int64_t regularsize(const input &f) {
  struct stat st;
  return fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Reads the file from its start on the threads a search of it would take. False, said, when a
// read failed.
bool scanall(input &f, scanjob &job) {
  int64_t size = regularsize(f);
  job.pieces = job.only ? job.only->size() : std::max<uint64_t>(1, (uint64_t)size / SCANPIECE);
  job.failed.assign(job.pieces, 0);
  int threads = (int)std::min<size_t>((size_t)scanthreads(size), job.pieces);
  std::vector<std::thread> pool;
  try {
    for (int i = 1; i < threads; i++) pool.emplace_back(scanpieces, std::ref(job), f.fd, true);
  } catch (const std::system_error &) {
  }
  scanpieces(job, f.fd, false);
  for (std::thread &th : pool) th.join();
  for (int e : job.failed)
    if (e) {
      errno = e;
      sayerrno(f.name);
      return false;
    }
  return true;
}

// Turns what the scan found into the least context in its file of each probe in [from, to).
void settlerange(std::vector<probe> &ps, shorttables &t, const anchors &an, size_t from,
                 size_t to) {
  for (size_t i = from; i < to; i++) {
    if (i + LOOKAHEAD < to) prefetchprobe(t, an, ps[i + LOOKAHEAD], false);
    probe &p = ps[i];
    int k = 0;
    for (; k <= CONTEXTMAX; k++)
      if (k < p.anchork ? shortstate(t, candat(p, k), candlen(p, k)) == 2 : p.maxbad < k) break;
    p.maxbad = k; // from here on: the least context in this file
  }
}

constexpr size_t SETTLEMIN = 1 << 16; // probes from which the settling is spread over threads

// The same for all the probes; many are spread over the threads of the scan, a range of probes
// each, since every signature looked up was put in the tables before the scan and the tables are
// only read now.
void settle(std::vector<probe> &ps, shorttables &t, const anchors &an, int threads) {
  size_t n = ps.size();
  if (threads < 2 || n < SETTLEMIN) {
    settlerange(ps, t, an, 0, n);
    return;
  }
  size_t per = (n + (size_t)threads - 1) / (size_t)threads;
  auto lo = [&](int k) { return std::min(n, (size_t)k * per); };
  std::vector<std::thread> pool;
  int k = 1;
  try {
    for (; k < threads; k++)
      pool.emplace_back(settlerange, std::ref(ps), std::ref(t), std::cref(an), lo(k), lo(k + 1));
  } catch (const std::system_error &) {
  }
  settlerange(ps, t, an, 0, lo(1));
  for (int j = k; j < threads; j++) settlerange(ps, t, an, lo(j), lo(j + 1));
  for (std::thread &th : pool) th.join();
}

// One read of the file from its start. False, said, when it failed.
bool scanfile(input &f, std::vector<probe> &ps) {
  shorttables t;
  anchors an;
  prepare(ps, t, an);
  if (an.list.empty() && t.left == 0) return true;
  scanjob job(probeset{ps, t, an});
  if (!scanall(f, job)) return false;
  settle(ps, t, an, scanthreads(regularsize(f)));
  return true;
}

// A 64-bit hash of n bytes and the two context lengths, to find probes that are alike.
uint64_t probehash(const unsigned char *b, size_t n, int lc, int rc) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ ((uint64_t)lc << 8 | (uint64_t)rc) ^ (uint64_t)n << 16;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, b + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  for (; i < n; i++) h = (h ^ b[i]) * 0x100000001B3ull;
  return h ^ h >> 32;
}

// Sorts the pairs: first into buckets by the top 16 bits of the hash, one pass, then each bucket
// on its own, in the cache.
void sortbyhash(std::vector<std::pair<uint64_t, uint32_t>> &v) {
  if (v.size() < (1 << 16)) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::vector<size_t> at((1 << 16) + 1, 0);
  for (auto &e : v) at[(e.first >> 48) + 1]++;
  for (size_t b = 1; b < at.size(); b++) at[b] += at[b - 1];
  std::vector<std::pair<uint64_t, uint32_t>> out(v.size());
  std::vector<size_t> fill(at.begin(), at.end() - 1);
  for (auto &e : v) out[fill[e.first >> 48]++] = e;
  for (size_t b = 0; b + 1 < at.size(); b++)
    std::sort(out.begin() + (ptrdiff_t)at[b], out.begin() + (ptrdiff_t)at[b + 1]);
  v.swap(out);
}

bool sameprobe(const probe &p, const probe &q) {
  return p.lc == q.lc && p.len == q.len && p.rc == q.rc &&
         memcmp(p.full, q.full, (size_t)(p.lc + p.len + p.rc)) == 0;
}

probe probeof(const stretch &st, const bytestore &bytes) {
  probe p;
  p.full = bytes.data() + st.idx - st.lc;
  p.at = st.at;
  p.lc = st.lc, p.len = (int)st.len, p.rc = st.rc;
  return p;
}

// A probe for each kind of stretch in one file's store; share[i] is stretch i's probe. Alike
// stretches are found by sorting their hashes, so the table costs 16 bytes a stretch; the probes
// keep the order of the stretches, which is the order the scan meets them in.
std::vector<probe> probes(const std::vector<stretch> &sts, const bytestore &bytes,
                          std::vector<uint32_t> &share) {
  std::vector<std::pair<uint64_t, uint32_t>> byhash(sts.size());
  for (uint32_t i = 0; i < sts.size(); i++) {
    probe p = probeof(sts[i], bytes);
    byhash[i] = {probehash(p.full, (size_t)(p.lc + p.len + p.rc), p.lc, p.rc), i};
  }
  sortbyhash(byhash);
  share.resize(sts.size());
  for (size_t r = 0, e; r < byhash.size(); r = e) {
    for (e = r + 1; e < byhash.size() && byhash[e].first == byhash[r].first;) e++;
    // Within a run of equal hashes each stretch joins the first earlier one that is alike.
    for (size_t i = r; i < e; i++) {
      uint32_t me = byhash[i].second;
      share[me] = me;
      for (size_t j = r; j < i; j++)
        if (share[byhash[j].second] == byhash[j].second &&
            sameprobe(probeof(sts[me], bytes), probeof(sts[byhash[j].second], bytes))) {
          share[me] = byhash[j].second;
          break;
        }
    }
  }
  std::vector<probe> ps;
  for (size_t i = 0; i < sts.size(); i++) {
    if (share[i] == i) {
      share[i] = (uint32_t)ps.size();
      ps.push_back(probeof(sts[i], bytes));
    } else {
      share[i] = share[share[i]];
    }
  }
  return ps;
}

// Raises each stretch's least context to what its probe needs in one file.
void takeleast(std::vector<stretch> &sts, const std::vector<probe> &ps,
               const std::vector<uint32_t> &share) {
  for (size_t i = 0; i < sts.size(); i++) {
    int k = ps[share[i]].maxbad;
    sts[i].least = (int16_t)std::max<int>(sts[i].least, k > CONTEXTMAX ? NOCONTEXT : k);
  }
}

// The most bytes a probe reads from a position on: its context, its stretch and its context.
uint64_t probereach(const std::vector<probe> &ps) {
  uint64_t reach = 8;
  for (const probe &p : ps) reach = std::max<uint64_t>(reach, (uint64_t)(p.lc + p.len + p.rc));
  return reach;
}

// Ranges this close are scanned as one, to save reads.
constexpr uint64_t DIRTYJOIN = 1 << 12;

// The positions at which the new file's probes may read a byte that differs from the old file's:
// around each stretch, from the longest probe before it to the context after it.
ranges dirtyranges(const std::vector<stretch> &sts, const std::vector<probe> &ps, uint64_t size) {
  uint64_t reach = probereach(ps);
  ranges r;
  for (const stretch &st : sts) {
    uint64_t lo = st.at - std::min(st.at, reach);
    uint64_t hi = std::min(size, st.at + st.len + CONTEXTMAX + 1);
    if (!r.empty() && lo <= r.back().second + DIRTYJOIN)
      r.back().second = std::max(r.back().second, hi);
    else
      r.push_back({lo, hi});
  }
  return r;
}

// Whether both are regular files of the same size, the size compared.
bool samesize(const input &a, const input &b) {
  struct stat sa, sb;
  return fstat(a.fd, &sa) == 0 && fstat(b.fd, &sb) == 0 && S_ISREG(sa.st_mode) &&
         S_ISREG(sb.st_mode) && sa.st_size == sb.st_size && (uint64_t)sa.st_size == a.length &&
         a.length == b.length;
}

// Where two files of the same size differ in a few places, both sets of probes are looked for in
// one scan of the old file, the new one's only where the bytes it reads are the same in both,
// and the new file is read only around its stretches. 1 when done, 0 when the files are not
// for it (nothing done), -1 when a read failed (said).
int bothatonce(std::vector<stretch> &sts, const bytestore &oldbytes, const bytestore &newbytes,
               input &a, input &b) {
  std::vector<uint32_t> shareold, sharenew;
  std::vector<probe> po = probes(sts, oldbytes, shareold), pn = probes(sts, newbytes, sharenew);
  ranges dirty = dirtyranges(sts, pn, a.length);
  uint64_t covered = 0;
  for (auto &r : dirty) covered += r.second - r.first;
  if (covered > a.length / 4) return 0;
  size_t sizeas = std::max(po.size(), pn.size());
  shorttables to, tn;
  anchors ao, an;
  prepare(po, to, ao, sizeas);
  prepare(pn, tn, an, sizeas);
  probeset old{po, to, ao}, now{pn, tn, an};
  scanjob job(old);
  job.now = &now;
  job.dirty = &dirty;
  if (ao.joint && an.joint) {
    job.both = ao.first3;
    for (size_t i = 0; i < job.both.bits.size(); i++) job.both.bits[i] |= an.first3.bits[i];
  }
  if (!scanall(a, job)) return -1;
  scanjob rest(now);
  rest.only = &dirty;
  rest.after = (size_t)std::min<uint64_t>(AFTER, probereach(pn));
  if (!scanall(b, rest)) return -1;
  settle(po, to, ao, scanthreads(regularsize(a)));
  settle(pn, tn, an, scanthreads(regularsize(b)));
  takeleast(sts, po, shareold);
  takeleast(sts, pn, sharenew);
  return 1;
}

} // namespace

bool diffing::leastcontexts(std::vector<stretch> &sts, const bytestore &old, const bytestore &now,
                            input &a, input &b) {
  if (samesize(a, b) && sts.size() <= COMPACT) {
    int r = bothatonce(sts, old, now, a, b);
    if (r != 0) return r > 0;
  }
  for (auto &[bytes, f] : {std::make_pair(&old, &a), std::make_pair(&now, &b)}) {
    std::vector<uint32_t> share;
    std::vector<probe> ps = probes(sts, *bytes, share);
    if (!scanfile(*f, ps)) return false;
    takeleast(sts, ps, share);
  }
  return true;
}
