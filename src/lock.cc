// The lock on an edit's file and the checks that every later open finds the same file.
#include "lock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "cli/config.h"
#include "msg.h"

lockglobals lk;

void refuseinuse(const char *name) {
  fatalfile(name, "in use by another run");
}

const std::string &lockfile(const char *path) {
  // Opening does not wait for a writer on a pipe; the handle is never read.
  int fd = xopen(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) fatalerrno(path);
  lk.file = heldfd(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) fatalerrno(path);
  if (!xlock(fd)) {
    if (errno == EWOULDBLOCK) refuseinuse(path);
    fatalerrno(path);
  }
  lk.dev = (uint64_t)st.st_dev;
  lk.ino = (uint64_t)st.st_ino;
  lk.name = path;
  if (!opts.backupmode) return lk.name;
  // A -B run replaces the file with a regular file of the same bytes: a device or a pipe would
  // become a copy of what could be read from it, and the device itself would go unpatched.
  if (!S_ISREG(st.st_mode)) fatalfile(path, "not a regular file");
  // The work copy and the backup go beside the file a link leads to, so the link stays a link and
  // -B edits the same file as an edit in place; a name swapped meanwhile fails openlocked().
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return lk.name;
  char *real = realpath(path, nullptr);
  if (!real) fatalerrno(path);
  lk.name = real;
  free(real);
  return lk.name;
}

static bool thelockedfile(const struct stat &st) {
  return (uint64_t)st.st_dev == lk.dev && (uint64_t)st.st_ino == lk.ino;
}

bool islocked(const char *path) {
  struct stat st;
  return lk.file.fd >= 0 && lstat(path, &st) == 0 && thelockedfile(st);
}

int openlocked(const char *path, int flags) {
  int fd = xopen(path, flags);
  if (fd < 0 || lk.file.fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && thelockedfile(st)) return fd;
  xclose(fd);
  fatalfile(path, "replaced by another file during the run");
}
