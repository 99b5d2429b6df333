// The edit in place: the file written where it stands, and everything written put back when the
// edit cannot finish; and what every target shares, the write of one entry.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "edit/edit.h"
#include "xio.h"

editglobals ed;

// A write of the rollback failed: said, and the rollback goes on with the other entries.
static void putbackfailed(const char *what) {
  std::string text = std::string(what) + " error. file (" + ed.targetname + ")\n";
  noteerror(ERR_PUTBACK, ed.targetname.c_str(), errno, text.c_str());
}

// Puts back the first n bytes of an entry's old value, saying why when it cannot.
static void putback(const patchdata *e, int n) {
  unsigned char b[MAXWIDTH];
  encodeval(b, expected(e), e->size, e->bigend);
  writeresult r = writebytes(e->offset, b, n);
  if (r != WRITE_OK) putbackfailed(r == WRITE_SEEKFAIL ? "seek" : "write");
}

// The entry at a place as the walk last saw it: a further occurrence's group the walk is still
// in holds its written flags in ed.group.
static patchdata placed(const place &p) {
  if (p.occ > 0 && ed.groupat.occ == p.occ && ed.groupat.e == pd.seqs[(size_t)p.e->seqno].first())
    return ed.group[(size_t)p.k];
  return entryat(p);
}

// Puts back, last first, what was written in the further occurrences of q that come before stop;
// last is q's last entry, and its elements lie back to back before it.
static void putbackmore(const sequence &q, const patchdata *last, const place &stop) {
  int64_t length = last - q.first() + 1;
  bool inside = stop.occ > 0 && stop.e->seqno == last->seqno;
  int64_t upto = inside ? stop.occ : (int64_t)q.more.size();
  for (int64_t occ = upto; occ >= 1; occ--) {
    int64_t before = inside && occ == upto ? stop.k : length; // its elements before stop
    for (int64_t k = length - 1; k >= 0; k--) {
      if (k >= before) continue;
      patchdata d = placed(place{const_cast<patchdata *>(last - (length - 1 - k)), occ, k});
      if (d.written) putback(&d, d.size);
    }
  }
}

// Entries are put back in the reverse order of writing, so overlapping entries get back the bytes
// from before the run; a failure on one entry does not keep the others from being put back. The
// entries lie back to back in list order and are walked backwards, and nothing is allocated: this
// also runs when memory has run out.
static void putbackbefore(int64_t f, const patchdata *failed, int partlen) {
  if (failed && partlen > 0) putback(failed, partlen);
  place stop = firstplace();
  for (int64_t n = 0; n < f && stop.e; n++) nextplace(stop);
  // The list entries before stop; a further occurrence comes after all of its sequence's own.
  const patchdata *end = !stop.e        ? pd.store.end()
                         : stop.occ > 0 ? pd.seqs[(size_t)stop.e->seqno].last() + 1
                                        : stop.e;
  for (const patchdata *e = end; e != pd.store.begin();) {
    --e;
    if (const sequence *q = furtherafter(e)) putbackmore(*q, e, stop);
    if (e->written) putback(e, e->size);
  }
  // What was put back must reach the disk as surely as what it undoes.
  if (!xsync(ed.target)) putbackfailed("write");
}

// Puts back every entry written before index f, and partlen bytes of failed, then ends.
[[noreturn]] static void rollback(int64_t f, const patchdata *failed, int partlen) {
  report().rollingback(true);
  putbackbefore(f, failed, partlen);
  report().rollingback(false);
  abortedit();
}

void closeedit() {
  windowclose();
  ed.store = heldmap();
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
}

static bool anywrittenbefore(int64_t f) {
  int64_t n = 0;
  for (place p = firstplace(); p.e && n < f; nextplace(p), n++)
    if (placed(p).written) return true;
  return false;
}

// Writes one entry at once. A failed write ends the run through the target: in place, what this
// run wrote is put back, so a failed write never leaves the file half patched.
static void writenow(walkstate &w, value_t put, value_t cur) {
  patchdata *e = w.e;
  size_t landed = 0;
  unsigned char b[MAXWIDTH];
  encodeval(b, put, e->size, e->bigend);
  writeresult r = writebytes(e->offset, b, e->size, &landed);
  if (r == WRITE_OK) return;
  failure f;
  f.kind = r == WRITE_SEEKFAIL ? ERR_SEEK : ERR_WRITE;
  f.name = ed.targetname.c_str();
  f.err = errno;
  report().writefailed(verdict{OUT_WRITTEN, e, cur}, f);
  ed.tgt->fail(w, e, (int)landed);
}

void writeorgather(walkstate &w, value_t put, value_t cur) {
  if (!batchadd(w.e, put, cur)) writenow(w, put, cur);
}

namespace {

struct inplacetarget final : writetarget {
  void open(const char *path) override {
    ed.targetname = path;
    ed.target = openlocked(path, O_RDWR);
    if (ed.target >= 0) return;
    if (errno == EWOULDBLOCK) refuseinuse(path);
    fatalerrno(path);
  }
  bool prompts() const override { return true; }
  bool writesfile() const override { return true; }
  bool batches() const override { return true; }
  void seen(const patchdata *, value_t *) override {}
  bool put(walkstate &w, value_t put, value_t cur) override {
    writeorgather(w, put, cur);
    unsigned char b[MAXWIDTH];
    encodeval(b, put, w.e->size, w.e->bigend);
    windowwrite(w.e->offset, b, w.e->size);
    return true;
  }
  // Only the entries' own bytes are written, so that a byte between them that another process
  // changed meanwhile keeps its new value.
  bool writebatch(const std::vector<pending> &writes, uint64_t, uint64_t) override {
    return writeentries(writes);
  }
  void fail(const walkstate &w, const patchdata *failed, int partlen) override {
    if (w.bytecount == 0 && partlen == 0) abort();
    rollback(w.n, failed, partlen);
  }
  void undo(int64_t settled, const char *) override {
    if (anywrittenbefore(settled)) rollback(settled, nullptr, 0);
    abort();
  }
  void interrupt(int64_t settled, int sig) override {
    if (anywrittenbefore(settled)) {
      report().rollingback(true);
      putbackbefore(settled, nullptr, 0);
      report().rollingback(false);
    }
    closeedit();
    endbysignal(sig);
  }
  int finish(const walkstate &w) override;
  void abort() override {
    msgs.atfailure = nullptr;
    closeedit();
    quit(ST_FAIL);
  }
  // A terminating signal at a prompt or between writes puts back what was written.
  bool defers() const override { return true; }
};

// A write that the kernel took but the file system could not make shows only when the file is
// synced or closed. In place that is a failed write like any other: everything this run wrote is
// put back before any count is said.
void commit(const walkstate &w) {
  if (xsync(ed.target) && xclose(ed.target)) {
    ed.target = -1;
    return;
  }
  int err = errno;
  std::string text = ed.targetname + ": " + strerror(err) + "\n";
  noteerror(ERR_SYNC, ed.targetname.c_str(), err, text.c_str());
  if (fcntl(ed.target, F_GETFD) < 0) ed.target = xopen(ed.path.c_str(), O_RDWR);
  rollback(w.n, nullptr, 0);
}

int inplacetarget::finish(const walkstate &w) {
  if (w.bytecount > 0) commit(w);
  ed.bytecount = rep.bytes = w.bytecount;
  closeedit();
  report().finished(ed.bytecount);
  return w.status;
}

} // namespace

writetarget &inplace() {
  static inplacetarget t;
  return t;
}
