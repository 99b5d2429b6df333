// SHA-256 through nettle: digests of memory and of files read in large blocks.
#include "hash.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nettle/sha2.h>

#include "msg.h"
#include "xio.h"

namespace {

// Large enough that a read costs little beside the hashing of its bytes, small enough to stay in
// the processor's second-level cache between the read and the hashing.
constexpr size_t HASHBLOCK = 1 << 18;

sha256_ctx *ctx(unsigned char *state) {
  return reinterpret_cast<sha256_ctx *>(state);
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

int64_t sha256::addfile(int fd, int64_t from, int64_t to) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[HASHBLOCK]);
  posix_fadvise(fd, from, to < 0 ? 0 : to - from, POSIX_FADV_SEQUENTIAL);
  int64_t at = from;
  while (to < 0 || at < to) {
    size_t want = to < 0 ? HASHBLOCK : (size_t)std::min<int64_t>((int64_t)HASHBLOCK, to - at);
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
