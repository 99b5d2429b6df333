// The signature search of --diff: the least context that makes each stretch unique in both files.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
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
// The small fields are narrow, since there is one probe for each stretch of each file: 24 bytes.
struct probe {
  const unsigned char *full; // the context before, the stretch, the context after
  uint64_t at;               // offset of the stretch
  uint32_t len : 17;         // up to MAXSTRETCH
  uint32_t lc : 6, rc : 6;   // context bytes before and after, up to CONTEXTMAX
  // The most context an occurrence elsewhere matches, on both sides, at most CONTEXTMAX + 1, past
  // which none is unique; -1 at first.
  int8_t maxbad;
  uint8_t anchork; // the least k whose signature is 4 bytes or longer; CONTEXTMAX + 1 when none
  uint8_t x;       // where the anchor starts in full
  // The least k from which on no occurrence elsewhere holds the signature, as a scan for longer
  // anchors found; CONTEXTMAX + 1 where none told.
  uint8_t clear;
};
static_assert(MAXSTRETCH < (1 << 17) && CONTEXTMAX < (1 << 6),
              "the narrow fields hold their values");
static_assert(sizeof(probe) == 24, "a probe takes 24 bytes");

// Whether the scan looks for the probe's anchor: not where a scan for longer anchors found that
// no occurrence elsewhere holds the signature the anchor is part of.
bool anchorwanted(const probe &p) {
  return p.anchork <= CONTEXTMAX && p.anchork < p.clear;
}

int candlen(const probe &p, int k) {
  return std::min<int>(k, p.lc) + p.len + std::min<int>(k, p.rc);
}

// Where in full the signature with k bytes of context begins, which its anchor starts with.
uint8_t anchorfrom(const probe &p, int k) {
  return (uint8_t)(p.lc - std::min<int>(k, p.lc));
}

const unsigned char *candat(const probe &p, int k) {
  return p.full + anchorfrom(p, k);
}

// The least k whose signature is len bytes or longer; CONTEXTMAX + 1 when none is.
int leastreaching(const probe &p, int len) {
  int k = 0;
  while (k <= CONTEXTMAX && candlen(p, k) < len) k++;
  return k;
}

// Work cut into parts of [0, n), one a thread: at most threads, and no more than make parts of
// least items or more.
struct parts {
  size_t n, count, per;
  parts(size_t items, int threads, size_t least) : n(items) {
    count = std::max<size_t>(1, std::min<size_t>((size_t)std::max(threads, 1), n / least));
    per = (n + count - 1) / count;
  }
  size_t lo(size_t k) const { return std::min(n, k * per); }
  size_t hi(size_t k) const { return std::min(n, (k + 1) * per); }
};

// Runs work(k, lo, hi) for each part k; the parts of threads that cannot be started run on this
// one.
template <class F>
void spread(const parts &cut, F work) {
  std::vector<std::thread> pool;
  size_t k = 1;
  try {
    for (; k < cut.count; k++) pool.emplace_back(work, k, cut.lo(k), cut.hi(k));
  } catch (const std::system_error &) {
  }
  work(0, cut.lo(0), cut.hi(0));
  for (size_t j = k; j < cut.count; j++) work(j, cut.lo(j), cut.hi(j));
  for (std::thread &th : pool) th.join();
}

// An allocator that leaves the elements of a resized vector as the memory holds them: the large
// arrays of the search are then first written on the threads, each its own part, which spreads
// the kernel's work of handing out their pages over them.
template <class T>
struct noinit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = noinit<U>;
  };
  noinit() = default;
  template <class U>
  noinit(const noinit<U> &) {}
  template <class U>
  void construct(U *p) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
  }
};

template <class T>
using rawvector = std::vector<T, noinit<T>>;
using probelist = rawvector<probe>;

// Makes v hold n copies of val, written on up to threads threads.
template <class T>
void fill(rawvector<T> &v, size_t n, T val, int threads) {
  v.clear();
  v.resize(n);
  spread(parts(n, threads, 1 << 18),
         [&](size_t, size_t lo, size_t hi) { std::fill(v.data() + lo, v.data() + hi, val); });
}

// Moves the items of v into out by bucket (bucketof(item) < buckets) on the threads, each part of
// v counting and then moving its own, so that each bucket keeps the order of the items; start
// gets where each bucket begins in out, and the end.
template <class T, class B>
void bucketsort(const rawvector<T> &v, rawvector<T> &out, size_t buckets, B bucketof,
                std::vector<size_t> &start, int threads) {
  parts cut(v.size(), threads, 1 << 16);
  std::vector<size_t> at(cut.count * buckets, 0);
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) at[k * buckets + bucketof(v[i])]++;
  });
  start.assign(buckets + 1, 0);
  size_t sum = 0;
  for (size_t b = 0; b < buckets; b++) {
    start[b] = sum;
    for (size_t k = 0; k < cut.count; k++) {
      size_t c = at[k * buckets + b];
      at[k * buckets + b] = sum, sum += c;
    }
  }
  start[buckets] = sum;
  out.resize(v.size());
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) out[at[k * buckets + bucketof(v[i])]++] = v[i];
  });
}

// A filter of the hashes of 4-byte keys, with 16 bits or more for each key it holds, so that a
// position it passes is mostly one where a key stands.
struct keyfilter {
  std::vector<uint64_t> bits;
  int shift = 16;
  bool two = false; // two bits a key in its word, for fewer false passes; never for the vector scan
  void size(size_t keys, size_t per = 16, int maxlog = 28) {
    int log = 16;
    while (log < maxlog && ((size_t)1 << log) < per * keys) log++;
    bits.assign((size_t)1 << (log - 6), 0);
    shift = 32 - log;
  }
  uint32_t hash(uint32_t key) const { return (key * 0x9E3779B1u) >> shift; }
  uint64_t mask(uint32_t key, uint32_t h) const {
    uint64_t m = (uint64_t)1 << (h & 63);
    return two ? m | (uint64_t)1 << ((key * 0x85EBCA77u) >> 26) : m;
  }
  void add(uint32_t key) {
    uint32_t h = hash(key);
    bits[h >> 6] |= mask(key, h);
  }
  // The same from threads that add at once.
  void addshared(uint32_t key) {
    uint32_t h = hash(key);
    uint64_t m = mask(key, h), *w = &bits[h >> 6];
    if ((__atomic_load_n(w, __ATOMIC_RELAXED) & m) != m) __atomic_fetch_or(w, m, __ATOMIC_RELAXED);
  }
  const uint64_t *word(uint32_t key) const { return &bits[hash(key) >> 6]; }
  bool has(uint32_t key) const {
    uint32_t h = hash(key);
    uint64_t m = mask(key, h);
    return (bits[h >> 6] & m) == m;
  }
};

// Seen counts of the short signatures: 0 not looked for, 1 not seen yet, 2 once, 3 more often.
struct shorttables {
  rawvector<uint8_t> t[4];                      // by length: 256, 65536 and 1 << 24 entries
  size_t left = 0;                              // signatures looked for and not seen twice yet
  size_t leftof[4] = {};                        // the same by length
  std::vector<std::pair<uint32_t, int>> wanted; // each signature looked for: its bytes, length
  size_t distinct = 0; // how many are looked for; the list holds them all when FEWANCHORS or fewer
  keyfilter filter;    // the 3-byte ones
  bool filtered = false; // whether the filter is small enough to be worth a look first
  // With many probes the 3-byte values are tallied by each scanning thread in a table of its own,
  // two bits a value for once and more, rather than counted in the shared table of states.
  bool tallied = false;
  // Then, after the scan, the threads' tallies merged: for each 64 values a word with a bit for
  // each seen and then one for each seen more than once, which the table of states is not made for.
  std::vector<uint64_t> seen3;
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
  int8_t want = (int8_t)std::min(bad, CONTEXTMAX + 1), was = shared(p.maxbad);
  while (was < want && !__atomic_compare_exchange_n(&p.maxbad, &was, want, true, __ATOMIC_RELAXED,
                                                    __ATOMIC_RELAXED)) {
  }
}

