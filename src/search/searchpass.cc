// The search pass: every occurrence of a search sequence becomes a place of its own.
#include <cinttypes>
#include <vector>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"

// The comparison at every offset, entry by entry through the window, exactly as the scan is
// defined; used for the per-offset trace and to go on where a fast read failed.
static void scanslow(int fd, int64_t from, int64_t size, const std::vector<patchdata *> &seq,
                     const std::vector<unsigned char> &pat,
                     const std::function<bool(int64_t)> &hit) {
  for (int64_t p = from; p < size; p++) {
    if (opts.dbgmask & DBG_SCAN) say("\r%08" PRIx64 " ", (uint64_t)p);
    int64_t at = p;
    const unsigned char *bytes = pat.data();
    bool match = true;
    for (const patchdata *e : seq) {
      if (comparebuf(fd, at, bytes, e->size) != 0) {
        match = false;
        break;
      }
      at += e->size;
      bytes += e->size;
    }
    if (match && !hit(p)) return;
  }
}

void searchpass(int fd, int64_t size, int64_t i) {
  if (opts.dbgmask & DBG_RUN) say("  --%2" PRId64 "--\n", i);
  patchdata *head = pd.datatop;
  while (head && head->searchno != i) head = head->next;
  std::vector<patchdata *> seq;
  std::vector<unsigned char> pat;
  for (patchdata *e = head; e && e->searchno == i; e = e->next) {
    seq.push_back(e);
    uint32_t v = opts.restoremode ? e->wdata : e->rdata;
    for (int b = 0; b < e->size; b++) pat.push_back((unsigned char)(v >> (8 * b)));
  }
  if (seq.empty()) return;

  int64_t hits = 0;
  patchdata *at = seq.back(); // insertion point for the next clone group
  bool stopatfirst = pd.mode == 2 && opts.noconfirm && !opts.allsearch;
  // In a verify run nothing after the search reads a clone but the entry trace, so without it
  // each further occurrence is listed and forgotten: memory does not grow with the hits.
  bool keepclones = pd.mode == 2 || (opts.dbgmask & DBG_RUN);
  std::string values; // the listing line after the offset, the same for every occurrence
  for (const patchdata *e : seq) {
    char b[12], *p = b;
    *p++ = ' ';
    values.append(b, (size_t)(putval(p, e->rdata, e->size, false) - b));
  }
  values += '\n';
  auto onhit = [&](int64_t pos) {
    if (opts.dbgmask & DBG_RUN) say("searched %08" PRIx64 "\n", (uint64_t)pos);
    hits++;
    uint64_t off = (uint64_t)pos;
    patchdata *first = nullptr;
    if (hits > 1 && !keepclones) {
      pd.groupcnt++;
      char b[24], *p = puthex(b, off, 8, true);
      *p++ = ':';
      sayraw(b, (size_t)(p - b));
      sayraw(values.data(), values.size());
      return true;
    }
    if (hits == 1) {
      for (patchdata *e : seq) {
        e->offset = off;
        off += (uint64_t)e->size;
      }
      first = seq.front();
    } else {
      int64_t group = ++pd.groupcnt;
      for (const patchdata *e : seq) {
        patchdata rec = *e;
        rec.groupno = group;
        rec.searchno = i * CLONESTEP + (hits - 1);
        rec.offset = off;
        off += (uint64_t)e->size;
        at = insertdata(rec, at);
        if (!first) first = at;
      }
    }
    if (pd.mode == 1) printdata(first, nullptr);
    return !stopatfirst;
  };

  if (opts.dbgmask & DBG_SCAN) {
    scanslow(fd, 0, size, seq, pat, onhit);
  } else {
    int64_t rest = findall(fd, 0, size, pat.data(), pat.size(), onhit);
    if (rest >= 0) scanslow(fd, rest, size, seq, pat, onhit);
  }

  if (hits == 0) {
    if (opts.dbgmask & DBG_RUN) say("none\n");
    for (patchdata *e : seq) e->notfound = 1;
  }
}
