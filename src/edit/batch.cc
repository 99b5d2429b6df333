// Batches: without prompts, writes are gathered and made together, and what their entries say is
// held back until the writes are made. A batch that cannot be written is undone, and the walk
// goes back to where it began and goes on one write an entry, which meets the failure at the
// entry that owns it, with the output it gives there. In place, where the file can be mapped,
// each write is a store into the mapping made as it is gathered, and the batch only holds back
// the output; a store that fails fails the batch all the same.
#include <algorithm>
#include <sys/stat.h>

#include "edit/edit.h"
#include "xio.h"

static constexpr size_t MAXBATCH = 4096;   // entries
static constexpr uint64_t MAXSPAN = 65536; // bytes from a batch's first written byte to its last
static constexpr size_t MAXHELD = 1 << 18; // bytes of output held back

// In the work copy, which no one else writes, the writes are made in one write of the stretch
// they lie in, the bytes between them read from it as they stand; false when any part of that
// fell short. A copy with holes is written entry by entry instead, as that write would fill them.
bool writestretch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi) {
  std::vector<unsigned char> span((size_t)(hi - lo));
  if (xpread(ed.target, span.data(), span.size(), (int64_t)lo) != (int64_t)span.size())
    return false;
  for (const pending &w : writes)
    encodeval(&span[(size_t)(w.offset - lo)], w.put, w.size, w.bigend);
  return xpwrite(ed.target, span.data(), span.size(), (int64_t)lo);
}

// In place, only the entries' own bytes are written, so that a byte between them that another
// process changed meanwhile keeps its new value; entries that follow each other share a write.
bool writeentries(const std::vector<pending> &writes) {
  std::vector<unsigned char> run;
  for (size_t i = 0; i < writes.size();) {
    uint64_t start = writes[i].offset, end = start;
    run.clear();
    for (; i < writes.size() && writes[i].offset == end; end += (uint64_t)writes[i++].size) {
      unsigned char b[MAXWIDTH];
      encodeval(b, writes[i].put, writes[i].size, writes[i].bigend);
      run.insert(run.end(), b, b + writes[i].size);
    }
    if (!xpwrite(ed.target, run.data(), run.size(), (int64_t)start)) return false;
  }
  return true;
}

void batchmap() {
  ed.store = heldmap(ed.target);
  ed.batch.stored = ed.store.p != nullptr;
}

// Writes one gathered entry now: a store where the mapping holds it, else a positioned write,
// for a file that has grown since it was mapped.
static bool writegathered(const pending &w) {
  unsigned char b[MAXWIDTH];
  encodeval(b, w.put, w.size, w.bigend);
  const heldmap &m = ed.store;
  if (w.offset <= m.len && (size_t)w.size <= m.len - w.offset)
    return xstore(ed.target, m.p, w.offset, b, (size_t)w.size);
  return xpwrite(ed.target, b, (size_t)w.size, (int64_t)w.offset);
}

// A store into a page that the file was cut short within lands in no file and faults not, so a
// batch of stores counts as made only while the file still reaches its last byte.
static bool stillholds(uint64_t hi) {
  struct stat st;
  return fstat(ed.target, &st) == 0 && st.st_size >= 0 && (uint64_t)st.st_size >= hi;
}

// Puts back what the open batch wrote, last first; say tells whether a failure is said.
static void undobatch(bool say) {
  batchstate &bt = ed.batch;
  for (auto it = bt.writes.rbegin(); it != bt.writes.rend(); ++it) {
    unsigned char b[MAXWIDTH];
    encodeval(b, it->old, it->size, it->bigend);
    writeresult r = writebytes(it->offset, b, it->size);
    if (r == WRITE_OK || !say) continue;
    std::string text = std::string(r == WRITE_SEEKFAIL ? "seek" : "write") + " error. file (" +
                       ed.targetname + ")\n";
    noteerror(ERR_PUTBACK, ed.targetname.c_str(), errno, text.c_str());
  }
}

// A batch is closed before entry e when it holds enough, when e would stretch its writes too far,
// and, in place, before the window is read again past writes that are not made yet.
bool batchfull(const patchdata *e) {
  batchstate &bt = ed.batch;
  if (!bt.on) return false;
  if (bt.failed || saymark() - bt.outmark > MAXHELD) return true;
  if (bt.writes.empty()) return false;
  // Stores are made as they are gathered, so the window and the span do not matter to them.
  if (bt.stored) return bt.writes.size() >= MAXBATCH;
  uint64_t lo = std::min(bt.lo, (uint64_t)e->offset),
           hi = std::max(bt.hi, e->offset + (uint64_t)e->size);
  return bt.writes.size() >= MAXBATCH || hi - lo > MAXSPAN ||
         (ed.tgt->writesfile() && !inwindow(e));
}

// Opens a batch where the walk stands, once prompts are over.
void batchopen(const walkstate &w) {
  batchstate &bt = ed.batch;
  if (bt.on || bt.exact || ed.prompting) return;
  bt.on = true;
  bt.start = w;
  bt.outmark = saymark();
  reporthold();
}

// Gathers a write into the open batch; false when none is open and the write is to be made now.
bool batchadd(const patchdata *e, value_t put, value_t old) {
  batchstate &bt = ed.batch;
  if (!bt.on) return false;
  uint64_t end = e->offset + (uint64_t)e->size;
  bt.lo = bt.writes.empty() ? e->offset : std::min(bt.lo, (uint64_t)e->offset);
  bt.hi = bt.writes.empty() ? end : std::max(bt.hi, end);
  bt.writes.push_back({e->offset, e->size, e->bigend != 0, put, old});
  if (bt.stored && !bt.failed) bt.failed = !writegathered(bt.writes.back());
  return true;
}

// Makes the open batch's writes and lets its output go. When that fails, the batch is undone in
// the reverse order of its writes, its output is taken back, and the walk is set back to where
// the batch began; false then.
bool batchclose(walkstate &w) {
  batchstate &bt = ed.batch;
  if (!bt.on) return true;
  bt.on = false;
  bool ok = bt.writes.empty() || (bt.stored ? !bt.failed && stillholds(bt.hi)
                                            : ed.tgt->writebatch(bt.writes, bt.lo, bt.hi));
  bt.failed = false;
  if (!ok) {
    // The walk goes over these entries again and sets their written flags anew; what fails of
    // this is met again there.
    undobatch(false);
    windowdrop();
    bt.exact = true;
    w = bt.start;
  }
  bt.writes.clear();
  reportrelease(ok);
  return ok;
}

// A batch is dropped when the run ends before it is made; it may also stand half closed, when
// memory ran out inside batchclose() before its write. What it stored is put back here, as the
// run's undo covers only the places before it.
void batchdrop() {
  batchstate &bt = ed.batch;
  if (!bt.on && bt.writes.empty()) return;
  if (bt.stored) undobatch(true);
  bt.writes.clear();
  bt.on = false;
  reportrelease(false);
}