// Whether an occurrence found may still raise the probe's largest match: not once that is
// CONTEXTMAX, past which no context is unique, nor once it is the most below where the scans for
// longer anchors found the probe clear.
bool raisable(const probe &p) {
  return shared(p.maxbad) < std::min<int>(CONTEXTMAX, p.clear - 1);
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
// A slot of the table: the anchor's bytes in the low 32 bits, the first probe with it in the
// high 32; FREESLOT (head NONE) marks a free one.
constexpr uint64_t FREESLOT = UINT64_MAX;

// The probes are walked in order, and the filter and table entries they need, which lie anywhere in
// tables of up to 16 MiB, are asked for this many probes ahead.
constexpr size_t LOOKAHEAD = 32;

struct anchors {
  // Each anchor: its bytes in the low 32 bits, its probe in the high 32; with more than COMPACT,
  // its hash in the high 32 and its probe in the low 32.
  rawvector<uint64_t> list;
  size_t count = 0;          // anchors in all
  rawvector<uint64_t> table; // the slots
  rawvector<uint32_t> next;  // the next probe with the same anchor
  // With more than COMPACT anchors, the list sorted in place of the table, the anchors of one
  // key side by side; where the hashes of each value of their top bits begin in it, and the end.
  rawvector<uint64_t> sorted;
  rawvector<uint32_t> start;
  int startshift = 32; // a hash's top bits are hash >> startshift
  // In order, the places of the anchors no other probe has: the scan skips them at once.
  rawvector<uint64_t> alone;
  // With up to COMPACT probes: one filter of the first 3 bytes of the anchors and of the 3-byte
  // signatures, small enough for the cache, so that one look a position serves both.
  bool joint = false;
  keyfilter first3;
  uint32_t mask = 0;
  keyfilter filter;
};

// A key's hash, which is a bijection: keys are the same where their hashes are. The filter looks
// at its top bits; the inverse gives the key back.
constexpr uint32_t GOLDEN = 0x9E3779B1u, GOLDENINV = 0x0E8B2F51u;
static_assert(GOLDEN * GOLDENINV == 1u, "the hash has an inverse");

// The runs of the top bits hold a few anchors each, but the probes of one key share its anchor
// and can fill a run with thousands: a run longer than this is halved, so that the look-ups of
// the other keys in it do not walk past all of them.
constexpr size_t SHORTRUN = 8;

// The first of the sorted anchors whose hash is h, or one whose hash is not where there is none,
// and the end of the hashes of h's top bits.
inline size_t firstsorted(const anchors &an, uint32_t h, size_t &end) {
  uint32_t b = h >> an.startshift;
  size_t j = an.start[b];
  end = an.start[b + 1];
  const uint64_t *v = an.sorted.data();
  if (end - j > SHORTRUN) return (size_t)(std::lower_bound(v + j, v + end, (uint64_t)h << 32) - v);
  while (j < end && (uint32_t)(v[j] >> 32) < h) j++;
  return j;
}

// The first probe whose anchor is key, or NONE.
uint32_t firstwith(const anchors &an, uint32_t key) {
  for (uint32_t i = slothash(key) & an.mask;; i = (i + 1) & an.mask) {
    uint64_t s = an.table[i];
    if (s == FREESLOT || (uint32_t)s == key) return (uint32_t)(s >> 32);
  }
}

// Puts the probe into the chain of its anchor. Threads put theirs in at once: a slot is taken or
// its chain grown by one exchange of the whole slot, which the others then see.
void putanchor(anchors &an, uint32_t key, uint32_t probe) {
  uint64_t *tab = an.table.data();
  uint64_t mine = (uint64_t)probe << 32 | key;
  for (uint32_t i = slothash(key) & an.mask;;) {
    uint64_t s = __atomic_load_n(&tab[i], __ATOMIC_RELAXED);
    if (s != FREESLOT && (uint32_t)s != key) {
      i = (i + 1) & an.mask;
      continue;
    }
    uint32_t head = (uint32_t)(s >> 32);
    an.next[probe] = head;
    if (__atomic_compare_exchange_n(&tab[i], &s, mine, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return;
  }
}

// The chains' order is whatever the threads made: what a scan finds along a chain only ever
// raises a probe's count, so the order does not change the result.
void buildtable(anchors &an, size_t probes, int threads) {
  size_t slots = 16;
  while (slots < 2 * an.list.size()) slots *= 2;
  fill(an.table, slots, FREESLOT, threads);
  fill(an.next, probes, NONE, threads);
  an.mask = (uint32_t)(slots - 1);
  spread(parts(an.list.size(), threads, 1 << 16), [&an](size_t, size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; j++) {
      if (j + LOOKAHEAD < hi)
        __builtin_prefetch(&an.table[slothash((uint32_t)an.list[j + LOOKAHEAD]) & an.mask], 1);
      putanchor(an, (uint32_t)an.list[j], (uint32_t)(an.list[j] >> 32));
    }
  });
}

// Where the probe's own anchor stands, which is no other place.
uint64_t ownplace(const probe &p) {
  return p.at - (uint64_t)p.lc + (uint64_t)p.x;
}

constexpr int SORTTOP = 12; // the top bits by which the anchors are first put in buckets

// Sorts the anchors [lo, hi) of v, which share their top SORTTOP bits, by the finer top bits of
// startshift, counting them into tmp and back, and marks where each value of those bits begins;
// then each run of the finer bits, a few anchors, whole.
void sortbucket(anchors &an, uint64_t *v, size_t lo, size_t hi, int bits, std::vector<size_t> &at,
                std::vector<uint64_t> &tmp) {
  size_t subs = (size_t)1 << (bits - SORTTOP),
         f0 = (size_t)(v[lo] >> 32 >> an.startshift) & ~(subs - 1);
  auto fine = [&](uint64_t e) { return (size_t)(e >> 32 >> an.startshift) - f0; };
  at.assign(subs + 1, 0);
  for (size_t j = lo; j < hi; j++) at[fine(v[j]) + 1]++;
  for (size_t f = 0; f < subs; f++) at[f + 1] += at[f];
  for (size_t f = 0; f < subs; f++) an.start[f0 + f] = (uint32_t)(lo + at[f]);
  tmp.resize(hi - lo);
  for (size_t j = lo; j < hi; j++) tmp[at[fine(v[j])]++] = v[j];
  std::copy(tmp.begin(), tmp.end(), v + lo);
  for (size_t f = 0; f < subs; f++) {
    uint64_t *b = v + an.start[f0 + f], *e = v + (f + 1 < subs ? an.start[f0 + f + 1] : hi);
    if (e - b > 16) {
      std::sort(b, e);
      continue;
    }
    for (uint64_t *i = b + 1; i < e; i++)
      for (uint64_t *j = i; j > b && j[-1] > *j; j--) std::swap(j[-1], *j);
  }
}

// Sorts the list of many anchors, each its hash over its probe, into sorted: by the top bits of
// the hashes on the threads, then each bucket in the cache; and marks where each value of the
// finer top bits of startshift begins, about four anchors apart.
void sortanchors(anchors &an, int threads) {
  size_t n = an.list.size();
  int bits = SORTTOP;
  while (bits < 24 && ((size_t)4 << bits) < n) bits++;
  an.startshift = 32 - bits;
  std::vector<size_t> top;
  bucketsort(
      an.list, an.sorted, (size_t)1 << SORTTOP,
      [](uint64_t e) { return (size_t)(e >> (64 - SORTTOP)); }, top, threads);
  rawvector<uint64_t>().swap(an.list);
  an.start.resize(((size_t)1 << bits) + 1);
  an.start[(size_t)1 << bits] = (uint32_t)n;
  spread(parts((size_t)1 << SORTTOP, threads, 1), [&](size_t, size_t lo, size_t hi) {
    std::vector<size_t> at;
    std::vector<uint64_t> tmp;
    size_t subs = (size_t)1 << (bits - SORTTOP);
    for (size_t b = lo; b < hi; b++) {
      if (top[b] < top[b + 1]) {
        sortbucket(an, an.sorted.data(), top[b], top[b + 1], bits, at, tmp);
        continue;
      }
      // An empty bucket's runs all begin where the next bucket does.
      for (size_t f = b * subs; f < (b + 1) * subs; f++) an.start[f] = (uint32_t)top[b];
    }
  });
}

// Sets the filter's bits for the sorted anchors. Their filter words come in order, so each
// thread takes a part of them that begins and ends where a word does, and no two write one word.
void filtersorted(anchors &an, int threads) {
  keyfilter &f = an.filter;
  const rawvector<uint64_t> &v = an.sorted;
  size_t n = v.size();
  auto word = [&](size_t j) { return (uint32_t)(v[j] >> 32) >> f.shift >> 6; };
  auto edge = [&](size_t j) {
    while (j > 0 && j < n && word(j) == word(j - 1)) j++;
    return j;
  };
  spread(parts(n, threads, 1 << 16), [&](size_t, size_t lo, size_t hi) {
    for (size_t j = edge(lo); j < edge(hi); j++) {
      uint32_t h = (uint32_t)(v[j] >> 32);
      f.bits[h >> f.shift >> 6] |= f.mask(h * GOLDENINV, h >> f.shift);
    }
  });
}

// The places, in order, of the anchors that no other probe has: the anchors of one key stand
// side by side in the sorted list.
void listalone(anchors &an, const probelist &ps, int threads) {
  const rawvector<uint64_t> &v = an.sorted;
  size_t n = v.size();
  rawvector<uint8_t> sharing;
  fill(sharing, ps.size(), (uint8_t)0, threads);
  spread(parts(n, threads, 1 << 16), [&](size_t, size_t lo, size_t hi) {
    for (size_t j = lo; j < hi; j++) {
      uint32_t h = (uint32_t)(v[j] >> 32);
      if ((j > 0 && (uint32_t)(v[j - 1] >> 32) == h) ||
          (j + 1 < n && (uint32_t)(v[j + 1] >> 32) == h))
        sharing[(uint32_t)v[j]] = 1;
    }
  });
  parts cut(ps.size(), threads, 1 << 16);
  auto alone = [&](size_t i) { return anchorwanted(ps[i]) && !sharing[i]; };
  std::vector<size_t> first(cut.count + 1, 0);
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) first[k + 1] += alone(i);
  });
  for (size_t k = 0; k < cut.count; k++) first[k + 1] += first[k];
  an.alone.resize(first.back());
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    size_t at = first[k];
    for (size_t i = lo; i < hi; i++)
      if (alone(i)) an.alone[at++] = ownplace(ps[i]);
  });
  if (!std::is_sorted(an.alone.begin(), an.alone.end()))
    std::sort(an.alone.begin(), an.alone.end());
}

