// Patches made from two files: --diff writes the patch file that turns one file into the other.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli/config.h"
#include "cpu.h"
#include "msg.h"
#include "patch/patch.h"
#include "patch/write.h"
#include "search/diffparts.h"
#include "search/ipsbps.h"
#include "search/pairscan.h"
#include "search/search.h"
#include "xio.h"

using namespace diffing;

namespace {

constexpr size_t BLOCK = 1 << 18;    // bytes of each file read at a time: both stay in cache
constexpr int64_t DEFAULTGAP = 4;    // stretches this close or closer are merged
constexpr size_t OUTBLOCK = 1 << 16; // standard output is written in pieces of this size
constexpr size_t HOLDMAX = 1 << 23;  // the most of the patch held while its sha256 line is hashed
constexpr int64_t COMPAREMIN = 4 << 20; // fewer bytes in common are compared on one thread
constexpr int COMPARETHREADS = 4;       // the most threads the comparison reads on

// An allocator that leaves new elements as they come: the buffers below are written before they
// are read, and zeroing them first would touch every page of them for nothing, which costs a
// small run more than its comparison.
template <class T>
struct uninit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninit<U>;
  };
  template <class U>
  void construct(U *p) noexcept {
    ::new ((void *)p) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...args) {
    ::new ((void *)p) U(std::forward<A>(args)...);
  }
};
using bytebuf = std::vector<unsigned char, uninit<unsigned char>>;

// The bytes the patch is made from, of both files: the stretches, and with --signature the
// context around each. Consecutive file ranges are stored back to back; the current one starts
// at file offset segat, store index segidx, and holds the bytes up to storeend.
struct store {
  bytestore old, now;
  uint64_t segat = 0, storeend = 0;
  size_t segidx = 0;
  uint64_t want = 0;                     // file offset up to which the current range must be stored
  bool started = false;                  // a range was opened
  unsigned char tail[2][CONTEXTMAX + 1]; // the last bytes compared, of each file
  size_t taillen = 0;
};

// The open stretch and the equal bytes seen since its last difference.
struct differ {
  int64_t gap = 0;
  int ctx = 0; // context bytes a side to keep
  bool open = false;
  stretch cur;
  uint64_t pending = 0; // equal bytes since the open stretch's last difference
  stretchlist done;     // closed stretches not yet written
  store st;
};

// The patch as it is written to standard output, the one writer there: patch strings are
// written straight into buf, which has room for a piece and the longest line past it.
struct patchout {
  std::vector<char, uninit<char>> buf =
      std::vector<char, uninit<char>>(OUTBLOCK + patchstringroom(MAXSTRETCH + 2 * CONTEXTMAX));
  size_t used = 0;
  bool failed = false;
  bindinghash *bind = nullptr; // the sha256 line, which the patch strings wait for while hashed
  size_t headlen = 0;          // where the line goes: after the comments at the start of buf
};

// Puts the sha256 line after the comments; a file that could not be hashed fails the patch.
void settle(patchout &o) {
  if (!o.bind->finish()) {
    o.failed = true;
    return;
  }
  const std::string &line = o.bind->line;
  o.buf.insert(o.buf.begin() + (long)o.headlen, line.begin(), line.end());
  o.used += line.size();
}

void flushout(patchout &o) {
  // Until the line is known the patch is held, up to HOLDMAX bytes; past that it waits for it.
  if (o.bind && o.bind->pending()) {
    if (o.used < HOLDMAX) return;
    settle(o);
  }
  if (!o.failed && o.used && !writeout(o.buf.data(), o.used)) {
    sayerrno("standard output");
    o.failed = true;
  }
  o.used = 0;
}

// Where the next n bytes of output go.
char *outroom(patchout &o, size_t n) {
  if (o.buf.size() - o.used < n) flushout(o);
  // A patch held for its sha256 line grows the buffer.
  if (o.buf.size() - o.used < n) o.buf.resize(o.used + n);
  return o.buf.data() + o.used;
}

// Takes the output written up to end, and writes out a full piece.
void outdone(patchout &o, const char *end) {
  o.used = (size_t)(end - o.buf.data());
  if (o.used >= OUTBLOCK) flushout(o);
}

void addout(patchout &o, const std::string &s) {
  char *p = outroom(o, s.size());
  memcpy(p, s.data(), s.size());
  outdone(o, p + s.size());
}

