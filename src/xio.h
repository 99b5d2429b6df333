// Raw file I/O: the few system calls the tool makes on files, and their fault seam.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The failure convention of every wrapper here: a call that fails returns -1 (or false) with
// errno set, whatever it did before failing. A wrapper that reads returns the count read, which
// falls short of the count asked for only at the end of the file; a wrapper that writes either
// writes everything or fails, and then tells through *landed how many bytes reached the file.
// EINTR is retried everywhere.

// The calls a fault can be injected into: each wrapper is a kind of its own.
enum class xcall {
  none,
  read,
  pread,
  write,
  pwrite,
  seek,
  sync,
  link,
  rename,
  lock,
  xattr,
  clone,
  copyrange,
  extent,
  truncate,
  view,
  flags,   // the inode flags, read or set by ioctl
  unxattr, // removing an extended attribute
  listdir, // reading the names of a folder
  store    // a store through the writable mapping of a file edited in place
};

// Fault seam: makes the calls of one kind fail, chosen by the file they act on and the offset
// they touch, not by their count, so that the seam still hits the same call when others are
// merged or split.
struct xseam {
  xcall call = xcall::none; // the kind of call to fail
  std::string file;  // when set: only calls on a name that ends with it (rename: either name)
  int64_t at = -1;   // when 0 or more: only reads and writes covering it, seeks landing on it
  long skip = 0;     // matching calls let through before the first failure
  bool once = false; // only one call fails; otherwise every matching call from then on
  int err = EIO;     // the errno a failed call reports
  long hits = 0;     // calls failed so far: tells a test that the fault was reached

  // Builders, so that a seam reads as the call it fails:
  // failing(xcall::write).in("t.bin.new").covering(0x100).justonce().
  xseam &in(std::string name) { return file = std::move(name), *this; }
  xseam &covering(int64_t off) { return at = off, *this; }
  xseam &after(long n) { return skip = n, *this; }
  xseam &justonce() { return once = true, *this; }
  xseam &witherrno(int e) { return err = e, *this; }
};
inline xseam failing(xcall call) {
  xseam s;
  s.call = call;
  return s;
}

struct xioglobals {
  std::vector<xseam> seams; // the faults armed; a call fails by the first that matches it
};
extern xioglobals xio;

// open(2) with close-on-exec: the descriptor. A directory fails with EISDIR: it holds no bytes
// to check, and its size reads as the largest offset there is.
int xopen(const char *path, int flags, mode_t mode = 0);

// Moves fd to the absolute position off; fails unless it lands exactly there.
bool xseek(int fd, int64_t off);

// The size of the file behind fd, by seeking to its end.
int64_t xsize(int fd);

// True for a regular file or a block device, where a positioned read or write goes where it is
// asked to; anything else is positioned by seeking, and the position checked.
bool xpositioned(int fd);

// True for a character device, whose size as measured means nothing when it is 0.
bool xchardevice(int fd);

// True for a block device, and for a regular file whose size is what reads of it give; false for
// anything else, the kernel's files made as they are read among them (their size says 0 bytes or
// a page), and a regular file that says it holds no bytes yet gives some.
bool xsizetold(int fd);

// Reads n bytes, or up to the end of the file, from the current position.
int64_t xread(int fd, void *buf, size_t n);

// One read(2) of at most n bytes: 0 at the end of the file.
int64_t xreadsome(int fd, void *buf, size_t n);

// Reads n bytes, or up to the end of the file, from off.
int64_t xpread(int fd, void *buf, size_t n, int64_t off);

// Writes all n bytes at the current position, or at off.
bool xwrite(int fd, const void *buf, size_t n, size_t *landed = nullptr);
bool xpwrite(int fd, const void *buf, size_t n, int64_t off, size_t *landed = nullptr);

// fsync(2) of the file behind fd; xsyncdir fsyncs the folder that holds path.
bool xsync(int fd);
bool xsyncdir(const char *path);

// link(2) and rename(2).
bool xlink(const char *from, const char *to);
bool xrename(const char *from, const char *to);
// renameat2(2) with RENAME_NOREPLACE: fails with EEXIST where to stands, and with EINVAL where the
// file system cannot do it so; the same seam as xrename.
bool xrenamenew(const char *from, const char *to);

// close(2), whose failure reports a write the file system could not make after all.
bool xclose(int fd);

// An exclusive flock(2) that does not wait: fails with EWOULDBLOCK while another open file
// holds one.
bool xlock(int fd);

// ioctl(FICLONE): to becomes a clone of from, sharing its blocks, where the file system can.
bool xclone(int from, int to);

// copy_file_range(2) of n bytes at off in from to the same offset in to: the count copied, short
// only at the end of the file. It reads one file and writes the other, so a seam that fails a
// read of from or a write to there fails it too.
int64_t xcopyrange(int from, int to, size_t n, int64_t off);

// lseek(2) with SEEK_DATA or SEEK_HOLE: the start of the first data, or hole, at or after off;
// -1 with ENXIO when no data follows off. The end of the file counts as a hole.
int64_t xnextdata(int fd, int64_t off);
int64_t xnexthole(int fd, int64_t off);

