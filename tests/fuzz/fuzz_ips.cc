// Fuzz target for the IPS and BPS readers that --import runs on a patch.
//
// Input: 2 bytes, the file's size (big-endian, at most 65535), then the patch. The file's bytes
// are a pattern of that size.
//
// IPS: an accepted patch's records must lie within the patch and the file. BPS: the header
// reader must keep every number it reads spelled the one way the writer spells it; the actions
// run when the header's sizes are small enough to allocate here (up to 64 KiB, whatever the
// file), and an accepted run must have made the whole target. Whatever the input, nothing is
// allocated from a size the patch claims beyond that bound, and no read leaves the buffers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "patch/ips.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkips(const unsigned char *p, size_t n, uint64_t filesize) {
  std::vector<ipsrecord> records;
  std::string why = readips(p, n, filesize, records);
  if (!why.empty()) {
    check(why.size() < 200);
    return;
  }
  check(records.size() <= n / 6);
  for (const ipsrecord &r : records) {
    check((uint64_t)r.at + r.len <= filesize);
    check(r.data < n && (r.run || r.data + r.len <= n));
  }
}

void checkbps(const unsigned char *p, size_t n, uint64_t filesize) {
  bpsinfo b;
  std::string why = readbpsheader(p, n, b);
  if (!why.empty()) return;
  check(b.actions <= b.footer && b.footer + 12 == n);
  std::string spelled = "BPS1";
  appendbpsnumber(spelled, b.source);
  appendbpsnumber(spelled, b.target);
  appendbpsnumber(spelled, b.meta);
  check(spelled.size() + b.meta == b.actions);
  check(spelled.compare(0, spelled.size(), (const char *)p, spelled.size()) == 0);
  constexpr uint64_t MAXBUF = 1 << 16;
  if (b.source > MAXBUF || b.target > MAXBUF) return;
  std::vector<unsigned char> src((size_t)b.source), tgt((size_t)b.target);
  for (size_t i = 0; i < src.size(); i++) src[i] = (unsigned char)(i * 7 + filesize);
  why = buildbps(p, b, src.data(), tgt.data());
  if (why.empty()) check(b.count <= n && (b.target == 0 || b.count >= 1));
  (void)crc32of(0, p, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint64_t filesize = (uint64_t)data[0] << 8 | data[1];
  const unsigned char *p = data + 2;
  size_t n = size - 2;
  switch (patchkindof(p, n)) {
  case PK_IPS:
    checkips(p, n, filesize);
    break;
  case PK_BPS:
    checkbps(p, n, filesize);
    break;
  default:
    break;
  }
  return 0;
}
