// The entry list and the parse state that the parser keeps beside it.
#include "cli/config.h"
#include "patch/patch.h"

patchglobals pd;

const char *const arrowtbl[6] = {"\x81\xa8", "->", "=>", "-->", "==>", "\xa2\xaa"};
const char *const septbl[2] = {";", ","};

int64_t appenddata(const patchdata &rec) {
  pd.store.push_back(rec);
  patchdata *e = &pd.store.back();
  e->next = nullptr;
  if (pd.datacnt == 0)
    pd.datatop = e;
  else
    pd.datatail->next = e;
  pd.datatail = e;
  // Sequences are numbered from 1 without gaps, so each is found by its number.
  if (e->seqno > 0) {
    if ((int64_t)pd.seqs.size() <= e->seqno) pd.seqs.resize((size_t)e->seqno + 1);
    sequence &q = pd.seqs[(size_t)e->seqno];
    if (!q.first) q.first = e;
    q.last = e;
  }
  return ++pd.datacnt;
}

// The new entry goes behind after and never becomes datatail: appending ends with parsing,
// before the search inserts anything. The search keeps further occurrences as compact records
// instead, so only a caller that wants whole entries in the list uses it.
patchdata *insertdata(const patchdata &rec, patchdata *after) {
  pd.store.push_back(rec);
  patchdata *e = &pd.store.back();
  e->next = after->next;
  after->next = e;
  pd.datacnt++;
  return e;
}

place firstplace() {
  return place{pd.datatop, 0, 0};
}

const sequence *furtherafter(const patchdata *e) {
  if (e->seqno <= 0 || e->occno != 0) return nullptr;
  const sequence &q = pd.seqs[(size_t)e->seqno];
  return q.last == e && !q.more.empty() ? &q : nullptr;
}

void nextplace(place &p) {
  if (p.occ == 0) {
    if (furtherafter(p.e))
      p = place{pd.seqs[(size_t)p.e->seqno].first, 1, 0};
    else
      p.e = p.e->next;
    return;
  }
  const sequence &q = pd.seqs[(size_t)p.e->seqno];
  if (p.e != q.last) {
    p.e = p.e->next;
    p.k++;
  } else if (p.occ < (int64_t)q.more.size()) {
    p = place{q.first, p.occ + 1, 0};
  } else {
    p = place{q.last->next, 0, 0};
  }
}

// Whether writing e is sure to change the file: an element whose old and new values agree never
// does, and a wildcard element may or may not, so its written flag is always kept on its own.
static bool changes(const patchdata *e) {
  return !e->wild && ((e->rdata ^ e->wdata) & valmask(e->size)) != 0;
}

void keepfound(const place &p, patchdata *e, value_t found) {
  expectedfield(e) = found;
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
  d.offset = o.offset + (p.e->offset - q.first->offset);
  d.groupno = q.groupbase + p.occ - 1;
  d.occno = p.occ;
  d.written = o.written == WRITTEN_NONE  ? 0
              : o.written == WRITTEN_ALL ? changes(p.e)
                                         : pd.mixed[o.written - WRITTEN_MIXED][(size_t)p.k];
  if (d.written && d.wild) {
    auto it = q.found.find({p.occ, p.k});
    if (it != q.found.end()) expectedfield(&d) = it->second;
  }
  d.next = nullptr;
  return d;
}

void clonegroup(const place &p, std::vector<patchdata> &group) {
  group.clear();
  place at = p;
  for (; at.e && at.occ == p.occ && (at.k > 0 || group.empty()); nextplace(at))
    group.push_back(entryat(at));
  for (size_t i = 0; i + 1 < group.size(); i++) group[i].next = &group[i + 1];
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
