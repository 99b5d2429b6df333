// The group listing: a group's offset and old values, and in a replace run its new values.
#include <cstring>

#include "edit/edit.h"
#include "msg.h"

// One listing line of values, built in a small buffer that goes out whenever it fills.
static void sayvalues(const char *lead, size_t leadlen, const patchdata *first, bool newvalues) {
  constexpr size_t LINE = 256;
  char line[LINE];
  char *p = line;
  for (size_t i = 0; i < leadlen; i++) *p++ = lead[i];
  for (const patchdata *e = first; e && e->groupno == first->groupno; e = e->next) {
    if ((size_t)(p - line) > LINE - 2 - MAXVALTEXT) {
      sayraw(line, (size_t)(p - line));
      p = line;
    }
    *p++ = ' ';
    p = putword(p, e, newvalues, false);
  }
  *p++ = '\n';
  sayraw(line, (size_t)(p - line));
}

void listgroup(const patchdata *first) {
  char lead[96], *p = lead;
  if (pd.mode == MODE_REPLACE) {
    static const char mark[] = " **Search&Edit**";
    p = putdec(stpcpy(p, "=["), first->groupno, 2);
    p = stpcpy(p, "]=====");
    if (first->seqno > 0) p = stpcpy(p, mark);
    *p++ = '\n';
  }
  p = puthex(p, shownoffset(first), 8, true);
  // With --va the listing also shows where an address lies in the file.
  if (shownoffset(first) != first->offset) {
    p = puthex(stpcpy(p, " [file "), first->offset, 8, true);
    *p++ = ']';
  }
  *p++ = ':';
  sayvalues(lead, (size_t)(p - lead), first, false);
  if (pd.mode == MODE_REPLACE) sayvalues("      -->", 9, first, true);
}

// With --quiet the listing is left out; the count and the last entry are still found.
patchdata *printdata(patchdata *first, int64_t *count) {
  if (!opts.quiet) listgroup(first);
  int64_t n = 0;
  patchdata *last = first;
  for (patchdata *e = first; e && e->groupno == first->groupno; e = e->next, n++) last = e;
  if (count) *count = n;
  return last;
}
