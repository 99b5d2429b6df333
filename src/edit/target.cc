// The target of an edit: opened in place or as the work copy, written, rolled back, abandoned.
#include <string>
#include <vector>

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

// Entries are put back in the reverse order of writing, so overlapping entries get back the
// bytes from before the run; a failure on one entry does not keep the others from being put back.
void rollback(int64_t f, const patchdata *failed, int partlen) {
  say("Back to original ...");
  std::vector<patchdata *> done;
  patchdata *e = pd.datatop;
  for (int64_t n = 0; n < f && e; n++, e = e->next)
    if (e->written) done.push_back(e);
  if (failed && partlen > 0) putback(failed, partlen);
  for (auto it = done.rbegin(); it != done.rend(); ++it) putback(*it, (*it)->size);
  say("\n");
  abortedit();
}

void abortedit() {
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  if (opts.backupmode) removeworkcopy();
  quit(ST_FAIL);
}
