// What a run says: the verdict on every place, the listings, the prompt, the errors and the
// summary go to one reporter, chosen once before the run (the text on standard error, and with
// --json the JSON Lines on standard output beside it).
#pragma once

#include <cstddef>
#include <cstdint>

struct patchdata;

// What became of a place, as every pass reports it.
enum outcome {
  OUT_OK,       // a check found the expected value
  OUT_MISMATCH, // the place holds neither the expected nor, in an edit, the new value
  OUT_WRITTEN,  // an edit wrote the new value; in a dry run, would write it
  OUT_ALREADY,  // the place already holds the new value
  OUT_SKIPPED,  // its group was declined at the prompt
  OUT_READFAIL, // the place could not be read
  OUT_SEEKFAIL, // the place could not be reached
  OUT_NOTFOUND, // a search sequence that occurs nowhere (once for the sequence)
  OUT_COUNT
};

// What failed, as a field: no reporter learns it from the wording of a message.
enum errkind {
  ERR_RUN,       // the run cannot go on for a reason of its own
  ERR_USAGE,     // the command line is not understood
  ERR_FORMAT,    // a malformed patch string
  ERR_MEMORY,    // memory ran out
  ERR_PATCHFILE, // a patch file cannot be read
  ERR_FILE,      // the file cannot be opened, locked or used as asked
  ERR_SEEK,      // the edit could not reach a place of its target
  ERR_WRITE,     // a write to the target failed
  ERR_SYNC,      // the target could not be synced or closed
  ERR_RENAME,    // the exchange with the work copy failed
  ERR_REPLACED,  // the file's name leads to another file than the one locked
  ERR_COPY,      // the work copy could not be made, filled, given attributes or synced
  ERR_PUTBACK,   // a write of the rollback failed
  ERR_SEARCH,    // a search could not read part of the file
  ERR_COUNT
};

// A failure as the reporters receive it.
struct failure {
  errkind kind = ERR_RUN;
  const char *name = nullptr; // the file, or the patch text, that the message names
  const char *why = nullptr;  // what is wrong with name, in the message's words; null if none
  int err = 0;                // errno of the failed call; 0 where no system error says why
  const char *text = nullptr; // what standard error says, line ends included; null: nothing
  const char *line = nullptr; // the message in one line; null: text without its line end
};

// What the search made of a sequence that must occur exactly once.
enum uniqueness : uint8_t {
  UNIQ_PLAIN,   // it need not be unique: every occurrence is a place
  UNIQ_NONE,    // neither it nor its new bytes occur once: the patch does not apply
  UNIQ_ONE,     // it occurs exactly once: its place is known
  UNIQ_MANY,    // it occurs more than once: the place is not known, nothing may be written
  UNIQ_APPLIED, // it occurs nowhere and its new bytes exactly once: applied already there
};

// What the search stage found of one sequence: how often it occurs, where first, and what that
// means for a sequence that must occur once.
struct searchcount {
  int64_t seqno = 0;
  const patchdata *first = nullptr; // its first entry
  int64_t count = 0;                // occurrences found
  bool complete = false;            // count is all of them; else the scan stopped at the last
  uint64_t at[2] = {};              // its first two occurrences, as many as count says
  uniqueness verdict = UNIQ_PLAIN;
  uint64_t applied = 0;     // UNIQ_APPLIED: where its new bytes lie
  int64_t newcount = 0;     // found nowhere: occurrences of its new bytes
  bool newcomplete = false; // newcount is all of them
};

// What the SHA-256 of the file says of a patch bound to one file by its sha256 line.
enum binding : uint8_t {
  BIND_EXPECTED, // the file the run expects (with -R, the patched one): the run goes on
  BIND_ALREADY,  // the file the run would make: applied (with -R, restored) already
  BIND_OTHER,    // neither: nothing is read further or written
};

