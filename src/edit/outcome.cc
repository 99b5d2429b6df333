// The outcome of every place as the passes report it: its counts, the hook a report of it goes
// to, and the dry run, an edit checked to its end with nothing written.
#include <algorithm>
#include <cinttypes>

#include "edit/edit.h"

void noteoutcome(outcome o, const patchdata *e, value_t found) {
  ed.outcomes[o]++;
  if (ed.notes.note) ed.notes.note(o, e, found);
}

void noteerror(const char *what, const char *name, int err) {
  if (ed.notes.error) ed.notes.error(what, name, err);
}

// A batch notes the outcomes of writes it has not made yet; when it fails, the walk comes over
// those places again, and what was noted for them is taken back first.
notemark marknotes() {
  notemark m;
  std::copy(ed.outcomes, ed.outcomes + OUT_COUNT, m.counts);
  m.at = ed.notes.mark ? ed.notes.mark() : 0;
  return m;
}

void rewindnotes(const notemark &m) {
  std::copy(m.counts, m.counts + OUT_COUNT, ed.outcomes);
  if (ed.notes.rewind) ed.notes.rewind(m.at);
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
