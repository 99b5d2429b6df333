// Patches combined from several files: the places that groups of two of them change to different
// values, found before anything is written.
#include <algorithm>
#include <vector>

#include "edit/edit.h"

namespace {

// One byte a place would be given, and the group and file it comes from.
struct change {
  uint64_t at;      // file offset
  uint64_t shown;   // the offset listings show for it
  int64_t group;    // the group that writes it
  const char *file; // the patch file that group came from
  unsigned char b;  // the byte it would be given
};

// The bytes every place of the list would be given, but those a wildcard keeps.
std::vector<change> changes() {
  std::vector<change> v;
  for (place p = firstplace(); p.e; nextplace(p)) {
    patchdata d = entryat(p);
    if (d.notfound || keepsvalue(&d)) continue;
    // A further occurrence belongs to the file of the search that found it.
    int64_t origin = occno(&d) ? pd.seqs[(size_t)d.seqno].first()->groupno : d.groupno;
    const char *file = sourcename(origin);
    if (!file) continue;
    unsigned char b[MAXWIDTH];
    encodeval(b, newvalue(&d), d.size, d.bigend);
    for (int i = 0; i < d.size; i++)
      v.push_back({d.offset + (uint64_t)i, shownoffset(&d) + (uint64_t)i, d.groupno, file, b[i]});
  }
  return v;
}

// The changes at one place, [first, end), where every group of another file than the first
// change's agrees with it: two groups may still differ when a later group of the first change's
// file gives another byte. The first such group and the first group of another file are named,
// the later of the two first; false when there is no such pair.
bool namelaterpair(const change *first, const change *end) {
  const change *other = nullptr, *differs = nullptr;
  for (const change *c = first + 1; c < end; c++) {
    if (c->file != first->file && !other) other = c;
    if (c->file == first->file && c->b != first->b && !differs) differs = c;
  }
  if (!other || !differs) return false;
  const change *later = std::max(other, differs), *earlier = std::min(other, differs);
  report().conflict(later->shown, later->group, later->file, earlier->group, earlier->file);
  return true;
}

} // namespace

int64_t findconflicts() {
  if (pd.sources.size() < 2 || pd.mode != MODE_REPLACE) return 0;
  std::vector<change> v = changes();
  std::stable_sort(v.begin(), v.end(),
                   [](const change &a, const change &b) { return a.at < b.at; });
  int64_t places = 0;
  for (size_t i = 0; i < v.size();) {
    size_t end = i;
    while (end < v.size() && v[end].at == v[i].at) end++;
    // Each later group whose byte differs from the first one's, from another file, is named once.
    bool any = false;
    for (size_t k = i + 1; k < end; k++) {
      if (v[k].file == v[i].file || v[k].b == v[i].b) continue;
      report().conflict(v[k].shown, v[k].group, v[k].file, v[i].group, v[i].file);
      any = true;
    }
    if (!any) any = namelaterpair(&v[i], v.data() + end);
    places += any;
    i = end;
  }
  return places;
}
