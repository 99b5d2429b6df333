// The file an edit holds: locked from before its first read to the end of the process, and every
// later open of it checked to be the same file.
#pragma once

#include <cstdint>
#include <string>

#include "xio.h"

struct lockglobals {
  heldfd file;             // an edit's file, read-only and locked until the process ends
  uint64_t dev = 0;        // the locked file's device: every later open must find the same
  uint64_t ino = 0;        // the locked file's inode
  bool handedover = false; // the lock is taken for the replace pass the file run hands over to
};
extern lockglobals lk;

// Opens and locks the file of an edit and keeps its identity, before anything is read. Ends the
// process (status 1) when another run holds the file, or with -B when it is no regular file.
// Returns the name the run works on: path, or with -B the file a symbolic link leads to.
std::string lockfile(const char *path);
// xopen for a run that holds the lock: a handle on any other file than the locked one ends the
// process (status 1) before anything is written through it.
int openlocked(const char *path, int flags);
// True when path, a link not followed, still names the locked file.
bool islocked(const char *path);
// Ends the process (status 1): another run holds the named file.
[[noreturn]] void refuseinuse(const char *name);
