// The replace and restore pass: each group listed and confirmed, each location checked and
// written, a mismatch rolled back.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "edit/edit.h"
#include "xio.h"

// One whole line from standard input, up to a NUL byte and with trailing blanks cut; empty at
// the end of input. What was gathered for standard error goes out first, so the prompt is seen
// before the wait. Bytes are read one at a time, so that what follows the line stays in the input,
// and the wait ends when a terminating signal comes: in place the edit is then put back.
static std::string readanswer() {
  std::string line;
  char c;
  while (readorsignal(0, &c, 1) == 1 && c != '\n') line += c;
  if (msgs.caught) {
    report().prompt(false);
    interruptedit(msgs.caught);
  }
  line.resize(strlen(line.c_str()));
  while (!line.empty() && isspc((unsigned char)line.back())) line.pop_back();
  return line;
}

// The entry that stands at a place: the list entry itself, or its element of a further
// occurrence, whose group the walk holds in ed.group while it is in it.
static patchdata *entryof(const place &p) {
  if (!p.e || p.occ == 0) return p.e;
  const sequence &q = pd.seqs[(size_t)p.e->seqno];
  if (ed.groupat.e != q.first() || ed.groupat.occ != p.occ) {
    ed.groupat = place{q.first(), p.occ, 0};
    clonegroup(ed.groupat, ed.group);
  }
  return &ed.group[(size_t)p.k];
}

// Moves the walk on one place; a further occurrence left behind keeps what was written in it.
static void advance(walkstate &w) {
  if (w.p.occ > 0 && w.p.e == pd.seqs[(size_t)w.p.e->seqno].last()) {
    keepwritten(ed.groupat, ed.group);
    ed.groupat = place{};
  }
  nextplace(w.p);
  w.n++;
}

// Lists the group that starts at the walk's entry and, unless prompts are off, asks for it. The
// answer "a" turns prompts off; anything but "y" skips the group: false then, the walk past it.
static bool confirmgroup(walkstate &w) {
  w.lastgroup = w.e->groupno;
  int64_t count;
  printdata(w.e, &count);
  if (!ed.prompting) return true;
  report().prompt(true);
  std::string answer = readanswer();
  if (answer == "a") {
    ed.prompting = false;
    return true;
  }
  if (answer == "y") return true;
  report().skipped();
  for (int64_t i = 0; i < count; i++) {
    reportplace(OUT_SKIPPED, entryof(w.p), 0);
    advance(w);
  }
  return false;
}

// The location holds neither value: the target undoes the edit, or in a dry run the walk goes
// on, to check every group. Returns also when an open batch failed and the walk was set back.
static void mismatch(walkstate &w, value_t cur) {
  if (!batchclose(w)) return;
  reportplace(OUT_MISMATCH, w.e, cur);
  ed.tgt->fail(w, nullptr, 0);
  advance(w);
}

// Reads, judges, reports and writes the walk's entry, then moves the walk on.
static void editentry(walkstate &w) {
  patchdata *e = w.e;
  value_t want = expected(e), put = newvalue(e), cur;
  e->written = 0; // set anew each time the walk comes here: a failed batch brings it back
  if (readresult failed = readvalue(ed.source, e, &cur)) {
    reportplace(failed == READ_SEEKFAIL ? OUT_SEEKFAIL : OUT_READFAIL, e, 0);
    w.status = ST_FAIL;
    return advance(w);
  }
  ed.tgt->seen(e, &cur);
  if (cur == put || keepsvalue(e)) {
    reportplace(OUT_ALREADY, e, cur);
    return advance(w);
  }
  if (cur != want && !anyvalue(e)) return mismatch(w, cur);
  if (anyvalue(e)) keepfound(w.p, e, cur);
  e->written = ed.tgt->put(w, put, cur);
  w.bytecount += e->size;
  reportplace(OUT_WRITTEN, e, cur);
  advance(w);
}

// One step of the walk; false once every entry has been handled and every batch written.
static bool walkstep(walkstate &w) {
  ed.at = w.n;
  if (msgs.caught) interruptedit(msgs.caught);
  if (!w.p.e) return !batchclose(w);
  w.e = entryof(w.p);
  // As the check does, asks for the bytes of an entry some way ahead.
  constexpr ptrdiff_t AHEAD = 16;
  if (w.p.occ == 0 && pd.store.end() - w.e > AHEAD) prefetchvalue(w.e + AHEAD);
  if (w.e->notfound) {
    searchmissed(w.e);
    advance(w);
    return true;
  }
  if (batchfull(w.e) && !batchclose(w)) return true;
  batchopen(w);
  if (w.e->groupno != w.lastgroup && !confirmgroup(w)) return true;
  editentry(w);
  return true;
}

// The places the walk is done with: those before where it stands, or before where the open batch
// began, since none of the batch's writes is made yet.
static int64_t settled() {
  return ed.batch.on ? ed.batch.start.n : ed.at;
}

// A failure met outside the walk, such as memory running out: the batch not made is dropped, the
// reason said, and the target undoes what was done.
static void undoedit(const char *why) {
  int64_t f = settled();
  batchdrop();
  noteerror(ERR_MEMORY, nullptr, 0, why);
  ed.tgt->undo(f, why);
}

void interruptedit(int sig) {
  msgs.atfailure = nullptr;
  int64_t f = settled();
  batchdrop();
  ed.tgt->interrupt(f, sig);
  quit(ST_FAIL); // not reached: no target returns from interrupt()
}

// A terminating signal is only noted while an edit that defers it is under way, and the walk acts
// on it between entries and at the prompt; turned off, a signal that came since the walk last
// looked is acted on while the target is still open.
void guardedit(bool on) {
  if (on) {
    msgs.atfailure = undoedit;
    if (ed.tgt->defers()) defersignals(true);
    return;
  }
  msgs.atfailure = nullptr;
  if (!ed.tgt->defers()) return;
  if (int sig = defersignals(false)) interruptedit(sig);
}

// The target is chosen once, here, for the run's options, and opened.
void opentarget(const char *path) {
  ed.tgt = opts.dryrun       ? &dryrun()
           : opts.backupmode ? &workcopy()
           : opts.output     ? &newfile()
                             : &inplace();
  ed.tgt->open(path);
}

int replacefile(const char *path) {
  // Called on its own, the pass takes the lock the file run otherwise took for it; a dry run
  // writes nothing and takes none, nor does -o, which only reads the file.
  bool held = locked() && lk.name == path;
  ed.path = opts.dryrun || opts.output || held ? path : lockfile(path);
  path = ed.path.c_str();
  ed.source = openlocked(path, O_RDONLY);
  if (ed.source < 0) fatalerrno(path);
  opentarget(path);
  guardedit(true);
  // A file that this run never writes is read through a view of it.
  windowopen(ed.source, !ed.tgt->writesfile());
  ed.batch = batchstate();
  // Batches write by position, which only a regular file or a block device takes as asked.
  ed.batch.exact = !ed.positioned || !ed.tgt->batches();
  if (ed.tgt->writesfile() && !ed.batch.exact) batchmap();
  ed.groupat = place{};
  ed.prompting = !opts.noconfirm && ed.tgt->prompts();
  walkstate w{firstplace(), nullptr, 0, 0, 0, ST_OK};
  while (walkstep(w)) {
  }
  ed.at = w.n;
  guardedit(false);
  return ed.tgt->finish(w);
}
