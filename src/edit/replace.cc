// The replace and restore pass: each group listed and confirmed, each location checked and
// written, a mismatch rolled back.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "xio.h"

// One whole line from standard input, trailing blanks cut; empty at the end of input. What was
// gathered for standard error goes out first, so the prompt is seen before the wait.
static std::string readanswer() {
  flushsay();
  char *line = nullptr;
  size_t cap = 0;
  std::string answer;
  if (getline(&line, &cap, stdin) > 0) {
    cutspc(line);
    answer = line;
  }
  free(line);
  return answer;
}

// Without prompts, writes are gathered into batches, each made in one write of the stretch it
// covers, and what the batch's entries say is held back until that write is made. A batch that
// cannot be written is undone, and the walk goes back to where it began and goes on one write an
// entry, which meets the failure at the entry that owns it, with the output it gives there.
namespace {

constexpr size_t MAXBATCH = 4096;   // entries
constexpr uint64_t MAXSPAN = 65536; // bytes from a batch's first written byte to its last
constexpr size_t MAXHELD = 1 << 18; // bytes of output held back

struct pending {
  patchdata *e;
  uint32_t put, old; // the new value, and what the location held before it
};

// Where the walk stands: the entry, its index, the group it belongs to, and what was done so far.
struct walkstate {
  patchdata *e;
  int64_t n, lastgroup, bytecount;
  int status;
};

struct batch {
  bool on = false;    // a batch is open: output held since outmark
  bool exact = false; // a batch failed: from here every write is made at once
  walkstate start{};
  size_t outmark = 0;
  std::vector<pending> writes;
  uint64_t lo = 0, hi = 0; // the stretch the writes lie in
};

void tobytes(unsigned char *b, uint32_t v, int n) {
  for (int i = 0; i < n; i++) b[i] = (unsigned char)(v >> (8 * i));
}

// Makes the batch's writes in one write of the stretch they lie in, the bytes between them read
// from the target as they stand; false when any part of that fell short.
bool writebatch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi) {
  if (writes.empty()) return true;
  std::vector<unsigned char> span((size_t)(hi - lo));
  if (xpread(ed.target, span.data(), span.size(), (int64_t)lo) != (int64_t)span.size())
    return false;
  for (const pending &w : writes) tobytes(&span[(size_t)(w.e->offset - lo)], w.put, w.e->size);
  return xpwrite(ed.target, span.data(), span.size(), (int64_t)lo) == (int64_t)span.size();
}

} // namespace

static batch bt;

// A batch is closed before entry e when it holds enough, when e would stretch its writes too far,
// and, in place, before the window is read again past writes that are not made yet.
static bool batchfull(const patchdata *e, bool inplace) {
  if (saymark() - bt.outmark > MAXHELD) return true;
  if (bt.writes.empty()) return false;
  uint64_t lo = std::min(bt.lo, e->offset), hi = std::max(bt.hi, e->offset + (uint64_t)e->size);
  return bt.writes.size() >= MAXBATCH || hi - lo > MAXSPAN || (inplace && !inwindow(e));
}

// Opens a batch where the walk stands, once prompts are over.
static void openbatch(const walkstate &w) {
  if (bt.on || bt.exact || !opts.noconfirm) return;
  bt.on = true;
  bt.start = w;
  sayhold(true);
  bt.outmark = saymark();
}

// Makes the open batch's writes and lets its output go. When that fails, the batch is undone in
// the reverse order of its writes, its output is taken back, and the walk is set back to where
// the batch began; false then.
static bool closebatch(walkstate &w) {
  if (!bt.on) return true;
  bt.on = false;
  bool ok = writebatch(bt.writes, bt.lo, bt.hi);
  if (!ok) {
    for (auto it = bt.writes.rbegin(); it != bt.writes.rend(); ++it) {
      writevalue(it->e->offset, it->old, it->e->size);
      it->e->written = 0;
    }
    sayrewind(bt.outmark);
    windowdrop();
    bt.exact = true;
    w = bt.start;
  }
  bt.writes.clear();
  sayhold(false);
  return ok;
}

