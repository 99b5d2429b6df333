// SHA-256 through nettle: digests of memory and of files read in large blocks.
#include "hash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nettle/sha2.h>
#include <system_error>
#include <thread>

#include "handoff.h"
#include "msg.h"
#include "xio.h"

namespace {

// Whether the caller gave up on the digest; errno says so then.
bool givenup(const std::atomic<bool> *quit) {
  if (!quit || !quit->load()) return false;
  errno = ECANCELED;
  return true;
}

// Large enough that a read costs little beside the hashing of its bytes, small enough to stay in
// the processor's second-level cache between the read and the hashing.
constexpr size_t HASHBLOCK = 1 << 18;

constexpr size_t AHEADMIN = 4 * HASHBLOCK; // a shorter range is read between the hashing

sha256_ctx *ctx(unsigned char *state) {
  return reinterpret_cast<sha256_ctx *>(state);
}

// The bytes to read at offset at of a range that ends at to, or at the file's end where to < 0.
size_t blockwant(int64_t at, int64_t to) {
  return to < 0 ? HASHBLOCK : (size_t)std::min<int64_t>((int64_t)HASHBLOCK, to - at);
}

} // namespace

bool sha256digest::operator==(const sha256digest &o) const {
  return memcmp(b, o.b, SHA256LEN) == 0;
}

sha256::sha256() {
  static_assert(sizeof(sha256_ctx) <= sizeof state, "nettle's context must fit");
  sha256_init(ctx(state));
}

void sha256::add(const void *p, size_t n) {
  sha256_update(ctx(state), n, static_cast<const uint8_t *>(p));
}

namespace {

// The blocks of fd from offset from up to to (or its end where to < 0), read by position on a
// thread of their own a few blocks ahead of the one being hashed, so that the hashing, which
// sets the pace, never waits for a read.
class hashahead {
public:
  hashahead(int fd, int64_t from, int64_t to, const std::atomic<bool> *quit)
      : fd(fd), from(from), to(to), quit(quit) {
    room.reset(new unsigned char[SLOTS * HASHBLOCK]);
    reader = std::thread(&hashahead::run, this);
  }
  ~hashahead() {
    stop.store(true);
    turns.wake();
    reader.join();
  }

  // Adds the blocks to h in order: the count added, or -1 with errno where a read failed.
  int64_t addto(sha256 &h) {
    int64_t at = from;
    for (uint64_t k = 0;; k++) {
      turns.await([&] { return filled.load() > k; });
      // A copy: once the block is given back its slot takes another.
      const turn t = turns_[k % SLOTS];
      if (t.got < 0) {
        errno = t.err;
        return -1;
      }
      // The reader is stopped by the destructor, its block in flight at most read.
      if (givenup(quit)) return -1;
      h.add(room.get() + (k % SLOTS) * HASHBLOCK, (size_t)t.got);
      at += t.got;
      hashed.store(k + 1);
      turns.wake();
      if (t.last) return at - from;
    }
  }

private:
  static constexpr size_t SLOTS = 3;
  struct turn {
    int64_t got = 0;
    int err = 0;
    bool last = false; // the block ended the range, or its read failed
  };

  void run() {
    int64_t at = from;
    for (uint64_t k = 0;; k++) {
      turns.await([&] { return stop.load() || k < hashed.load() + SLOTS; });
      if (stop.load()) return;
      turn &t = turns_[k % SLOTS];
      size_t want = blockwant(at, to);
      t.got = want ? xpread(fd, room.get() + (k % SLOTS) * HASHBLOCK, want, at) : 0;
      t.err = t.got < 0 ? errno : 0;
      t.last = t.got < 0 || (size_t)t.got < want || want == 0 || (to >= 0 && at + t.got >= to);
      at += t.got < 0 ? 0 : t.got;
      filled.store(k + 1);
      turns.wake();
      if (t.last) return;
    }
  }

  int fd;
  int64_t from, to;
  const std::atomic<bool> *quit;
  std::unique_ptr<unsigned char[]> room;
  turn turns_[SLOTS];
  std::atomic<uint64_t> filled{0}, hashed{0}; // blocks read, and hashed
  std::atomic<bool> stop{false};
  handoff turns;
  std::thread reader;
};

} // namespace

int64_t sha256::addfile(int fd, int64_t from, int64_t to, const std::atomic<bool> *quit) {
  posix_fadvise(fd, from, to < 0 ? 0 : to - from, POSIX_FADV_SEQUENTIAL);
  // A fault armed for the tests counts calls made one at a time, so it meets this thread's.
  if (xio.seams.empty() && (to < 0 || to - from > (int64_t)AHEADMIN)) {
    try {
      hashahead ahead(fd, from, to, quit);
      return ahead.addto(*this);
    } catch (const std::system_error &) {
      // Without a thread the file is read here, between the hashing of its blocks.
    }
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[HASHBLOCK]);
  int64_t at = from;
  while (to < 0 || at < to) {
    if (givenup(quit)) return -1;
    size_t want = blockwant(at, to);
    int64_t r = xpread(fd, buf.get(), want, at);
    if (r < 0) return -1;
    add(buf.get(), (size_t)r);
    at += r;
    if ((size_t)r < want) break;
  }
  return at - from;
}

sha256digest sha256::end() {
  sha256digest d;
  sha256_digest(ctx(state), SHA256LEN, d.b);
  return d;
}

sha256digest sha256of(const void *p, size_t n) {
  sha256 h;
  h.add(p, n);
  return h.end();
}

std::string sha256hex(const sha256digest &d) {
  char b[2 * SHA256LEN], *p = b;
  for (size_t i = 0; i < SHA256LEN; i++) p = puthex(p, d.b[i], 2, false);
  return std::string(b, sizeof b);
}

bool sha256parse(const std::string &s, sha256digest *d) {
  if (s.size() != 2 * SHA256LEN) return false;
  for (size_t i = 0; i < SHA256LEN; i++) {
    unsigned hi = hexdigits.v[(unsigned char)s[2 * i]],
             lo = hexdigits.v[(unsigned char)s[2 * i + 1]];
    if (hi > 15 || lo > 15) return false;
    d->b[i] = (unsigned char)(hi << 4 | lo);
  }
  return true;
}
