// The file run: resolve the searches, trace the entry list, then verify or replace.
#include <cinttypes>
#include <fcntl.h>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

static void searchstage(const char *path, int64_t maxsearch) {
  int fd = xopen(path, O_RDONLY);
  if (fd < 0) {
    sayerrno(path);
    quit(1);
  }
  int64_t size = xsize(fd);
  // A size that could not be measured is -1, shown as the 32-bit word it always was.
  uint64_t hex = size < 0 ? (uint32_t)size : (uint64_t)size;
  if (opts.dbgmask & DBG_RUN) say("filesize: %" PRId64 " ($%" PRIx64 ")\n", size, hex);
  allocbuf(CMPBUFSIZE);
  for (int64_t i = 1; i <= maxsearch; i++) searchpass(fd, size, i);
  freebuf();
  xclose(fd);
}

int editfile(const char *path) {
  if (!path) usage();
  if (pd.datacnt == 0) {
    say("No replace data\n");
    return 0;
  }
  int64_t maxsearch = 0;
  patchdata *e = pd.datatop;
  for (int64_t n = 0; n < pd.datacnt; n++, e = e->next)
    if (e->searchno > maxsearch) maxsearch = e->searchno;
  if (maxsearch > 0) searchstage(path, maxsearch);

  if (opts.dbgmask & DBG_RUN) {
    say("mode:%d\n", pd.mode);
    e = pd.datatop;
    for (int64_t n = 0; n < pd.datacnt; n++, e = e->next)
      say("%2" PRId64 " <%" PRId64 ",%" PRId64 ">%08" PRIX64 " size:%d rdata:%08x wdata:%08x\n", n,
          e->groupno, e->searchno, e->offset, e->size, e->rdata, e->wdata);
  }

  if (pd.mode == 2) return replacefile(path) | sg.searcherr;
  // A search that could not read the whole file may have missed occurrences: not a success.
  return verifyfile(path) + sg.searcherr;
}
