// The edit's own failures as it reports them, and the dry run: an edit checked to its end with
// nothing written, a write target that writes nowhere.
#include "edit/edit.h"

void noteerror(errkind kind, const char *name, int err, const char *text) {
  failure f;
  f.kind = kind;
  f.name = name;
  f.err = err;
  f.text = text;
  reporterror(f);
}

void searchmissed(patchdata *e) {
  if (e->notfound == NF_NOWHERE && e == pd.seqs[(size_t)e->seqno].first())
    reportplace(OUT_NOTFOUND, e, 0);
}

namespace {

// The dry run: every group checked as -f (or -f -a) would edit it, nothing opened for writing.
struct drytarget final : writetarget {
  void open(const char *) override {}
  bool prompts() const override { return false; }
  bool writesfile() const override { return false; }
  bool batches() const override { return false; }
  // With -B and -o every place is read from the file as it was, so only a dry run in place sees
  // what it would have written before.
  void seen(const patchdata *e, value_t *cur) override {
    if (opts.backupmode || opts.output || ed.drybytes.empty()) return;
    unsigned char b[MAXWIDTH];
    encodeval(b, *cur, e->size, e->bigend);
    for (int i = 0; i < e->size; i++) {
      auto it = ed.drybytes.find(e->offset + (uint64_t)i);
      if (it != ed.drybytes.end()) b[i] = it->second;
    }
    *cur = decodeval(b, e->size, e->bigend);
  }
  bool put(walkstate &w, value_t put, value_t) override {
    if (opts.backupmode || opts.output) return false;
    unsigned char b[MAXWIDTH];
    encodeval(b, put, w.e->size, w.e->bigend);
    for (int i = 0; i < w.e->size; i++) ed.drybytes[w.e->offset + (uint64_t)i] = b[i];
    return false;
  }
  bool writebatch(const std::vector<pending> &, uint64_t, uint64_t) override { return true; }
  // A mismatch is reported and the run goes on, to check every group.
  void fail(const walkstate &, const patchdata *, int) override {}
  void undo(int64_t, const char *) override { abort(); }
  void interrupt(int64_t, int sig) override {
    closeedit();
    endbysignal(sig);
  }
  // Says the summary; the status tells whether the patch applies (ST_OK), is applied already
  // (ST_DONE), does not apply (ST_NOAPPLY), or could not be checked (ST_FAIL).
  int finish(const walkstate &w) override {
    closeedit();
    ed.bytecount = rep.bytes = w.bytecount;
    const int64_t *n = rep.counts;
    report().dryfinished(n, rep.bytes);
    if ((w.status | sg.searcherr) != ST_OK) return ST_FAIL;
    if (n[OUT_MISMATCH] || n[OUT_NOTFOUND] || ed.conflicts) return ST_NOAPPLY;
    return n[OUT_WRITTEN] ? ST_OK : ST_DONE;
  }
  void abort() override {
    msgs.atfailure = nullptr;
    closeedit();
    quit(ST_FAIL);
  }
  bool defers() const override { return false; }
};

} // namespace

writetarget &dryrun() {
  static drytarget t;
  return t;
}
