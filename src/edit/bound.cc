// Patch files bound to one file by their sha256 line: the file is told by its SHA-256, before the
// run reads or writes anything of it, to be the one the patch expects, one it was applied to
// already, or another.
#include <fcntl.h>
#include <sys/stat.h>

#include "edit/edit.h"
#include "hash.h"
#include "xio.h"

namespace {

const char *const nohint = " (--no-hash ignores sha256 lines)\n";

// The groups that patch files made; every other one came from a patch text of the command line.
int64_t filegroups() {
  int64_t n = 0;
  for (const patchsource &s : pd.sources) n += s.last >= s.first ? s.last - s.first + 1 : 0;
  return n;
}

// The one sha256 line the run goes by, or null. A bound patch is for one file only, so every part
// of the run's patch must be bound to that file: a patch file with another line or none, or a
// patch text beside them, ends the run before the file is opened.
const patchsource *binder() {
  const patchsource *first = nullptr, *loose = nullptr;
  for (const patchsource &s : pd.sources) {
    if (!s.bound) {
      loose = loose ? loose : &s;
    } else if (!first) {
      first = &s;
    } else if (s.sha[0] != first->sha[0] || s.sha[1] != first->sha[1]) {
      fatalas(ERR_USAGE, nullptr, nullptr,
              "%s and %s: their sha256 lines differ, so they were not made for one file%s",
              first->name.c_str(), s.name.c_str(), nohint);
    }
  }
  if (!first) return nullptr;
  if (loose)
    fatalas(ERR_USAGE, nullptr, nullptr,
            "%s: no sha256 line, beside %s, which is bound to one file by its own%s",
            loose->name.c_str(), first->name.c_str(), nohint);
  if (filegroups() != pd.groupcnt)
    fatalas(ERR_USAGE, nullptr, nullptr,
            "a patch text beside %s, which is bound to one file by its sha256 line%s",
            first->name.c_str(), nohint);
  return first;
}

// The SHA-256 of the file, read through fd; only a file that can be read again afterwards, a
// regular file or a block device, can be hashed before the run.
sha256digest digestof(const char *path, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) fatalerrno(path);
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    fatalfile(path, "not a regular file or a block device, so its SHA-256 cannot be checked "
                    "before the run (--no-hash runs without)");
  sha256 h;
  if (h.addfile(fd, 0, -1) < 0) fatalerrno(path);
  return h.end();
}

} // namespace

int checkbinding(const char *path) {
  const patchsource *s = opts.nohash ? nullptr : binder();
  if (!s) return -1;
  bool edit = pd.mode == MODE_REPLACE, dry = edit && opts.dryrun;
  // An edit holds its file from before this first read, so the file hashed is the one edited.
  if (edit && !dry && !opts.output) lockfile(path);
  // Opening a named pipe does not wait for a writer: it is refused as soon as it is seen.
  int fd = locked() ? lk.file.fd : xopen(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) fatalerrno(path);
  sha256digest d = digestof(path, fd);
  if (!locked()) xclose(fd);
  const sha256digest &expected = s->sha[opts.restoremode ? 1 : 0];
  const sha256digest &made = s->sha[opts.restoremode ? 0 : 1];
  binding b = d == expected ? BIND_EXPECTED : d == made ? BIND_ALREADY : BIND_OTHER;
  report().bound(path, b, sha256hex(d).c_str());
  // The new file of -o is still made, the same as the input: the file asked for holds the result.
  if (b == BIND_EXPECTED || (b == BIND_ALREADY && edit && !dry && opts.output)) return -1;
  // An edit of a file that holds its result already is done; a check of it finds the file it
  // checks nowhere; a dry run says which it is by its status, as for the places it checks.
  if (b == BIND_ALREADY) return dry ? ST_DONE : edit ? ST_OK : ST_FAIL;
  return dry ? ST_NOAPPLY : ST_FAIL;
}
