// The target of an edit: opened in place or as the work copy, written, rolled back, abandoned.
#include <string>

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
    ed.target = xopen(path, O_RDWR);
  }
  if (ed.target < 0) fatalerrno(ed.targetname.c_str());
}

writeresult writevalue(uint64_t offset, value_t v, int n, size_t *landed) {
  unsigned char b[MAXWIDTH];
  encodele(b, v, n);
  if (landed) *landed = 0;
  if (!xseek(ed.target, (int64_t)offset)) return WRITE_SEEKFAIL;
  return xwrite(ed.target, b, (size_t)n, landed) ? WRITE_OK : WRITE_FAIL;
}

// Puts back n bytes of an entry's old value, saying why when it cannot.
static void putback(const patchdata *e, int n) {
  writeresult r = writevalue(e->offset, expected(e), n);
  if (r == WRITE_SEEKFAIL)
    say("seek error. file (%s)\n", ed.targetname.c_str());
  else if (r == WRITE_FAIL)
    say("write error. file (%s)\n", ed.targetname.c_str());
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

// Entries are put back in the reverse order of writing, so overlapping entries get back the bytes
// from before the run; a failure on one entry does not keep the others from being put back. The
// list is walked backwards by reversing it in place and back, since this also runs when memory
// has run out.
static void putbackbefore(int64_t f, const patchdata *failed, int partlen) {
  if (failed && partlen > 0) putback(failed, partlen);
  patchdata *last = reversed(pd.datatop, f);
  int64_t n = 0;
  for (patchdata *e = last; n < f && e; e = e->next, n++)
    if (e->written) putback(e, e->size);
  reversed(last, f);
}

void rollback(int64_t f, const patchdata *failed, int partlen) {
  say("Back to original ...");
  putbackbefore(f, failed, partlen);
  say("\n");
  abortedit();
}

void abortedit() {
  msgs.atfailure = nullptr;
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  if (opts.backupmode) removeworkcopy();
  quit(ST_FAIL);
}

static bool anywritten() {
  for (const patchdata *e = pd.datatop; e; e = e->next)
    if (e->written) return true;
  return false;
}

// A failure met outside the walk, such as memory running out: the batch not made is dropped, the
// reason said, and what was written put back in place; a work copy is dropped.
static void undoedit(const char *why) {
  batchdrop();
  say("%s", why);
  if (!opts.backupmode && anywritten()) rollback(pd.datacnt, nullptr, 0);
  abortedit();
}

void interruptedit(int sig) {
  msgs.atfailure = nullptr;
  batchdrop();
  if (anywritten()) {
    say("Back to original ...");
    putbackbefore(pd.datacnt, nullptr, 0);
    say("\n");
  }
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
