// The edit's own failures as it reports them, and the dry run, an edit checked to its end with
// nothing written.
#include "edit/edit.h"

void noteerror(errkind kind, const char *name, int err, const char *text) {
  failure f;
  f.kind = kind;
  f.name = name;
  f.err = err;
  f.text = text;
  reporterror(f);
}

// With -B every place is read from the file as it was, so only a dry run in place sees what it
// would have written before.
void dryoverlay(const patchdata *e, value_t *cur) {
  if (opts.backupmode || ed.drybytes.empty()) return;
  unsigned char b[MAXWIDTH];
  encodeval(b, *cur, e->size, e->bigend);
  for (int i = 0; i < e->size; i++) {
    auto it = ed.drybytes.find(e->offset + (uint64_t)i);
    if (it != ed.drybytes.end()) b[i] = it->second;
  }
  *cur = decodeval(b, e->size, e->bigend);
}

void drywrite(const patchdata *e, value_t put) {
  if (opts.backupmode) return;
  unsigned char b[MAXWIDTH];
  encodeval(b, put, e->size, e->bigend);
  for (int i = 0; i < e->size; i++) ed.drybytes[e->offset + (uint64_t)i] = b[i];
}

void searchmissed(patchdata *e) {
  if (e == pd.seqs[(size_t)e->seqno].first) reportplace(OUT_NOTFOUND, e, 0);
}

int dryfinish(int status) {
  const int64_t *n = rep.counts;
  report().dryfinished(n, rep.bytes);
  if (status != ST_OK) return ST_FAIL;
  if (n[OUT_MISMATCH] || n[OUT_NOTFOUND]) return ST_NOAPPLY;
  return n[OUT_WRITTEN] ? ST_OK : ST_DONE;
}