// The block being compared: n bytes of each file from file offset base, and the bytes just before.
// Where the thread that read it listed the runs of differing bytes, they stand in for the bytes
// in the search for the next difference.
struct block {
  const unsigned char *a, *b;
  size_t n;
  uint64_t base;
  bool listed = false;            // the runs below stand for the bytes
  const uint32_t *runs = nullptr; // pairs [start, end), in order
  size_t nruns = 0;
  mutable size_t passed = 0; // runs that end at or before the last position asked about
};

// Equal bytes from i on, at most len.
size_t equalfrom(const block &bl, size_t i, size_t len) {
  if (!bl.listed) return equalrun(bl.a + i, bl.b + i, len);
  while (bl.passed < bl.nruns && bl.runs[2 * bl.passed + 1] <= i) bl.passed++;
  if (bl.passed == bl.nruns) return len;
  size_t start = bl.runs[2 * bl.passed];
  return start <= i ? 0 : std::min(len, start - i);
}

// Byte off of file f (0 old, 1 new), which lies in the block or among the last bytes before it.
unsigned char byteat(const store &s, const block &bl, int f, uint64_t off) {
  if (off >= bl.base) return (f ? bl.b : bl.a)[off - bl.base];
  return s.tail[f][s.taillen - (size_t)(bl.base - off)];
}

// Stores the bytes of the current range up to offset to (at most the block's end).
void fillstore(store &s, const block &bl, uint64_t to) {
  to = std::min(to, bl.base + bl.n);
  for (; s.storeend < to && s.storeend < bl.base; s.storeend++) {
    s.old.push(byteat(s, bl, 0, s.storeend));
    s.now.push(byteat(s, bl, 1, s.storeend));
  }
  if (s.storeend >= to) return;
  size_t from = (size_t)(s.storeend - bl.base), n = (size_t)(to - s.storeend);
  s.old.append(bl.a + from, n);
  s.now.append(bl.b + from, n);
  s.storeend = to;
}

// Makes the store hold the bytes from offset from on, starting a new range when the current one
// needs none of them.
void coverfrom(store &s, const block &bl, uint64_t from) {
  if (!s.started || from > std::max(s.want, s.storeend)) {
    fillstore(s, bl, s.want);
    s.started = true;
    s.segat = s.storeend = from;
    s.segidx = s.old.size();
  }
}

void closestretch(differ &d) {
  if (d.open) {
    d.st.want = d.cur.at + d.cur.len + (uint64_t)d.ctx;
    d.done.push_back(d.cur);
  }
  d.cur = stretch();
  d.pending = 0;
  d.open = false;
}

// A difference at offset at starts a stretch there. The address word ffffffff asks for a search,
// so a stretch never starts there: it starts one byte earlier, with the byte before, which is
// equal or the last of a stretch cut at its longest, and then moves from that one to this.
void openstretch(differ &d, const block &bl, uint64_t at) {
  if (at == NOOFFSET) {
    if (!d.done.empty() && d.done.back().at + d.done.back().len == at) d.done.back().len--;
    at--;
  }
  uint64_t from = at - std::min<uint64_t>((uint64_t)d.ctx, at);
  coverfrom(d.st, bl, from);
  d.st.want = UINT64_MAX; // an open stretch keeps every byte until it closes
  d.open = true;
  d.cur.at = at;
  d.cur.len = 0;
  d.cur.idx = d.st.segidx + (size_t)(at - d.st.segat);
  d.cur.lc = (uint8_t)(at - from);
}

// One differing byte pair at offset at: it extends the open stretch, or starts one.
void differs(differ &d, const block &bl, uint64_t at) {
  if (d.open && d.cur.len + d.pending >= MAXSTRETCH) closestretch(d);
  if (!d.open) openstretch(d, bl, at);
  d.cur.len = (uint32_t)(at + 1 - d.cur.at);
  d.pending = 0;
}

