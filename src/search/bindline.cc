// The sha256 line --diff writes before its patch strings: the SHA-256 of the old file and of the
// file that the patch makes of it, which binds the patch to the two.
#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "msg.h"
#include "patch/write.h"
#include "search/search.h"
#include "xio.h"

namespace {

// False, said, where the file could not be read in full or changed its size meanwhile.
bool readwhole(const char *name, const bindinghash::part &r, int64_t want) {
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

bindinghash::part bindinghash::add(sha256 &h, int fd, int64_t from, int64_t to) {
  part r;
  r.got = h.addfile(fd, from, to, &quit);
  r.err = r.got < 0 ? errno : 0;
  return r;
}

// The patch never grows or cuts a file, so the file it makes is the new file's bytes up to the
// old one's end and the old one's bytes past the new one's: the new file itself where the two
// have one size. Each is hashed on a thread of its own, beside the comparison, and read once.
bool bindinghash::start(const char *oldname, int oldfd, const char *newname, int newfd) {
  names[0] = oldname;
  names[1] = newname;
  // Each file is hashed by position to the end it tells, apart from the comparison's reads.
  for (int f = 0; f < 2; f++) {
    int fd = f ? newfd : oldfd;
    const char *why = !xpositioned(fd) ? " is not a regular file or a block device"
                      : !xsizetold(fd) ? " does not tell its size"
                                       : nullptr;
    if (why) {
      line =
          "# no sha256 line: " + printable(names[f]) + why + ", which it takes to be read twice\n";
      return true;
    }
  }
  for (int f = 0; f < 2; f++) {
    int fd = f ? newfd : oldfd;
    sizes[f] = xsize(fd);
    if (sizes[f] < 0 || !xseek(fd, 0)) {
      sayerrno(names[f]);
      return false;
    }
  }
  int64_t common = std::min(sizes[0], sizes[1]);
  auto hashold = [this, oldfd] { old = add(before, oldfd, 0, sizes[0]); };
  auto hashmade = [this, oldfd, newfd, common] {
    now = add(after, newfd, 0, common);
    if (now.got == common && sizes[0] > common) tail = add(after, oldfd, common, sizes[0]);
  };
  try {
    workers[0] = std::thread(hashold);
    workers[1] = std::thread(hashmade);
  } catch (const std::system_error &) {
    // Without threads the two are hashed here, before the comparison.
    if (!workers[0].joinable()) hashold();
    hashmade();
  }
  running = true;
  return true;
}

bool bindinghash::finish() {
  if (!running) return true;
  running = false;
  for (std::thread &t : workers)
    if (t.joinable()) t.join();
  int64_t common = std::min(sizes[0], sizes[1]);
  if (!readwhole(names[0], old, sizes[0]) || !readwhole(names[1], now, common) ||
      !readwhole(names[0], tail, sizes[0] - common))
    return false;
  line = "sha256 " + sha256hex(before.end()) + " -> " + sha256hex(after.end()) + "\n";
  return true;
}

bindinghash::~bindinghash() {
  quit.store(true);
  for (std::thread &t : workers)
    if (t.joinable()) t.join();
}
