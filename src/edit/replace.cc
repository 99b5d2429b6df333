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
  if (ed.groupat.e != q.first || ed.groupat.occ != p.occ) {
    ed.groupat = place{q.first, p.occ, 0};
    clonegroup(ed.groupat, ed.group);
  }
  return &ed.group[(size_t)p.k];
}

// Moves the walk on one place; a further occurrence left behind keeps what was written in it.
static void advance(walkstate &w) {
  if (w.p.occ > 0 && w.p.e == pd.seqs[(size_t)w.p.e->seqno].last) {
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

// The location holds neither value: in place, what was written is put back; a work copy is
// dropped. Returns only when an open batch failed and the walk was set back.
static void mismatch(walkstate &w, value_t cur) {
  if (!batchclose(w)) return;
  reportplace(OUT_MISMATCH, w.e, cur);
  if (opts.backupmode || w.bytecount == 0) abortedit();
  rollback(w.n, nullptr, 0);
}

// A dry run reports the mismatch and goes on, to check every group.
static void drymismatch(walkstate &w, value_t cur) {
  reportplace(OUT_MISMATCH, w.e, cur);
  advance(w);
}

// Writes one entry at once. A failed write ends the run: in place, what this run wrote is put
// back, so a failed write never leaves the file half patched.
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
  if (opts.backupmode || (w.bytecount == 0 && landed == 0)) abortedit();
  rollback(w.n, e, (int)landed);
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
  if (opts.dryrun) dryoverlay(e, &cur);
  if (cur == put || keepsvalue(e)) {
    reportplace(OUT_ALREADY, e, cur);
    return advance(w);
  }
  if (cur != want && !anyvalue(e)) return opts.dryrun ? drymismatch(w, cur) : mismatch(w, cur);
  if (anyvalue(e)) keepfound(w.p, e, cur);
  if (w.bytecount == 0 && opts.backupmode && !opts.dryrun) copybackup();
  if (opts.dryrun)
    drywrite(e, put);
  else if (!batchadd(e, put, cur))
    writenow(w, put, cur);
  unsigned char b[MAXWIDTH];
  encodeval(b, put, e->size, e->bigend);
  if (!opts.backupmode) windowwrite(e->offset, b, e->size);
  w.bytecount += e->size;
  e->written = !opts.dryrun;
  reportplace(OUT_WRITTEN, e, cur);
  advance(w);
}

// One step of the walk; false once every entry has been handled and every batch written.
static bool walkstep(walkstate &w) {
  ed.at = w.n;
  if (msgs.caught) interruptedit(msgs.caught);
  if (!w.p.e) return !batchclose(w);
  w.e = entryof(w.p);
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

// A write that the kernel took but the file system could not make shows only when the file is
// synced or closed. In place that is a failed write like any other: everything this run wrote is
// put back before any count is said.
static void commitinplace(const walkstate &w) {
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

// Syncs and closes, says the count, and exchanges the file with its work copy.
static int finishedit(const walkstate &w) {
  const char *path = ed.path.c_str();
  if (!opts.backupmode && w.bytecount > 0) commitinplace(w);
  ed.bytecount = w.bytecount;
  bool synced = !opts.backupmode || ed.bytecount == 0 || xsync(ed.target);
  if (!synced) {
    std::string text = ed.targetname + ": " + strerror(errno) + "\n";
    noteerror(ERR_COPY, ed.targetname.c_str(), errno, text.c_str());
  }
  windowclose();
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  int status = w.status;
  rep.bytes = ed.bytecount;
  report().finished(ed.bytecount);
  if (ed.bytecount == 0) {
    if (opts.backupmode) removeworkcopy();
    return status;
  }
  if (opts.backupmode && !swapbackup(path, synced)) status = ST_FAIL;
  return status;
}

int replacefile(const char *path) {
  // Called on its own, the pass takes the lock the file run otherwise took for it.
  ed.path = lk.handedover ? path : lockfile(path);
  lk.handedover = false;
  path = ed.path.c_str();
  ed.source = openlocked(path, O_RDONLY);
  if (ed.source < 0) fatalerrno(path);
  // A dry run opens nothing for writing and gathers no writes.
  if (!opts.dryrun) opentarget(path);
  guardedit(true);
  // The file of -B is never written, and a dry run writes nothing.
  windowopen(ed.source, opts.backupmode || opts.dryrun);
  ed.batch = batchstate();
  // Batches write by position, which only a regular file or a block device takes as asked.
  ed.batch.exact = !ed.positioned || opts.dryrun;
  ed.groupat = place{};
  ed.prompting = !opts.noconfirm && !opts.dryrun;
  walkstate w{firstplace(), nullptr, 0, 0, 0, ST_OK};
  while (walkstep(w)) {
  }
  ed.at = w.n;
  guardedit(false);
  if (!opts.dryrun) return finishedit(w);
  windowclose();
  xclose(ed.source);
  ed.source = -1;
  ed.bytecount = rep.bytes = w.bytecount;
  return dryfinish(w.status | sg.searcherr);
}
