// The sha256 line --diff writes before its patch strings: the SHA-256 of the old file and of the
// file that the patch makes of it, which binds the patch to the two.
#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "hash.h"
#include "msg.h"
#include "patch/write.h"
#include "search/search.h"
#include "xio.h"

namespace {

// What one file's hashing found: the bytes it added, and errno where a read failed.
struct hashed {
  int64_t got = 0;
  int err = 0;
};

hashed addrange(sha256 &h, int fd, int64_t from, int64_t to) {
  hashed r;
  r.got = h.addfile(fd, from, to);
  r.err = r.got < 0 ? errno : 0;
  return r;
}

// False, said, where the file could not be read in full or changed its size meanwhile.
bool readwhole(const char *name, const hashed &r, int64_t want) {
  if (r.got == want) return true;
  if (r.got < 0) {
    errno = r.err;
    sayerrno(name);
  } else {
    say("%s: changed its size while it was read\n", name);
  }
  return false;
}

} // namespace

// The patch never grows or cuts a file, so the file it makes is the new file's bytes up to the
// old one's end and the old one's bytes past the new one's: the new file itself where the two
// have one size. The old file is hashed on a thread of its own beside the other, each read once.
bool diffbinding(const char *oldname, int oldfd, const char *newname, int newfd,
                 std::string &line) {
  if (!xpositioned(oldfd) || !xpositioned(newfd)) {
    const char *name = xpositioned(oldfd) ? newname : oldname;
    line = "# no sha256 line: " + printable(name) +
           " is not a regular file or a block device, which it takes to be read twice\n";
    return true;
  }
  int64_t sizes[2] = {xsize(oldfd), xsize(newfd)};
  for (int f = 0; f < 2; f++)
    if (sizes[f] < 0 || !xseek(f ? newfd : oldfd, 0)) {
      sayerrno(f ? newname : oldname);
      return false;
    }
  int64_t common = std::min(sizes[0], sizes[1]);
  sha256 before, after;
  hashed old, now, tail;
  auto hashold = [&] { old = addrange(before, oldfd, 0, sizes[0]); };
  std::thread worker;
  try {
    worker = std::thread(hashold);
  } catch (const std::system_error &) {
    hashold();
  }
  now = addrange(after, newfd, 0, common);
  if (now.got == common && sizes[0] > common) tail = addrange(after, oldfd, common, sizes[0]);
  if (worker.joinable()) worker.join();
  if (!readwhole(oldname, old, sizes[0]) || !readwhole(newname, now, common) ||
      !readwhole(oldname, tail, sizes[0] - common))
    return false;
  line = "sha256 " + sha256hex(before.end()) + " -> " + sha256hex(after.end()) + "\n";
  return true;
}
