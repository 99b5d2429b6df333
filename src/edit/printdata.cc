// The group listing: a group's offset and old values, and in a replace run its new values.
#include <cinttypes>

#include "edit/edit.h"
#include "msg.h"

void sayval(uint32_t v, int size, bool upper) {
  v &= valmask(size);
  int digits = 2 * (size >= 4 ? 4 : size);
  say(upper ? "%0*X" : "%0*x", digits, v);
}

patchdata *printdata(patchdata *first, int64_t *count) {
  if (count) *count = 0;
  const int64_t group = first->groupno;
  if (pd.mode == 2)
    say("=[%2" PRId64 "]=====%s\n", group, first->searchno > 0 ? " **Search&Edit**" : "");
  say("%08" PRIX64 ":", first->offset);
  patchdata *last = first;
  for (patchdata *e = first; e && e->groupno == group; e = e->next) {
    say(" ");
    sayval(e->rdata, e->size, false);
    if (count) ++*count;
    last = e;
  }
  say("\n");
  if (pd.mode == 2) {
    say("      -->");
    for (patchdata *e = first; e && e->groupno == group; e = e->next) {
      say(" ");
      sayval(e->wdata, e->size, false);
    }
    say("\n");
  }
  return last;
}