// Compares a block of the two files. Equal bytes are skipped a block at a time; after a
// difference, the next one joins the open stretch when it comes within the gap.
void feed(differ &d, const block &bl) {
  for (size_t i = 0; i < bl.n;) {
    if (!d.open) {
      i += equalfrom(bl, i, bl.n - i);
      if (i == bl.n) break;
      differs(d, bl, bl.base + i++);
      continue;
    }
    // A difference joins the stretch while the equal bytes before it are within the gap and the
    // stretch stays within its longest.
    int64_t most = std::min<int64_t>(d.gap, (int64_t)MAXSTRETCH - 1 - (int64_t)d.cur.len);
    if ((int64_t)d.pending > most) {
      closestretch(d);
      continue;
    }
    size_t limit = i + (size_t)std::min<uint64_t>(bl.n - i, (uint64_t)most - d.pending + 1);
    size_t j = i + equalfrom(bl, i, limit - i);
    d.pending += j - i;
    i = j;
    if (j < limit) differs(d, bl, bl.base + i++);
  }
  store &s = d.st;
  fillstore(s, bl, s.want);
  // The last bytes compared, for a stretch or a context that starts before the next block.
  unsigned char keep[2][CONTEXTMAX + 1];
  size_t k = std::min(s.taillen + bl.n, sizeof keep[0]);
  for (size_t j = 0; j < k; j++) {
    uint64_t off = bl.base + bl.n - k + j;
    keep[0][j] = byteat(s, bl, 0, off);
    keep[1][j] = byteat(s, bl, 1, off);
  }
  memcpy(s.tail, keep, sizeof keep);
  s.taillen = k;
}

const unsigned char *oldbytes(const differ &d, size_t idx) {
  return d.st.old.data() + idx;
}
const unsigned char *newbytes(const differ &d, size_t idx) {
  return d.st.now.data() + idx;
}

// Writes the patch string of a stretch at its offset, straight into the output buffer.
void atoffset(patchout &o, const differ &d, const stretch &st) {
  char *p = outroom(o, patchstringroom(st.len));
  outdone(o, putpatchstring(p, st.at, oldbytes(d, st.idx), newbytes(d, st.idx), st.len));
}

// Writes the stretch as found by its signature, the least context around it; or at its offset,
// said why.
void bysignature(patchout &o, const differ &d, const stretch &st) {
  if (st.least > CONTEXTMAX) {
    addout(o, "# " + patchoffset(st.at) + ": no context of up to " + std::to_string(CONTEXTMAX) +
                  " bytes a side is unique, so this stretch is patched at its offset\n");
    atoffset(o, d, st);
    return;
  }
  size_t l = std::min<size_t>((size_t)st.least, st.lc);
  size_t r = std::min<size_t>((size_t)st.least, st.rc);
  // Unique in OLD, and its new bytes unique in NEW: written as the search for the one place, so
  // that a copy holding it twice is refused, an applied copy is known as one, and -R is safe.
  size_t n = l + st.len + r;
  char *p = outroom(o, patchstringroom(n));
  outdone(o, putuniquestring(p, oldbytes(d, st.idx - l), newbytes(d, st.idx - l), n));
}

// Takes n bytes read of f, or where n < 0 says the read's failure; false then.
bool tookblock(input &f, int64_t n, int err) {
  if (n < 0) {
    errno = err;
    sayerrno(f.name);
    return false;
  }
  f.length += (uint64_t)n;
  f.ended = (size_t)n < BLOCK;
  return true;
}

// Reads the next block of f into buf; false, said, on a read error.
bool readblock(input &f, bytebuf &buf, size_t *got) {
  int64_t r = xread(f.fd, buf.data(), buf.size());
  *got = r < 0 ? 0 : (size_t)r;
  return tookblock(f, r, errno);
}

// Writes the closed stretches at their offsets, and drops the bytes stored for them.
void writedone(differ &d, patchout &out) {
  for (const stretch &st : d.done) atoffset(out, d, st);
  d.done.clear();
  store &s = d.st;
  size_t drop = d.open ? d.cur.idx : s.old.size();
  s.old.dropfront(drop);
  s.now.dropfront(drop);
  // The current range now starts where the dropped bytes end, when they reach into it.
  if (drop > s.segidx) s.segat += drop - s.segidx;
  s.segidx -= std::min(s.segidx, drop);
  if (d.open) d.cur.idx -= drop;
}

// The comparison's end at offset base, where the shorter file ended: the last stretch closed,
// its bytes stored, and the context after each stretch known.
void endcompare(differ &d, patchout &out, uint64_t base) {
  closestretch(d);
  // No bytes of a block: those before its start are the last ones feed kept.
  block bl{nullptr, nullptr, 0, base};
  fillstore(d.st, bl, d.st.want);
  for (stretch &st : d.done)
    st.rc = (uint8_t)std::min<uint64_t>((uint64_t)d.ctx, base - (st.at + st.len));
  if (!opts.diffsignature) writedone(d, out);
}

