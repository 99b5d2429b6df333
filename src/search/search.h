// The window comparator, the scanner, the search pass and --diff.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hash.h"
#include "patch/patch.h"
#include "xio.h"

struct searchglobals {
  std::unique_ptr<unsigned char[]> cmpbuf; // compare buffer; null outside the search stage
  int cmpsize = 0;                         // bytes in cmpbuf; 0 when there is none
  int64_t cmpstart = 0;                    // file offset of the window's first byte
  int64_t cmplen = 0;                      // bytes of the file the window holds
  int searcherr = 0; // 1 once the comparator reported a failed read or seek: hits may be missing
  bool cmpfailed = false;  // the window's last refill failed: the comparison could not be made
  bool badstretch = false; // a read failed and none has worked since: failures go unreported
  bool stream = false;     // the file's size cannot be measured: it is read once, to its end
  int vectors = 2; // scanners of many patterns use AVX-512 (2), AVX2 (1) or neither, as tests ask
  int cached = -1; // a threaded scan takes its file as page-cached (1) or not (0); -1 asks
  size_t heldmax = 1 << 20; // occurrences the threads may hold ahead of the piece handed over
};
extern searchglobals sg;

constexpr int CMPBUFSIZE = 4096; // the window the file run allocates

void allocbuf(int size);
void freebuf();

// Compares len bytes of fd at offset with pattern through the window: 0 when equal, the
// memcmp-style difference when not, -1 when the comparison cannot be made.
int comparebuf(int fd, int64_t offset, const unsigned char *pattern, int len);

constexpr size_t SCANCHUNK = 1 << 18; // the block the scan reads at a time

// The first position in [p, end - len] where pat[0..len) occurs, or null. len >= 1. With a mask,
// only the bytes whose mask byte is 0xff are compared (the others are 0 in pat); at least one is.
const unsigned char *findfirst(const unsigned char *p, const unsigned char *end,
                               const unsigned char *pat, size_t len,
                               const unsigned char *mask = nullptr);

// Calls hit(pos) for every occurrence of pat[0..len) that starts at from or later and lies wholly
// in the first size bytes of fd, in increasing order, until hit returns false. Returns -1 when
// the scan ended, or the first position not yet scanned when a read failed there. mask as for
// findfirst.
int64_t findall(int fd, int64_t from, int64_t size, const unsigned char *pat, size_t len,
                const std::function<bool(int64_t)> &hit, size_t chunk = SCANCHUNK,
                const unsigned char *mask = nullptr);

// One of the byte sequences findeach looks for.
struct pattern {
  const unsigned char *pat;
  size_t len;
  const unsigned char *mask = nullptr; // as for findfirst
};

// findall for several patterns in one read of the file: hit(k, pos) for every occurrence of
// pats[k], in increasing order for each k, until hit returns false for it. Returns -1 when the
// scan ended, or when a read failed, the first position some pattern had not decided yet.
int64_t findeach(int fd, int64_t from, int64_t size, const std::vector<pattern> &pats,
                 const std::function<bool(size_t, int64_t)> &hit, size_t chunk = SCANCHUNK);

// Threads for a scan of the given bytes of one file: --threads, or one for a small file and
// otherwise up to four, no more than the cores the process may run on.
int scanthreads(int64_t bytes);

// A descriptor of its own for the same open file, for a thread that reads it: the kernel keeps
// the state of its read-ahead with each open file, and one shared by threads that read far apart
// would read ahead for none. fd -1 when it cannot be opened.
heldfd ownfd(int fd);

// Resolves search sequence i in the open file of the given size: offsets, clone groups,
// notfound. Each occurrence is reported as it is found.
void searchpass(int fd, int64_t size, int64_t i);

// Resolves every search sequence, 1 to pd.searchcnt, as searchpass would one by one, from one
// read of the file.
void searchpasses(int fd, int64_t size);

// Decides, after the searches, what became of every sequence that must occur exactly once: its
// one place, its place not known (its entries skipped by every pass), or, found nowhere, the one
// place where its new bytes show it applied already. With --count a dry run also places every
// other sequence found nowhere where its new bytes occur.
void resolveunique(int fd, int64_t size);

// The length of the run of equal bytes at the start of a and b, found by comparing blocks: the
// compare that --diff and its formats skip equal stretches with (diff.cc).
size_t equalrun(const unsigned char *a, const unsigned char *b, size_t n);

// The line that binds an offset patch to its two files, "sha256 OLD -> MADE\n": the SHA-256 of
// the old file and of the file the patch makes of it, computed on two threads while the files
// are compared; a comment saying why in its place where a file cannot be read twice (bindline.cc).
// Gone before finish, as when the run fails, it stops the hashing between blocks.
class bindinghash {
public:
  // Starts the hashing; false, said, when a file's size cannot be had.
  bool start(const char *oldname, int oldfd, const char *newname, int newfd);
  // Waits for the digests and makes the line; false, said, when a file could not be read whole.
  bool finish();
  bool pending() const { return running; }
  std::string line; // the line, or the comment, once known
  ~bindinghash();

  struct part {
    int64_t got = 0; // bytes added
    int err = 0;     // errno where a read failed
  };

private:
  part add(sha256 &h, int fd, int64_t from, int64_t to);
  const char *names[2] = {};
  int64_t sizes[2] = {};
  sha256 before, after;
  part old, now, tail;
  std::thread workers[2];
  bool running = false;
  std::atomic<bool> quit{false}; // the line is given up: the threads stop hashing
};

// --diff: writes to standard output the patch file that turns the old file into the new one (by
// signatures with --signature). Returns 0 when the patch expresses the whole difference, 2 when
// part of it cannot be expressed (the sizes differ), 1 when a file could not be read or the patch
// not written.
int makediff(const char *oldname, const char *newname);
