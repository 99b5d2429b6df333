// The verify pass: each explicitly addressed entry read, shown and judged.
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
  // Entries scattered over a large file each wait for memory: asking for the bytes of one some
  // way ahead lets those waits overlap.
  constexpr ptrdiff_t AHEAD = 16;
  for (patchdata *e = firstentry(); e; e = nextentry(e)) {
    if (pd.store.end() - e > AHEAD) prefetchvalue(e + AHEAD);
    if (e->notfound) searchmissed(e);
    if (e->notfound || e->seqno != 0) continue;
    value_t cur;
    readresult failed = readvalue(fd, e, &cur);
    if (failed != READ_OK) {
      reportplace(failed == READ_SEEKFAIL ? OUT_SEEKFAIL : OUT_READFAIL, e, 0);
      count++;
      break;
    }
    bool ok = cur == expected(e) || anyvalue(e);
    count += !ok;
    reportplace(ok ? OUT_OK : OUT_MISMATCH, e, cur);
  }
  windowclose();
  xclose(fd);
  return count;
}