// The least k whose signature is 4 bytes or longer, and where its anchor starts.
void placeanchor(probe &p) {
  p.anchork = (uint8_t)leastreaching(p, 4);
  p.x = anchorfrom(p, p.anchork);
}

// Where the filter and table entries of probe p lie, asked for ahead of their use.
void prefetchprobe(const shorttables &t, const anchors &an, const probe &p, bool filter) {
  for (int k = 0; k < p.anchork; k++) {
    int n = candlen(p, k);
    uint32_t key = shortkey(candat(p, k), n);
    // The tallies are only merged after the scan; before it there is nothing of them to ask for.
    if (n == 3 && t.tallied) {
      if (!t.seen3.empty()) __builtin_prefetch(&t.seen3[2 * (key >> 6)]);
    } else if (!t.t[n].empty())
      __builtin_prefetch(&t.t[n][key]);
  }
  if (filter && anchorwanted(p)) __builtin_prefetch(an.filter.word(load32(p.full + p.x)));
}

// The joint filter is sized for sizeas probes (at least as many as there are), so that the
// filters of two sets sized alike can be laid over each other.
void preparefew(probelist &ps, shorttables &t, anchors &an, size_t sizeas, int threads) {
  t.filter.size(ps.size());
  t.filtered = t.filter.bits.size() * 8 <= (1 << 20); // past that, the table is looked at at once
  if (!t.filtered) std::vector<uint64_t>().swap(t.filter.bits);
  size_t slots = 16;
  while (slots < 2 * ps.size()) slots *= 2;
  t.keys3.assign(slots, FREE);
  t.states3.assign(slots, 0);
  t.mask3 = (uint32_t)(slots - 1);
  an.first3.size(2 * std::max(sizeas, ps.size()), 256, 22);
  an.filter.two = true;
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
      if (n == 3) an.first3.add(key);
    }
    if (!anchorwanted(p)) continue;
    uint32_t key = load32(p.full + p.x);
    an.list.push_back((uint64_t)i << 32 | key);
    an.filter.add(key);
    an.first3.add(key & 0xffffff);
  }
  t.distinct = t.wanted.size();
  an.count = an.list.size();
  if (an.count > FEWANCHORS) buildtable(an, ps.size(), threads);
  an.joint = an.count > FEWANCHORS && t.distinct > FEWANCHORS;
}

// Places each probe's anchor; the lengths of the short signatures they look for, a bit each, and
// by part of cut the count of their anchors.
int placeall(probelist &ps, const parts &cut, std::vector<size_t> &anchored) {
  int lens = 0;
  anchored.assign(cut.count, 0);
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    int m = 0;
    size_t c = 0;
    for (size_t i = lo; i < hi; i++) {
      probe &p = ps[i];
      placeanchor(p);
      for (int j = 0; j < p.anchork; j++) m |= 1 << candlen(p, j);
      c += anchorwanted(p);
    }
    __atomic_fetch_or(&lens, m, __ATOMIC_RELAXED);
    anchored[k] = c;
  });
  return lens;
}

// Marks the short signatures of the probes [lo, hi) looked for (the 3-byte ones are tallied
// whole instead), and puts their anchors into the list from at on: many as their hashes, to be
// sorted, and the others with their bytes and into the filter. A mark only ever goes from 0 to 1
// and a filter bit from 0 to 1, whatever thread comes first; the marks are read first, since
// most are made already.
void markrange(probelist &ps, shorttables &t, anchors &an, size_t lo, size_t hi, size_t at,
               bool many) {
  for (size_t i = lo; i < hi; i++) {
    if (i + LOOKAHEAD < hi) prefetchprobe(t, an, ps[i + LOOKAHEAD], !many);
    probe &p = ps[i];
    for (int k = 0; k < p.anchork; k++) {
      int n = candlen(p, k);
      if (n == 3 && t.tallied) continue;
      uint32_t key = shortkey(candat(p, k), n);
      uint8_t *s = &t.t[n][key];
      if (shared(*s) == 0) __atomic_store_n(s, (uint8_t)1, __ATOMIC_RELAXED);
    }
    if (!anchorwanted(p)) continue;
    uint32_t key = load32(p.full + p.x);
    if (many) {
      an.list[at++] = (uint64_t)(key * GOLDEN) << 32 | i;
    } else {
      an.list[at++] = (uint64_t)i << 32 | key;
      an.filter.addshared(key);
    }
  }
}

// The signatures of n bytes marked in the table, counted on the threads, and listed when few.
void countmarks(shorttables &t, int n, int threads) {
  rawvector<uint8_t> &tab = t.t[n];
  parts cut(tab.size(), threads, 1 << 20);
  std::vector<size_t> marked(cut.count, 0);
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    size_t c = 0;
    for (size_t i = lo; i < hi; i++) c += tab[i] != 0;
    marked[k] = c;
  });
  for (size_t c : marked) t.leftof[n] += c;
  t.left += t.leftof[n];
}