// Reads both files side by side until the shorter one ends, comparing what they have in common.
// False when a read failed.
bool compareserial(input &a, input &b, differ &d, patchout &out) {
  bytebuf ba(BLOCK), bb(BLOCK);
  uint64_t base = 0;
  while (!a.ended && !b.ended) {
    size_t na = 0, nb = 0;
    if (!readblock(a, ba, &na) || !readblock(b, bb, &nb)) return false;
    block bl{ba.data(), bb.data(), std::min(na, nb), base};
    feed(d, bl);
    base += bl.n;
    if (!opts.diffsignature) writedone(d, out);
  }
  endcompare(d, out, base);
  return true;
}

// The same, with the blocks read and their differences found by the threads of ps: the blocks
// come in order, each as the reads of it went, so that what is compared, written and said is
// what the reads of the one thread would give.
bool comparescanned(input &a, input &b, differ &d, patchout &out, pairscan &ps) {
  uint64_t base = 0;
  while (!a.ended && !b.ended) {
    const scannedblock &sb = ps.next();
    if (!tookblock(a, sb.na, sb.erra) || !tookblock(b, sb.nb, sb.errb)) return false;
    block bl{
        sb.a, sb.b, (size_t)std::min(sb.na, sb.nb), base, true, sb.runs.data(), sb.runs.size() / 2};
    feed(d, bl);
    ps.done();
    base += bl.n;
    if (!opts.diffsignature) writedone(d, out);
  }
  endcompare(d, out, base);
  return true;
}

// The threads the comparison of a and b reads on: one, the run's own, for files that are not
// both regular and of the size they tell, a fault armed for the tests (whose seam counts calls made
// one at a time) or less than COMPAREMIN bytes in common; else --threads, or as many as a search of
// a large file takes, at most COMPARETHREADS. A signature patch's contexts reach across blocks
// either way: feed keeps the last bytes of a block before it is given back, and stores those after
// a stretch from the block that follows.
int comparethreads(const input &a, const input &b) {
  struct stat sa, sb;
  if (!xio.seams.empty() || fstat(a.fd, &sa) != 0 || fstat(b.fd, &sb) != 0 ||
      !S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || !a.sized || !b.sized)
    return 1;
  int64_t common = std::min(sa.st_size, sb.st_size);
  if (opts.threads > 0) return std::min(opts.threads, COMPARETHREADS);
  if (common < COMPAREMIN) return 1;
  return std::min(scanthreads(INT64_MAX), COMPARETHREADS);
}

// Reads both files side by side until the shorter one ends, comparing what they have in common;
// large regular files are read and scanned on several threads. False when a read failed.
bool compare(input &a, input &b, differ &d, patchout &out) {
  int threads = comparethreads(a, b);
  if (threads > 1) {
    pairscan ps(a.fd, b.fd, BLOCK, threads);
    if (ps.running()) return comparescanned(a, b, d, out, ps);
  }
  return compareserial(a, b, d, out);
}

// How many bytes f holds past offset common, where the other file ended: -1 when it goes on but
// how far is not known (not a regular file, or one whose size is not told), or -2 when the read
// failed (said).
int64_t bytespast(input &f, uint64_t common) {
  struct stat st;
  if (fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size >= f.length && f.sized)
    return st.st_size - (int64_t)common;
  if (f.length > common) return -1;
  if (f.ended) return 0;
  unsigned char c;
  int64_t r = xread(f.fd, &c, 1);
  if (r < 0) sayerrno(f.name);
  return r < 0 ? -2 : r == 0 ? 0 : -1;
}

// Says what the patch cannot express: bytes past the end of the shorter file.
int saylost(input &a, input &b) {
  uint64_t common = std::min(a.length, b.length);
  int64_t pa = bytespast(a, common), pb = pa == 0 ? bytespast(b, common) : 0;
  if (pa == -2 || pb == -2) return ST_FAIL;
  if (pb > 0)
    say("%s: its last %" PRId64 " bytes lie past the end of %s: the patch cannot add them "
        "(octamend never grows or cuts a file)\n",
        b.name, pb, a.name);
  else if (pb < 0)
    say("%s: goes on past the end of %s, at %" PRIu64 " bytes: the patch cannot add what "
        "follows (octamend never grows or cuts a file)\n",
        b.name, a.name, common);
  else if (pa > 0)
    say("%s: ends %" PRId64 " bytes before the end of %s: the patch cannot cut them "
        "(octamend never grows or cuts a file)\n",
        b.name, pa, a.name);
  else if (pa < 0)
    say("%s: ends at %" PRIu64 " bytes, before the end of %s: the patch cannot cut what "
        "follows (octamend never grows or cuts a file)\n",
        b.name, common, a.name);
  return pa || pb ? ST_PARTIAL : ST_OK;
}

