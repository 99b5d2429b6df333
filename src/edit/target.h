// The write targets of an edit, one chosen when the edit opens: the file itself (with its
// rollback), the work copy of -B (the copy and the exchange), the new file of -o, and the dry run
// (an overlay that writes nothing). Each undoes and cleans up after itself.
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

// A copy the run makes apart from the file and fills just before its first write, so a run that
// writes nothing copies nothing: the work copy of -B and the new file of -o (exchange.cc). No one
// else writes it, so dropping it undoes everything, and a signal takes it with it.
struct copytarget : writetarget {
  bool prompts() const override { return true; }
  bool writesfile() const override { return false; }
  bool batches() const override { return true; }
  void seen(const patchdata *, value_t *) override {}
  bool put(walkstate &w, value_t put, value_t cur) override;
  bool writebatch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi) override;
  void fail(const walkstate &, const patchdata *, int) override { abort(); }
  void undo(int64_t, const char *) override { abort(); }
  void interrupt(int64_t settled, int sig) override;
  void abort() override;
  bool defers() const override { return false; }
};

// The four targets: the file itself (target.cc), the work copy (exchange.cc), the new file of -o
// (output.cc), the dry run (outcome.cc).
writetarget &inplace();
writetarget &workcopy();
writetarget &newfile();
writetarget &dryrun();

// The copy a target makes of the file (exchange.cc), for the work copy of -B and the new file of
// -o alike, under ed.targetname and from ed.source.
// Clears the name for a new copy: a copy a killed run left there goes, unless a live run holds it
// (false with errno EWOULDBLOCK); a symbolic link or a directory there is refused (false).
bool clearcopyname();
// Makes the copy new, locked for as long as the process lives and removed by a signal that ends
// it, with the file's owner, mode, inode flags and extended attributes where they can be given;
// -1 with errno when it cannot be made, and the run ends when those cannot be given.
int makecopy();
// Fills the copy with the file: a clone where the file system shares blocks, else its stretches
// of data, its holes left holes. A copy that cannot be made in full ends the run.
void copybackup();

// With -o: ends the run (status 1) before anything is read or made when FILE names the file
// itself, already exists, or the file is no regular file (output.cc).
void checkoutput(const char *path);
// Chooses the edit's target for the run's options, as ed.tgt, and opens it for path (replace.cc).
void opentarget(const char *path);
