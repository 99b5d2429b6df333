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

// The entry at a place as the walk last saw it: a further occurrence's group the walk is still
// in holds its written flags in ed.group.
static patchdata placed(const place &p) {
  if (p.occ > 0 && ed.groupat.occ == p.occ && ed.groupat.e == pd.seqs[(size_t)p.e->seqno].first)
    return ed.group[(size_t)p.k];
  return entryat(p);
}

// What was written before a place, in order: single entries, and runs of further occurrences of
// one sequence, so that this list stays no longer than the entry list.
struct writtenrun {
  patchdata *e;     // an entry, or the first entry of the sequence whose occurrences these are
  int64_t from, to; // 0, 0 for an entry; the occurrences from..to otherwise
  int64_t tail;     // the elements of occurrence to that come before the place
};

static std::vector<writtenrun> writtenbefore(int64_t f) {
  std::vector<writtenrun> runs;
  place p = firstplace();
  for (int64_t n = 0; n < f && p.e; n++, nextplace(p)) {
    if (p.occ == 0) {
      if (p.e->written) runs.push_back({p.e, 0, 0, 0});
      continue;
    }
    if (p.k == 0) {
      writtenrun *r = runs.empty() ? nullptr : &runs.back();
      if (r && r->to == p.occ - 1 && r->e == p.e)
        r->to = p.occ;
      else
        runs.push_back({p.e, p.occ, p.occ, 0});
    }
    runs.back().tail = p.k + 1;
  }
  return runs;
}

// Puts back the written elements among the first count of one occurrence, last first.
static void putbackoccurrence(patchdata *first, int64_t occ, int64_t count) {
  std::vector<patchdata> group;
  for (place p{first, occ, 0}; p.e && p.occ == occ && p.k < count; nextplace(p))
    group.push_back(placed(p));
  for (auto it = group.rbegin(); it != group.rend(); ++it)
    if (it->written) putback(&*it, it->size);
}

// Entries are put back in the reverse order of writing, so overlapping entries get back the
// bytes from before the run; a failure on one entry does not keep the others from being put back.
void rollback(int64_t f, const patchdata *failed, int partlen) {
  say("Back to original ...");
  std::vector<writtenrun> runs = writtenbefore(f);
  if (failed && partlen > 0) putback(failed, partlen);
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->to == 0) putback(it->e, it->e->size);
    for (int64_t occ = it->to; occ >= it->from && occ > 0; occ--)
      putbackoccurrence(it->e, occ, occ == it->to ? it->tail : INT64_MAX);
  }
  // What was put back must reach the disk as surely as what it undoes.
  if (!xsync(ed.target)) say("write error. file (%s)\n", ed.targetname.c_str());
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