int replacefile(const char *path) {
  const char *word = opts.restoremode ? "restored" : "replaced";
  ed.source = xopen(path, O_RDONLY);
  if (ed.source < 0) {
    sayerrno(path);
    quit(1);
  }
  opentarget(path);
  windowdrop();
  bt = batch();
  const bool inplace = !opts.backupmode;
  walkstate w{pd.datatop, 0, 0, 0, 0};
  auto next = [&w]() {
    w.e = w.e->next;
    w.n++;
  };
  for (;;) {
    if (w.n >= pd.datacnt) {
      if (closebatch(w)) break;
      continue;
    }
    patchdata *e = w.e;
    if (e->notfound) {
      next();
      continue;
    }
    if (bt.on && batchfull(e, inplace) && !closebatch(w)) continue;
    openbatch(w);
    if (e->groupno != w.lastgroup) {
      w.lastgroup = e->groupno;
      int64_t count;
      patchdata *last = printdata(e, &count);
      if (!opts.noconfirm) {
        say("Replace OK (y/n/a) ? ");
        std::string answer = readanswer();
        if (answer == "a") {
          opts.noconfirm = 1;
        } else if (answer != "y") {
          say("...(skipped)\n");
          w.e = last->next;
          w.n += count;
          continue;
        }
      }
    }
    uint32_t want = expected(e), put = newvalue(e), cur;
    char report[48], *p = puthex(report, e->offset, 8, true);
    *p++ = ' ';
    if (int failed = readvalue(ed.source, e, &cur)) {
      p = stpcpy(report, failed == SEEKFAIL ? "seek error\n" : "read error\n");
      sayraw(report, (size_t)(p - report));
      w.status = 1;
      next();
      continue;
    }
    p = putval(p, cur, e->size, true);
    if (cur == put) {
      p = stpcpy(stpcpy(stpcpy(p, " (already "), word), ")\n");
      sayraw(report, (size_t)(p - report));
      next();
      continue;
    }
    if (cur != want) {
      if (!closebatch(w)) continue;
      say("%.*s **NG** ( != ", (int)(p - report), report);
      sayval(want, e->size, false);
      say(") No change\n");
      if (opts.backupmode || w.bytecount == 0) abortedit();
      rollback(w.n, nullptr, 0);
    }
    if (w.bytecount == 0 && opts.backupmode) copybackup(path);
    p = stpcpy(p, " ==> ");
    unsigned char b[4];
    tobytes(b, put, e->size);
    if (bt.on) {
      uint64_t end = e->offset + (uint64_t)e->size;
      bt.lo = bt.writes.empty() ? e->offset : std::min(bt.lo, e->offset);
      bt.hi = bt.writes.empty() ? end : std::max(bt.hi, end);
      bt.writes.push_back({e, put, cur});
    } else {
      sayraw(report, (size_t)(p - report));
      p = report;
      int64_t n = writevalue(e->offset, put, e->size);
      if (n != e->size) {
        if (n < 0) {
          say("seek error. file (%s)\n", ed.targetname.c_str());
        } else {
          sayval(put, e->size, true);
          say("write error. file (%s)\n", ed.targetname.c_str());
        }
        // In place, what this run wrote is put back: a failed write never leaves the file half
        // patched. A work copy is simply dropped.
        if (opts.backupmode || (w.bytecount == 0 && n <= 0)) abortedit();
        rollback(w.n, e, n > 0 ? (int)n : 0);
      }
    }
    if (inplace) windowwrite(e->offset, b, e->size);
    p = putval(p, put, e->size, true);
    *p++ = '\n';
    sayraw(report, (size_t)(p - report));
    w.bytecount += e->size;
    e->written = 1;
    next();
  }

  ed.bytecount = w.bytecount;
  bool synced = !opts.backupmode || ed.bytecount == 0 || xsync(ed.target);
  if (!synced) sayerrno(ed.targetname.c_str());
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  int status = w.status;
  if (ed.bytecount != 0) {
    say("%s byte count : %" PRId64 "\n", opts.restoremode ? "Restored" : "Replaced", ed.bytecount);
    if (opts.backupmode && !swapbackup(path, synced)) status = 1;
  } else {
    say("No %s data\n", word);
    if (opts.backupmode) removeworkcopy();
  }
  return status;
}
