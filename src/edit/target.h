// The write targets of an edit, one chosen when the edit opens: the file itself (with its
// rollback), the work copy of -B (the copy and the exchange), and the dry run (an overlay that
// writes nothing). Each undoes and cleans up after itself.
#pragma once

#include <cstdint>
#include <vector>

#include "patch/patch.h"

struct walkstate;
struct pending;

struct writetarget {
  virtual ~writetarget() = default;
  // Opens the target for the file at path, whose source is open; ends the run when it cannot.
  virtual void open(const char *path) = 0;
  // Whether the groups are confirmed at a prompt where no -f says otherwise.
  virtual bool prompts() const = 0;
  // Whether the file itself is written: then it is read through no read-only view (only through
  // the mapping its batches store into, if any), and the window must keep in step with what was
  // written.
  virtual bool writesfile() const = 0;
  // Whether writes may be gathered into batches.
  virtual bool batches() const = 0;
  // What the place holds as the edit would find it: a dry run sees what it would have written.
  virtual void seen(const patchdata *e, value_t *cur) = 0;
  // Takes e's new value, where cur stands: written at once or gathered, or noted. The walk has
  // written bytes bytes before this one. False when nothing is to be put back for it.
  virtual bool put(walkstate &w, value_t put, value_t cur) = 0;
  // Makes a batch's writes, which lie in [lo, hi); false when any of them fell short.
  virtual bool writebatch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi) = 0;
  // A place holds neither value, or a write failed having landed partlen bytes of failed: the
  // edit is undone and ends with status 1. A dry run reports and goes on: it returns.
  virtual void fail(const walkstate &w, const patchdata *failed, int partlen) = 0;
  // A failure met outside the walk (memory that ran out), the walk's places before settled
  // done: undone as far as it got, status 1.
  [[noreturn]] virtual void undo(int64_t settled, const char *why) = 0;
  // A terminating signal noted while the walk's places before settled were done: undone, then
  // the process ends by sig.
  [[noreturn]] virtual void interrupt(int64_t settled, int sig) = 0;
  // The walk is over: what was written is made to last, the count said; returns the status.
  virtual int finish(const walkstate &w) = 0;
  // The run ends with status 1: the handles closed, and what this target made removed.
  [[noreturn]] virtual void abort() = 0;
  // Whether a terminating signal waits for the walk to act on it, so that it can undo the edit.
  virtual bool defers() const = 0;
};

// The three targets: the file itself (target.cc), the work copy (exchange.cc), the dry run
// (outcome.cc).
writetarget &inplace();
writetarget &workcopy();
writetarget &dryrun();
// Chooses the edit's target for the run's options, as ed.tgt, and opens it for path (replace.cc).
void opentarget(const char *path);
