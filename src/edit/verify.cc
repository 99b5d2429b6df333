// The verify pass: each explicitly addressed entry read, shown and judged.
#include <cstring>
#include <fcntl.h>

#include "cli/config.h"
#include "edit/edit.h"
#include "msg.h"
#include "xio.h"

// An entry that cannot be read counts as a mismatch: a run that could not check everything has
// not shown that everything is in order.
int verifyfile(const char *path) {
  int fd = xopen(path, O_RDONLY);
  if (fd < 0) fatalerrno(path);
  windowopen(fd, true);
  int count = 0;
  for (patchdata *e = pd.datatop; e; e = e->next) {
    if (e->notfound) searchmissed(e);
    if (e->notfound || e->seqno != 0) continue;
    char line[32 + 2 * MAXVALTEXT], *p = puthex(line, shownoffset(e), 8, true);
    *p++ = ' ';
    value_t cur;
    readresult failed = readvalue(fd, e, &cur);
    if (failed != READ_OK) {
      noteoutcome(failed == READ_SEEKFAIL ? OUT_SEEKFAIL : OUT_READFAIL, e, 0);
      p = stpcpy(p, failed == READ_SEEKFAIL ? "seek error\n" : "read error\n");
      sayraw(line, (size_t)(p - line));
      count++;
      break;
    }
    p = putval(p, cur, e->size, true);
    value_t want = expected(e);
    if (cur == want || anyvalue(e)) {
      noteoutcome(OUT_OK, e, cur);
      if (opts.quiet) continue;
      p = stpcpy(p, " [OK]\n");
    } else {
      noteoutcome(OUT_MISMATCH, e, cur);
      count++;
      p = putval(stpcpy(p, " **NG** ( != "), want, e->size, true);
      p = stpcpy(p, ")\n");
    }
    sayraw(line, (size_t)(p - line));
  }
  windowclose();
  xclose(fd);
  return count;
}

const runhooks edithooks = {[](patchdata *first) { printdata(first, nullptr); }, verifyfile,
                            replacefile};
