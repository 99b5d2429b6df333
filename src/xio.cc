// The raw I/O wrappers and their fault seam.
#include "xio.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

xioglobals xio;

// Counts down one seam; true when this call is to fail.
static bool injected(long &countdown) {
  if (countdown <= 0) return false;
  if (countdown > 1) {
    countdown--;
    return false;
  }
  if (xio.once) countdown = 0;
  errno = EIO;
  return true;
}

int xopen(const char *path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

bool xseek(int fd, int64_t off) {
  if (injected(xio.failseek)) return false;
  return off >= 0 && lseek(fd, (off_t)off, SEEK_SET) == (off_t)off;
}

int64_t xsize(int fd) {
  return (int64_t)lseek(fd, 0, SEEK_END);
}

int64_t xread(int fd, void *buf, size_t n) {
  if (injected(xio.failread)) return -1;
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (int64_t)got;
}

int64_t xreadsome(int fd, void *buf, size_t n) {
  if (injected(xio.failread)) return -1;
  ssize_t r;
  do r = read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return (int64_t)r;
}

int64_t xpread(int fd, void *buf, size_t n, int64_t off) {
  if (injected(xio.failseek) || injected(xio.failread)) return -1;
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, (off_t)(off + (int64_t)got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got ? (int64_t)got : -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (int64_t)got;
}

int64_t xpwrite(int fd, const void *buf, size_t n, int64_t off) {
  if (injected(xio.failwrite)) return -1;
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, p + done, n - done, (off_t)(off + (int64_t)done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? (int64_t)done : -1;
    done += (size_t)w;
  }
  return (int64_t)done;
}

int64_t xwrite(int fd, const void *buf, size_t n) {
  if (injected(xio.failwrite)) return 0;
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += (size_t)w;
  }
  return (int64_t)done;
}

bool xsync(int fd) {
  return !injected(xio.failsync) && fsync(fd) == 0;
}

bool xlink(const char *from, const char *to) {
  if (injected(xio.faillink)) {
    errno = EPERM;
    return false;
  }
  return link(from, to) == 0;
}

bool xrename(const char *from, const char *to) {
  return !injected(xio.failrename) && rename(from, to) == 0;
}

void xclose(int fd) {
  if (fd >= 0) close(fd);
}
