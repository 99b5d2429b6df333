// The raw I/O wrappers and their fault seam.
#include "xio.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

xioglobals xio;

static bool endswith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The name fd was opened under, as the kernel keeps it; only asked for while a seam is armed.
static std::string fdname(int fd) {
  char link[64], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, sizeof name);
  return n > 0 ? std::string(name, (size_t)n) : std::string();
}

static bool covers(const xseam &s, int64_t off, size_t n) {
  return s.at < 0 || (off >= 0 && s.at >= off && s.at < off + (int64_t)(n ? n : 1));
}

static bool matches(xseam &s, xcall call, int fd, const char *name, const char *other, int64_t off,
                    size_t n) {
  if (s.call != call || (s.once && s.hits > 0) || !covers(s, off, n)) return false;
  if (s.file.empty()) return true;
  if ((name && endswith(name, s.file)) || (other && endswith(other, s.file))) return true;
  return fd >= 0 && endswith(fdname(fd), s.file);
}

// True when a seam fails this call; errno is then set. Only ever false while none is armed.
static bool injected(xcall call, int fd, const char *name, const char *other, int64_t off,
                     size_t n) {
  for (xseam &s : xio.seams) {
    if (!matches(s, call, fd, name, other, off, n)) continue;
    if (s.skip > 0) {
      s.skip--;
      continue;
    }
    s.hits++;
    errno = s.err;
    return true;
  }
  return false;
}

static bool injected(xcall call, int fd, int64_t off = -1, size_t n = 0) {
  return !xio.seams.empty() && injected(call, fd, nullptr, nullptr, off, n);
}

static bool injected(xcall call, const char *name, const char *other = nullptr) {
  return !xio.seams.empty() && injected(call, -1, name, other, -1, 0);
}

// The position of fd, for the seams' offsets; only asked for while one is armed.
static int64_t here(int fd) {
  return xio.seams.empty() ? -1 : (int64_t)lseek(fd, 0, SEEK_CUR);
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
  if (injected(xcall::seek, fd, off, 1)) return false;
  if (off < 0) {
    errno = EINVAL;
    return false;
  }
  off_t got = lseek(fd, (off_t)off, SEEK_SET);
  if (got == (off_t)off) return true;
  if (got >= 0) errno = ESPIPE;
  return false;
}

int64_t xsize(int fd) {
  return (int64_t)lseek(fd, 0, SEEK_END);
}

bool xpositioned(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// The file systems whose files the kernel makes as they are read: their sizes say nothing, and a
// read of one may wait for data or take it away, so none is read ahead of time to find out.
static bool madeasread(const struct statfs &fs) {
  switch ((unsigned long)fs.f_type) {
  case PROC_SUPER_MAGIC:
  case SYSFS_MAGIC:
  case DEBUGFS_MAGIC:
  case TRACEFS_MAGIC:
  case SECURITYFS_MAGIC:
  case CGROUP_SUPER_MAGIC:
  case CGROUP2_SUPER_MAGIC:
    return true;
  default:
    return false;
  }
}

bool xsizetold(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && madeasread(fs)) return false;
  if (st.st_size > 0) return true;
  // A file system of another kind can still make its files as they are read, and say 0 bytes of
  // them: one byte read, by position and past the seam, tells an empty file from such a one.
  unsigned char c;
  ssize_t r;
  do r = pread(fd, &c, 1, 0);
  while (r < 0 && errno == EINTR);
  return r == 0;
}

bool xchardevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

int64_t xread(int fd, void *buf, size_t n) {
  if (injected(xcall::read, fd, here(fd), n)) return -1;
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
  if (injected(xcall::read, fd, here(fd), n)) return -1;
  ssize_t r;
  do r = read(fd, buf, n);
  while (r < 0 && errno == EINTR);
  return (int64_t)r;
}

int64_t xpread(int fd, void *buf, size_t n, int64_t off) {
  if (injected(xcall::pread, fd, off, n)) return -1;
  char *p = static_cast<char *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, (off_t)(off + (int64_t)got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (int64_t)got;
}

// Writes through one of write(2) or pwrite(2); off < 0 writes at the current position.
static bool writeall(int fd, const void *buf, size_t n, int64_t off, size_t *landed) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  if (landed) *landed = 0;
  if (off < 0 ? injected(xcall::write, fd, here(fd), n) : injected(xcall::pwrite, fd, off, n))
    return false;
  while (done < n) {
    ssize_t w = off < 0 ? write(fd, p + done, n - done)
                        : pwrite(fd, p + done, n - done, (off_t)(off + (int64_t)done));
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = ENOSPC;
    if (w <= 0) break;
    done += (size_t)w;
  }
  if (landed) *landed = done;
  return done == n;
}

