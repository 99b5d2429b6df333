// The verify pass: each explicitly addressed entry read, shown and judged.
#include <cinttypes>
#include <fcntl.h>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "xio.h"

// An entry that cannot be read counts as a mismatch: a run that could not check everything has
// not shown that everything is in order.
int verifyfile(const char *path) {
  int fd = xopen(path, O_RDONLY);
  if (fd < 0) {
    sayerrno(path);
    quit(1);
  }
  int count = 0;
  patchdata *e = pd.datatop;
  for (int64_t n = 0; n < pd.datacnt; n++, e = e->next) {
    if (e->notfound || e->searchno != 0) continue;
    say("%08" PRIX64 " ", e->offset);
    if (!xseek(fd, (int64_t)e->offset)) {
      say("seek error\n");
      count++;
      break;
    }
    unsigned char b[4];
    if (xread(fd, b, (size_t)e->size) != e->size) {
      say("read error\n");
      count++;
      break;
    }
    uint32_t cur = 0;
    for (int i = e->size - 1; i >= 0; i--) cur = cur << 8 | b[i];
    sayval(cur, e->size, true);
    uint32_t want = (opts.restoremode ? e->wdata : e->rdata) & valmask(e->size);
    if (cur == want) {
      say(" [OK]\n");
    } else {
      count++;
      say(" **NG** ( != ");
      sayval(want, e->size, true);
      say(")\n");
    }
  }
  xclose(fd);
  return count;
}
