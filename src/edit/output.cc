// The new file of -o, a write target of its own: a copy of the file made under a temporary name
// beside FILE, edited there, and given FILE's name only when the run succeeded. The file itself is
// only read: never written, locked or renamed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "edit/edit.h"
#include "xio.h"

// The temporary name, in FILE's folder so that the last step is a rename there: one fixed name a
// FILE, so a later run to the same FILE finds what a killed one left and removes it, as -B does
// with its work copy.
static std::string tempname(const char *out) {
  std::string name = out;
  size_t slash = name.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return name.substr(0, base) + "." + name.substr(base) + ".octamend-part";
}

void checkoutput(const char *path) {
  if (pd.mode != MODE_REPLACE)
    fatal("-o: the patch strings only check (no new values), so no file is made\n");
  struct stat in, out;
  bool known = stat(path, &in) == 0;
  // A device or a pipe would become a copy of what could be read from it, as with -B.
  if (known && !S_ISREG(in.st_mode)) fatalfile(path, "not a regular file");
  if (known && stat(opts.output, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
    fatalfile(opts.output, "is the file to edit");
  // What stands under the temporary name is removed as a copy a killed run left there: never
  // when it is the file itself (or a link of it), which would be lost.
  std::string temp = tempname(opts.output);
  if (known && lstat(temp.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
    fatalfile(temp.c_str(), "is the file to edit");
  // Anything under the name, a dangling link too, is what the run was not asked to edit.
  if (lstat(opts.output, &out) == 0) fatalfile(opts.output, "exists");
}

// Gives the temporary name FILE's, unless FILE appeared meanwhile: renameat2(RENAME_NOREPLACE)
// where the file system has it, else a hard link, which never replaces a name either. False with
// errno; EEXIST when FILE stands.
static bool publish(const char *temp, const char *out) {
  if (xrenamenew(temp, out)) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (!xlink(temp, out)) return false;
  unlink(temp);
  return true;
}

namespace {

struct newfiletarget final : copytarget {
  void open(const char *path) override {
    checkoutput(path);
    ed.targetname = tempname(opts.output);
    ed.backupname.clear();
    ed.target = clearcopyname() ? makecopy() : -1;
    if (ed.target >= 0) return;
    if (errno == EWOULDBLOCK) refuseinuse(ed.targetname.c_str());
    fatalerrno(ed.targetname.c_str());
  }
  int finish(const walkstate &w) override;
};

// Makes the copy last: its attributes given again (a write drops file capabilities), its bytes on
// the disk. False, said, when either fails.
static bool settle() {
  if (!copyattrs(ed.source, ed.target)) return false;
  if (xsync(ed.target)) return true;
  std::string text = ed.targetname + ": " + strerror(errno) + "\n";
  noteerror(ERR_COPY, ed.targetname.c_str(), errno, text.c_str());
  return false;
}

// Settles the copy, says the count, and gives the copy FILE's name. A run that wrote nothing still
// makes FILE, a copy of the file: the caller asked for the result, and that is it. A run that
// could not read a place has failed, as has one whose search could not read the whole file (it
// may have missed occurrences), and FILE appears only for a run that succeeded.
int newfiletarget::finish(const walkstate &w) {
  ed.bytecount = rep.bytes = w.bytecount;
  bool whole = w.status == ST_OK && !sg.searcherr;
  if (whole && ed.bytecount == 0) copybackup();
  bool ok = whole && settle();
  closeedit();
  report().finished(ed.bytecount);
  if (!ok) {
    removeworkcopy();
    return ST_FAIL;
  }
  const char *temp = ed.targetname.c_str();
  // Once the name moves, a signal waits until it stands; the copy is no longer one to drop.
  holdsignals(true);
  ed.dropname = nullptr;
  msgs.atsignal = nullptr;
  ok = publish(temp, opts.output);
  int err = errno;
  if (!ok) unlink(temp);
  holdsignals(false);
  ed.worklock = heldfd();
  if (!ok && err == EEXIST) {
    std::string text = std::string(opts.output) + ": exists\n";
    noteerror(ERR_RENAME, opts.output, err, text.c_str());
  } else if (!ok) {
    std::string text = "Rename " + ed.targetname + " ==> " + opts.output + " error\n";
    noteerror(ERR_RENAME, temp, err, text.c_str());
  }
  // The name stands only once the folder that holds it is on the disk.
  if (ok) xsyncdir(opts.output);
  return ok ? w.status : ST_FAIL;
}

} // namespace

writetarget &newfile() {
  static newfiletarget t;
  return t;
}