// With more probes than COMPACT the tables are large and the probes are put into them on the
// threads of the scan, a range each, in two passes: the first places the anchors, so that each
// range knows where its anchors go in the list, and the second puts them there.
void preparemany(probelist &ps, shorttables &t, anchors &an, int threads) {
  parts cut(ps.size(), threads, 1 << 16);
  std::vector<size_t> anchored;
  int lens = placeall(ps, cut, anchored);
  // Every 3-byte value is tallied, looked for or not: a table of them all is no larger.
  t.tallied = lens >> 3 & 1;
  for (int n = 1; n <= 2; n++)
    if (lens >> n & 1) fill(t.t[n], (size_t)1 << (8 * n), (uint8_t)0, threads);
  std::vector<size_t> first(cut.count + 1, 0);
  for (size_t k = 0; k < cut.count; k++) first[k + 1] = first[k] + anchored[k];
  an.list.resize(first.back());
  bool many = an.list.size() > COMPACT;
  an.filter.two = true;
  an.filter.size(ps.size());
  spread(cut,
         [&](size_t k, size_t lo, size_t hi) { markrange(ps, t, an, lo, hi, first[k], many); });
  for (int n = 1; n <= 2; n++)
    if (lens >> n & 1) countmarks(t, n, threads);
  // The tallied ones count as one left, so that the scan tallies them, and as many, so that it
  // does not look for the few others one by one.
  if (t.tallied) t.left++, t.leftof[3] = 1;
  t.distinct = t.tallied ? SIZE_MAX : t.left;
  // A few are looked for one by one: their list is what the scan needs.
  for (int n = 1; n <= 2 && t.distinct <= FEWANCHORS; n++)
    for (uint32_t key = 0; key < t.t[n].size(); key++)
      if (t.t[n][key]) t.wanted.push_back({key, n});
  an.count = an.list.size();
  if (many) {
    sortanchors(an, threads);
    filtersorted(an, threads);
    listalone(an, ps, threads);
  } else if (an.count > FEWANCHORS) {
    buildtable(an, ps.size(), threads);
  }
}

