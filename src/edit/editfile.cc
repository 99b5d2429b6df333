// The file run: lock the file of an edit, resolve the searches, trace the entry list, then verify
// or replace.
#include <cinttypes>
#include <fcntl.h>
#include <sys/stat.h>

#include "cli/config.h"
#include "edit/edit.h"
#include "lock.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

// A pipe, or a file that cannot tell its size, is searched by reading it once to its end; it
// cannot be read again for a second sequence.
static int64_t streamsize(const char *path) {
  if (pd.searchcnt > 1) fatalfile(path, "can be read only once: one search patch string at most");
  sg.stream = true;
  return INT64_MAX;
}

static void searchstage(const char *path) {
  int fd = openlocked(path, O_RDONLY);
  if (fd < 0) fatalerrno(path);
  int64_t size = xsize(fd);
  // A size that could not be measured is -1, shown as the 32-bit word it always was.
  uint64_t hex = size < 0 ? (uint32_t)size : (uint64_t)size;
  if (opts.dbgmask & DBG_RUN) say("filesize: %" PRId64 " ($%" PRIx64 ")\n", size, hex);
  if (size < 0) size = streamsize(path);
  if (size == 0 && xchardevice(fd)) fatalfile(path, "size cannot be measured");
  allocbuf(CMPBUFSIZE);
  // A stream can be read only once, and the per-offset trace has its own path.
  if (pd.searchcnt > 1 && !sg.stream && !(opts.dbgmask & DBG_SCAN))
    searchpasses(fd, size);
  else
    for (int64_t i = 1; i <= pd.searchcnt; i++) searchpass(fd, size, i);
  resolveunique(fd, size);
  freebuf();
  xclose(fd);
}

// Hands over what the search found of every sequence that must be unique, and with --count of
// every one; returns how many unique ones have no place.
static int64_t reportsearches() {
  int64_t refused = 0;
  for (size_t i = 1; i < pd.seqs.size(); i++) {
    const sequence &q = pd.seqs[i];
    if (!q.first() || (!q.unique && !opts.countall)) continue;
    searchcount c;
    c.seqno = (int64_t)i;
    c.first = q.first();
    c.count = q.count;
    c.complete = q.counted;
    c.at[0] = q.at[0];
    c.at[1] = q.at[1];
    c.verdict = q.verdict;
    c.applied = q.first()->offset;
    c.newcount = q.newcount;
    c.newcomplete = q.newcounted;
    refused += q.verdict == UNIQ_MANY || q.verdict == UNIQ_NONE;
    report().searched(c);
  }
  rep.refused = refused;
  return refused;
}

static void traceentries() {
  say("mode:%d\n", (int)pd.mode);
  int64_t n = 0;
  for (place p = firstplace(); p.e; nextplace(p), n++) {
    patchdata d = entryat(p);
    // Values print in 8 digits at least, as they always did; an 8-byte one in all its 16.
    int digits = d.size > 4 ? 2 * d.size : 8;
    say("%2" PRId64 " <%" PRId64 ",%" PRId64 ">%08" PRIX64 " size:%d rdata:%0*" PRIx64
        " wdata:%0*" PRIx64 "%s\n",
        n, (int64_t)d.groupno, searchno(&d), (uint64_t)d.offset, d.size, digits, (uint64_t)d.rdata,
        digits, (uint64_t)d.wdata, d.bigend ? " be" : "");
  }
}

// The name the edit works on, with the lock that the check of a sha256 line may have taken.
static std::string holdfile(const char *path) {
  return locked() ? lk.name : lockfile(path);
}

int editfile(const char *path) {
  for (const oddword &w : pd.oddwords) report().oddword(w.word.c_str(), w.value, w.size);
  if (pd.datacnt == 0) {
    say("No replace data\n");
    return opts.dryrun ? ST_DONE : ST_OK;
  }
  bool edit = pd.mode == MODE_REPLACE, dry = edit && opts.dryrun;
  // -o only reads the file, so it takes no lock on it either.
  bool locks = edit && !dry && !opts.output;
  // The edit would refuse a -B run on anything but a regular file; so does its dry run.
  struct stat st;
  if (dry && opts.backupmode && stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    fatalfile(path, "not a regular file");
  // An edit holds its file from before the first read to the end of the process, so two runs
  // never edit one file at once; a dry run writes nothing and takes no lock. Without a search
  // the first read is the pass's, after the traces, as in a check.
  std::string name = path;
  if (locks && pd.searchcnt > 0) name = holdfile(path);
  if (pd.searchcnt > 0) searchstage(name.c_str());
  int64_t refused = pd.searchcnt > 0 ? reportsearches() : 0;
  if (opts.dbgmask & DBG_RUN) traceentries();
  // Patch files combined in one run are one patch: one that changes a place two ways is refused
  // before anything is written; a dry run names the places and goes on to check the rest.
  ed.conflicts = findconflicts();
  if (ed.conflicts && !dry) fatal("The patch files conflict: nothing written\n");
  if (locks && pd.searchcnt == 0) name = holdfile(path);
  if (!edit) {
    // A search that could not read the whole file may have missed occurrences: not a success;
    // nor is a unique one whose place is not known.
    return verifyfile(path) + sg.searcherr + (refused > 0);
  }
  // Where a unique sequence has no one place, the edit writes nothing at all; its dry run goes
  // on to check every other group.
  if (refused && !dry) return ST_FAIL;
  int status = replacefile(name.c_str());
  if (dry && refused && status != ST_FAIL) status = ST_NOAPPLY;
  return dry ? status : status | sg.searcherr;
}
