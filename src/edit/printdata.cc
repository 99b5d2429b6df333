// The group listing: a group handed to the reporter, its entries counted.
#include "edit/edit.h"

patchdata *printdata(patchdata *first, int64_t *count) {
  report().group(first);
  int64_t n = 0;
  patchdata *last = first;
  for (patchdata *e = first; e && e->groupno == first->groupno; e = nextentry(e), n++) last = e;
  if (count) *count = n;
  return last;
}
