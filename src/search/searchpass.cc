// The search pass: every occurrence of a search sequence becomes a place of its own.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <vector>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"
#include "report.h"
#include "search/search.h"

namespace {

// One sequence being resolved: its entries, its bytes, and what was found of it so far.
struct seqrun {
  int64_t i;                       // the sequence's number
  std::vector<patchdata *> seq;    // its entries, in order
  std::vector<unsigned char> pat;  // their expected bytes, back to back; 0 for a wildcard's
  std::vector<unsigned char> mask; // 0xff a byte compared, 0 a wildcard's; empty when none is
  int64_t size = 0;                // the file's size: a masked match must lie wholly in it
  std::string values;              // the listing line after the offset, the same for every hit
  int64_t hits = 0;                // occurrences met so far, listed or only counted
  int64_t shown = INT64_MAX; // occurrences listed and placed: 1 with -f alone, 2 for a unique one
  bool stopatfirst = false;
  bool keepclones = false;
  bool unique = false;   // it must occur exactly once
  bool counting = false; // the scan goes on past the listed occurrences, to count them all
  int fd = -1;           // the file, read again at a hit to show what its wildcards found
};

// The comparison at offset p, entry by entry through the window: 1 a match, 0 none, -1 when the
// window could not be read there.
// A wildcard element is not compared, so a sequence with one is first held to the file's end.
int matchat(int fd, int64_t p, const seqrun &s) {
  if (!s.mask.empty() && p > s.size - (int64_t)s.pat.size()) return 0;
  int64_t at = p;
  const unsigned char *bytes = s.pat.data();
  for (const patchdata *e : s.seq) {
    bool wild = !s.mask.empty() && !s.mask[(size_t)(bytes - s.pat.data())];
    int c = wild ? 0 : comparebuf(fd, at, bytes, e->size);
    if (c != 0) return sg.cmpfailed ? -1 : 0;
    at += e->size;
    bytes += e->size;
  }
  return 1;
}

// A read that keeps failing is reported once: the rest of the window it failed in is taken as
// unreadable, and so is every further window until a read works again.
constexpr int64_t STRETCHSTEP = CMPBUFSIZE;

// The comparison at every offset from from, exactly as the scan is defined; used for the
// per-offset trace and to go on where a fast read failed. Without the trace it hands back to the
// fast scan once a whole window has been compared without a failure: the position to go on from,
// or -1 when the scan is over.
int64_t scanslow(int fd, int64_t from, int64_t size, seqrun &s, bool (*hit)(seqrun &, int64_t)) {
  bool traced = opts.dbgmask & DBG_SCAN;
  int64_t clean = from; // where the last failure ended
  for (int64_t p = from; p < size; p++) {
    if (traced) say("\r%08" PRIx64 " ", (uint64_t)p);
    int m = matchat(fd, p, s);
    if (m < 0) {
      sg.badstretch = true;
      p = (p / STRETCHSTEP + 1) * STRETCHSTEP - 1;
      clean = p + 1;
      continue;
    }
    sg.badstretch = false;
    if (m > 0 && !hit(s, p)) return -1;
    if (!traced && p + 1 - clean >= STRETCHSTEP) return p + 1;
  }
  sg.badstretch = false;
  return -1;
}

// Places the occurrence at off: the first in the sequence's own entries, every further one as an
// occurrence of its own, which stands behind the sequence as a group with a new number.
void placehit(seqrun &s, uint64_t off) {
  if (s.hits == 1) {
    for (patchdata *e : s.seq) {
      e->offset = off;
      off += (uint64_t)e->size;
    }
    return;
  }
  sequence &q = pd.seqs[(size_t)s.i];
  int64_t group = ++pd.groupcnt;
  // An entry holds its group number in 32 bits, and a further occurrence's copies do too.
  if (group > MAXNUMBER) fatal("more than %" PRId64 " groups\n", MAXNUMBER);
  if (q.more.empty()) q.groupbase = group;
  q.more.push_back(occurrence{off, WRITTEN_NONE});
  pd.datacnt += (int64_t)s.seq.size();
}

// --show-found: the hit's listing with the values found where it shows wildcards, each in its
// element's byte order as the listing writes values, and the bytes found.
void showfound(const seqrun &s, int64_t pos) {
  std::vector<unsigned char> b(s.pat.size());
  if (xpread(s.fd, b.data(), b.size(), pos) != (int64_t)b.size()) {
    reporthit(s.i, (uint64_t)pos, s.values.data(), s.values.size());
    return;
  }
  std::string values;
  const unsigned char *at = b.data();
  for (const patchdata *e : s.seq) {
    char t[1 + MAXVALTEXT], *p = t;
    *p++ = ' ';
    if (e->wild & WILD_OLD)
      p = putval(p, decodeval(at, e->size, e->bigend), e->size, false);
    else
      p = putword(p, e, false, false);
    values.append(t, (size_t)(p - t));
    at += e->size;
  }
  values += '\n';
  reporthit(s.i, (uint64_t)pos, values.data(), values.size(), b.data(), b.size());
}

bool onhit(seqrun &s, int64_t pos) {
  s.hits++;
  if (s.hits <= 2) pd.seqs[(size_t)s.i].at[s.hits - 1] = (uint64_t)pos;
  // Past the occurrences the run lists, one is only counted.
  if (s.hits > s.shown) return true;
  if (opts.dbgmask & DBG_RUN) say("searched %08" PRIx64 "\n", (uint64_t)pos);
  // In a verify run nothing after the search reads a clone but the entry trace, so without it
  // each further occurrence is reported and forgotten: memory does not grow with the hits. The
  // second occurrence of a unique sequence only shows that its place is not known.
  bool forgotten = s.hits > 1 && (!s.keepclones || s.unique);
  if (forgotten && !s.unique)
    pd.groupcnt++;
  else if (!forgotten)
    placehit(s, (uint64_t)pos);
  if (opts.showfound && s.fd >= 0 && !sg.stream)
    showfound(s, pos);
  else
    reporthit(s.i, (uint64_t)pos, s.values.data(), s.values.size());
  return s.hits < s.shown || s.counting;
}

// The count the scan leaves behind: complete when it went to the file's end.
void keepcount(const seqrun &s) {
  sequence &q = pd.seqs[(size_t)s.i];
  q.count = s.hits;
  q.counted = s.counting || s.hits < s.shown;
}

// A unique sequence, and every one with --count, is counted to the file's end in a dry run and
// with --json, where its count is reported; elsewhere a unique scan ends at the second hit.
bool countsall(const sequence &q) {
  return opts.countall || (q.unique && (opts.json || (opts.dryrun && pd.mode == MODE_REPLACE)));
}

seqrun makerun(int64_t i) {
  seqrun s;
  s.i = i;
  bool masked = false;
  for (patchdata *e = pd.seqs[(size_t)i].first(); e && e->seqno == i; e = nextentry(e)) {
    s.seq.push_back(e);
    bool wild = anyvalue(e);
    masked = masked || wild;
    unsigned char b[MAXWIDTH] = {};
    if (!wild) encodeval(b, expected(e), e->size, e->bigend);
    s.pat.insert(s.pat.end(), b, b + e->size);
    s.mask.insert(s.mask.end(), (size_t)e->size, wild ? 0 : 0xff);
    char t[1 + MAXVALTEXT], *p = t;
    *p++ = ' ';
    s.values.append(t, (size_t)(putword(p, e, false, false) - t));
  }
  if (!masked) s.mask.clear();
  s.values += '\n';
  // A dry run asks nothing: it checks what -f, or -f -a, would edit.
  s.stopatfirst = pd.mode == MODE_REPLACE && (opts.noconfirm || opts.dryrun) && !opts.allsearch;
  s.keepclones = pd.mode == MODE_REPLACE || (opts.dbgmask & DBG_RUN);
  sequence &q = pd.seqs[(size_t)i];
  q.unique = q.unique || opts.unique;
  s.unique = q.unique;
  // The place of a unique sequence is decided by its second occurrence: -a does not lift that.
  s.shown = s.unique ? 2 : s.stopatfirst ? 1 : INT64_MAX;
  s.counting = countsall(q);
  return s;
}

// A sequence that occurs nowhere is skipped by every pass.
void marknotfound(seqrun &s) {
  keepcount(s);
  if (s.hits > 0) return;
  if (opts.dbgmask & DBG_RUN) say("none\n");
  for (patchdata *e : s.seq) e->notfound = 1;
}

bool searchable(int64_t i) {
  if (opts.dbgmask & DBG_RUN) say("  --%2" PRId64 "--\n", i);
  return i > 0 && i < (int64_t)pd.seqs.size() && pd.seqs[(size_t)i].first();
}

// The new bytes of a sequence, wildcards kept as wildcards: what an applied patch left there.
void newpattern(const sequence &q, std::vector<unsigned char> &pat,
                std::vector<unsigned char> &mask) {
  for (patchdata *e = q.first(); e && e->seqno == q.first()->seqno; e = nextentry(e)) {
    bool wild = keepsvalue(e);
    unsigned char b[MAXWIDTH] = {};
    if (!wild) encodeval(b, newvalue(e), e->size, e->bigend);
    pat.insert(pat.end(), b, b + e->size);
    mask.insert(mask.end(), (size_t)e->size, wild ? 0 : 0xff);
  }
}

// A unique sequence found nowhere is applied already where its new bytes occur exactly once:
// its entries take that place, where the walk finds every new value in place.
void findapplied(int fd, int64_t size, sequence &q) {
  std::vector<unsigned char> pat, mask;
  newpattern(q, pat, mask);
  bool masked = std::find(mask.begin(), mask.end(), 0) != mask.end();
  uint64_t at = 0;
  auto hit = [&](int64_t p) {
    if (q.newcount++ == 0) at = (uint64_t)p;
    return q.newcount < 2;
  };
  if (findall(fd, 0, size, pat.data(), pat.size(), hit, SCANCHUNK,
              masked ? mask.data() : nullptr) >= 0)
    sg.searcherr = 1;
  if (q.newcount != 1) return;
  q.verdict = UNIQ_APPLIED;
  for (patchdata *e = q.first(); e && e->seqno == q.first()->seqno; e = nextentry(e)) {
    e->notfound = 0;
    e->offset = at;
    at += (uint64_t)e->size;
  }
}

// With --count, a dry run of a search found nowhere looks for its new bytes: where they occur,
// its groups stand there, as -f (or -f -a) would have found them after the edit, and the walk
// reports them applied already.
void findappliedplain(int fd, int64_t size, int64_t i) {
  seqrun s = makerun(i);
  s.size = size;
  s.fd = fd;
  s.pat.clear();
  s.mask.clear();
  newpattern(pd.seqs[(size_t)i], s.pat, s.mask);
  if (std::find(s.mask.begin(), s.mask.end(), 0) == s.mask.end()) s.mask.clear();
  auto hit = [&s](int64_t p) {
    s.hits++;
    placehit(s, (uint64_t)p);
    return s.hits < s.shown;
  };
  if (findall(fd, 0, size, s.pat.data(), s.pat.size(), hit, SCANCHUNK,
              s.mask.empty() ? nullptr : s.mask.data()) >= 0)
    sg.searcherr = 1;
  pd.seqs[(size_t)i].newcount = s.hits;
  pd.seqs[(size_t)i].newcounted = s.hits < s.shown;
  if (s.hits > 0)
    for (patchdata *e : s.seq) e->notfound = 0;
}

} // namespace