// How many of the pages at the offsets offs[0..n) of fd the page cache holds, told by mincore(2)
// over a mapping of the file that is never touched, so that asking reads nothing; offsets past
// the end count as not held. -1 when it cannot tell: not a regular file, or no mapping.
int64_t xcached(int fd, const int64_t *offs, size_t n);

// ftruncate(2).
bool xtruncate(int fd, int64_t size);

// flistxattr(2), fgetxattr(2) and fsetxattr(2): the lengths, or -1; one fault kind for all three.
int64_t xlistxattr(int fd, char *names, size_t n);
int64_t xgetxattr(int fd, const char *name, void *value, size_t n);
bool xsetxattr(int fd, const char *name, const void *value, size_t n);

// fremovexattr(2); a kind of its own, since the work copy drops what the file does not hold.
bool xremovexattr(int fd, const char *name);

// ioctl(FS_IOC_GETFLAGS) and ioctl(FS_IOC_SETFLAGS): the inode flags chattr(1) sets, such as
// no-copy-on-write or synchronous updates. A file system without them fails with ENOTTY or
// EOPNOTSUPP.
bool xgetflags(int fd, unsigned *flags);
bool xsetflags(int fd, unsigned flags);

// The names in the folder dir that start with prefix, "." and ".." left out.
bool xlistdir(const char *dir, const char *prefix, std::vector<std::string> &names);

// A read-only view of the whole of a regular file, which the page cache serves without a call a
// read. xview() makes one of fd and sets *len to the file's size, or returns null: not a regular
// file, empty, a limit set on the address space, or a fault armed for reads, whose calls a view
// would pass by. xviewread() copies n bytes at off of the view (off + n <= len) into buf; false
// when the file no longer holds them (cut short meanwhile, or a read error of the device), which
// the kernel tells by SIGBUS: the bytes are then to be read by a call, which says why. Neither
// sets errno: a view is only a faster way to a read that a call can always make.
const unsigned char *xview(int fd, size_t *len);
bool xviewread(const unsigned char *view, uint64_t off, void *buf, size_t n);
void xunview(const unsigned char *view, size_t len);

// A writable view of the whole of a regular file, through which writes are stores that cost no
// call. xmapwrite() makes one of fd, open for writing, and sets *len to the file's size, or
// returns null: not a regular file, empty, a limit set on the address space or on the file size
// (which stores would pass by, where a write meets it), or a fault armed for pwrite, whose calls
// the stores would pass by. xstore() copies n bytes of buf to off of the mapping (off + n <= len);
// false with EIO when the file cannot take them (cut short meanwhile, a block the file system
// cannot allocate, a device error), which the kernel tells by SIGBUS; the stores before it stand.
// What a store leaves in the page cache reaches the disk, or fails, at the next xsync of fd.
// xviewable() tells whether reads may go through such a view at all: not while a fault is armed
// for reads, whose calls the view would pass by.
unsigned char *xmapwrite(int fd, size_t *len);
bool xviewable();
bool xstore(int fd, unsigned char *map, uint64_t off, const void *buf, size_t n);
void xunmapwrite(unsigned char *map, size_t len);

// A descriptor owned by the state that holds it: closed when replaced or destroyed, so a lock it
// carries lasts exactly as long as the state.
struct heldfd {
  int fd = -1;
  heldfd() = default;
  explicit heldfd(int f) : fd(f) {}
  heldfd(const heldfd &) = delete;
  heldfd &operator=(const heldfd &) = delete;
  heldfd(heldfd &&o) noexcept : fd(o.fd) { o.fd = -1; }
  heldfd &operator=(heldfd &&o) noexcept {
    if (this != &o) {
      xclose(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~heldfd() { xclose(fd); }
};

// A writable view owned by the state that holds it: undone when replaced or destroyed.
struct heldmap {
  unsigned char *p = nullptr;
  size_t len = 0;
  bool reads = false; // the file's values are read through it too
  heldmap() = default;
  explicit heldmap(int fd) { p = xmapwrite(fd, &len), reads = p && xviewable(); }
  heldmap(const heldmap &) = delete;
  heldmap &operator=(const heldmap &) = delete;
  heldmap(heldmap &&o) noexcept : p(o.p), len(o.len), reads(o.reads) { o.p = nullptr; }
  heldmap &operator=(heldmap &&o) noexcept {
    if (this != &o) {
      xunmapwrite(p, len);
      p = o.p, len = o.len, reads = o.reads;
      o.p = nullptr;
    }
    return *this;
  }
  ~heldmap() { xunmapwrite(p, len); }
};

// A view owned by the state that holds it: undone when replaced or destroyed.
struct heldview {
  const unsigned char *p = nullptr;
  size_t len = 0;
  heldview() = default;
  explicit heldview(int fd) { p = xview(fd, &len); }
  heldview(const heldview &) = delete;
  heldview &operator=(const heldview &) = delete;
  heldview(heldview &&o) noexcept : p(o.p), len(o.len) { o.p = nullptr; }
  heldview &operator=(heldview &&o) noexcept {
    if (this != &o) {
      xunview(p, len);
      p = o.p, len = o.len;
      o.p = nullptr;
    }
    return *this;
  }
  ~heldview() { xunview(p, len); }
};
