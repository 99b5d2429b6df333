// Raw file I/O: the few system calls the tool makes on files, each with one contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Fault seam: a countdown n > 0 makes the n-th call from now, and every later one, fail with EIO,
// as a failing disk does; with once set, only the n-th fails. 0 leaves the calls alone.
struct xioglobals {
  bool once = false;   // a failure hits one call only
  long failread = 0;   // xread
  long failwrite = 0;  // xwrite
  long failseek = 0;   // xseek
  long failsync = 0;   // xsync
  long faillink = 0;   // xlink, with EPERM: a file system without hard links
  long failrename = 0; // xrename
};
extern xioglobals xio;

// open(2) with close-on-exec, retried on EINTR; -1 with errno on failure. A directory fails with
// EISDIR: it holds no bytes to check, and its size reads as the largest offset there is.
int xopen(const char *path, int flags, mode_t mode = 0);

// Moves fd to the absolute position off; true only when it lands exactly there.
bool xseek(int fd, int64_t off);

// The size of the file behind fd, by seeking to its end; -1 when that fails.
int64_t xsize(int fd);

// Reads until n bytes or the end of the file; the count read, or -1 with errno on an error.
int64_t xread(int fd, void *buf, size_t n);

// One read(2) of at most n bytes, retried on EINTR: the count, 0 at the end, -1 with errno.
int64_t xreadsome(int fd, void *buf, size_t n);

// pread(2) and pwrite(2) until n bytes, the end of the file or an error: the count moved, or -1
// when an error came before any byte. A positioned read counts for both the seek and the read
// seams.
int64_t xpread(int fd, void *buf, size_t n, int64_t off);
int64_t xpwrite(int fd, const void *buf, size_t n, int64_t off);

// Writes all n bytes unless an error stops it; the count written, fewer than n on an error.
int64_t xwrite(int fd, const void *buf, size_t n);

// fsync(2): true once the file's data and size are on the disk.
bool xsync(int fd);

// link(2) and rename(2); true on success, false with errno.
bool xlink(const char *from, const char *to);
bool xrename(const char *from, const char *to);

void xclose(int fd);