void prepare(probelist &ps, shorttables &t, anchors &an, int threads, size_t sizeas = 0) {
  if (ps.size() <= COMPACT)
    preparefew(ps, t, an, sizeas, threads);
  else
    preparemany(ps, t, an, threads);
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
  const unsigned char *q = w.buf + (c - w.start), *s = p.full + p.lc;
  // Most stretches are a few bytes, whose call of memcmp would cost more than the comparison.
  if (p.len <= 8) {
    for (int i = 0; i < p.len; i++)
      if (q[i] != s[i]) return;
  } else if (memcmp(q, s, (size_t)p.len) != 0) {
    return;
  }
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

// A tally holds, for each 64 values, a word with a bit for each seen and then one for each seen
// again.
constexpr size_t TALLYWORDS = 2 * (((size_t)1 << 24) / 64);

inline void tallyone(uint64_t *tl, uint32_t key) {
  uint64_t bit = (uint64_t)1 << (key & 63), *at = tl + 2 * (key >> 6);
  uint64_t once = at[0];
  at[1] |= once & bit;
  at[0] = once | bit;
}

// Positions are looked at in batches: the filter words and then the table slots that a batch
// needs are asked for ahead of their use, so that the cache misses overlap.
constexpr size_t SCANBATCH = 64;
constexpr size_t GROUP = 4096; // positions whose filter looks are taken at a time

// The key of a position is what keyof makes of the bytes from it on: the 4 bytes there, or for
// the longer anchors a hash of more.
template <class K>
void anchorbatch(probelist &ps, const anchors &an, const window &w, uint64_t from, uint64_t to,
                 K keyof) {
  uint32_t keys[SCANBATCH], hit[SCANBATCH];
  size_t n = (size_t)(to - from), hits = 0;
  const unsigned char *b = w.buf + (from - w.start);
  for (size_t j = 0; j < n; j++) {
    keys[j] = keyof(b + j);
    __builtin_prefetch(an.filter.word(keys[j]));
  }
  for (size_t j = 0; j < n; j++)
    if (an.filter.has(keys[j])) {
      hit[hits++] = (uint32_t)j;
      __builtin_prefetch(&an.table[slothash(keys[j]) & an.mask]);
    }
  // Then the first probe of each chain, which the walk reads first.
  uint32_t head[SCANBATCH];
  for (size_t h = 0; h < hits; h++) {
    head[h] = firstwith(an, keys[hit[h]]);
    if (head[h] == NONE) continue;
    __builtin_prefetch(&ps[head[h]]);
    __builtin_prefetch(&an.next[head[h]]);
  }
  for (size_t h = 0; h < hits; h++) {
    uint64_t pos = from + hit[h];
    for (uint32_t i = head[h]; i != NONE; i = an.next[i])
      if (raisable(ps[i])) anchorhit(ps[i], w, pos);
  }
}

// Looks for many anchors at the positions [from, to) of the window, a group at a time: the
// filter words of the positions are asked for ahead of their use, then the table slots of the
// positions that pass it, so that the cache misses overlap. The place of an anchor no other probe
// has is passed over at once. Where tl is set, the 3-byte values of the positions are tallied
// into it in the same pass, which reads each position's word once for both.
void anchorgroup(probelist &ps, const anchors &an, const window &w, uint64_t from, uint64_t to,
                 uint64_t *tl) {
  constexpr size_t AHEAD = 32;
  uint32_t hit[GROUP];
  const unsigned char *b = w.buf + (from - w.start);
  auto own = std::lower_bound(an.alone.begin(), an.alone.end(), from);
  for (uint64_t at = from; at < to; at += GROUP) {
    size_t n = (size_t)std::min<uint64_t>(GROUP, to - at), hits = 0, j = 0;
    const unsigned char *g = b + (at - from);
    for (; j < std::min(n, AHEAD); j++) __builtin_prefetch(an.filter.word(load32(g + j)));
    for (j = 0; j < n; j++) {
      if (j + AHEAD < n) {
        uint32_t ahead = load32(g + j + AHEAD);
        __builtin_prefetch(an.filter.word(ahead));
        if (tl) __builtin_prefetch(tl + 2 * ((ahead & 0xffffff) >> 6), 1);
      }
      uint32_t v = load32(g + j);
      if (tl) tallyone(tl, v & 0xffffff);
      if (!an.filter.has(v)) continue;
      while (own != an.alone.end() && *own < at + j) own++;
      if (own != an.alone.end() && *own == at + j) continue;
      hit[hits++] = (uint32_t)j;
    }
    auto startof = [&](size_t h) {
      return &an.start[load32(g + hit[h]) * GOLDEN >> an.startshift];
    };
    for (size_t h = 0; h < std::min(hits, AHEAD); h++) __builtin_prefetch(startof(h));
    for (size_t h = 0; h < hits; h++) {
      if (h + AHEAD < hits) __builtin_prefetch(startof(h + AHEAD));
      uint64_t pos = at + hit[h];
      uint32_t key = load32(g + hit[h]) * GOLDEN;
      size_t end, j = firstsorted(an, key, end);
      for (; j < end && (uint32_t)(an.sorted[j] >> 32) == key; j++) {
        probe &p = ps[(uint32_t)an.sorted[j]];
        if (raisable(p)) anchorhit(p, w, pos);
      }
    }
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
  probelist &ps;
  shorttables &t;
  const anchors &an;
  uint64_t *tally = nullptr; // this thread's tally, where the 3-byte values are tallied
};

// Tallies the 3-byte values at the positions [from, end) of the window, end + 2 within it. Each
// is read with the byte after it where there is one.
void tally(uint64_t *tl, const window &w, uint64_t from, uint64_t end) {
  const unsigned char *b = w.buf + (from - w.start);
  size_t n = (size_t)(end - from), j = 0;
  constexpr size_t AHEAD = 24;
  for (; j + AHEAD < n && from + j + AHEAD + 4 <= w.end; j++) {
    __builtin_prefetch(tl + 2 * ((load32(b + j + AHEAD) & 0xffffff) >> 6), 1);
    tallyone(tl, load32(b + j) & 0xffffff);
  }
  for (; j < n && from + j + 4 <= w.end; j++) tallyone(tl, load32(b + j) & 0xffffff);
  for (; j < n; j++) tallyone(tl, shortkey(b + j, 3));
}

// The anchors that stand at pos, which passed the joint filter, and its 3-byte signature.
inline void jointhit(probeset &set, const window &w, uint64_t pos, bool three) {
  const unsigned char *b = w.buf + (pos - w.start);
  const anchors &an = set.an;
  for (uint32_t i = firstwith(an, load32(b)); i != NONE; i = an.next[i])
    if (raisable(set.ps[i])) anchorhit(set.ps[i], w, pos);
  if (three) bump(set.t, 3, b);
}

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

// Looks for the anchors at the positions [from, last) of the window. True where the 3-byte values
// of those positions were tallied on the way.
bool scananchors(probeset set, const window &w, uint64_t from, uint64_t last) {
  probelist &ps = set.ps;
  const anchors &an = set.an;
  if (an.count <= FEWANCHORS) {
    // A few anchors are each found fastest by the vector scanner.
    for (uint64_t entry : an.list) {
      uint32_t key = (uint32_t)entry, i = (uint32_t)(entry >> 32);
      unsigned char pat[4];
      memcpy(pat, &key, 4);
      const unsigned char *b = w.buf + (from - w.start), *e = w.buf + (last + 3 - w.start);
      for (; from < last && raisable(ps[i]) && (b = findfirst(b, e, pat, 4)); b++)
        anchorhit(ps[i], w, w.start + (uint64_t)(b - w.buf));
    }
  } else if (an.joint) {
    jointscan(set, w, from, last);
  } else if (an.count > COMPACT) {
    anchorgroup(ps, an, w, from, last, set.tally);
    return set.tally != nullptr;
  } else {
    for (uint64_t pos = from; pos < last; pos += SCANBATCH)
      anchorbatch(ps, an, w, pos, std::min(last, pos + SCANBATCH), load32);
  }
  return false;
}

// The hash of the longer anchors takes their bytes a word at a time into h, and then keeps the
// top 32 bits of it mixed once more.
inline uint64_t mixword(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ h >> 29;
}

inline uint32_t finishkey(uint64_t h) {
  return (uint32_t)((h * 0xBF58476D1CE4E5B9ull) >> 32);
}

// The key of len bytes, up to 8, from the word that holds them in its low bytes.
inline uint32_t shortwindowkey(uint64_t v, int len) {
  uint64_t mask = len == 8 ? UINT64_MAX : ((uint64_t)1 << (8 * len)) - 1;
  return finishkey(mixword((uint64_t)len, v & mask));
}

// The key of the longer anchors: a hash of the len bytes at b, 5 or more. Up to 8 are read in
// one word with the bytes past them cleared; more are read 8 at a time, the last 8 overlapping
// the ones before.
uint32_t windowkey(const unsigned char *b, int len) {
  uint64_t h = (uint64_t)len, v = 0;
  if (len <= 8) {
    memcpy(&v, b, (size_t)len);
    return shortwindowkey(v, len);
  }
  for (int i = 0;; i += 8) {
    memcpy(&v, b + std::min(i, len - 8), 8);
    h = mixword(h, v);
    if (i + 8 >= len) break;
  }
  return finishkey(h);
}

// Looks for the longer anchors of len bytes at the positions [from, to) of the window. Anchors
// of fewer than 8 bytes are read a word at a time where the window holds the word.
void deepscan(probeset set, const window &w, uint64_t from, uint64_t to, int len) {
  uint64_t last = std::min(to, w.end >= (uint64_t)len ? w.end - (uint64_t)len + 1 : 0);
  uint64_t words = len >= 8 ? from : std::max(from, std::min(last, w.end >= 8 ? w.end - 7 : 0));
  auto word = [len](const unsigned char *b) {
    uint64_t v;
    memcpy(&v, b, 8);
    return shortwindowkey(v, len);
  };
  auto bytes = [len](const unsigned char *b) { return windowkey(b, len); };
  for (uint64_t pos = from; pos < words; pos += SCANBATCH)
    anchorbatch(set.ps, set.an, w, pos, std::min(words, pos + SCANBATCH), word);
  for (uint64_t pos = words; pos < last; pos += SCANBATCH)
    anchorbatch(set.ps, set.an, w, pos, std::min(last, pos + SCANBATCH), bytes);
}

// Counts the short signatures at the positions [from, to) of the window; the joint scan counted
// the 3-byte ones up to last, where the anchors end, and so did the scan of the anchors where it
// tallied them.
void scanshort(probeset set, const window &w, uint64_t from, uint64_t to, uint64_t last,
               bool tallied = false) {
  shorttables &t = set.t;
  if (t.distinct <= FEWANCHORS) {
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
    if (n == 3 && set.tally) {
      uint64_t pos = tallied ? std::max(from, last) : from;
      if (pos < end) tally(set.tally, w, pos, end);
      continue;
    }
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
  bool tallied = scananchors(set, w, from, last);
  scanshort(set, w, from, to, last, tallied);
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
  std::vector<std::vector<uint64_t>> tallies; // by thread, where the set's values are tallied
  int deep = 0; // where set, the anchors are hashes of this many bytes, looked for alone
  explicit scanjob(probeset s) : set(s) {}
};

// Scans the positions [from, to) of the window for the job: for one set, or for both, the new
// file's between the ranges dirty; where both look up their anchors and 3-byte signatures in
// one joint filter, the filter laid over both serves them at once.
void scanjobrange(scanjob &job, const probeset &set, const window &w, uint64_t from, uint64_t to) {
  if (job.deep) {
    deepscan(set, w, from, to, job.deep);
    return;
  }
  if (!job.now) {
    scanrange(set, w, from, to);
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
bool scanpiece(scanjob &job, const probeset &set, size_t k, int fd,
               std::vector<unsigned char> &buf) {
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
    if (next < to) scanjobrange(job, set, w, next, to);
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
void scanpieces(scanjob &job, int fd, bool own, size_t index) {
  heldfd mine = own ? ownfd(fd) : heldfd();
  if (mine.fd >= 0) fd = mine.fd;
  std::vector<unsigned char> buf(SCANWINDOW + BEFORE + AFTER);
  probeset set = job.set;
  if (job.set.t.tallied) {
    job.tallies[index].assign(TALLYWORDS, 0);
    set.tally = job.tallies[index].data();
  }
  for (size_t k; (k = job.next.fetch_add(1)) < job.pieces;)
    if (!scanpiece(job, set, k, fd, buf)) job.failed[k] = errno ? errno : EIO;
}

// Merges the threads' tallies into the first one's, which the set's tables then keep: a value
// seen twice is one that a thread saw twice, or that two threads saw.
void mergetallies(scanjob &job, int threads) {
  std::vector<uint64_t> &into = job.tallies[0];
  spread(parts(TALLYWORDS / 2, threads, 1 << 12), [&](size_t, size_t lo, size_t hi) {
    for (size_t w = lo; w < hi; w++) {
      uint64_t once = into[2 * w], more = into[2 * w + 1];
      for (size_t k = 1; k < job.tallies.size(); k++) {
        const std::vector<uint64_t> &tl = job.tallies[k];
        if (!tl.empty()) more |= tl[2 * w + 1] | (once & tl[2 * w]), once |= tl[2 * w];
      }
      into[2 * w] = once, into[2 * w + 1] = more;
    }
  });
  job.set.t.seen3.swap(into);
  std::vector<std::vector<uint64_t>>().swap(job.tallies);
}

// The size of a regular file; 0 for anything else.
int64_t regularsize(const input &f) {
  struct stat st;
  return fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

// Reads the file from its start on the threads a search of it would take. The errno of a failed
// read, not said, or 0.
int scanall(input &f, scanjob &job) {
  int64_t size = regularsize(f);
  job.pieces = job.only ? job.only->size() : std::max<uint64_t>(1, (uint64_t)size / SCANPIECE);
  job.failed.assign(job.pieces, 0);
  int threads = (int)std::min<size_t>((size_t)scanthreads(size), job.pieces);
  job.tallies.resize((size_t)threads);
  std::vector<std::thread> pool;
  try {
    for (int i = 1; i < threads; i++)
      pool.emplace_back(scanpieces, std::ref(job), f.fd, true, (size_t)i);
  } catch (const std::system_error &) {
  }
  scanpieces(job, f.fd, false, 0);
  for (std::thread &th : pool) th.join();
  if (job.set.t.tallied) mergetallies(job, threads);
  for (int e : job.failed)
    if (e) return e;
  return 0;
}

// Says the failed read of the file.
void sayfailed(const input &f, int err) {
  errno = err;
  sayerrno(f.name);
}

// Whether the n-byte signature at b was seen exactly once.
bool seenonce(shorttables &t, const unsigned char *b, int n) {
  if (n < 3 || !t.tallied) return shortstate(t, b, n) == 2;
  uint32_t key = shortkey(b, 3);
  const uint64_t *w = &t.seen3[2 * (key >> 6)];
  return (w[0] & ~w[1]) >> (key & 63) & 1;
}

// Turns what the scan found into the least context in its file of each probe in [from, to).
void settlerange(probelist &ps, shorttables &t, const anchors &an, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) {
    if (i + LOOKAHEAD < to) prefetchprobe(t, an, ps[i + LOOKAHEAD], false);
    probe &p = ps[i];
    int k = 0;
    for (; k <= CONTEXTMAX; k++)
      if (k < p.anchork ? seenonce(t, candat(p, k), candlen(p, k)) : p.maxbad < k) break;
    p.maxbad = k; // from here on: the least context in this file
  }
}

constexpr size_t SETTLEMIN = 1 << 16; // probes from which the settling is spread over threads

// The same for all the probes; many are spread over the threads of the scan, a range of probes
// each, since every signature looked up was put in the tables before the scan and the tables are
// only read now.
void settle(probelist &ps, shorttables &t, const anchors &an, int threads) {
  size_t n = ps.size();
  spread(parts(n, n < SETTLEMIN ? 1 : threads, 1),
         [&](size_t, size_t lo, size_t hi) { settlerange(ps, t, an, lo, hi); });
}

// Where the file holds few distinct bytes, a probe's 4-byte anchor stands at a large share of its
// positions and is shared by many probes, and the scan would compare every probe of a chain at
// each of them. Such probes are settled first with longer anchors, rarer in the file: the first
// len bytes of the signature with the least context k that reaches len bytes. Every occurrence
// elsewhere that matches k bytes of context or more holds them, so where one is found the largest
// match found is the probe's largest, and the probe is set aside. Where none is, no signature
// with k bytes of context or more occurs elsewhere: the probe goes on to the next length down,
// and at the end to the 4-byte scan, which need not look for its anchor where that stands in such
// a signature. Each later scan stops comparing it once one occurrence matches k - 1 bytes, the
// most any can; most probes have many such occurrences, and the first settles them.
//
// The anchors met a position from which the probes are set aside: a hit costs many times what a
// position of a scan for the longer anchors does.
constexpr double CROWDED = 1;
constexpr size_t SAMPLEPROBES = 256;      // probes whose anchors are counted in the sample
constexpr uint64_t SAMPLEBLOCK = 1 << 12; // bytes of each block of the sample of the file
constexpr int SAMPLEBLOCKS = 16;
constexpr int LONGEST = 32, SHORTEST = 5; // the lengths of the longer anchors, down by 1

// The probes set aside: by probe of the whole list, its least context (0 while in the list), and
// for those left in it, in order, where each stood.
struct aside {
  size_t total = 0;
  std::vector<uint8_t> least;
  rawvector<uint32_t> orig;
};

// The 4-byte anchors of a sample of the probes, in a small open-addressing table, with how many
// probes of the sample have each.
struct anchorsample {
  static constexpr uint32_t SLOTS = 2 * SAMPLEPROBES;
  uint32_t keys[SLOTS], mult[SLOTS] = {};
  size_t count = 0; // probes of the sample with an anchor
  anchorsample() { std::fill(keys, keys + SLOTS, FREE); }
  uint32_t slot(uint32_t key) const {
    uint32_t i = slothash(key) & (SLOTS - 1);
    while (keys[i] != FREE && keys[i] != key) i = (i + 1) & (SLOTS - 1);
    return i;
  }
  void add(uint32_t key) {
    uint32_t i = slot(key);
    keys[i] = key, mult[i]++, count++;
  }
  uint32_t probeswith(uint32_t key) const {
    uint32_t i = slot(key);
    return keys[i] == key ? mult[i] : 0;
  }
};

// Counts the sampled anchors at the positions of blocks spread over the file: hits, the
// anchors met, and seen, the positions. The errno of a failed read, not said, or 0.
int samplefile(const input &f, const anchorsample &s, uint64_t &hits, uint64_t &seen) {
  int blocks = f.length <= SAMPLEBLOCK * SAMPLEBLOCKS ? 1 : SAMPLEBLOCKS;
  uint64_t each = blocks == 1 ? f.length : SAMPLEBLOCK;
  std::vector<unsigned char> buf((size_t)each + 3);
  hits = seen = 0;
  for (int k = 0; k < blocks; k++) {
    uint64_t at = blocks == 1 ? 0 : (f.length - each) / (uint64_t)(blocks - 1) * (uint64_t)k;
    int64_t got = xpread(f.fd, buf.data(), buf.size(), (int64_t)at);
    if (got < 0) return errno ? errno : EIO;
    for (int64_t j = 0; j + 4 <= got; j++, seen++) hits += s.probeswith(load32(buf.data() + j));
  }
  return 0;
}

// How many anchors the 4-byte scan would meet a position, into load, by a sample of the probes
// and of the file, and into bits the bits a byte of the file holds that this suggests; load is 0
// where the probes are too few to crowd the scan. The errno of a failed read, not said, or 0.
int anchorload(const input &f, probelist &ps, double &load, double &bits) {
  size_t n = ps.size(), want = std::min(n, SAMPLEPROBES);
  load = 0;
  if (n <= FEWANCHORS || f.length < 4) return 0;
  anchorsample s;
  for (size_t j = 0; j < want; j++) {
    probe &p = ps[j * n / want];
    placeanchor(p);
    if (anchorwanted(p)) s.add(load32(p.full + p.x));
  }
  if (s.count == 0) return 0;
  uint64_t hits, seen;
  if (int err = samplefile(f, s, hits, seen)) return err;
  if (seen == 0) return 0;
  double each = (double)hits / (double)s.count * (double)f.length / (double)seen;
  bits = std::log2((double)f.length / std::max(each, 1.0)) / 4;
  load = (double)hits * (double)n / ((double)s.count * (double)seen);
  return 0;
}

// The least context k of the probe's anchor of len bytes, or CONTEXTMAX + 1 where the probe is
// not looked for with one: it is where a signature has just that length, so that the anchor is
// all of it, and in the first scan also where the signature is longer. A signature that is
// longer in a later scan is one that an earlier scan looked for already.
int longk(const probe &p, int len, bool first) {
  int k = leastreaching(p, len);
  return k <= CONTEXTMAX && (first || candlen(p, k) == len) ? k : CONTEXTMAX + 1;
}

// One scan of the file for the longer anchors of len bytes, and in scanned whether it was made:
// after the first, a length at which no more than a few probes are looked for is passed over,
// since a read of the file for them would cost more than they would save the 4-byte scan. The
// errno of a failed read, not said, or 0.
int longanchors(input &f, probelist &ps, int len, bool first, bool &scanned) {
  shorttables t;
  anchors an;
  int threads = scanthreads(regularsize(f));
  for (uint32_t i = 0; i < ps.size(); i++) {
    probe &p = ps[i];
    int k = longk(p, len, first);
    if (k > CONTEXTMAX) continue;
    p.x = anchorfrom(p, k);
    an.list.push_back((uint64_t)i << 32 | windowkey(p.full + p.x, len));
  }
  an.count = an.list.size();
  scanned = an.count > (first ? 0 : FEWANCHORS);
  if (!scanned) return 0;
  an.filter.two = true;
  an.filter.size(an.count);
  for (uint64_t e : an.list) an.filter.add((uint32_t)e);
  buildtable(an, ps.size(), threads);
  rawvector<uint64_t>().swap(an.list); // the scan walks the table alone
  scanjob job(probeset{ps, t, an});
  job.deep = len;
  return scanall(f, job);
}

// Sets aside the probes that the scan for anchors of len bytes settled, keeping the rest in
// order at the front of the list, each that it looked for clear from its anchor's k on. Only a
// probe looked for in it is settled: what earlier scans found is a match elsewhere, but not the
// largest one of those they could not see.
void takeaside(probelist &ps, aside &as, int len, bool first) {
  size_t kept = 0;
  for (size_t i = 0; i < ps.size(); i++) {
    probe &p = ps[i];
    int k = longk(p, len, first);
    if (k <= CONTEXTMAX && p.maxbad >= k) {
      as.least[as.orig[i]] = (uint8_t)(std::min<int>(p.maxbad, CONTEXTMAX) + 1);
      continue;
    }
    if (k <= CONTEXTMAX) p.clear = (uint8_t)std::min<int>(p.clear, k);
    as.orig[kept] = as.orig[i], ps[kept++] = p;
  }
  ps.resize(kept);
  as.orig.resize(kept);
}

// The length of the first scan for longer anchors: where an occurrence elsewhere of a signature
// that long begins to be likely, by the bits a byte holds.
int firstlength(const input &f, double bits) {
  double start = std::ceil((std::log2((double)f.length) + 1) / std::max(bits, 0.25));
  return (int)std::min<double>(LONGEST, std::max<double>(SHORTEST, start));
}

// Sets aside, where the 4-byte anchors would crowd the scan, the probes that longer anchors
// settle, from the first length down until the anchors left no longer crowd it. The errno of a
// failed read, not said, or 0.
int setaside(input &f, probelist &ps, aside &as) {
  as.total = ps.size();
  double load, bits = 0;
  if (int err = anchorload(f, ps, load, bits)) return err;
  if (load <= CROWDED) return 0;
  as.least.assign(ps.size(), 0);
  as.orig.resize(ps.size());
  for (size_t i = 0; i < ps.size(); i++) as.orig[i] = (uint32_t)i;
  int top = firstlength(f, bits);
  for (int len = top; len >= SHORTEST && load > CROWDED; len--) {
    bool scanned;
    if (int err = longanchors(f, ps, len, len == top, scanned)) return err;
    if (!scanned) continue;
    takeaside(ps, as, len, len == top);
    if (int err = anchorload(f, ps, load, bits)) return err;
  }
  return 0;
}

// Puts the probes set aside back where they stood, with their least context as the scan's.
void putback(probelist &ps, const aside &as) {
  if (as.least.empty()) return;
  size_t kept = ps.size();
  ps.resize(as.total);
  for (size_t j = kept; j-- > 0;) ps[as.orig[j]] = ps[j];
  for (size_t i = 0; i < as.total; i++)
    if (as.least[i]) {
      probe q{};
      q.maxbad = as.least[i];
      ps[i] = q;
    }
}

// One read of the file from its start. Where the scans for longer anchors leave no anchor and no
// short signature to look for, the probes are settled by what they found alone. The errno of a
// failed read, not said, or 0.
int scanprobes(input &f, probelist &ps) {
  shorttables t;
  anchors an;
  int threads = scanthreads(regularsize(f));
  prepare(ps, t, an, threads);
  if (an.count > 0 || t.left > 0) {
    scanjob job(probeset{ps, t, an});
    if (int err = scanall(f, job)) return err;
  }
  settle(ps, t, an, threads);
  return 0;
}

// The same, the probes that longer anchors settle set aside first.
int scanfile(input &f, probelist &ps) {
  aside as;
  int err = setaside(f, ps, as);
  if (err == 0) err = scanprobes(f, ps);
  if (err == 0) putback(ps, as);
  return err;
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

bool sameprobe(const probe &p, const probe &q) {
  return p.lc == q.lc && p.len == q.len && p.rc == q.rc &&
         memcmp(p.full, q.full, (size_t)(p.lc + p.len + p.rc)) == 0;
}

probe probeof(const stretch &st, const bytestore &bytes) {
  // Set whole first: a narrow field is written by reading its word, and a probe is made in place
  // in memory not touched yet, where a first read maps a page that the write must then replace.
  probe p{};
  p.full = bytes.data() + st.idx - st.lc;
  p.at = st.at;
  p.lc = st.lc, p.len = (int)st.len, p.rc = st.rc;
  p.maxbad = -1, p.anchork = 0, p.x = 0, p.clear = CONTEXTMAX + 1;
  return p;
}

// A stretch's hash and the stretch, in the order of both.
struct hashed {
  uint64_t first;
  uint32_t second;
  bool operator<(const hashed &o) const {
    return first < o.first || (first == o.first && second < o.second);
  }
};

// Within the pairs [r, e), sorted, each stretch joins the first earlier one in its run of equal
// hashes that is alike: share[i] is the stretch it joins, itself where none.
void joinalike(const stretchlist &sts, const bytestore &bytes, const hashed *v, size_t r, size_t e,
               rawvector<uint32_t> &share) {
  for (size_t end; r < e; r = end) {
    for (end = r + 1; end < e && v[end].first == v[r].first;) end++;
    for (size_t i = r + 1; i < end; i++) {
      uint32_t me = v[i].second;
      for (size_t j = r; j < i; j++)
        if (share[v[j].second] == v[j].second &&
            sameprobe(probeof(sts[me], bytes), probeof(sts[v[j].second], bytes))) {
          share[me] = v[j].second;
          break;
        }
    }
  }
}

// Whether two of the pairs [r, e) have the same hash; seen is a table of at least 2 (e - r) slots
// that it leaves as it found it, all zero.
bool samehash(const hashed *v, size_t r, size_t e, std::vector<uint32_t> &seen) {
  uint32_t mask = (uint32_t)(seen.size() - 1);
  bool same = false;
  for (size_t i = r; i < e && !same; i++) {
    uint32_t s = (uint32_t)v[i].first & mask;
    while (seen[s] && v[seen[s] - 1].first != v[i].first) s = (s + 1) & mask;
    if (seen[s]) same = true;
    seen[s] = (uint32_t)(i + 1);
  }
  for (size_t i = r; i < e; i++) {
    uint32_t s = (uint32_t)v[i].first & mask;
    while (seen[s]) seen[s] = 0, s = (s + 1) & mask;
  }
  return same;
}

constexpr size_t BUCKETLOAD =
    4096; // stretches a bucket holds on average, so that it stays in cache

// Joins alike stretches. The pairs are cut into buckets by the top bits of their hash, on the
// threads, each part of the pairs counting and then moving its own, so that each bucket keeps the
// order of the stretches; then each bucket is looked at on its own, in the cache, and sorted only
// where two of its hashes are the same.
void groupalike(const stretchlist &sts, const bytestore &bytes, rawvector<hashed> &v,
                rawvector<uint32_t> &share, int threads) {
  int bits = 0;
  while (bits < 12 && ((size_t)BUCKETLOAD << (bits + 1)) <= v.size()) bits++;
  size_t buckets = (size_t)1 << bits;
  auto bucketof = [bits](const hashed &h) { return bits ? (size_t)(h.first >> (64 - bits)) : 0; };
  rawvector<hashed> out;
  std::vector<size_t> start;
  bucketsort(v, out, buckets, bucketof, start, threads);
  rawvector<hashed>().swap(v);
  spread(parts(buckets, threads, 1), [&](size_t, size_t lo, size_t hi) {
    size_t most = 1;
    for (size_t b = lo; b < hi; b++) most = std::max(most, start[b + 1] - start[b]);
    size_t slots = 16;
    while (slots < 2 * most) slots *= 2;
    std::vector<uint32_t> seen(slots, 0);
    for (size_t b = lo; b < hi; b++) {
      hashed *p = out.data();
      if (!samehash(p, start[b], start[b + 1], seen)) continue;
      std::sort(p + start[b], p + start[b + 1]);
      joinalike(sts, bytes, p, start[b], start[b + 1], share);
    }
  });
}

constexpr uint32_t SHAREMARK = 1u << 31; // marks a stretch that joins another, while numbering

// A probe for each kind of stretch in one file's store; share[i] is stretch i's probe. Alike
// stretches are found by their hashes, so the table costs 16 bytes a stretch; the probes keep the
// order of the stretches, which is the order the scan meets them in.
probelist probes(const stretchlist &sts, const bytestore &bytes, rawvector<uint32_t> &share,
                 int threads) {
  rawvector<hashed> byhash(sts.size());
  share.resize(sts.size());
  parts cut(sts.size(), threads, 1 << 16);
  spread(cut, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++) {
      probe p = probeof(sts[i], bytes);
      byhash[i] = {probehash(p.full, (size_t)(p.lc + p.len + p.rc), p.lc, p.rc), (uint32_t)i};
      share[i] = (uint32_t)i;
    }
  });
  groupalike(sts, bytes, byhash, share, threads);
  probelist ps;
  if (sts.size() >= SHAREMARK) {
    // Too many for the mark below: one thread numbers them.
    size_t kinds = 0;
    for (size_t i = 0; i < sts.size(); i++) kinds += share[i] == i;
    ps.reserve(kinds);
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
  // Each part counts its kinds, then numbers them from where the parts before it end, marking
  // the stretches that join an earlier one; those then take the number of the one they join.
  std::vector<size_t> first(cut.count + 1, 0);
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    size_t c = 0;
    for (size_t i = lo; i < hi; i++) c += share[i] == i;
    first[k + 1] = c;
  });
  for (size_t k = 0; k < cut.count; k++) first[k + 1] += first[k];
  ps.resize(first.back());
  spread(cut, [&](size_t k, size_t lo, size_t hi) {
    size_t n = first[k];
    for (size_t i = lo; i < hi; i++)
      if (share[i] == i)
        ps[n] = probeof(sts[i], bytes), share[i] = (uint32_t)n++;
      else
        share[i] |= SHAREMARK;
  });
  spread(cut, [&](size_t, size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; i++)
      if (share[i] & SHAREMARK) share[i] = share[share[i] & ~SHAREMARK];
  });
  return ps;
}

// Turns each stretch's probe into the least context it needs in the file, and gives the probes
// back.
void toleast(probelist &ps, rawvector<uint32_t> &share) {
  for (uint32_t &s : share) {
    int k = ps[s].maxbad;
    s = (uint32_t)(k > CONTEXTMAX ? NOCONTEXT : k);
  }
  probelist().swap(ps);
}

// Raises each stretch's least context to what it needs in one file.
void takeleast(stretchlist &sts, const rawvector<uint32_t> &least) {
  for (size_t i = 0; i < sts.size(); i++)
    sts[i].least = (int16_t)std::max<int>(sts[i].least, (int)least[i]);
}

// The most bytes a probe reads from a position on: its context, its stretch and its context.
uint64_t probereach(const probelist &ps) {
  uint64_t reach = 8;
  for (const probe &p : ps) reach = std::max<uint64_t>(reach, (uint64_t)(p.lc + p.len + p.rc));
  return reach;
}

// Ranges this close are scanned as one, to save reads.
constexpr uint64_t DIRTYJOIN = 1 << 12;

// The positions at which the new file's probes may read a byte that differs from the old file's:
// around each stretch, from the longest probe before it to the context after it.
ranges dirtyranges(const stretchlist &sts, const probelist &ps, uint64_t size) {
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
int bothatonce(stretchlist &sts, const bytestore &oldbytes, const bytestore &newbytes, input &a,
               input &b) {
  rawvector<uint32_t> shareold, sharenew;
  int threads = scanthreads(regularsize(a));
  probelist po = probes(sts, oldbytes, shareold, threads),
            pn = probes(sts, newbytes, sharenew, threads);
  ranges dirty = dirtyranges(sts, pn, a.length);
  uint64_t covered = 0;
  for (auto &r : dirty) covered += r.second - r.first;
  if (covered > a.length / 4) return 0;
  aside asold, asnew;
  if (int err = setaside(a, po, asold)) return sayfailed(a, err), -1;
  if (int err = setaside(b, pn, asnew)) return sayfailed(b, err), -1;
  size_t sizeas = std::max(po.size(), pn.size());
  shorttables to, tn;
  anchors ao, an;
  prepare(po, to, ao, threads, sizeas);
  prepare(pn, tn, an, threads, sizeas);
  probeset old{po, to, ao}, now{pn, tn, an};
  scanjob job(old);
  job.now = &now;
  job.dirty = &dirty;
  if (ao.joint && an.joint) {
    job.both = ao.first3;
    for (size_t i = 0; i < job.both.bits.size(); i++) job.both.bits[i] |= an.first3.bits[i];
  }
  if (int err = scanall(a, job)) return sayfailed(a, err), -1;
  scanjob rest(now);
  rest.only = &dirty;
  rest.after = (size_t)std::min<uint64_t>(AFTER, probereach(pn));
  if (int err = scanall(b, rest)) return sayfailed(b, err), -1;
  settle(po, to, ao, scanthreads(regularsize(a)));
  settle(pn, tn, an, scanthreads(regularsize(b)));
  putback(po, asold);
  putback(pn, asnew);
  toleast(po, shareold);
  toleast(pn, sharenew);
  takeleast(sts, shareold);
  takeleast(sts, sharenew);
  return 1;
}

// One file's part of the search: by stretch, its probe and then the least context it needs in
// the file; and the errno of a failed read, or 0.
struct filesearch {
  rawvector<uint32_t> least;
  int err = 0;
};

void searchone(const stretchlist &sts, const bytestore &bytes, input &f, filesearch &s) {
  probelist ps = probes(sts, bytes, s.least, scanthreads(regularsize(f)));
  s.err = scanfile(f, ps);
  if (s.err == 0) toleast(ps, s.least);
}

// Whether the two files are searched at once, each on the threads a search of it takes: not
// where a search takes one thread, as for a small file or with --threads 1, and not while a
// fault is armed, whose seam is not made for calls from two searches at once.
bool together(const input &a, const input &b) {
  return xio.seams.empty() && scanthreads(regularsize(a)) > 1 && scanthreads(regularsize(b)) > 1;
}

} // namespace

bool diffing::leastcontexts(stretchlist &sts, const bytestore &old, const bytestore &now, input &a,
                            input &b) {
  if (samesize(a, b) && sts.size() <= COMPACT) {
    int r = bothatonce(sts, old, now, a, b);
    if (r != 0) return r > 0;
  }
  filesearch sa, sb;
  std::thread other;
  if (together(a, b)) {
    try {
      other = std::thread(searchone, std::cref(sts), std::cref(now), std::ref(b), std::ref(sb));
    } catch (const std::system_error &) {
      // The new file is searched after the old one, on this thread.
    }
  }
  searchone(sts, old, a, sa);
  if (other.joinable())
    other.join();
  else if (sa.err == 0)
    searchone(sts, now, b, sb);
  // The old file's failure is the one said where both failed, as when they are read in turn.
  for (auto [s, f] : {std::make_pair(&sa, &a), std::make_pair(&sb, &b)})
    if (s->err) return sayfailed(*f, s->err), false;
  takeleast(sts, sa.least);
  takeleast(sts, sb.least);
  return true;
}
