// The reporting front: counts of every outcome, the hold a batch takes, and the hand-over to the
// reporter chosen for the run.
#include "report.h"

#include <algorithm>
#include <cstring>

#include "msg.h"

reportglobals rep;

namespace {

// Before a reporter is chosen, and where none is, a fatal error is still said.
struct silent final : reporter {
  void hit(int64_t, uint64_t, const char *, size_t, const unsigned char *, size_t) override {}
  void searched(const searchcount &) override {}
  void oddword(const char *, uint64_t, int) override {}
  void bound(const char *, binding, const char *) override {}
  void group(const patchdata *) override {}
  void conflict(uint64_t, int64_t, const char *, int64_t, const char *) override {}
  void prompt(bool) override {}
  void skipped() override {}
  void place(const verdict &) override {}
  void writefailed(const verdict &, const failure &) override {}
  void error(const failure &) override {}
  void fatal(const failure &f) override {
    if (f.text) sayraw(f.text, strlen(f.text));
  }
  void copying(bool) override {}
  void rollingback(bool) override {}
  void finished(int64_t) override {}
  void dryfinished(const int64_t *, int64_t) override {}
  int summary(int status) override { return status; }
  void hold() override {}
  void release(bool) override {}
};

} // namespace

reporter &report() {
  static silent none;
  return rep.sink ? *rep.sink : none;
}

void reporthit(int64_t seqno, uint64_t offset, const char *values, size_t n,
               const unsigned char *bytes, size_t nbytes) {
  rep.hits++;
  report().hit(seqno, offset, values, n, bytes, nbytes);
}

void reportplace(outcome o, const patchdata *e, uint64_t found) {
  rep.counts[o]++;
  report().place(verdict{o, e, found});
}

void reporterror(const failure &f) {
  report().error(f);
}

// The failure ends the run, so it is the only one: memory that runs out while it is reported
// ends the run without a second report.
void reportfatal(const failure &f) {
  reporter *chosen = rep.sink;
  reporter &r = report();
  rep.sink = nullptr;
  r.fatal(f);
  rep.sink = chosen;
}

int reportsummary(int status) {
  if (rep.summarised) return status;
  rep.summarised = true;
  return report().summary(status);
}

// A batch notes the outcomes of writes it has not made yet; when it fails, the walk comes over
// those places again, and what was noted for them is taken back first.
void reporthold() {
  std::copy(rep.counts, rep.counts + OUT_COUNT, rep.held);
  report().hold();
}

void reportrelease(bool keep) {
  if (!keep) std::copy(rep.held, rep.held + OUT_COUNT, rep.counts);
  report().release(keep);
}
