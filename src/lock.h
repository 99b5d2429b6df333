// The file an edit holds: locked from before its first read to the end of the process, and every
// later open of it checked to be the same file.
#pragma once

#include <cstdint>
#include <string>

#include "xio.h"

struct lockglobals {
  heldfd file;      // an edit's file, read-only and locked until the process ends
  uint64_t dev = 0; // the locked file's device: every later open must find the same
  uint64_t ino = 0; // the locked file's inode
  std::string name; // the name the run works on: the path, or the file a link leads to
};
extern lockglobals lk;

// Opens and locks the file of an edit and keeps its identity, before anything is read. Ends the
// process (status 1) when another run holds the file, or with -B when it is no regular file.
// Returns the name the run works on, kept as lk.name: path, or with -B the file a symbolic link
// leads to.
const std::string &lockfile(const char *path);
// Whether this run holds the lock of an edit.
inline bool locked() {
  return lk.file.fd >= 0;
}
// xopen for a run that holds the lock: a handle on any other file than the locked one ends the
// process (status 1) before anything is written through it.
int openlocked(const char *path, int flags);
// True when path, a link not followed, still names the locked file.
bool islocked(const char *path);
// Ends the process (status 1): another run holds the named file.
[[noreturn]] void refuseinuse(const char *name);
