// SHA-256 of bytes in memory and of ranges of files, the one home of hashing (through nettle).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t SHA256LEN = 32; // bytes of a SHA-256 digest

struct sha256digest {
  unsigned char b[SHA256LEN] = {};
  bool operator==(const sha256digest &o) const;
  bool operator!=(const sha256digest &o) const { return !(*this == o); }
};

// A SHA-256 being computed: bytes are added in order, then end() gives the digest.
class sha256 {
public:
  sha256();
  void add(const void *p, size_t n);
  // Adds the bytes of fd from offset from up to offset to, or with to < 0 up to its end, read by
  // position in large blocks; returns how many it added, or -1 with errno when a read failed.
  // Where quit is given and becomes true, it gives up between blocks: -1 with ECANCELED.
  int64_t addfile(int fd, int64_t from, int64_t to, const std::atomic<bool> *quit = nullptr);
  sha256digest end();

private:
  alignas(8) unsigned char state[128]; // nettle's context, kept out of this header
};

// The digest of n bytes.
sha256digest sha256of(const void *p, size_t n);
// The digest in 64 lower-case hexadecimal digits.
std::string sha256hex(const sha256digest &d);
// Reads 64 hexadecimal digits of either case; false when s is anything else.
bool sha256parse(const std::string &s, sha256digest *d);
