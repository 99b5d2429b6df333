// The outcome counts of every pass, and the dry run: an edit checked to its end, nothing written.
#include <cinttypes>

#include "edit/edit.h"

void noteoutcome(outcome o, const patchdata *, value_t) {
  ed.outcomes[o]++;
}

// With -B every place is read from the file as it was, so only a dry run in place sees what it
// would have written before.
void dryoverlay(const patchdata *e, value_t *cur) {
  if (opts.backupmode || ed.drybytes.empty()) return;
  unsigned char b[MAXWIDTH];
  encodele(b, *cur, e->size);
  for (int i = 0; i < e->size; i++) {
    auto it = ed.drybytes.find(e->offset + (uint64_t)i);
    if (it != ed.drybytes.end()) b[i] = it->second;
  }
  *cur = decodele(b, e->size);
}

void drywrite(const patchdata *e, value_t put) {
  if (opts.backupmode) return;
  unsigned char b[MAXWIDTH];
  encodele(b, put, e->size);
  for (int i = 0; i < e->size; i++) ed.drybytes[e->offset + (uint64_t)i] = b[i];
}

void searchmissed(patchdata *e) {
  if (e != pd.seqs[(size_t)e->seqno].first) return;
  noteoutcome(OUT_NOTFOUND, e, 0);
  if (!opts.dryrun || pd.mode != MODE_REPLACE) return;
  listgroup(e);
  say("not found\n");
}

int dryfinish(int status) {
  const int64_t *n = ed.outcomes;
  const char *verb = opts.restoremode ? "restore" : "replace";
  int64_t bytes = ed.bytecount;
  say("Dry run, nothing written: %" PRId64 " to %s (byte count %" PRId64 "), %" PRId64
      " already %sd, %" PRId64 " mismatched, %" PRId64 " unreadable, %" PRId64 " not found\n",
      n[OUT_WRITTEN], verb, bytes, n[OUT_ALREADY], verb, n[OUT_MISMATCH],
      n[OUT_READFAIL] + n[OUT_SEEKFAIL], n[OUT_NOTFOUND]);
  if (status != ST_OK) return ST_FAIL;
  if (n[OUT_MISMATCH] || n[OUT_NOTFOUND]) return ST_NOAPPLY;
  return n[OUT_WRITTEN] ? ST_OK : ST_DONE;
}
