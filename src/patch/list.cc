// The entry list and the parse state that the parser keeps beside it.
#include <cinttypes>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"

patchglobals pd;

const char *const arrowtbl[6] = {"\x81\xa8", "->", "=>", "-->", "==>", "\xa2\xaa"};
const char *const septbl[2] = {";", ","};

entrylist::~entrylist() {
  if (p) munmap(p, bytes);
}

entrylist &entrylist::operator=(entrylist &&o) noexcept {
  std::swap(p, o.p);
  std::swap(n, o.n);
  std::swap(bytes, o.bytes);
  return *this;
}

// The array grows by half each time, so its address space stays within 1.5 times what it holds;
// only the pages written count in memory.
void entrylist::push_back(const patchdata &rec) {
  if ((n + 1) * sizeof(patchdata) > bytes) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE), want = bytes ? bytes + bytes / 2 : 16 * page;
    want = (want + page - 1) / page * page;
    void *q = p ? mremap(p, bytes, want, MREMAP_MAYMOVE)
                : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) outofmemory();
    p = static_cast<patchdata *>(q);
    bytes = want;
  }
  p[n++] = rec;
}

patchdata *entrylist::insert(size_t at, const patchdata &rec) {
  patchdata copy = rec; // rec may be an entry of the list, which growing moves
  push_back(copy);
  memmove(p + at + 1, p + at, (n - 1 - at) * sizeof(patchdata));
  p[at] = copy;
  return p + at;
}

patchdata *insertdata(const patchdata &rec, patchdata *after) {
  if (pd.groupcnt > MAXNUMBER) fatal("more than %" PRId64 " groups\n", MAXNUMBER);
  int64_t at = after - pd.store.begin() + 1;
  patchdata *e = pd.store.insert((size_t)at, rec);
  // The sequences keep their entries by index: those behind the new one moved up by one.
  for (sequence &q : pd.seqs) {
    if (q.firstat >= at) q.firstat++;
    if (q.lastat >= at) q.lastat++;
  }
  pd.datacnt++;
  return e;
}

int64_t appenddata(const patchdata &rec) {
  if (rec.seqno > 0 && (int64_t)rec.seqno >= (int64_t)pd.seqs.size()) {
    if (pd.searchcnt > MAXNUMBER) fatal("more than %" PRId64 " search strings\n", MAXNUMBER);
    pd.seqs.resize((size_t)rec.seqno + 1);
  }
  if (pd.groupcnt > MAXNUMBER) fatal("more than %" PRId64 " groups\n", MAXNUMBER);
  pd.store.push_back(rec);
  // Sequences are numbered from 1 without gaps, so each is found by its number.
  if (rec.seqno > 0) {
    sequence &q = pd.seqs[(size_t)rec.seqno];
    if (q.firstat < 0) q.firstat = (int64_t)pd.store.size() - 1;
    q.lastat = (int64_t)pd.store.size() - 1;
  }
  return ++pd.datacnt;
}

place firstplace() {
  return place{firstentry(), 0, 0};
}

// A further occurrence's groups are numbered on from groupbase, handed out after every group of
// the patch strings, so a group number from there on tells which occurrence an entry stands for.
int64_t occno(const patchdata *e) {
  if (e->seqno == 0) return 0;
  const sequence &q = pd.seqs[(size_t)e->seqno];
  return q.more.empty() || e->groupno < q.groupbase ? 0 : e->groupno - q.groupbase + 1;
}

const sequence *furtherafter(const patchdata *e) {
  if (e->seqno == 0) return nullptr;
  const sequence &q = pd.seqs[(size_t)e->seqno];
  return q.last() == e && !q.more.empty() ? &q : nullptr;
}

void nextplace(place &p) {
  if (p.occ == 0) {
    if (furtherafter(p.e))
      p = place{pd.seqs[(size_t)p.e->seqno].first(), 1, 0};
    else
      p.e = nextentry(p.e);
    return;
  }
  const sequence &q = pd.seqs[(size_t)p.e->seqno];
  if (p.e != q.last()) {
    p.e = nextentry(p.e);
    p.k++;
  } else if (p.occ < (int64_t)q.more.size()) {
    p = place{q.first(), p.occ + 1, 0};
  } else {
    p = place{nextentry(q.last()), 0, 0};
  }
}

// Whether writing e is sure to change the file: an element whose old and new values agree never
// does, and a wildcard element may or may not, so its written flag is always kept on its own.
static bool changes(const patchdata *e) {
  return !e->wild && ((e->rdata ^ e->wdata) & valmask(e->size)) != 0;
}

void keepfound(const place &p, patchdata *e, value_t found) {
  setexpected(e, found);
  if (p.occ > 0) pd.seqs[(size_t)p.e->seqno].found[{p.occ, p.k}] = found;
}

char *putword(char *p, const patchdata *e, bool newvalue, bool upper) {
  if (!(e->wild & (newvalue ? WILD_NEW : WILD_OLD)))
    return putval(p, newvalue ? e->wdata : e->rdata, e->size, upper);
  for (int i = 0; i < 2 * e->size; i++) *p++ = '?';
  return p;
}

patchdata entryat(const place &p) {
  if (p.occ == 0) return *p.e;
  const sequence &q = pd.seqs[(size_t)p.e->seqno];
  const occurrence &o = q.more[(size_t)p.occ - 1];
  patchdata d = *p.e;
  d.offset = o.offset + (p.e->offset - q.first()->offset);
  d.groupno = (uint32_t)(q.groupbase + p.occ - 1);
  d.written = o.written == WRITTEN_NONE  ? 0
              : o.written == WRITTEN_ALL ? changes(p.e)
                                         : pd.mixed[o.written - WRITTEN_MIXED][(size_t)p.k];
  if (d.written && d.wild) {
    auto it = q.found.find({p.occ, p.k});
    if (it != q.found.end()) setexpected(&d, it->second);
  }
  return d;
}

void clonegroup(const place &p, std::vector<patchdata> &group) {
  group.clear();
  place at = p;
  for (; at.e && at.occ == p.occ && (at.k > 0 || group.empty()); nextplace(at))
    group.push_back(entryat(at));
  pd.heldfirst = group.data();
  pd.heldend = group.data() + group.size();
}

void keepwritten(const place &p, const std::vector<patchdata> &group) {
  bool all = true, none = true;
  for (const patchdata &d : group) {
    if (d.written) none = false;
    if ((changes(&d) && !d.written) || (d.wild && d.written)) all = false;
  }
  uint64_t &w = pd.seqs[(size_t)p.e->seqno].more[(size_t)p.occ - 1].written;
  if (none || all) {
    w = none ? WRITTEN_NONE : WRITTEN_ALL;
    return;
  }
  std::vector<bool> flags;
  for (const patchdata &d : group) flags.push_back(d.written);
  w = WRITTEN_MIXED + pd.mixed.size();
  pd.mixed.push_back(std::move(flags));
}
