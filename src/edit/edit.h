// The group listing, the verify pass, the replace pass and the file handling of edits.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/config.h"
#include "edit/target.h"
#include "lock.h"
#include "msg.h"
#include "patch/patch.h"
#include "report.h"
#include "search/search.h"

// A write gathered into the open batch: where, its new value, and what the location held.
struct pending {
  uint64_t offset;
  int size;
  bool bigend;
  value_t put, old;
};

// Where the replace walk stands: its place in the list and the entry there (for a further
// occurrence, in ed.group), the place's index, the group it belongs to, what was done so far.
struct walkstate {
  place p;
  patchdata *e;
  int64_t n, lastgroup, bytecount;
  int status;
};

// Without prompts, writes are gathered into batches whose output is held until they are made.
struct batchstate {
  bool on = false;     // a batch is open: output held since outmark
  bool exact = false;  // a batch failed: from here every write is made at once
  bool stored = false; // in place through ed.store: each write is made as it is gathered
  bool failed = false; // one of the open batch's writes, made as gathered, failed
  walkstate start{};   // where the open batch began, to go back to when it fails
  size_t outmark = 0;
  std::vector<pending> writes;
  uint64_t lo = 0, hi = 0; // the stretch the writes lie in
};

struct editglobals {
  int source = -1;        // the file, read-only: every current value is read from it
  int target = -1;        // receives the writes: the file itself, or the work copy with -B
  std::string path;       // the file as named on the command line
  std::string targetname; // the name the target was opened under, for messages
  std::string backupname; // with -B: the name the file takes at the end
  const char *volatile dropname = nullptr; // a work copy a fatal signal removes
  int64_t bytecount = 0;                   // bytes written so far; 0 while nothing was written
  std::vector<unsigned char> window;       // source bytes read ahead from winstart
  int64_t winstart = 0;                    // file offset of window[0]
  int64_t winlen = 0;                      // bytes of the window that hold the file
  int64_t winserved = 0;                   // entries the window served since it was read
  heldview view;                           // the source as the page cache holds it, if unwritten
  heldmap store;                           // in place: the file mapped for batches to store to
  bool positioned = true;       // the file takes positioned reads and writes: no seek to check
  batchstate batch;             // the writes not made yet, without prompts
  std::vector<patchdata> group; // the further occurrence the walk stands in
  place groupat;                // its first place; e null when none is held
  int64_t at = 0;               // the index of the place the walk stands at
  heldfd worklock;              // with -B: the work copy, locked while the run lives
  bool groupdropped = false;    // with -B: the file's group could not be given to the work copy
  std::unordered_map<uint64_t, unsigned char> drybytes; // a dry run in place: bytes it would write
  bool holes = false;         // with -B: the work copy has holes, which no write may fill
  bool prompting = false;     // groups are still confirmed: no -f, no dry run, no answer "a" yet
  writetarget *tgt = nullptr; // where the edit's writes go, chosen when it opens
  int64_t conflicts = 0;      // places that patch files combined in the run change differently
};
extern editglobals ed;

// Checks the file against the sha256 line of the run's patch files, when they have one and
// --no-hash is not given, before anything else reads the file (an edit locks it first). Returns
// -1 when the run goes on, or the status it ends with, the outcome reported; a patch of which
// only a part is bound ends the process.
int checkbinding(const char *path);

// The one run over the file: the lock of an edit, the search stage, the traces, then the verify
// or the replace pass.
int editfile(const char *path);

// Lists the group that starts at first; stores its entry count in *count when given and
// returns its last entry.
patchdata *printdata(patchdata *first, int64_t *count);

// Reads e's current value from fd into *cur through the window: READ_OK, or the entry's own
// seek or read failed.
enum readresult { READ_OK, READ_SEEKFAIL, READ_FAIL };
readresult readvalue(int fd, const patchdata *e, value_t *cur);
// Starts bringing e's bytes in from the view, for a read of them soon after.
void prefetchvalue(const patchdata *e);
bool inwindow(const patchdata *e);
// Keeps the window in step with a write in place; windowdrop() forgets it.
void windowwrite(uint64_t offset, const unsigned char *b, int n);
void windowdrop();
// Starts reading fd afresh: an empty window, and whether fd can be read by position. A source
// that the run never writes (a check, a dry run, the file of -B) is read through a view of it
// where one can be had; windowclose() lets the view go.
void windowopen(int fd, bool unwritten = false);
void windowclose();

// Reads every explicitly addressed entry and returns how many do not hold their expected value.
int verifyfile(const char *path);

// Edits every confirmed group; 0 when every entry could be handled, 1 when one could not be read
// or the file could not be exchanged with its work copy. Ends the process on the other failures.
int replacefile(const char *path);

// The batch of writes made without prompts (batch.cc).
void batchopen(const walkstate &w);
bool batchfull(const patchdata *e);
bool batchadd(const patchdata *e, value_t put, value_t old);
bool batchclose(walkstate &w);
// Forgets the open batch and takes back its output; what of it was written is put back.
void batchdrop();
// In place, lets batches store into a mapping of the file where one can be had, and then reads
// the values through a view, which sees those stores at once.
void batchmap();

// Writes n bytes of b at offset into the target; *landed tells how many reached it
// (readvalue.cc).
enum writeresult { WRITE_OK, WRITE_SEEKFAIL, WRITE_FAIL };
writeresult writebytes(uint64_t offset, const unsigned char *b, int n, size_t *landed = nullptr);
// Writes the walk's entry at once, or gathers it into the open batch; a failed write ends the run
// through the target (target.cc).
void writeorgather(walkstate &w, value_t put, value_t cur);
// Closes the source and the target, and lets the view go.
void closeedit();
// The one failure exit of an edit: the target closes and cleans up after itself, status 1.
[[noreturn]] inline void abortedit() {
  ed.tgt->abort();
  quit(ST_FAIL); // not reached: no target returns from abort()
}
// From the target's opening to the end of the walk (on), then off: a failure met outside the walk
// undoes the edit, and where the target defers them a terminating signal waits for the walk
// (replace.cc).
void guardedit(bool on);
// A terminating signal noted during the edit: the target undoes what it did, then the process
// ends by sig.
[[noreturn]] void interruptedit(int sig);
// The batch's writes as the targets make them (batch.cc): in one write of the stretch they lie
// in, or each entry's own bytes only.
bool writestretch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi);
bool writeentries(const std::vector<pending> &writes);

// With several patch files, reports every place that groups of two of them change to different
// values, and returns how many there are (conflict.cc).
int64_t findconflicts();

// Reports a failure of the edit's own I/O on the named file: its kind, errno (0 where no system
// error says why) and the text standard error says (outcome.cc).
void noteerror(errkind kind, const char *name, int err, const char *text = nullptr);
// Counts a search sequence found nowhere, once, at its first entry; a dry run also lists it.
void searchmissed(patchdata *e);

// The work copy and the exchange (exchange.cc).
// Gives the work copy every extended attribute of the file; says why and returns false when one
// cannot be given.
bool copyattrs(int from, int to);
// Removes the work copy of a -B run that ends without an exchange.
void removeworkcopy();
