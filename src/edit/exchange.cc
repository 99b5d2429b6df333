// The work copy of a -B run: made new, filled from the file, and exchanged with it at the end.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "edit/edit.h"
#include "xio.h"

// A signal that ends the run before the exchange takes the work copy with it.
static void dropworkcopy() {
  if (ed.dropname) unlink(ed.dropname);
}

// The work copy takes the file's place at the end, so it is made new, by this process, with the
// file's owner and mode where they can be given: a private file must not become readable by
// others, an executable must stay one. What stood under the name before is removed, never written
// through: a symbolic link there is refused, and a hard link must not empty the file it shares.
int openworkcopy() {
  const char *name = ed.targetname.c_str();
  struct stat st;
  if (lstat(name, &st) == 0) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (errno || unlink(name) != 0) return -1;
  }
  bool known = fstat(ed.source, &st) == 0;
  mode_t mode = known ? st.st_mode & 07777 : 0600;
  int fd = xopen(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode & 0700);
  if (fd < 0) return fd;
  ed.dropname = name;
  msgs.atsignal = dropworkcopy;
  if (!known) return fd;
  // Another owner or group takes privileges; bits meant for them are not given to ours.
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    mode &= ~(mode_t)S_ISUID;
    if (fchown(fd, (uid_t)-1, st.st_gid) != 0) mode &= ~(mode_t)(S_ISGID | S_IRWXG);
  }
  fchmod(fd, mode);
  return fd;
}

// A copy cut short by a failed read must never take the file's place, so a read error ends the
// run like a write error does.
void copybackup() {
  say("Copy backup file ...");
  std::vector<unsigned char> block(1 << 20);
  bool seeked = xseek(ed.source, 0) && xseek(ed.target, 0);
  for (;;) {
    int64_t n = seeked ? xread(ed.source, block.data(), block.size()) : -1;
    if (n < 0) {
      say("Read error. file (%s)\n", ed.path.c_str());
      abortedit();
    }
    if (n > 0 && !xwrite(ed.target, block.data(), (size_t)n)) {
      say("Write error. file (%s)\n", ed.targetname.c_str());
      abortedit();
    }
    if ((size_t)n < block.size()) break;
  }
  say("\n");
}

void removeworkcopy() {
  unlink(ed.targetname.c_str());
  ed.dropname = nullptr;
  msgs.atsignal = nullptr;
}

// The k-th spare name beside the backup name, held for a moment during the exchange.
static std::string sparename(int k) {
  return ed.backupname + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(k);
}

// Where no hard link can be made, the file is renamed to the backup name and the work copy to
// the file's name, each undone when a later step fails; an earlier backup waits under a spare name
// until the exchange has succeeded.
static bool exchangebyrenames(const char *path) {
  const char *work = ed.targetname.c_str(), *backup = ed.backupname.c_str();
  std::string spare;
  struct stat st;
  for (int k = 0; spare.empty() || lstat(spare.c_str(), &st) == 0; k++) spare = sparename(k);
  bool kept = xrename(backup, spare.c_str());
  if (!kept && errno != ENOENT) return false;
  if (xrename(path, backup)) {
    if (xrename(work, path)) {
      if (kept) unlink(spare.c_str());
      return true;
    }
    xrename(backup, path);
  }
  if (kept) xrename(spare.c_str(), backup);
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
  if (xrename(held.c_str(), backup)) return true;
  // The backup name cannot be had: the file gets its old content back, the patched content its
  // work copy's name.
  if (xlink(path, work) || xrename(path, work)) xrename(held.c_str(), path);
  return false;
}

bool swapbackup(const char *path, bool synced) {
  // Once names start to move, a signal waits until they stand where they belong.
  holdsignals(true);
  ed.dropname = nullptr;
  msgs.atsignal = nullptr;
  bool ok = synced && exchange(path);
  holdsignals(false);
  if (!ok) say("Rename %s ==> %s error\n", ed.targetname.c_str(), path);
  // The names stand only once the folder that holds them is on the disk.
  xsyncdir(path);
  return ok;
}