bool xwrite(int fd, const void *buf, size_t n, size_t *landed) {
  return writeall(fd, buf, n, -1, landed);
}

bool xpwrite(int fd, const void *buf, size_t n, int64_t off, size_t *landed) {
  return writeall(fd, buf, n, off, landed);
}

bool xsync(int fd) {
  if (injected(xcall::sync, fd)) return false;
  return fsync(fd) == 0;
}

bool xsyncdir(const char *path) {
  std::string copy = path;
  const char *dir = dirname(&copy[0]);
  if (injected(xcall::sync, dir)) return false;
  int fd;
  do fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool xlink(const char *from, const char *to) {
  if (injected(xcall::link, from, to)) return false;
  return link(from, to) == 0;
}

bool xrename(const char *from, const char *to) {
  if (injected(xcall::rename, from, to)) return false;
  return rename(from, to) == 0;
}

bool xrenamenew(const char *from, const char *to) {
  if (injected(xcall::rename, from, to)) return false;
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

bool xclose(int fd) {
  if (fd < 0) return true;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return close(fd) == 0 || errno == EINTR;
}

bool xlock(int fd) {
  if (injected(xcall::lock, fd)) return false;
  int r;
  do r = flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool xclone(int from, int to) {
  if (injected(xcall::clone, to)) return false;
  int r;
  do r = ioctl(to, FICLONE, from);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

int64_t xcopyrange(int from, int to, size_t n, int64_t off) {
  if (injected(xcall::copyrange, from, off, n) || injected(xcall::read, from, off, n) ||
      injected(xcall::write, to, off, n))
    return -1;
  size_t got = 0;
  while (got < n) {
    loff_t in = (loff_t)(off + (int64_t)got), out = in;
    ssize_t r = copy_file_range(from, &in, to, &out, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (int64_t)got;
}

// One lseek(2) with SEEK_DATA or SEEK_HOLE.
static int64_t seekextent(int fd, int64_t off, int whence) {
  if (injected(xcall::extent, fd, off, 1)) return -1;
  return (int64_t)lseek(fd, (off_t)off, whence);
}

int64_t xnextdata(int fd, int64_t off) {
  return seekextent(fd, off, SEEK_DATA);
}

int64_t xnexthole(int fd, int64_t off) {
  return seekextent(fd, off, SEEK_HOLE);
}

bool xtruncate(int fd, int64_t size) {
  if (injected(xcall::truncate, fd, size, 1)) return false;
  int r;
  do r = ftruncate(fd, (off_t)size);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

int64_t xlistxattr(int fd, char *names, size_t n) {
  if (injected(xcall::xattr, fd)) return -1;
  return (int64_t)flistxattr(fd, names, n);
}

int64_t xgetxattr(int fd, const char *name, void *value, size_t n) {
  if (injected(xcall::xattr, fd)) return -1;
  return (int64_t)fgetxattr(fd, name, value, n);
}

bool xsetxattr(int fd, const char *name, const void *value, size_t n) {
  if (injected(xcall::xattr, fd)) return false;
  return fsetxattr(fd, name, value, n, 0) == 0;
}

bool xremovexattr(int fd, const char *name) {
  if (injected(xcall::unxattr, fd)) return false;
  return fremovexattr(fd, name) == 0;
}

// The kernel reads and writes the flags as an int, whatever the ioctl's number says.
bool xgetflags(int fd, unsigned *flags) {
  if (injected(xcall::flags, fd)) return false;
  int v = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &v) != 0) return false;
  *flags = (unsigned)v;
  return true;
}

bool xsetflags(int fd, unsigned flags) {
  if (injected(xcall::flags, fd)) return false;
  int v = (int)flags;
  return ioctl(fd, FS_IOC_SETFLAGS, &v) == 0;
}

bool xlistdir(const char *dir, const char *prefix, std::vector<std::string> &names) {
  if (injected(xcall::listdir, dir)) return false;
  DIR *d = opendir(dir);
  if (!d) return false;
  names.clear();
  size_t n = strlen(prefix);
  errno = 0;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix, n) == 0 && strcmp(e->d_name, ".") != 0 &&
        strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
    errno = 0;
  }
  int e = errno;
  closedir(d);
  errno = e;
  return e == 0;
}

// The views' SIGBUS handler jumps back into the copy that met the fault: a fault the kernel
// reports at an address of the bytes being copied, from a view or into a writable one. Any other
// SIGBUS is the handler's there was before: a fault elsewhere is left to it, the same instruction
// faulting again once it stands; one that a process sent is handed to it at once, and the views'
// handler stays.
static sigjmp_buf viewjump;
static volatile sig_atomic_t viewcopying = 0;
static const unsigned char *volatile copyfrom, *volatile copyto; // the view's bytes being copied
static struct sigaction beforeview;
static int views = 0; // views made and not yet undone: the handler stands while there are any

static void passon(int sig, siginfo_t *info, void *context) {
  bool siginfo = beforeview.sa_flags & SA_SIGINFO;
  if (info->si_code > 0) {
    struct sigaction before = beforeview;
    // A fault cannot be ignored: it would only come again.
    if (!siginfo && before.sa_handler == SIG_IGN) before.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &before, nullptr);
  } else if (siginfo) {
    beforeview.sa_sigaction(sig, info, context);
  } else if (beforeview.sa_handler == SIG_DFL) {
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
  } else if (beforeview.sa_handler != SIG_IGN) {
    beforeview.sa_handler(sig);
  }
}

static void onviewfault(int sig, siginfo_t *info, void *context) {
  const unsigned char *at = static_cast<const unsigned char *>(info->si_addr);
  if (viewcopying && info->si_code > 0 && at >= copyfrom && at < copyto) siglongjmp(viewjump, 1);
  passon(sig, info, context);
}

// A seam armed for reads fails calls, which reads through a view would not make.
static bool readsarmed() {
  for (const xseam &s : xio.seams)
    if (s.call == xcall::read || s.call == xcall::pread || s.call == xcall::view) return true;
  return false;
}

// Likewise for the positioned writes that stores through a writable view stand in for.
static bool pwritesarmed() {
  for (const xseam &s : xio.seams)
    if (s.call == xcall::pwrite) return true;
  return false;
}

// A view of the whole of fd, or null: not a regular file, empty, or too large to map. Under a
// limit of the address space a view of a large file could leave too little of it for what the
// run allocates later. The handler stands from the first view made to the last undone.
static void *mapwhole(int fd, int prot, size_t *len) {
  struct stat st;
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY) return nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      (uint64_t)st.st_size > SIZE_MAX / 2)
    return nullptr;
  void *p = mmap(nullptr, (size_t)st.st_size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  // The handler leaves the signal mask as it was, so the jump out of it needs not restore it.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = onviewfault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (views++ == 0) sigaction(SIGBUS, &sa, &beforeview);
  *len = (size_t)st.st_size;
  return p;
}

static void unmapwhole(void *p, size_t len) {
  if (!p) return;
  munmap(p, len);
  if (--views == 0) sigaction(SIGBUS, &beforeview, nullptr);
}

// Copies n bytes from src to dst, one of which lies in a view; false when that faulted. The copy
// must stay between the two flags, where a fault in it is known for the view's.
static bool viewcopy(void *dst, const void *src, size_t n, const unsigned char *inview) {
  if (sigsetjmp(viewjump, 0)) {
    viewcopying = 0;
    return false;
  }
  copyfrom = inview;
  copyto = inview + n;
  viewcopying = 1;
  asm volatile("" ::: "memory");
  memcpy(dst, src, n);
  asm volatile("" ::: "memory");
  viewcopying = 0;
  return true;
}

int64_t xcached(int fd, const int64_t *offs, size_t n) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      (uint64_t)st.st_size > SIZE_MAX / 2)
    return -1;
  void *p = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return -1;
  const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
  int64_t held = 0;
  for (size_t i = 0; i < n && held >= 0; i++) {
    if (offs[i] < 0 || offs[i] >= st.st_size) continue;
    unsigned char in = 0;
    uint64_t at = (uint64_t)offs[i] / page * page;
    if (mincore(static_cast<char *>(p) + at, 1, &in) != 0) held = -1;
    held += held >= 0 && (in & 1);
  }
  munmap(p, (size_t)st.st_size);
  return held;
}

const unsigned char *xview(int fd, size_t *len) {
  if (readsarmed()) return nullptr;
  return static_cast<const unsigned char *>(mapwhole(fd, PROT_READ, len));
}

bool xviewread(const unsigned char *view, uint64_t off, void *buf, size_t n) {
  return viewcopy(buf, view + off, n, view + off);
}

void xunview(const unsigned char *view, size_t len) {
  unmapwhole(const_cast<unsigned char *>(view), len);
}

unsigned char *xmapwrite(int fd, size_t *len) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur != RLIM_INFINITY || pwritesarmed())
    return nullptr;
  return static_cast<unsigned char *>(mapwhole(fd, PROT_READ | PROT_WRITE, len));
}

bool xstore(int fd, unsigned char *map, uint64_t off, const void *buf, size_t n) {
  if (injected(xcall::store, fd, (int64_t)off, n)) return false;
  if (viewcopy(map + off, buf, n, map + off)) return true;
  errno = EIO;
  return false;
}

bool xviewable() {
  return !readsarmed();
}

void xunmapwrite(unsigned char *map, size_t len) {
  unmapwhole(map, len);
}
