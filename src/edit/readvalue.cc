// The edit's own I/O: current values read from the source through a view of it or a read-ahead
// window, and the bytes written to the target.
#include <sys/stat.h>

#include "edit/edit.h"
#include "xio.h"

// A window of 16 KiB from a 4 KiB boundary serves entries that lie close together with one read.
// Entries that lie far apart get a short window each instead, from a 64-byte boundary: a whole
// one would copy 16 KiB for every value.
static constexpr int64_t WINSIZE = 16384;
static constexpr int64_t WINALIGN = 4096;
static constexpr int64_t SHORTSIZE = 512;
static constexpr int64_t SHORTALIGN = 64;

// Compared as distances from the window's start, which cannot pass the top of the range the way
// an end offset near 2^63 or 2^64 would.
bool inwindow(const patchdata *e) {
  uint64_t start = (uint64_t)ed.winstart, len = (uint64_t)ed.winlen;
  return e->offset >= start && e->offset - start <= len &&
         len - (e->offset - start) >= (uint64_t)e->size;
}

// A file holds at most INT64_MAX bytes, so a place whose bytes reach past that lies where no
// position of any file can be, just as one from 2^63 on does: its seek fails.
static bool reachable(const patchdata *e) {
  return e->offset <= (uint64_t)INT64_MAX - (uint64_t)e->size;
}

void windowdrop() {
  ed.winstart = ed.winlen = 0;
}

void windowopen(int fd, bool unwritten) {
  windowdrop();
  ed.positioned = xpositioned(fd);
  ed.view = unwritten ? heldview(fd) : heldview();
}

void windowclose() {
  ed.view = heldview();
}

void windowwrite(uint64_t offset, const unsigned char *b, int n) {
  for (int i = 0; i < n; i++) {
    uint64_t at = offset + (uint64_t)i - (uint64_t)ed.winstart;
    if (offset + (uint64_t)i >= (uint64_t)ed.winstart && at < (uint64_t)ed.winlen)
      ed.window[(size_t)at] = b[i];
  }
}

// A window that served no entry but the one it was read for tells that the entries lie far apart,
// so the next one is short; one that served more tells that they lie close, so the next is whole.
static void windowfill(int fd, const patchdata *e) {
  bool far = ed.winlen > 0 && ed.winserved <= 1;
  int64_t size = far ? SHORTSIZE : WINSIZE, align = far ? SHORTALIGN : WINALIGN;
  ed.window.resize((size_t)WINSIZE);
  int64_t start = (int64_t)e->offset & ~(align - 1);
  int64_t n = xpread(fd, ed.window.data(), (size_t)size, start);
  ed.winstart = start;
  ed.winlen = n > 0 ? n : 0;
  ed.winserved = 0;
}

// Whether the file behind fd holds e's bytes whole now; false too when it cannot tell.
static bool holds(int fd, const patchdata *e) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size >= 0 && e->offset <= (uint64_t)st.st_size &&
         (uint64_t)e->size <= (uint64_t)st.st_size - e->offset;
}

// Anything the window cannot serve whole is read on its own, exactly as asked, so that a failure
// belongs to the entry that met it; so is everything of a file that is positioned by seeking,
// such as a character device that would put every read at the same place.
// Entries scattered over a large file cost a call each through any window; a view costs a page
// fault for each part of the file first touched. Where a fault says that the file no longer holds
// an entry's bytes, the view goes, and the entry is read by a call, which tells why.
// In place, the mapping that batches store into serves as the view: the stores show in it at once.
static bool viewvalue(int fd, const patchdata *e, value_t *cur) {
  unsigned char b[MAXWIDTH];
  bool mapped = !ed.view.p && ed.store.reads;
  const unsigned char *view = mapped ? ed.store.p : ed.view.p;
  size_t len = mapped ? ed.store.len : ed.view.len;
  if (!view || e->offset > len || (size_t)e->size > len - e->offset) return false;
  if (!xviewread(view, e->offset, b, (size_t)e->size)) {
    windowclose();
    ed.store.reads = false;
    return false;
  }
  // A file cut short within a page shows zeros in the view past its new end, without a fault, so
  // a place that ends in a zero byte may lie past that end in part or whole. The file's size,
  // taken after the copy, tells: a place it still holds was read as it stands; else the place is
  // read by a call, which says why. Other values need no check, being no zeros of a cut.
  *cur = decodeval(b, e->size, e->bigend);
  return b[e->size - 1] != 0 || holds(fd, e);
}

// A hint only: the processor fetches the bytes while it works on the entries before, and drops
// the hint where the page is not mapped yet. Nothing is read, so no fault can come of it. In
// place, the bytes are fetched to be written too.
void prefetchvalue(const patchdata *e) {
  if (ed.view.p && e->offset < ed.view.len)
    __builtin_prefetch(ed.view.p + e->offset);
  else if (!ed.view.p && ed.store.reads && e->offset < ed.store.len)
    __builtin_prefetch(ed.store.p + e->offset, 1);
}

readresult readvalue(int fd, const patchdata *e, value_t *cur) {
  if (!reachable(e)) return READ_SEEKFAIL;
  if (viewvalue(fd, e, cur)) return READ_OK;
  if (ed.positioned && !inwindow(e)) windowfill(fd, e);
  if (inwindow(e)) {
    ed.winserved++;
    *cur = decodeval(&ed.window[(size_t)((int64_t)e->offset - ed.winstart)], e->size, e->bigend);
    return READ_OK;
  }
  unsigned char b[MAXWIDTH];
  if (!xseek(fd, (int64_t)e->offset)) return READ_SEEKFAIL;
  if (xread(fd, b, (size_t)e->size) != e->size) return READ_FAIL;
  *cur = decodeval(b, e->size, e->bigend);
  return READ_OK;
}

writeresult writebytes(uint64_t offset, const unsigned char *b, int n, size_t *landed) {
  if (landed) *landed = 0;
  if (!xseek(ed.target, (int64_t)offset)) return WRITE_SEEKFAIL;
  return xwrite(ed.target, b, (size_t)n, landed) ? WRITE_OK : WRITE_FAIL;
}
