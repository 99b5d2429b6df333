// The replace and restore pass: each group listed and confirmed, each location checked and
// written, a mismatch rolled back.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

int replacefile(const char *path) {
  const char *word = opts.restoremode ? "restored" : "replaced";
  ed.source = xopen(path, O_RDONLY);
  if (ed.source < 0) {
    sayerrno(path);
    quit(1);
  }
  opentarget(path);
  ed.bytecount = 0;
  int status = 0;
  int64_t lastgroup = 0;
  char report[32];
  patchdata *e = pd.datatop;
  for (int64_t n = 0; n < pd.datacnt; n++, e = e->next) {
    if (e->notfound) continue;
    if (e->groupno != lastgroup) {
      lastgroup = e->groupno;
      int64_t count;
      patchdata *last = printdata(e, &count);
      if (!opts.noconfirm) {
        say("Replace OK (y/n/a) ? ");
        std::string answer = readanswer();
        if (answer == "a") {
          opts.noconfirm = 1;
        } else if (answer != "y") {
          say("...(skipped)\n");
          e = last;
          n += count - 1;
          continue;
        }
      }
    }
    uint32_t want = expected(e), put = newvalue(e);
    int len = snprintf(report, sizeof report, "%08" PRIX64 " ", e->offset);
    unsigned char b[4];
    if (!xseek(ed.source, (int64_t)e->offset)) {
      say("seek error\n");
      status = 1;
      continue;
    }
    if (xread(ed.source, b, (size_t)e->size) != e->size) {
      say("read error\n");
      status = 1;
      continue;
    }
    uint32_t cur = 0;
    for (int i = e->size - 1; i >= 0; i--) cur = cur << 8 | b[i];
    snprintf(report + len, sizeof report - (size_t)len, "%0*X", 2 * e->size, cur);
    if (cur == put) {
      say("%s (already %s)\n", report, word);
      continue;
    }
    if (cur != want) {
      say("%s **NG** ( != ", report);
      sayval(want, e->size, false);
      say(") ");
      say("No change\n");
      if (opts.backupmode || ed.bytecount == 0) abortedit();
      rollback(n, nullptr, 0);
    }
    if (ed.bytecount == 0 && opts.backupmode) copybackup(path);
    say("%s ==> ", report);
    int64_t w = writevalue(e->offset, put, e->size);
    if (w < 0) {
      say("seek error. file (%s)\n", ed.targetname.c_str());
    } else {
      sayval(put, e->size, true);
      if (w != e->size) say("write error. file (%s)\n", ed.targetname.c_str());
    }
    if (w != e->size) {
      // In place, what this run wrote is put back: a failed write never leaves the file half
      // patched. A work copy is simply dropped.
      if (opts.backupmode || (ed.bytecount == 0 && w <= 0)) abortedit();
      rollback(n, e, w > 0 ? (int)w : 0);
    }
    say("\n");
    ed.bytecount += e->size;
    e->written = 1;
  }

  bool synced = !opts.backupmode || ed.bytecount == 0 || xsync(ed.target);
  if (!synced) sayerrno(ed.targetname.c_str());
  xclose(ed.source);
  xclose(ed.target);
  ed.source = ed.target = -1;
  if (ed.bytecount != 0) {
    say("%s byte count : %" PRId64 "\n", opts.restoremode ? "Restored" : "Replaced", ed.bytecount);
    if (opts.backupmode && !swapbackup(path, synced)) status = 1;
  } else {
    say("No %s data\n", word);
    if (opts.backupmode) removeworkcopy();
  }
  return status;
}
