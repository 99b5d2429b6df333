// The target of an edit: opened in place or as the work copy, written, rolled back, abandoned.
#include <string>

#include <cerrno>
#include <fcntl.h>

#include "edit/edit.h"
#include "xio.h"

editglobals ed;

void opentarget(const char *path) {
  if (opts.backupmode) {
    ed.backupname = std::string(path) + (opts.restoremode ? ".p-new" : ".org");
    ed.targetname = std::string(path) + (opts.restoremode ? ".p-org" : ".new");
    ed.target = openworkcopy();
  } else {
    ed.targetname = path;
    ed.target = openlocked(path, O_RDWR);
  }
  if (ed.target >= 0) return;
  if (errno == EWOULDBLOCK) refuseinuse(ed.targetname.c_str());
  fatalerrno(ed.targetname.c_str());
}

writeresult writebytes(uint64_t offset, const unsigned char *b, int n, size_t *landed) {
  if (landed) *landed = 0;
  if (!xseek(ed.target, (int64_t)offset)) return WRITE_SEEKFAIL;
  return xwrite(ed.target, b, (size_t)n, landed) ? WRITE_OK : WRITE_FAIL;
}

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
  if (p.occ > 0 && ed.groupat.occ == p.occ && ed.groupat.e == pd.seqs[(size_t)p.e->seqno].first)
    return ed.group[(size_t)p.k];
  return entryat(p);
}

// Reverses the first n entries of the list in place, the rest staying linked behind them, and
// returns the new first entry; reversing again gives the list back.
static patchdata *reversed(patchdata *head, int64_t n) {
  patchdata *rest = head;
  for (int64_t i = 0; i < n && rest; i++) rest = rest->next;
  patchdata *prev = rest;
  for (patchdata *e = head; e != rest;) {
    patchdata *next = e->next;
    e->next = prev;
    prev = e;
    e = next;
  }
  return prev;
}

// Puts back, last first, what was written in the further occurrences of q that come before stop.
// last is q's last entry in the reversed list, so that its next pointers lead back through the
// sequence's elements.
static void putbackmore(const sequence &q, patchdata *last, const place &stop) {
  int64_t length = 0;
  for (const patchdata *e = last; e && e->seqno == last->seqno; e = e->next) length++;
  bool inside = stop.occ > 0 && stop.e->seqno == last->seqno;
  int64_t upto = inside ? stop.occ : (int64_t)q.more.size();
  for (int64_t occ = upto; occ >= 1; occ--) {
    int64_t before = inside && occ == upto ? stop.k : length; // its elements before stop
    int64_t k = length - 1;
    for (patchdata *e = last; k >= 0; e = e->next, k--) {
      if (k >= before) continue;
      patchdata d = placed(place{e, occ, k});
      if (d.written) putback(&d, d.size);
    }
  }
}

// Entries are put back in the reverse order of writing, so overlapping entries get back the bytes
// from before the run; a failure on one entry does not keep the others from being put back. The
// list is walked backwards by reversing it in place and back, and nothing is allocated: this also
// runs when memory has run out.
static void putbackbefore(int64_t f, const patchdata *failed, int partlen) {
  if (failed && partlen > 0) putback(failed, partlen);
  place stop = firstplace();
  for (int64_t n = 0; n < f && stop.e; n++) nextplace(stop);
  // The list entries before stop; a further occurrence comes after all of its sequence's own.
  const patchdata *end = stop.occ > 0 ? pd.seqs[(size_t)stop.e->seqno].last->next : stop.e;
  int64_t count = 0;
  for (const patchdata *e = pd.datatop; e != end; e = e->next) count++;
  patchdata *last = reversed(pd.datatop, count);
  int64_t n = 0;
  for (patchdata *e = last; n < count; e = e->next, n++) {
    if (const sequence *q = furtherafter(e)) putbackmore(*q, e, stop);
    if (e->written) putback(e, e->size);
  }
  reversed(last, count);
  // What was put back must reach the disk as surely as what it undoes.
  if (!opts.backupmode && !xsync(ed.target)) putbackfailed("write");
}

void rollback(int64_t f, const patchdata *failed, int partlen) {
  report().rollingback(true);
  putbackbefore(f, failed, partlen);
  report().rollingback(false);
  abortedit();
}

void abortedit() {
  msgs.atfailure = nullptr;
  windowclose();
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  if (opts.backupmode && !opts.dryrun) removeworkcopy();
  quit(ST_FAIL);
}

// The places the walk is done with: those before where it stands, or before where the open batch
// began, since none of the batch's writes is made yet.
static int64_t settled() {
  return ed.batch.on ? ed.batch.start.n : ed.at;
}

static bool anywrittenbefore(int64_t f) {
  int64_t n = 0;
  for (place p = firstplace(); p.e && n < f; nextplace(p), n++)
    if (placed(p).written) return true;
  return false;
}

// A failure met outside the walk, such as memory running out: the batch not made is dropped, the
// reason said, and what was written put back in place; a work copy is dropped.
static void undoedit(const char *why) {
  int64_t f = settled();
  batchdrop();
  noteerror(ERR_MEMORY, nullptr, 0, why);
  if (!opts.backupmode && anywrittenbefore(f)) rollback(f, nullptr, 0);
  abortedit();
}

void interruptedit(int sig) {
  msgs.atfailure = nullptr;
  int64_t f = settled();
  batchdrop();
  if (anywrittenbefore(f)) {
    report().rollingback(true);
    putbackbefore(f, nullptr, 0);
    report().rollingback(false);
  }
  windowclose();
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  endbysignal(sig);
}

// In place, a terminating signal is only noted while the edit is under way, and the walk acts on
// it between entries and at the prompt; turned off, a signal that came since the walk last looked
// is acted on while the target is still open. A -B run needs none of this: a signal takes the work
// copy with it and leaves the file as it was.
void guardedit(bool on) {
  if (on) {
    msgs.atfailure = undoedit;
    if (!opts.backupmode) defersignals(true);
    return;
  }
  msgs.atfailure = nullptr;
  if (opts.backupmode) return;
  if (int sig = defersignals(false)) interruptedit(sig);
}