void resolveunique(int fd, int64_t size) {
  bool lookagain = pd.mode == MODE_REPLACE && opts.dryrun && opts.countall && !sg.stream;
  for (size_t i = 1; i < pd.seqs.size(); i++) {
    sequence &q = pd.seqs[i];
    if (q.first() && !q.unique && q.count == 0 && lookagain) findappliedplain(fd, size, (int64_t)i);
    if (!q.first() || !q.unique) continue;
    if (q.count == 1) {
      q.verdict = UNIQ_ONE;
    } else if (q.count > 1) {
      q.verdict = UNIQ_MANY;
      for (patchdata *e = q.first(); e && e->seqno == q.first()->seqno; e = nextentry(e))
        e->notfound = NF_AMBIGUOUS;
    } else {
      q.verdict = UNIQ_NONE;
      // A check has no new bytes to look for, and a stream cannot be read a second time.
      if (pd.mode == MODE_REPLACE && !sg.stream) findapplied(fd, size, q);
    }
  }
}

// Every sequence is looked for in one read of the file and its occurrences kept, the first one
// alone where only that one is wanted; each is then resolved from them in turn, as its own scan
// would have, so the listing, the groups and the traces come out as they would. Where a read
// fails, the sequences are searched one by one after all, by the path that knows how to go on
// past a failure.
void searchpasses(int fd, int64_t size) {
  std::vector<seqrun> runs;
  std::vector<pattern> pats;
  for (int64_t i = 1; i <= pd.searchcnt; i++)
    if (i < (int64_t)pd.seqs.size() && pd.seqs[(size_t)i].first()) runs.push_back(makerun(i));
  for (seqrun &s : runs) {
    s.size = size;
    s.fd = fd;
    pats.push_back({s.pat.data(), s.pat.size(), s.mask.empty() ? nullptr : s.mask.data()});
  }
  std::vector<std::vector<int64_t>> found(runs.size());
  std::vector<int64_t> counted(runs.size());
  auto keep = [&](size_t k, int64_t p) {
    seqrun &s = runs[k];
    if ((int64_t)found[k].size() < s.shown)
      found[k].push_back(p);
    else
      counted[k]++;
    return (int64_t)found[k].size() < s.shown || s.counting;
  };
  if (findeach(fd, 0, size, pats, keep) >= 0) {
    for (int64_t i = 1; i <= pd.searchcnt; i++) searchpass(fd, size, i);
    return;
  }
  size_t k = 0;
  for (int64_t i = 1; i <= pd.searchcnt; i++) {
    if (!searchable(i)) continue;
    seqrun &s = runs[k];
    for (int64_t p : found[k])
      if (!onhit(s, p)) break;
    s.hits += counted[k];
    std::vector<int64_t>().swap(found[k++]);
    marknotfound(s);
  }
}

void searchpass(int fd, int64_t size, int64_t i) {
  if (!searchable(i)) return;
  seqrun s = makerun(i);
  s.size = size;
  s.fd = fd;
  const unsigned char *mask = s.mask.empty() ? nullptr : s.mask.data();

  if (sg.stream) {
    // A stream read once cannot be compared again where a read failed.
    if (findall(
            fd, 0, size, s.pat.data(), s.pat.size(), [&s](int64_t p) { return onhit(s, p); },
            SCANCHUNK, mask) >= 0) {
      sg.searcherr = 1;
      say("comparebuf() internal error (4) read error.\n");
    }
  } else if (opts.dbgmask & DBG_SCAN) {
    scanslow(fd, 0, size, s, onhit);
  } else {
    auto fast = [&s](int64_t pos) { return onhit(s, pos); };
    int64_t rest = findall(fd, 0, size, s.pat.data(), s.pat.size(), fast, SCANCHUNK, mask);
    while (rest >= 0 && (rest = scanslow(fd, rest, size, s, onhit)) >= 0)
      rest = findall(fd, rest, size, s.pat.data(), s.pat.size(), fast, SCANCHUNK, mask);
  }

  marknotfound(s);
}
