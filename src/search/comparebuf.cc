// The window comparator: byte patterns compared with the file through one read-ahead buffer.
#include <cstring>
#include <new>

#include "msg.h"
#include "search/search.h"
#include "xio.h"

searchglobals sg;

void allocbuf(int size) {
  if (size <= 0) return;
  sg.cmpbuf.reset();
  sg.cmpbuf.reset(new (std::nothrow) unsigned char[(size_t)size]);
  if (!sg.cmpbuf) fatalas(ERR_MEMORY, nullptr, nullptr, "Can't alloc memory (size %d)\n", size);
  sg.cmpsize = size;
  sg.cmpstart = sg.cmplen = 0;
}

void freebuf() {
  sg.cmpbuf.reset();
  sg.cmpsize = 0;
  sg.cmpstart = sg.cmplen = 0;
}

// A failed refill leaves the window empty and is said once per failing stretch.
static void refillfailed(const char *message) {
  sg.cmpstart = sg.cmplen = 0;
  sg.cmpfailed = true;
  sg.searcherr = 1;
  if (!sg.badstretch) say("%s", message);
}

int comparebuf(int fd, int64_t offset, const unsigned char *pattern, int len) {
  if (!sg.cmpbuf) {
    say("comparebuf() internal error (1).\n");
    return -1;
  }
  if (2 * len > sg.cmpsize) {
    say("comparebuf() internal error (2).\n");
    return -1;
  }
  // Distances, not sums, so that an offset near the top of the range cannot wrap.
  if (offset >= sg.cmpstart && len <= sg.cmplen && offset - sg.cmpstart <= sg.cmplen - len)
    return memcmp(pattern, sg.cmpbuf.get() + (offset - sg.cmpstart), (size_t)len);
  if (!xseek(fd, offset)) {
    refillfailed("comparebuf() internal error (3) seek error.\n");
    return -1;
  }
  sg.cmpstart = offset;
  int64_t n = xreadsome(fd, sg.cmpbuf.get(), (size_t)sg.cmpsize);
  if (n < 0) {
    refillfailed("comparebuf() internal error (4) read error.\n");
    return -1;
  }
  sg.cmpfailed = false;
  sg.cmplen = n;
  if (len <= sg.cmplen) return memcmp(pattern, sg.cmpbuf.get(), (size_t)len);
  return -1;
}
