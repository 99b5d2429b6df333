// The work copy of a -B run, a write target of its own: made new, filled from the file, and
// exchanged with it at the end.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "edit/edit.h"
#include "xio.h"

// Reads attribute name of fd into value, however large it has grown; false when it is gone
// (ENODATA) or cannot be read.
static bool getattr(int fd, const char *name, std::vector<char> &value) {
  for (;;) {
    int64_t n = xgetxattr(fd, name, nullptr, 0);
    if (n < 0) return false;
    value.resize((size_t)n);
    n = xgetxattr(fd, name, value.data(), value.size());
    if (n >= 0) {
      value.resize((size_t)n);
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The names of fd's extended attributes, each ended by a NUL; a file system without them has
// none.
static bool listattrs(int fd, std::vector<char> &names) {
  for (;;) {
    int64_t n = xlistxattr(fd, nullptr, 0);
    if (n < 0 && (errno == ENOTSUP || errno == ENOSYS)) n = 0;
    if (n < 0) return false;
    names.resize((size_t)n);
    if (n == 0) return true;
    n = xlistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize((size_t)n);
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// Without the file's group, the group entry of the work copy's ACL would grant the user's own
// group what was meant for the file's: it grants nothing then, as the mode's group bits do.
// The attribute is a version word and entries of a 16-bit tag, 16-bit permissions and a 32-bit
// id, little-endian; tag 4 is the owning group.
static void dropgroupentry(std::vector<char> &acl) {
  for (size_t at = 4; at + 8 <= acl.size(); at += 8)
    if (acl[at] == 4 && acl[at + 1] == 0) acl[at + 2] = acl[at + 3] = 0;
}

// Says why an attribute of the file could not be read or given: "NAME: WHAT ATTR: REASON".
static void copyproblem(const std::string &file, const char *what, const char *attr) {
  int err = errno;
  std::string text =
      file + ": " + what + (attr ? std::string(" ") + attr : "") + ": " + strerror(err) + "\n";
  noteerror(ERR_COPY, file.c_str(), err, text.c_str());
}

// True when the NUL-ended list of names holds name.
static bool listed(const std::vector<char> &names, const char *name) {
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1)
    if (strcmp(&names[at], name) == 0) return true;
  return false;
}

// Removes from the work copy every extended attribute the file does not hold: a new file takes
// the default ACL of its folder, and that may grant others what the file never granted.
static bool dropextraattrs(const std::vector<char> &keep, int to) {
  std::vector<char> names;
  if (!listattrs(to, names)) {
    copyproblem(ed.targetname, "cannot list extended attributes", nullptr);
    return false;
  }
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    const char *name = &names[at];
    if (listed(keep, name) || xremovexattr(to, name) || errno == ENODATA) continue;
    copyproblem(ed.targetname, "cannot remove extended attribute", name);
    return false;
  }
  return true;
}

// Gives the work copy every extended attribute of the file: POSIX ACLs (system.posix_acl_*),
// file capabilities (security.capability), user.* and whatever else the process may set, and
// takes from it those the file lacks. One that cannot be given or taken fails the run, rather
// than let the patched file grant more, or other, access than the file did; one the copy holds
// already is left alone.
bool copyattrs(int from, int to) {
  std::vector<char> names, value, has;
  if (!listattrs(from, names)) {
    copyproblem(ed.path, "cannot list extended attributes", nullptr);
    return false;
  }
  for (size_t at = 0; at < names.size(); at += strlen(&names[at]) + 1) {
    const char *name = &names[at];
    if (!getattr(from, name, value)) {
      if (errno == ENODATA) continue; // removed since it was listed
      copyproblem(ed.path, "cannot read extended attribute", name);
      return false;
    }
    if (ed.groupdropped && strcmp(name, "system.posix_acl_access") == 0) dropgroupentry(value);
    if (getattr(to, name, has) && has == value) continue;
    if (!xsetxattr(to, name, value.data(), value.size())) {
      copyproblem(ed.targetname, "cannot copy extended attribute", name);
      return false;
    }
  }
  return dropextraattrs(names, to);
}

// The inode flags a work copy is given, with the letters chattr(1) knows them by: those a file's
// owner may set on a regular file. Immutable and append-only are not among them (no copy could be
// written, nor the file replaced), nor are the flags the file system keeps for itself.
static const struct {
  unsigned flag;
  char letter;
} kflags[] = {{FS_SECRM_FL, 's'},   {FS_UNRM_FL, 'u'},         {FS_SYNC_FL, 'S'},
              {FS_NOATIME_FL, 'A'}, {FS_COMPR_FL, 'c'},        {FS_NOCOMP_FL, 'm'},
              {FS_NODUMP_FL, 'd'},  {FS_JOURNAL_DATA_FL, 'j'}, {FS_NOTAIL_FL, 't'},
              {FS_NOCOW_FL, 'C'},   {FS_DAX_FL, 'x'},          {FS_PROJINHERIT_FL, 'P'}};

static unsigned copiedflags() {
  unsigned all = 0;
  for (const auto &f : kflags) all |= f.flag;
  return all;
}

// A file system without inode flags, or one that does not give them for this file.
static bool noflags(int err) {
  return err == ENOTTY || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// Sets the flags of mask in fd to those of want, keeping the others; false when fd then does not
// hold them so, with errno set. A file system without flags holds none, as asked for none.
static bool setflags(int fd, unsigned mask, unsigned want) {
  unsigned now;
  if (!xgetflags(fd, &now)) return noflags(errno) && (want & mask) == 0;
  if ((now & mask) == (want & mask)) return true;
  if (!xsetflags(fd, (now & ~mask) | (want & mask)) || !xgetflags(fd, &now)) return false;
  errno = EOPNOTSUPP; // set without an error, yet not kept
  return (now & mask) == (want & mask);
}

// Gives the work copy the file's inode flags, and takes away those it took from its folder, before
// the first byte of data is written: a file system may set no-copy-on-write only on an empty file.
// A flag that cannot be given fails the run, naming every one that could not, each tried alone.
static bool copyflags(int from, int to) {
  unsigned have;
  if (!xgetflags(from, &have)) {
    if (noflags(errno)) return true;
    copyproblem(ed.path, "cannot read inode flags", nullptr);
    return false;
  }
  unsigned mask = copiedflags(), now;
  if (setflags(to, mask, have)) return true;
  int err = errno;
  // Only the flags that differ are tried and named; where the copy's cannot be read, the file's.
  unsigned differ = xgetflags(to, &now) ? (now ^ have) & mask : have & mask;
  std::string missed;
  for (const auto &f : kflags)
    if ((differ & f.flag) && !setflags(to, f.flag, have)) {
      err = errno;
      missed += f.letter;
    }
  // A change of them all that fails where each alone succeeds still leaves them as asked.
  if (missed.empty()) return true;
  errno = err;
  copyproblem(ed.targetname, "cannot copy inode flags", missed.c_str());
  return false;
}

// An immutable or append-only file cannot be replaced, as it cannot be written in place: the run
// ends as an edit in place would, before anything is made.
static void refusefixed() {
  unsigned have;
  if (!xgetflags(ed.source, &have) || !(have & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return;
  errno = EPERM;
  fatalerrno(ed.path.c_str());
}

// A signal that ends the run before the exchange takes the work copy with it.
static void dropworkcopy() {
  if (ed.dropname) unlink(ed.dropname);
}

// True when the two names or handles stand for one file.
static bool sameinode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A work copy left under the name is removed only when no live run holds it: a run that was
// killed leaves one behind, a run that is still going would lose its edit. False with errno
// EWOULDBLOCK when another run holds it.
static bool removestale(const char *name, const struct stat &st) {
  // Only a regular file can be a work copy; opening a device could have effects of its own.
  int fd = S_ISREG(st.st_mode) ? xopen(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) : -1;
  if (fd < 0) return unlink(name) == 0;
  struct stat held, now;
  bool ok = xlock(fd) && fstat(fd, &held) == 0;
  // Taken while the lock is held, so no run can start on this copy in between.
  if (ok && (lstat(name, &now) != 0 || !sameinode(held, now))) {
    ok = false;
    errno = EWOULDBLOCK;
  }
  ok = ok && unlink(name) == 0;
  int e = errno;
  xclose(fd);
  errno = e;
  return ok;
}

// Locks the new work copy for as long as the process lives, through a handle of its own that
// outlives the target's. False with errno EWOULDBLOCK when the name no longer holds it.
static bool lockworkcopy(int fd, const char *name) {
  struct stat mine, now;
  if (!xlock(fd)) return false;
  if (fstat(fd, &mine) != 0 || lstat(name, &now) != 0 || !sameinode(mine, now)) {
    errno = EWOULDBLOCK;
    return false;
  }
  int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return false;
  ed.worklock = heldfd(keep);
  return true;
}

static void reclaimspares();

// The work copy takes the file's place at the end, so it is made new, by this process, with the
// file's owner and mode where they can be given: a private file must not become readable by
// others, an executable must stay one. What stood under the name before is removed, never written
// through: a symbolic link there is refused, and a hard link must not empty the file it shares.
static int openworkcopy() {
  refusefixed();
  if (!clearcopyname()) return -1;
  reclaimspares();
  return makecopy();
}

bool clearcopyname() {
  const char *name = ed.targetname.c_str();
  struct stat st;
  if (lstat(name, &st) != 0) return true;
  errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : 0;
  return !errno && removestale(name, st);
}

int makecopy() {
  const char *name = ed.targetname.c_str();
  struct stat st;
  bool known = fstat(ed.source, &st) == 0;
  mode_t mode = known ? st.st_mode & 07777 : 0600;
  int fd = xopen(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0700);
  if (fd < 0) return fd;
  ed.dropname = name;
  msgs.atsignal = dropworkcopy;
  if (!lockworkcopy(fd, name)) {
    int e = errno;
    xclose(fd);
    // A name that no longer holds this copy belongs to another run now.
    if (e != EWOULDBLOCK) unlink(name);
    ed.dropname = nullptr;
    msgs.atsignal = nullptr;
    errno = e;
    return -1;
  }
  if (!known) return fd;
  // Another owner or group takes privileges; bits meant for them are not given to ours.
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    mode &= ~(mode_t)S_ISUID;
    ed.groupdropped = fchown(fd, (uid_t)-1, st.st_gid) != 0;
    if (ed.groupdropped) mode &= ~(mode_t)(S_ISGID | S_IRWXG);
  }
  fchmod(fd, mode);
  // The attributes go on last: a change of owner drops file capabilities, and an ACL's mask
  // stands in the mode's group bits, which fchmod has just set from the file's.
  ed.target = fd;
  if (!copyflags(ed.source, fd) || !copyattrs(ed.source, fd)) abortedit();
  return fd;
}

// A copy cut short by a failed read must never take the file's place, so a read error ends the
// run like a write error does.
[[noreturn]] static void copyfailed(bool reading) {
  const std::string &file = reading ? ed.path : ed.targetname;
  std::string text = std::string(reading ? "Read" : "Write") + " error. file (" + file + ")\n";
  noteerror(ERR_COPY, file.c_str(), errno, text.c_str());
  abortedit();
}

// Copies n bytes at off through a buffer, as read(2) and write(2) can always do it; the count
// copied, short only at the end of the file.
static int64_t copyplain(int64_t off, int64_t n, std::vector<unsigned char> &block, int64_t total) {
  if (!xseek(ed.source, off) || !xseek(ed.target, off)) copyfailed(true);
  int64_t done = 0;
  while (done < n) {
    size_t want = (size_t)std::min<int64_t>(n - done, (int64_t)block.size());
    int64_t got = xread(ed.source, block.data(), want);
    if (got < 0) copyfailed(true);
    if (got > 0 && !xwrite(ed.target, block.data(), (size_t)got)) copyfailed(false);
    done += got;
    if ((size_t)got < want) break;
    sayprogress("Copying", off + done, total);
  }
  return done;
}

// Copies the stretch of n bytes at off to the same place in the work copy: inside the kernel
// while copy_file_range(2) serves, else through a buffer. A failed copy_file_range says nothing
// of which side failed, so the buffer takes over from where it stood and meets the failure, if
// it lasts, as a read or a write of its own. The count copied, short at the end of the file.
static int64_t copystretch(int64_t off, int64_t n, bool &inkernel,
                           std::vector<unsigned char> &block, int64_t total) {
  int64_t done = 0;
  // Pieces of 64 MiB let the progress line move during a large copy.
  while (inkernel && done < n) {
    int64_t got =
        xcopyrange(ed.source, ed.target, (size_t)std::min<int64_t>(n - done, 64 << 20), off + done);
    if (got < 0) inkernel = false;
    if (got <= 0) break;
    done += got;
    sayprogress("Copying", off + done, total);
  }
  if (done < n && !inkernel) done += copyplain(off + done, n - done, block, total);
  return done;
}

// The start of the next stretch of data at or after off, or size when only a hole follows; a
// file system that cannot tell holes has data everywhere.
static int64_t nextdata(int64_t off, int64_t size) {
  int64_t at = xnextdata(ed.source, off);
  if (at >= 0) return std::min(at, size);
  if (errno == ENXIO) return size;
  if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return off;
  copyfailed(true);
}

static int64_t nexthole(int64_t off, int64_t size) {
  int64_t at = xnexthole(ed.source, off);
  if (at >= 0) return std::min(at, size);
  if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return size;
  if (errno == ENXIO) return off; // the file ends here now
  copyfailed(true);
}

// Copies the file's stretches of data and leaves its holes unwritten, so that they stay holes in
// the work copy and read back as zeros. The copy is given its size first, so that no write of it
// extends it: a file system may reserve blocks past the end of a growing file, which a later
// change of size would keep as part of it. A failed clone may have left part of the copy, which
// goes first.
static void copydata() {
  int64_t size = xsize(ed.source), full = size, at = 0;
  if (size < 0) copyfailed(true);
  if (!xtruncate(ed.target, 0) || !xtruncate(ed.target, size)) copyfailed(false);
  bool inkernel = true;
  // The buffer is taken before the first byte is copied, whether or not copy_file_range(2) will
  // need it: a run short of memory stops here, not halfway through the copy.
  std::vector<unsigned char> block(1 << 20);
  while (at < size) {
    int64_t data = nextdata(at, size);
    if (data > at) ed.holes = true;
    if (data >= size) break;
    int64_t hole = nexthole(data, size);
    int64_t got = copystretch(data, hole - data, inkernel, block, full);
    at = data + got;
    // The file was cut short meanwhile: the copy ends where it did.
    if (at < hole || hole == data) size = at;
  }
  if (size < full && !xtruncate(ed.target, size)) copyfailed(false);
}

// Where the file system shares blocks between files, the work copy is a clone of the file, made
// at once whatever its size and holding its holes; elsewhere it is copied.
void copybackup() {
  report().copying(true);
  if (xclone(ed.source, ed.target)) {
    int64_t size = xsize(ed.source);
    ed.holes = size < 0 || xnexthole(ed.source, 0) != size;
  } else {
    copydata();
  }
  report().copying(false);
}

void removeworkcopy() {
  unlink(ed.targetname.c_str());
  ed.dropname = nullptr;
  msgs.atsignal = nullptr;
  ed.worklock = heldfd();
}

// The folder that holds the backup, with its slash; empty for the working folder.
static std::string backupfolder() {
  size_t slash = ed.backupname.rfind('/');
  return slash == std::string::npos ? "" : ed.backupname.substr(0, slash + 1);
}

// The suffix of the backup name, which the spares of the exchange end with too.
static const char *backupsuffix() {
  return opts.restoremode ? ".p-new" : ".org";
}

// The k-th spare name in the backup's folder, which the file's content holds during the exchange
// on its way to the backup name. It is short whatever the file is called, so it always fits in a
// file name, and tells a later run whose it was: the process, the inode of the work copy (the
// patched file once the exchange has gone that far) and the backup it is meant for.
static std::string sparename(int k) {
  struct stat st;
  unsigned long long ino = fstat(ed.worklock.fd, &st) == 0 ? (unsigned long long)st.st_ino : 0;
  return backupfolder() + ".octamend-" + std::to_string(getpid()) + "-" + std::to_string(ino) +
         "-" + std::to_string(k) + backupsuffix();
}

// rename(2) between two links of one inode does nothing and succeeds: where the backup was a
// hard link of the file already, the spare still stands after its rename, and goes.
static void dropspare(const std::string &spare, const char *backup) {
  struct stat a, b;
  if (lstat(spare.c_str(), &a) == 0 && lstat(backup, &b) == 0 && sameinode(a, b))
    unlink(spare.c_str());
}

// Where no hard link can be made, the file is renamed to a spare name and the work copy to the
// file's name, and the spare becomes the backup in one more rename; each is undone when a later
// step fails, so an earlier backup is untouched until the last one. The spare is the file's own
// inode, which this run holds locked, as it is in the exchange by hard link.
static bool exchangebyrenames(const char *path) {
  const char *work = ed.targetname.c_str(), *backup = ed.backupname.c_str();
  std::string spare;
  struct stat st;
  for (int k = 0; spare.empty() || lstat(spare.c_str(), &st) == 0; k++) spare = sparename(k);
  if (!xrename(path, spare.c_str())) return false;
  if (!xrename(work, path)) {
    xrename(spare.c_str(), path);
    return false;
  }
  if (xrename(spare.c_str(), backup)) {
    dropspare(spare, backup);
    return true;
  }
  if (xrename(path, work)) xrename(spare.c_str(), path);
  return false;
}

// A hard link gives the file's content a second name before anything moves, so the file's name
// holds the old content until the work copy replaces it in one rename; the second name then
// becomes the backup name in one more.
static bool exchange(const char *path) {
  const char *work = ed.targetname.c_str(), *backup = ed.backupname.c_str();
  std::string held;
  for (int k = 0; k < 100 && held.empty(); k++) {
    std::string name = sparename(k);
    if (xlink(path, name.c_str()))
      held = name;
    else if (errno != EEXIST)
      break;
  }
  if (held.empty()) return exchangebyrenames(path);
  if (!xrename(work, path)) {
    unlink(held.c_str());
    return false;
  }
  if (xrename(held.c_str(), backup)) {
    dropspare(held, backup);
    return true;
  }
  // The backup name cannot be had: the file gets its old content back, the patched content its
  // work copy's name.
  if (xlink(path, work) || xrename(path, work)) xrename(held.c_str(), path);
  return false;
}

// True when no process of the number lives; a number reused since by another process keeps its
// spare, which is the safe way to be wrong.
static bool deadpid(long pid) {
  return pid > 0 && pid != (long)getpid() && kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// The spare of a run that died during its exchange, which a later run of the same file takes
// care of. One that is a second link of the file or of the backup holds nothing they do not, and
// goes. One whose run had already given the file its patched content (the inode its name tells is
// the file's) holds the content from before that run, and becomes the backup, as that run would
// have made it; it is taken only under its lock, so no live run loses it.
static void reclaimspare(const std::string &name, unsigned long long ino, bool mine,
                         const struct stat &file) {
  struct stat st, bk, held, now;
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.st_dev) return;
  const char *backup = ed.backupname.c_str();
  bool hasbackup = lstat(backup, &bk) == 0;
  if (sameinode(st, file) || (hasbackup && sameinode(st, bk))) {
    unlink(name.c_str());
    return;
  }
  if (!mine || ino != (unsigned long long)file.st_ino) return;
  int fd = xopen(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  if (xlock(fd) && fstat(fd, &held) == 0 && lstat(name.c_str(), &now) == 0 &&
      sameinode(held, now) && xrename(name.c_str(), backup))
    xsyncdir(backup);
  xclose(fd);
}

// Looks through the backup's folder for spares of dead runs: .octamend-PID-INO-K with the backup's
// suffix, or .octamend-PID-K as earlier versions named them.
static void reclaimspares() {
  struct stat file;
  std::vector<std::string> names;
  std::string folder = backupfolder();
  if (fstat(ed.source, &file) != 0 ||
      !xlistdir(folder.empty() ? "." : folder.c_str(), ".octamend-", names))
    return;
  const std::string suffix = backupsuffix();
  for (const std::string &n : names) {
    long pid = 0;
    unsigned long long ino = 0;
    int k = 0, end = 0;
    if (n.compare(0, 10, ".octamend-") != 0 || !isdigit((unsigned char)n[10])) continue;
    bool mine = sscanf(n.c_str(), ".octamend-%ld-%llu-%d%n", &pid, &ino, &k, &end) == 3 &&
                n.compare((size_t)end, std::string::npos, suffix) == 0;
    bool older = !mine && sscanf(n.c_str(), ".octamend-%ld-%d%n", &pid, &k, &end) == 2 &&
                 (size_t)end == n.size();
    if ((mine || older) && deadpid(pid)) reclaimspare(folder + n, ino, mine, file);
  }
}

static bool swapbackup(const char *path, bool synced) {
  // The exchange goes by name: a name that leads elsewhere now is not the file that was edited.
  bool moved = synced && !islocked(path);
  if (moved) {
    std::string text = std::string(path) + ": replaced by another file during the run\n";
    noteerror(ERR_REPLACED, path, 0, text.c_str());
  }
  // Writing to a file drops its capabilities, so the attributes are given once more after the
  // last write, from the locked handle of the file; one that cannot be given drops the copy.
  if (moved || (synced && !copyattrs(lk.file.fd, ed.worklock.fd))) {
    removeworkcopy();
    return false;
  }
  // They are flushed with the copy; a copy that cannot be flushed is kept, as when its content
  // could not be.
  if (synced && !xsync(ed.worklock.fd)) {
    std::string text = ed.targetname + ": " + strerror(errno) + "\n";
    noteerror(ERR_COPY, ed.targetname.c_str(), errno, text.c_str());
    synced = false;
  }
  // Once names start to move, a signal waits until they stand where they belong.
  holdsignals(true);
  ed.dropname = nullptr;
  msgs.atsignal = nullptr;
  bool ok = synced && exchange(path);
  int err = errno;
  holdsignals(false);
  // The copy is the file now, or kept for the user under its name: no longer a work copy.
  ed.worklock = heldfd();
  if (!ok) {
    std::string text = "Rename " + ed.targetname + " ==> " + path + " error\n";
    noteerror(ERR_RENAME, ed.targetname.c_str(), synced ? err : 0, text.c_str());
  }
  // The names stand only once the folder that holds them is on the disk.
  xsyncdir(path);
  return ok;
}

bool copytarget::put(walkstate &w, value_t put, value_t cur) {
  if (w.bytecount == 0) copybackup();
  writeorgather(w, put, cur);
  return true;
}

// A batch is one write of the stretch it covers, unless the copy has holes, which that write
// would fill.
bool copytarget::writebatch(const std::vector<pending> &writes, uint64_t lo, uint64_t hi) {
  return ed.holes ? writeentries(writes) : writestretch(writes, lo, hi);
}

void copytarget::interrupt(int64_t, int sig) {
  closeedit();
  endbysignal(sig);
}

void copytarget::abort() {
  msgs.atfailure = nullptr;
  closeedit();
  removeworkcopy();
  quit(ST_FAIL);
}

namespace {

struct workcopytarget final : copytarget {
  void open(const char *path) override {
    ed.backupname = std::string(path) + (opts.restoremode ? ".p-new" : ".org");
    ed.targetname = std::string(path) + (opts.restoremode ? ".p-org" : ".new");
    ed.target = openworkcopy();
    if (ed.target >= 0) return;
    if (errno == EWOULDBLOCK) refuseinuse(ed.targetname.c_str());
    fatalerrno(ed.targetname.c_str());
  }
  int finish(const walkstate &w) override;
};

// Syncs the copy, says the count, and exchanges the file with it.
int workcopytarget::finish(const walkstate &w) {
  ed.bytecount = rep.bytes = w.bytecount;
  bool synced = ed.bytecount == 0 || xsync(ed.target);
  if (!synced) {
    std::string text = ed.targetname + ": " + strerror(errno) + "\n";
    noteerror(ERR_COPY, ed.targetname.c_str(), errno, text.c_str());
  }
  closeedit();
  report().finished(ed.bytecount);
  if (ed.bytecount == 0) {
    removeworkcopy();
    return w.status;
  }
  return swapbackup(ed.path.c_str(), synced) ? w.status : ST_FAIL;
}

} // namespace

writetarget &workcopy() {
  static workcopytarget t;
  return t;
}