// The size of the file as a comment tells it: a regular file's, or what it is. A file that does
// not tell its size is, for the patch, like a pipe: the header is written before it is read.
std::string sizeword(const input &f) {
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !f.sized) return "not a regular file";
  return std::to_string((int64_t)st.st_size) + " bytes";
}

void header(patchout &out, const input &a, const input &b) {
  std::string from = printable(a.name), to = printable(b.name);
  addout(out, std::string("# octamend --diff") + (opts.diffsignature ? " --signature" : "") +
                  ": the patch that turns " + from + " into " + to + "\n");
  addout(out, "# " + from + ": " + sizeword(a) + "; " + to + ": " + sizeword(b) + "\n");
  addout(out, opts.diffsignature
                  ? "# each place is the one place that holds its bytes: ???????? CONTEXT AND OLD "
                    "BYTES -> NEW\n"
                  : "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n");
}

// The signature search reads each file again from its start, so it needs files that can be.
bool rereadable(const input &f) {
  struct stat st;
  bool positioned = fstat(f.fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  if (positioned && f.sized) return true;
  // A file the kernel makes as it is read need not give the same bytes twice.
  if (positioned) {
    say("%s: does not tell its size, and --signature reads the file twice, which needs a regular "
        "file or a block device\n",
        f.name);
    return false;
  }
  say("%s: --signature reads the file twice, which needs a regular file or a block device\n",
      f.name);
  return false;
}

} // namespace

int makediff(const char *oldname, const char *newname) {
  if (opts.diffformat > FORMAT_TEXT) return makeformatdiff(oldname, newname);
  // The patch is the product: with standard output closed it could only be thrown away.
  if (msgs.stdclosed & 2) {
    errno = EBADF;
    sayerrno("standard output");
    return ST_FAIL;
  }
  input a, b;
  a.name = oldname;
  b.name = newname;
  a.fd = xopen(oldname, O_RDONLY);
  if (a.fd < 0) fatalerrno(oldname);
  b.fd = xopen(newname, O_RDONLY);
  if (b.fd < 0) fatalerrno(newname);
  a.sized = xsizetold(a.fd);
  b.sized = xsizetold(b.fd);
  if (opts.diffsignature && (!rereadable(a) || !rereadable(b))) return ST_FAIL;
  posix_fadvise(a.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  posix_fadvise(b.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  patchout out;
  header(out, a, b);
  // An offset patch is for its two files only; a signature patch is made for their copies too.
  // --no-hash asks for a patch bound to nothing, made at the speed of the comparison alone.
  bindinghash bind;
  if (!opts.diffsignature && !opts.nohash && !bind.start(a.name, a.fd, b.name, b.fd))
    return ST_FAIL;
  out.bind = &bind;
  out.headlen = out.used;
  if (!bind.pending()) addout(out, bind.line);
  differ d;
  d.gap = opts.diffgap < 0 ? DEFAULTGAP : opts.diffgap;
  d.ctx = opts.diffsignature ? CONTEXTMAX : 0;
  if (!compare(a, b, d, out)) return ST_FAIL;
  int status = saylost(a, b);
  if (status == ST_FAIL) return ST_FAIL;
  if (opts.diffsignature) {
    if (!leastcontexts(d.done, d.st.old, d.st.now, a, b)) return ST_FAIL;
    for (const stretch &st : d.done) bysignature(out, d, st);
  }
  if (bind.pending()) settle(out);
  flushout(out);
  xclose(a.fd);
  xclose(b.fd);
  return out.failed ? ST_FAIL : status;
}

size_t equalrun(const unsigned char *a, const unsigned char *b, size_t n) {
  // Most runs between close differences are short: the first words are compared inline.
  size_t i = 0;
  for (; i + 8 <= n && i < 64; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (x != y) return i + (size_t)__builtin_ctzll(x ^ y) / 8;
#else
    if (x != y) return i + (size_t)__builtin_clzll(x ^ y) / 8;
#endif
  }
  while (i + 4096 <= n && memcmp(a + i, b + i, 4096) == 0) i += 4096;
  while (i + 64 <= n && memcmp(a + i, b + i, 64) == 0) i += 64;
  while (i < n && a[i] == b[i]) i++;
  return i;
}
