// IPS and BPS patches in and out: the import into patch strings, the IPS and BPS writers of --diff.
#include "search/ipsbps.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/config.h"
#include "msg.h"
#include "patch/ips.h"
#include "patch/patch.h"
#include "patch/write.h"
#include "search/search.h"
#include "xio.h"

namespace {

constexpr size_t OUTBLOCK = 1 << 16;   // standard output is written in pieces of this size
constexpr size_t BLOCK = 1 << 18;      // bytes of each file compared at a time
constexpr size_t MAXSTRETCH = 1 << 16; // the most bytes one imported patch string holds
constexpr size_t TEXTGAP = 4;          // equal bytes that still join two imported stretches
constexpr size_t IPSGAP = 5;           // equal bytes an IPS record takes in place of a new header
constexpr size_t BPSGAP = 2;           // equal bytes a target read takes in place of two actions

// Standard output, written in pieces; the CRC-32 of what went out, for a BPS patch's own.
struct sink {
  std::string buf;
  bool failed = false;
  uint32_t crc = 0;
};

void flush(sink &o) {
  o.crc = crc32of(o.crc, o.buf.data(), o.buf.size());
  if (!o.failed && !o.buf.empty() && !writeout(o.buf.data(), o.buf.size())) {
    sayerrno("standard output");
    o.failed = true;
  }
  o.buf.clear();
}

void spill(sink &o) {
  if (o.buf.size() >= OUTBLOCK) flush(o);
}

std::string hex32(uint32_t v) {
  char b[9];
  snprintf(b, sizeof b, "%08" PRIx32, v);
  return b;
}

// The patch is the product: with standard output closed it could only be thrown away.
bool outputopen() {
  if (!(msgs.stdclosed & 2)) return true;
  errno = EBADF;
  sayerrno("standard output");
  return false;
}

// Where the stretch of differences that starts at i ends: after its last difference that is
// followed by more than gap equal bytes, or at most bytes from i.
size_t stretchend(const unsigned char *a, const unsigned char *b, size_t i, size_t n, size_t gap,
                  size_t most) {
  size_t last = i, limit = std::min(n, i + most);
  for (size_t j = i + 1; j < limit && j - last <= gap; j++)
    if (a[j] != b[j]) last = j;
  return last + 1;
}

// The whole of a file from its start, which the patch is; the file ends the run when it cannot
// be opened.
bool readall(const char *name, std::string &into) {
  int fd = xopen(name, O_RDONLY);
  if (fd < 0) fatalerrno(name);
  std::vector<char> buf(1 << 20);
  for (;;) {
    int64_t r = xread(fd, buf.data(), buf.size());
    if (r < 0) {
      sayerrno(name);
      xclose(fd);
      return false;
    }
    into.append(buf.data(), (size_t)r);
    if ((size_t)r < buf.size()) break;
  }
  xclose(fd);
  return true;
}

// n bytes of the file at offset 0 into buf; false, said, when they could not all be read.
bool readfront(int fd, const char *name, unsigned char *buf, uint64_t n) {
  int64_t r = n ? xpread(fd, buf, (size_t)n, 0) : 0;
  if (r < 0) {
    sayerrno(name);
    return false;
  }
  if ((uint64_t)r < n) {
    say("%s: ends at %" PRId64 " bytes, before the %" PRIu64 " it had when the run began\n", name,
        r, n);
    return false;
  }
  return true;
}

// The patch strings that turn the n bytes old into now, at their offsets. A stretch never starts
// at the address word ffffffff, which asks for a search: it starts a byte earlier, and the one
// before it ends a byte earlier should it reach there.
void writechanges(sink &o, const unsigned char *old, const unsigned char *now, uint64_t n) {
  for (uint64_t i = 0; i < n;) {
    i += equalrun(old + i, now + i, (size_t)(n - i));
    if (i == n) break;
    uint64_t from = i == NOOFFSET ? i - 1 : i;
    uint64_t end = stretchend(old, now, (size_t)i, (size_t)n, TEXTGAP, MAXSTRETCH - (i - from));
    if (end == NOOFFSET && end < n && old[end] != now[end]) end--;
    if (end <= from) end = from + 1;
    appendpatchstring(o.buf, from, old + from, now + from, (size_t)(end - from));
    spill(o);
    i = end;
  }
}

void importheader(sink &o, const char *patchname, const char *filename, const std::string &what,
                  uint64_t size) {
  std::string p = printable(patchname), f = printable(filename);
  o.buf += "# octamend --import: the patch that " + p + " makes of " + f + "\n";
  o.buf += "# " + p + ": " + what + "; " + f + ": " + std::to_string(size) + " bytes\n";
  o.buf += "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n";
}

std::string counted(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The IPS patch: its records laid over the bytes they reach, a later one over an earlier one.
int importips(const std::string &patch, const char *patchname, const char *filename, int fd,
              uint64_t size) {
  const unsigned char *p = (const unsigned char *)patch.data();
  std::vector<ipsrecord> records;
  std::string why = readips(p, patch.size(), size, records);
  if (!why.empty()) {
    say("%s: %s\n", patchname, why.c_str());
    return ST_FAIL;
  }
  uint64_t reach = 0;
  for (const ipsrecord &r : records) reach = std::max<uint64_t>(reach, (uint64_t)r.at + r.len);
  std::vector<unsigned char> old((size_t)reach);
  if (!readfront(fd, filename, old.data(), reach)) return ST_FAIL;
  std::vector<unsigned char> now = old;
  for (const ipsrecord &r : records) {
    if (r.run)
      memset(now.data() + r.at, p[r.data], r.len);
    else
      memcpy(now.data() + r.at, p + r.data, r.len);
  }
  sink o;
  importheader(o, patchname, filename, "IPS, " + counted(records.size(), "record", "records"),
               size);
  writechanges(o, old.data(), now.data(), reach);
  flush(o);
  return o.failed ? ST_FAIL : ST_OK;
}

// The BPS patch: the target built whole, checked by the three CRCs, and compared with the file.
int importbps(const std::string &patch, const char *patchname, const char *filename, int fd,
              uint64_t size) {
  const unsigned char *p = (const unsigned char *)patch.data();
  bpsinfo b;
  std::string why = readbpsheader(p, patch.size(), b);
  if (why.empty() && b.source != size)
    why = "made for a source of " + std::to_string(b.source) + " bytes, but " +
          printable(filename) + " has " + std::to_string(size);
  else if (why.empty() && b.target != b.source)
    why = "makes a target of " + std::to_string(b.target) + " bytes from a source of " +
          std::to_string(b.source) + " (octamend never grows or cuts a file)";
  if (!why.empty()) {
    say("%s: %s\n", patchname, why.c_str());
    return ST_FAIL;
  }
  // Both sizes are the file's now, so neither buffer is larger than what the file holds.
  std::unique_ptr<unsigned char[]> src(new unsigned char[size ? size : 1]);
  std::unique_ptr<unsigned char[]> tgt(new unsigned char[size ? size : 1]);
  if (!readfront(fd, filename, src.get(), size)) return ST_FAIL;
  why = buildbps(p, b, src.get(), tgt.get());
  uint32_t crc;
  if (why.empty() && (crc = crc32of(0, p, patch.size() - 4)) != b.patchcrc)
    why = "its bytes have the CRC32 " + hex32(crc) + ", not the " + hex32(b.patchcrc) +
          " it gives: the patch is damaged";
  if (!why.empty()) {
    say("%s: %s\n", patchname, why.c_str());
    return ST_FAIL;
  }
  if ((crc = crc32of(0, src.get(), size)) != b.sourcecrc) {
    say("%s: has the CRC32 %s, not the %s that %s was made for\n", filename, hex32(crc).c_str(),
        hex32(b.sourcecrc).c_str(), patchname);
    return ST_FAIL;
  }
  if ((crc = crc32of(0, tgt.get(), size)) != b.targetcrc) {
    say("%s: makes a target with the CRC32 %s, not the %s it gives\n", patchname,
        hex32(crc).c_str(), hex32(b.targetcrc).c_str());
    return ST_FAIL;
  }
  sink o;
  importheader(o, patchname, filename, "BPS, " + counted(b.count, "action", "actions"), size);
  writechanges(o, src.get(), tgt.get(), size);
  flush(o);
  return o.failed ? ST_FAIL : ST_OK;
}

struct input {
  const char *name;
  int fd = -1;
  uint64_t size = 0;
};

// Opens both files and takes their sizes, which must be known and equal; false, said, if not.
bool openpair(input &a, input &b, const char *format) {
  for (input *f : {&a, &b}) {
    f->fd = xopen(f->name, O_RDONLY);
    if (f->fd < 0) fatalerrno(f->name);
  }
  for (input *f : {&a, &b}) {
    int64_t size = xpositioned(f->fd) && xsizetold(f->fd) ? xsize(f->fd) : -1;
    if (size < 0) {
      say("%s: --format %s needs its size first: a regular file or a block device\n", f->name,
          format);
      return false;
    }
    // Measuring the size left the file at its end.
    if (!xseek(f->fd, 0)) {
      sayerrno(f->name);
      return false;
    }
    f->size = (uint64_t)size;
    posix_fadvise(f->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (a.size == b.size) return true;
  say("%s: %" PRIu64 " bytes, %s: %" PRIu64 " bytes: --format %s needs two files of the same "
      "size (octamend never grows or cuts a file)\n",
      a.name, a.size, b.name, b.size, format);
  return false;
}

// Reads the next n bytes of both files from the current positions; false, said, when a read
// failed or a file ended early, which means it changed while it was read.
bool readboth(input &a, input &b, unsigned char *ba, unsigned char *bb, size_t n) {
  for (auto [f, buf] : {std::make_pair(&a, ba), std::make_pair(&b, bb)}) {
    int64_t r = xread(f->fd, buf, n);
    if (r < 0) {
      sayerrno(f->name);
      return false;
    }
    if ((size_t)r < n) {
      say("%s: ended before its %" PRIu64 " bytes: it changed while it was read\n", f->name,
          f->size);
      return false;
    }
  }
  return true;
}

// The first 16 MiB of both files, read a window at a time: the bytes [base, base + have) of
// each.
struct frontwindow {
  std::vector<unsigned char> a = std::vector<unsigned char>(BLOCK + IPSMAXRECORD + 1),
                             b = std::vector<unsigned char>(BLOCK + IPSMAXRECORD + 1);
  uint64_t base = 0;
  size_t have = 0;
};

// Makes the window hold the bytes from offset i up to where a record that starts there can reach
// (to at most end), and the byte before i, where a record at the end mark's offset starts. False,
// said, when a read failed.
bool holdfrom(input &a, input &b, frontwindow &w, uint64_t i, uint64_t end) {
  if (w.base + w.have >= std::min<uint64_t>(end, i + IPSMAXRECORD)) return true;
  uint64_t keep = i > 0 ? i - 1 : 0;
  size_t kept = (size_t)(w.base + w.have - keep);
  memmove(w.a.data(), w.a.data() + (w.have - kept), kept);
  memmove(w.b.data(), w.b.data() + (w.have - kept), kept);
  w.base = keep;
  w.have = kept;
  size_t n = (size_t)std::min<uint64_t>(w.a.size() - kept, end - (keep + kept));
  if (!readboth(a, b, w.a.data() + kept, w.b.data() + kept, n)) return false;
  w.have += n;
  return true;
}

// The records of what differs in the first front bytes, appended to o.
bool ipsrecords(input &a, input &b, uint64_t front, sink &o) {
  frontwindow w;
  for (uint64_t i = 0; i < front;) {
    if (!holdfrom(a, b, w, i, front)) return false;
    const unsigned char *x = w.a.data(), *y = w.b.data();
    size_t at = (size_t)(i - w.base), eq = equalrun(x + at, y + at, w.have - at);
    // Past equal bytes the window is made to hold what a record from there on reaches.
    if (eq > 0) {
      i += eq;
      continue;
    }
    size_t from = i == IPSEOF ? at - 1 : at;
    size_t end = stretchend(x, y, at, w.have, IPSGAP, IPSMAXRECORD - (at - from));
    appendipsrecord(o.buf, (uint32_t)(w.base + from), y + from, end - from);
    i = w.base + end;
  }
  return true;
}

// The IPS patch: records of what differs in the first 16 MiB, held until the rest of the files
// is known to be equal, since nothing is written when it is not.
int diffips(input &a, input &b) {
  uint64_t front = std::min<uint64_t>(a.size, IPSLIMIT);
  sink o;
  o.buf = "PATCH";
  if (!ipsrecords(a, b, front, o)) return ST_FAIL;
  std::vector<unsigned char> ra(BLOCK), rb(BLOCK);
  for (uint64_t at = front; at < a.size;) {
    size_t n = (size_t)std::min<uint64_t>(BLOCK, a.size - at);
    if (!readboth(a, b, ra.data(), rb.data(), n)) return ST_FAIL;
    size_t eq = equalrun(ra.data(), rb.data(), n);
    if (eq < n) {
      say("%s: differs from %s at %s, at or past 16 MiB, where IPS offsets cannot reach\n", b.name,
          a.name, patchoffset(at + eq).c_str());
      return ST_FAIL;
    }
    at += n;
  }
  o.buf += "EOF";
  flush(o);
  return o.failed ? ST_FAIL : ST_OK;
}

// The BPS patch, written as the files are read: source reads for equal bytes, target reads for
// the others; then the CRCs of both files and of the patch.
int diffbps(input &a, input &b) {
  sink o;
  o.buf = "BPS1";
  appendbpsnumber(o.buf, a.size);
  appendbpsnumber(o.buf, b.size);
  appendbpsnumber(o.buf, 0);
  std::vector<unsigned char> ba(BLOCK), bb(BLOCK);
  uint32_t crca = 0, crcb = 0;
  uint64_t equal = 0; // equal bytes not yet written as a source read
  for (uint64_t at = 0; at < a.size;) {
    size_t n = (size_t)std::min<uint64_t>(BLOCK, a.size - at);
    const unsigned char *x = ba.data(), *y = bb.data();
    if (!readboth(a, b, ba.data(), bb.data(), n)) return ST_FAIL;
    crca = crc32of(crca, x, n);
    crcb = crc32of(crcb, y, n);
    for (size_t i = 0; i < n;) {
      size_t eq = equalrun(x + i, y + i, n - i);
      equal += eq;
      i += eq;
      if (i == n) break;
      size_t end = stretchend(x, y, i, n, BPSGAP, n);
      if (equal) appendbpsaction(o.buf, 0, equal);
      equal = 0;
      appendbpsaction(o.buf, 1, end - i);
      o.buf.append((const char *)y + i, end - i);
      spill(o);
      i = end;
    }
    at += n;
  }
  if (equal) appendbpsaction(o.buf, 0, equal);
  appendle32(o.buf, crca);
  appendle32(o.buf, crcb);
  flush(o);
  appendle32(o.buf, o.crc);
  flush(o);
  return o.failed ? ST_FAIL : ST_OK;
}

} // namespace

int makeimport(const char *patchname, const char *filename) {
  if (!outputopen()) return ST_FAIL;
  std::string patch;
  if (!readall(patchname, patch)) return ST_FAIL;
  int fd = xopen(filename, O_RDONLY);
  if (fd < 0) fatalerrno(filename);
  heldfd held(fd);
  int64_t size = xsize(fd);
  if (size < 0) {
    sayerrno(filename);
    return ST_FAIL;
  }
  const unsigned char *p = (const unsigned char *)patch.data();
  switch (patchkindof(p, patch.size())) {
  case PK_IPS:
    return importips(patch, patchname, filename, fd, (uint64_t)size);
  case PK_BPS:
    return importbps(patch, patchname, filename, fd, (uint64_t)size);
  default:
    say("%s: neither an IPS patch (it would start with PATCH) nor a BPS patch (BPS1)\n", patchname);
    return ST_FAIL;
  }
}

int makeformatdiff(const char *oldname, const char *newname) {
  if (!outputopen()) return ST_FAIL;
  const char *format = opts.diffformat == FORMAT_IPS ? "ips" : "bps";
  input a, b;
  a.name = oldname;
  b.name = newname;
  heldfd ha(-1), hb(-1);
  bool ok = openpair(a, b, format);
  ha.fd = a.fd;
  hb.fd = b.fd;
  if (!ok) return ST_FAIL;
  return opts.diffformat == FORMAT_IPS ? diffips(a, b) : diffbps(a, b);
}
