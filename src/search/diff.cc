// Patches made from two files: --diff writes the patch file that turns one file into the other.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

namespace {

constexpr size_t BLOCK = 1 << 16;      // bytes of each file read at a time: both stay in cache
constexpr size_t MAXSTRETCH = 1 << 16; // the most bytes one patch string holds
constexpr int64_t CONTEXTMAX = 32;     // the most bytes of context a signature takes a side
constexpr int64_t DEFAULTGAP = 4;      // stretches this close or closer are merged
constexpr size_t OUTBLOCK = 1 << 16;   // standard output is written in pieces of this size
constexpr int ST_PART = 2;             // the patch leaves part of the difference out

// A stretch of differing bytes, with the equal bytes between differences that lie close.
struct stretch {
  uint64_t at = 0;
  std::string old, now; // the bytes of each file, of the same length
};

// The open stretch and the equal bytes seen since its last difference.
struct differ {
  int64_t gap = 0;
  bool open = false;
  stretch cur;
  std::string pending;
  std::vector<stretch> done; // closed stretches not yet written
  uint64_t beyond = 0;       // differing bytes at or past the search address, left out
};

// The patch as it is written to standard output.
struct patchout {
  std::string buf;
  bool failed = false;
};

void flushout(patchout &o) {
  if (!o.failed && !o.buf.empty() && !xwrite(1, o.buf.data(), o.buf.size())) {
    sayerrno("standard output");
    o.failed = true;
  }
  o.buf.clear();
}

void addout(patchout &o, const std::string &s) {
  o.buf += s;
  if (o.buf.size() >= OUTBLOCK) flushout(o);
}

// The length of the run of equal bytes at the start of a and b, found by comparing blocks.
size_t equalrun(const unsigned char *a, const unsigned char *b, size_t n) {
  size_t i = 0;
  while (i + 4096 <= n && memcmp(a + i, b + i, 4096) == 0) i += 4096;
  while (i + 64 <= n && memcmp(a + i, b + i, 64) == 0) i += 64;
  while (i < n && a[i] == b[i]) i++;
  return i;
}

void closestretch(differ &d) {
  if (d.open) d.done.push_back(std::move(d.cur));
  d.cur = stretch();
  d.pending.clear();
  d.open = false;
}

// One differing byte pair at offset at: it extends the open stretch, or starts one.
void differs(differ &d, uint64_t at, unsigned char a, unsigned char b) {
  if (d.open && d.cur.old.size() + d.pending.size() >= MAXSTRETCH) closestretch(d);
  if (!d.open) {
    d.open = true;
    d.cur.at = at;
  }
  d.cur.old += d.pending;
  d.cur.now += d.pending;
  d.pending.clear();
  d.cur.old += (char)a;
  d.cur.now += (char)b;
}

// Compares n bytes of the two files from offset base. Equal bytes are skipped a block at a time,
// except the few after a difference, which may join it to the next one.
void feed(differ &d, const unsigned char *a, const unsigned char *b, size_t n, uint64_t base) {
  for (size_t i = 0; i < n;) {
    if (!d.open || (int64_t)d.pending.size() > d.gap) {
      closestretch(d);
      i += equalrun(a + i, b + i, n - i);
      if (i == n) break;
    }
    if (a[i] != b[i])
      differs(d, base + i, a[i], b[i]);
    else
      d.pending += (char)a[i];
    i++;
  }
}

std::string hexbytes(const std::string &bytes) {
  std::string s(3 * bytes.size(), ' ');
  char *p = &s[0];
  for (unsigned char c : bytes) {
    p = puthex(p, c, 2, false);
    *p++ = ' ';
  }
  s.pop_back();
  return s;
}

std::string hexoffset(uint64_t at) {
  char b[24];
  *puthex(b, at, 8, false) = '\0';
  return b;
}

// The patch string of a stretch at its offset.
std::string atoffset(const stretch &st) {
  return hexoffset(st.at) + " " + hexbytes(st.old) + " -> " + hexbytes(st.now) + "\n";
}

// Whether pat occurs exactly once in buf.
bool unique(const std::string &buf, const std::string &pat) {
  const unsigned char *b = (const unsigned char *)buf.data(), *e = b + buf.size();
  const unsigned char *p = (const unsigned char *)pat.data();
  const unsigned char *first = findfirst(b, e, p, pat.size());
  return first && !findfirst(first + 1, e, p, pat.size());
}

// The stretch with k bytes of context a side (fewer at the ends of the files), in both files.
struct signature {
  uint64_t from = 0;
  std::string old, now;
};

signature withcontext(const std::string &o, const std::string &n, const stretch &st, int64_t k) {
  uint64_t common = std::min(o.size(), n.size()), end = st.at + st.old.size();
  uint64_t from = st.at - std::min<uint64_t>((uint64_t)k, st.at);
  uint64_t to = end + std::min<uint64_t>((uint64_t)k, common - end);
  return {from, o.substr(from, to - from), n.substr(from, to - from)};
}

// A signature must be unique in the old file, where it is applied, and in the new one, where -R
// looks for it.
bool isunique(const std::string &o, const std::string &n, const stretch &st, int64_t k) {
  signature s = withcontext(o, n, st, k);
  return unique(o, s.old) && unique(n, s.now);
}

// The fewest context bytes a side that make the stretch's place unique, or -1. A longer context
// holds a shorter one, so uniqueness only grows with k: doubling finds a bound, halving the least.
int64_t leastcontext(const std::string &o, const std::string &n, const stretch &st) {
  if (isunique(o, n, st, 0)) return 0;
  int64_t lo = 0, hi = 1;
  while (hi < CONTEXTMAX && !isunique(o, n, st, hi)) {
    lo = hi;
    hi = std::min(2 * hi, CONTEXTMAX);
  }
  if (hi == CONTEXTMAX && !isunique(o, n, st, hi)) return -1;
  while (hi - lo > 1) {
    int64_t mid = (lo + hi) / 2;
    if (isunique(o, n, st, mid))
      hi = mid;
    else
      lo = mid;
  }
  return hi;
}

std::string bysignature(const std::string &o, const std::string &n, const stretch &st) {
  int64_t k = leastcontext(o, n, st);
  if (k < 0)
    return "# " + hexoffset(st.at) + ": no context of up to " + std::to_string(CONTEXTMAX) +
           " bytes a side is unique, so this stretch is patched at its offset\n" + atoffset(st);
  signature s = withcontext(o, n, st, k);
  return "ffffffff " + hexbytes(s.old) + " -> " + hexbytes(s.now) + "\n";
}

// A name as a comment can hold it: control bytes, a line end among them, become "?".
std::string printable(const char *name) {
  std::string s = name;
  for (char &c : s)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return s;
}

struct input {
  const char *name;
  int fd = -1;
  std::string whole; // the bytes read, kept in signature mode
  uint64_t length = 0;
  bool ended = false;
};

// Reads the next block of f into buf; false, said, on a read error.
bool readblock(input &f, std::vector<unsigned char> &buf, size_t *got) {
  int64_t r = xread(f.fd, buf.data(), buf.size());
  if (r < 0) {
    sayerrno(f.name);
    return false;
  }
  *got = (size_t)r;
  f.length += (uint64_t)r;
  f.ended = (size_t)r < buf.size();
  if (opts.diffsignature) f.whole.append((const char *)buf.data(), (size_t)r);
  return true;
}

// Writes the closed stretches, each at its offset or by its signature; one that reaches the
// search address is left out and counted.
void writedone(differ &d, patchout &out, const input &a, const input &b) {
  for (const stretch &st : d.done) {
    if (st.at + st.old.size() >= NOOFFSET)
      d.beyond += st.old.size();
    else
      addout(out, opts.diffsignature ? bysignature(a.whole, b.whole, st) : atoffset(st));
  }
  d.done.clear();
}

// Reads both files side by side to the end of the shorter, and the longer one to its end,
// comparing the common length. False when a read failed.
bool compare(input &a, input &b, differ &d, patchout &out) {
  std::vector<unsigned char> ba(BLOCK), bb(BLOCK);
  uint64_t base = 0;
  while (!a.ended || !b.ended) {
    size_t na = 0, nb = 0;
    if (!a.ended && !readblock(a, ba, &na)) return false;
    if (!b.ended && !readblock(b, bb, &nb)) return false;
    size_t n =
        std::min(a.length, b.length) > base ? (size_t)(std::min(a.length, b.length) - base) : 0;
    n = std::min(n, std::min(na, nb));
    feed(d, ba.data(), bb.data(), n, base);
    base += n;
    if (!opts.diffsignature) writedone(d, out, a, b);
  }
  closestretch(d);
  writedone(d, out, a, b);
  return true;
}

// Says what the patch cannot express: bytes past the end of the shorter file, and stretches that
// reach the search address, which no patch string can write.
int saylost(const input &a, const input &b, uint64_t beyond) {
  int status = ST_OK;
  if (b.length > a.length) {
    say("%s: its last %" PRIu64 " bytes lie past the end of %s: the patch cannot add them "
        "(octamend never grows or cuts a file)\n",
        b.name, b.length - a.length, a.name);
    status = ST_PART;
  } else if (b.length < a.length) {
    say("%s: ends %" PRIu64 " bytes before the end of %s: the patch cannot cut them "
        "(octamend never grows or cuts a file)\n",
        b.name, a.length - b.length, a.name);
    status = ST_PART;
  }
  if (beyond) {
    say("%" PRIu64 " differing bytes lie at offset %08" PRIx64 " or past it, which no patch "
        "string can reach\n",
        beyond, (uint64_t)NOOFFSET);
    status = ST_PART;
  }
  return status;
}

// The size of the file as a comment tells it: a regular file's, or what it is.
std::string sizeword(const input &f) {
  struct stat st;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  return std::to_string((int64_t)st.st_size) + " bytes";
}

void header(patchout &out, const input &a, const input &b) {
  std::string from = printable(a.name), to = printable(b.name);
  addout(out, std::string("# octamend --diff") + (opts.diffsignature ? " --signature" : "") +
                  ": the patch that turns " + from + " into " + to + "\n");
  addout(out, "# " + from + ": " + sizeword(a) + "; " + to + ": " + sizeword(b) + "\n");
  addout(out, opts.diffsignature
                  ? "# each place is found by its bytes: ffffffff CONTEXT AND OLD BYTES -> NEW\n"
                  : "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n");
}

} // namespace

int makediff(const char *oldname, const char *newname) {
  input a, b;
  a.name = oldname;
  b.name = newname;
  a.fd = xopen(oldname, O_RDONLY);
  if (a.fd < 0) fatalerrno(oldname);
  b.fd = xopen(newname, O_RDONLY);
  if (b.fd < 0) fatalerrno(newname);
  posix_fadvise(a.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  posix_fadvise(b.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  patchout out;
  header(out, a, b);
  differ d;
  d.gap = opts.diffgap < 0 ? DEFAULTGAP : opts.diffgap;
  if (!compare(a, b, d, out)) return ST_FAIL;
  flushout(out);
  xclose(a.fd);
  xclose(b.fd);
  int status = saylost(a, b, d.beyond);
  return out.failed ? ST_FAIL : status;
}
