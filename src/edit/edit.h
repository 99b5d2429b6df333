// The group listing, the verify pass, the replace pass and the file handling of edits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"

struct editglobals {
  int source = -1;        // the file, read-only: every current value is read from it
  int target = -1;        // receives the writes: the file itself, or the work copy with -B
  std::string targetname; // the name the target was opened under, for messages
  std::string backupname; // with -B: the name the file takes at the end
  int64_t bytecount = 0;  // bytes written so far; 0 while nothing was written
  std::vector<unsigned char> window; // source bytes read ahead from winstart
  int64_t winstart = 0;              // file offset of window[0]
  int64_t winlen = 0;                // bytes of the window that hold the file
};
extern editglobals ed;

// The low-order size bytes of a value: the part that is compared, shown and written.
inline uint32_t valmask(int size) {
  return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
}

// With -R the old and the new value change roles.
inline uint32_t expected(const patchdata *e) {
  return (opts.restoremode ? e->wdata : e->rdata) & valmask(e->size);
}
inline uint32_t newvalue(const patchdata *e) {
  return (opts.restoremode ? e->rdata : e->wdata) & valmask(e->size);
}

// Prints v's low-order size bytes as 2, 4 or 8 zero-padded hex digits.
void sayval(uint32_t v, int size, bool upper);
inline char *putval(char *p, uint32_t v, int size, bool upper) {
  return puthex(p, v & valmask(size), 2 * (size >= 4 ? 4 : size), upper);
}

// Lists the group that starts at first; stores its entry count in *count when given and
// returns its last entry.
patchdata *printdata(patchdata *first, int64_t *count);

// Reads e's current value from fd into *cur: 0, or SEEKFAIL or READFAIL as the entry's own seek
// or read failed.
enum { SEEKFAIL = 1, READFAIL = 2 };
int readvalue(int fd, const patchdata *e, uint32_t *cur);
bool inwindow(const patchdata *e);
// Keeps the window in step with a write in place; windowdrop() forgets it.
void windowwrite(uint64_t offset, const unsigned char *b, int n);
void windowdrop();

// Reads every explicitly addressed entry and returns how many do not hold their expected value.
int verifyfile(const char *path);

// Edits every confirmed group; 0 when every entry could be handled, 1 when one could not be read
// or the file could not be exchanged with its work copy. Ends the process on the other failures.
int replacefile(const char *path);

// Opens the target for ed.source's file path: in place, or the work copy under its -B name.
void opentarget(const char *path);
// Fills the work copy with the whole file, just before its first write.
void copybackup(const char *path);
// Writes the low n bytes of v at offset into the target: the count written, -1 when the seek
// failed.
int64_t writevalue(uint64_t offset, uint32_t v, int n);
// Puts back every entry written before index f, and partlen bytes of failed, then ends (status 1).
[[noreturn]] void rollback(int64_t f, const patchdata *failed, int partlen);
// Removes the work copy of a -B run that ends without an exchange.
void removeworkcopy();
// Closes both handles, removes the work copy with -B and ends the process with status 1.
[[noreturn]] void abortedit();
// Gives the file the backup name and the work copy the file's name; false when that failed.
bool swapbackup(const char *path, bool synced);
