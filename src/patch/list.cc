// The entry list and the parse state that the parser keeps beside it.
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
  // Sequences are numbered from 1 without gaps, so the first entry of each is found by its number.
  if (e->seqno > 0 && (int64_t)pd.seqs.size() <= e->seqno) {
    pd.seqs.resize((size_t)e->seqno + 1, nullptr);
    pd.seqs[(size_t)e->seqno] = e;
  }
  return ++pd.datacnt;
}

// The new entry goes behind after and never becomes datatail: appending ends with parsing,
// before the search inserts anything.
patchdata *insertdata(const patchdata &rec, patchdata *after) {
  pd.store.push_back(rec);
  patchdata *e = &pd.store.back();
  e->next = after->next;
  after->next = e;
  pd.datacnt++;
  return e;
}
