// The file run: lock the file of an edit, resolve the searches, trace the entry list, then verify
// or replace.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

void refuseinuse(const char *name) {
  fatal("%s: in use by another run\n", name);
}

std::string lockfile(const char *path) {
  // Opening does not wait for a writer on a pipe; the handle is never read.
  int fd = xopen(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) fatalerrno(path);
  sg.lock = heldfd(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) fatalerrno(path);
  if (!xlock(fd)) {
    if (errno == EWOULDBLOCK) refuseinuse(path);
    fatalerrno(path);
  }
  sg.filedev = (uint64_t)st.st_dev;
  sg.fileino = (uint64_t)st.st_ino;
  if (!opts.backupmode) return path;
  // A -B run replaces the file with a regular file of the same bytes: a device or a pipe would
  // become a copy of what could be read from it, and the device itself would go unpatched.
  if (!S_ISREG(st.st_mode)) fatal("%s: not a regular file\n", path);
  // The work copy and the backup go beside the file a link leads to, so the link stays a link and
  // -B edits the same file as an edit in place; a name swapped meanwhile fails openlocked().
  if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char *real = realpath(path, nullptr);
  if (!real) fatalerrno(path);
  std::string name = real;
  free(real);
  return name;
}

static bool thelockedfile(const struct stat &st) {
  return (uint64_t)st.st_dev == sg.filedev && (uint64_t)st.st_ino == sg.fileino;
}

bool islocked(const char *path) {
  struct stat st;
  return sg.lock.fd >= 0 && lstat(path, &st) == 0 && thelockedfile(st);
}

void sayreplaced(const char *name) {
  say("%s: replaced by another file during the run\n", name);
}

int openlocked(const char *path, int flags) {
  int fd = xopen(path, flags);
  if (fd < 0 || sg.lock.fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && thelockedfile(st)) return fd;
  xclose(fd);
  sayreplaced(path);
  quit(ST_FAIL);
}

// A pipe, or a file that cannot tell its size, is searched by reading it once to its end; it
// cannot be read again for a second sequence.
static int64_t streamsize(const char *path) {
  if (pd.searchcnt > 1) fatal("%s: can be read only once: one search patch string at most\n", path);
  sg.stream = true;
  return INT64_MAX;
}

static void searchstage(const char *path, const runhooks &hooks) {
  int fd = openlocked(path, O_RDONLY);
  if (fd < 0) fatalerrno(path);
  int64_t size = xsize(fd);
  // A size that could not be measured is -1, shown as the 32-bit word it always was.
  uint64_t hex = size < 0 ? (uint32_t)size : (uint64_t)size;
  if (opts.dbgmask & DBG_RUN) say("filesize: %" PRId64 " ($%" PRIx64 ")\n", size, hex);
  if (size < 0) size = streamsize(path);
  if (size == 0 && xchardevice(fd)) fatal("%s: size cannot be measured\n", path);
  allocbuf(CMPBUFSIZE);
  void (*listhit)(patchdata *) = pd.mode == MODE_VERIFY ? hooks.listhit : nullptr;
  // A stream can be read only once, and the per-offset trace has its own path.
  if (pd.searchcnt > 1 && !sg.stream && !(opts.dbgmask & DBG_SCAN))
    searchpasses(fd, size, listhit);
  else
    for (int64_t i = 1; i <= pd.searchcnt; i++) searchpass(fd, size, i, listhit);
  freebuf();
  xclose(fd);
}

static void traceentries() {
  say("mode:%d\n", (int)pd.mode);
  int64_t n = 0;
  for (place p = firstplace(); p.e; nextplace(p), n++) {
    patchdata d = entryat(p);
    say("%2" PRId64 " <%" PRId64 ",%" PRId64 ">%08" PRIX64 " size:%d rdata:%08x wdata:%08x\n", n,
        d.groupno, searchno(&d), d.offset, d.size, d.rdata, d.wdata);
  }
}

int editfile(const char *path, const runhooks &hooks) {
  if (!path) usage();
  if (pd.datacnt == 0) {
    say("No replace data\n");
    return ST_OK;
  }
  // An edit holds its file from before the first read to the end of the process, so two runs
  // never edit one file at once.
  std::string name = pd.mode == MODE_REPLACE ? lockfile(path) : path;
  if (pd.searchcnt > 0) searchstage(name.c_str(), hooks);
  if (opts.dbgmask & DBG_RUN) traceentries();
  if (pd.mode == MODE_REPLACE) {
    sg.handedover = true;
    return hooks.replace(name.c_str()) | sg.searcherr;
  }
  // A search that could not read the whole file may have missed occurrences: not a success.
  return hooks.verify(path) + sg.searcherr;
}