// One place's verdict: the entry (for a further occurrence, its copy) and the value found there.
struct verdict {
  outcome o;
  const patchdata *e;
  uint64_t found; // 0 where the place was not read
};

// Where everything a run says goes. Every call has a meaning, not a wording: the words, the
// --quiet rule and the dry run's verbs belong to the text reporter alone.
struct reporter {
  virtual ~reporter() = default;
  // A search occurrence of sequence seqno at offset, and its listing: values is " v v ...\n"; with
  // --show-found, bytes holds the nbytes found there (else it is null).
  virtual void hit(int64_t seqno, uint64_t offset, const char *values, size_t n,
                   const unsigned char *bytes, size_t nbytes) = 0;
  // What the search stage found of a sequence that must be unique, or of any with --count.
  virtual void searched(const searchcount &c) = 0;
  // A value word whose characters after its hex digits were ignored, and the value it reads as.
  virtual void oddword(const char *word, uint64_t value, int size) = 0;
  // The file's SHA-256 (64 hex digits) against the sha256 line of the patch, before the run.
  virtual void bound(const char *file, binding b, const char *sha) = 0;
  // An edit's group, listed before it is confirmed and edited.
  virtual void group(const patchdata *first) = 0;
  // Two groups of different patch files change the byte at offset (as listings show it) to
  // different values.
  virtual void conflict(uint64_t offset, int64_t group, const char *file, int64_t other,
                        const char *otherfile) = 0;
  // The question before a group (open), or the end of one that got no answer (!open).
  virtual void prompt(bool open) = 0;
  // The group was declined; each of its places is reported OUT_SKIPPED after this.
  virtual void skipped() = 0;
  virtual void place(const verdict &v) = 0;
  // The write of v's new value failed (ERR_SEEK or ERR_WRITE) on the named target.
  virtual void writefailed(const verdict &v, const failure &f) = 0;
  // A failure the run goes on from, or ends by its status.
  virtual void error(const failure &f) = 0;
  // A failure that ends the run; the summary follows.
  virtual void fatal(const failure &f) = 0;
  // The work copy of -B is being filled (begun), or is filled (!begun).
  virtual void copying(bool begun) = 0;
  // What the edit wrote is being put back (begun), or is back (!begun).
  virtual void rollingback(bool begun) = 0;
  // The edit ran to its end having written bytes bytes.
  virtual void finished(int64_t bytes) = 0;
  // The dry run checked every group: counts of each outcome, and the bytes it would write.
  virtual void dryfinished(const int64_t *counts, int64_t bytes) = 0;
  // The last thing a run says, with its exit status; returns the status to end with, which a
  // report that could not be given makes a failure.
  virtual int summary(int status) = 0;
  // From hold() what is said may be taken back: release(false) takes it back, release(true)
  // lets it go. Holds are not nested.
  virtual void hold() = 0;
  virtual void release(bool keep) = 0;
};

struct reportglobals {
  reporter *sink = nullptr;       // where everything goes; null: only fatal errors are said
  int64_t counts[OUT_COUNT] = {}; // how many places had each outcome so far
  int64_t held[OUT_COUNT] = {};   // the counts as they stood at hold()
  int64_t hits = 0;               // search occurrences reported
  int64_t refused = 0;            // unique sequences whose place is not known
  int64_t bytes = 0;              // bytes the edit wrote, or a dry run would write
  bool summarised = false;        // the summary was given: the run says nothing more
};
extern reportglobals rep;

// The passes report through these, which keep the counts and hand on to the sink.
void reporthit(int64_t seqno, uint64_t offset, const char *values, size_t n,
               const unsigned char *bytes = nullptr, size_t nbytes = 0);
void reportplace(outcome o, const patchdata *e, uint64_t found);
void reporterror(const failure &f);
void reportfatal(const failure &f);
int reportsummary(int status);
void reporthold();
void reportrelease(bool keep);
// The sink, for the calls that keep no count: one that says nothing but fatal errors while none
// is chosen.
reporter &report();
