// IPS and BPS patches read into what they write, and the pieces they are written from.
#include "patch/ips.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu.h"
#include "patch/write.h"

namespace {

// Eight tables, so that the CRC takes eight bytes a step ("slicing by 8"): files of gigabytes
// are checked at memory speed rather than a byte at a time.
struct crctables {
  uint32_t t[8][256];
  crctables() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
      for (int k = 1; k < 8; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

const crctables &tables() {
  static const crctables t;
  return t;
}

uint32_t be24(const unsigned char *p) {
  return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

uint32_t be16(const unsigned char *p) {
  return (uint32_t)p[0] << 8 | p[1];
}

uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

std::string num(uint64_t v) {
  return std::to_string(v);
}

// "record 3 at 00001234: " and the like: how a message names the piece it is about.
std::string piece(const char *what, uint64_t index, uint64_t at) {
  return std::string(what) + " " + num(index) + " at " + patchoffset(at) + ": ";
}

enum numberread { NUM_OK, NUM_CUT, NUM_BIG };

// Reads a BPS number at p[*at], which must end before end. Each byte adds its 7 bits at a
// scale 128 times the last one's, and one more scale for every byte that does not end it, so
// that every number has one spelling; a number past 64 bits is refused, never wrapped.
numberread readnumber(const unsigned char *p, size_t end, size_t *at, uint64_t *v) {
  uint64_t value = 0, shift = 1, add = 0;
  for (;;) {
    if (*at >= end) return NUM_CUT;
    unsigned x = p[(*at)++];
    if (__builtin_mul_overflow((uint64_t)(x & 0x7f), shift, &add) ||
        __builtin_add_overflow(value, add, &value))
      return NUM_BIG;
    if (x & 0x80) break;
    if (__builtin_mul_overflow(shift, (uint64_t)128, &shift) ||
        __builtin_add_overflow(value, shift, &value))
      return NUM_BIG;
  }
  *v = value;
  return NUM_OK;
}

// The message of a number that could not be read: prefix names where, field what it is.
std::string badnumber(numberread r, const std::string &prefix, const char *field) {
  if (r == NUM_CUT) return prefix + "cut short in its " + field;
  return prefix + "its " + field + " does not fit in 64 bits";
}

const char *const actionnames[4] = {"source read", "target read", "source copy", "target copy"};

// The action's own source or target copy offset moved by the number e: by e >> 1, backwards
// when e & 1. False when it would leave [0, limit].
bool moveoffset(uint64_t &off, uint64_t e, uint64_t limit) {
  uint64_t delta = e >> 1;
  if (e & 1) {
    if (delta > off) return false;
    off -= delta;
    return true;
  }
  if (delta > limit || off > limit - delta) return false;
  off += delta;
  return true;
}

// Copies a target copy's len bytes from tgt + from to tgt + to, from < to: byte by byte in
// effect, so that a copy that overlaps what it writes repeats the bytes before it.
void targetcopy(unsigned char *tgt, uint64_t from, uint64_t to, uint64_t len) {
  while (len > 0) {
    uint64_t n = len < to - from ? len : to - from; // what lies written already
    memcpy(tgt + to, tgt + from, (size_t)n);
    to += n;
    from += n;
    len -= n;
  }
}

// The CRC register c carried over n more bytes, eight at a step.
uint32_t tablecrc(uint32_t c, const unsigned char *p, size_t n) {
  const crctables &tb = tables();
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo = c ^ le32(p), hi = le32(p + 4);
    c = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^
        tb.t[4][lo >> 24] ^ tb.t[3][hi & 0xFF] ^ tb.t[2][(hi >> 8) & 0xFF] ^
        tb.t[1][(hi >> 16) & 0xFF] ^ tb.t[0][hi >> 24];
  }
  for (; n > 0; n--, p++) c = tb.t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Folds 128 bits of remainder x forward over the 128 or 512 bits that follow, by the constants
// k (x to the power of those bits plus 32 and of those bits minus 32, modulo the polynomial, in
// the reflected order), and adds the next bytes d.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i d) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00), hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), d);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const unsigned char *q) {
  return _mm_loadu_si128((const __m128i *)q);
}

const uint64_t BY128[2] = {0x1751997d0, 0x0ccaa009e};
const uint64_t BY512[2] = {0x154442bd4, 0x1c6e41596};
const uint64_t BY2048[2] = {0x11542778a, 0x1322d1430};

#define WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

WIDE inline __m512i load64(const unsigned char *q) {
  return _mm512_loadu_si512((const void *)q);
}

WIDE inline __m512i fold4(__m512i x, __m512i k, __m512i d) {
  __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00), hi = _mm512_clmulepi64_epi128(x, k, 0x11);
  return _mm512_ternarylogic_epi64(lo, hi, d, 0x96); // lo ^ hi ^ d
}

// The same as four folds at a time: sixteen lanes, four to a register, folded forward over the
// 2048 bits that follow, 256 bytes at a step; n a multiple of 256, at least 512. Leaves the
// remainder in the one lane that ends where the n bytes do.
WIDE __m128i widefold(__m128i start, const unsigned char *p, size_t n) {
  const __m512i by2048 = _mm512_set_epi64(BY2048[1], BY2048[0], BY2048[1], BY2048[0], BY2048[1],
                                          BY2048[0], BY2048[1], BY2048[0]);
  const __m512i by512 = _mm512_set_epi64(BY512[1], BY512[0], BY512[1], BY512[0], BY512[1], BY512[0],
                                         BY512[1], BY512[0]);
  __m512i x0 = _mm512_xor_si512(load64(p), _mm512_zextsi128_si512(start)), x1 = load64(p + 64),
          x2 = load64(p + 128), x3 = load64(p + 192);
  for (size_t i = 256; i < n; i += 256) {
    x0 = fold4(x0, by2048, load64(p + i));
    x1 = fold4(x1, by2048, load64(p + i + 64));
    x2 = fold4(x2, by2048, load64(p + i + 128));
    x3 = fold4(x3, by2048, load64(p + i + 192));
  }
  x0 = fold4(fold4(fold4(x0, by512, x1), by512, x2), by512, x3);
  const __m128i by128 = load16((const unsigned char *)BY128);
  unsigned char lanes[64];
  _mm512_storeu_si512((void *)lanes, x0);
  __m128i x = fold(load16(lanes), by128, load16(lanes + 16));
  x = fold(x, by128, load16(lanes + 32));
  return fold(x, by128, load16(lanes + 48));
}
#undef WIDE

// The CRC register c carried over n bytes, n a multiple of 64 and at least 128: lanes of 128
// bits are folded forward over the data, then into one, whose 16 bytes leave the same
// remainder as all that came before them; the table finishes those.
__attribute__((target("pclmul,sse4.1"))) uint32_t clmulcrc(uint32_t c, const unsigned char *p,
                                                           size_t n) {
  const __m128i by128 = load16((const unsigned char *)BY128);
  __m128i x0 = _mm_cvtsi32_si128((int)c);
  size_t i = 0;
  if (n >= 512 && cpu().wideclmul) {
    i = n & ~(size_t)255;
    x0 = widefold(x0, p, i);
  } else {
    const __m128i by512 = load16((const unsigned char *)BY512);
    __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
    x0 = _mm_xor_si128(load16(p), x0);
    for (i = 64; i < n; i += 64) {
      x0 = fold(x0, by512, load16(p + i));
      x1 = fold(x1, by512, load16(p + i + 16));
      x2 = fold(x2, by512, load16(p + i + 32));
      x3 = fold(x3, by512, load16(p + i + 48));
    }
    x0 = fold(fold(fold(x0, by128, x1), by128, x2), by128, x3);
  }
  for (; i < n; i += 16) x0 = fold(x0, by128, load16(p + i));
  unsigned char last[16];
  _mm_storeu_si128((__m128i *)last, x0);
  return tablecrc(0, last, 16);
}
#endif

} // namespace

uint32_t crc32of(uint32_t crc, const void *data, size_t n) {
  const unsigned char *p = (const unsigned char *)data;
  uint32_t c = ~crc;
#if defined(__x86_64__)
  // Whole blocks of 64 bytes by carry-less multiplication where the processor has it.
  if (n >= 128 && cpu().clmul) {
    size_t whole = n & ~(size_t)63;
    c = clmulcrc(c, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  return ~tablecrc(c, p, n);
}

patchkind patchkindof(const unsigned char *p, size_t n) {
  if (n >= 5 && memcmp(p, "PATCH", 5) == 0) return PK_IPS;
  if (n >= 4 && memcmp(p, "BPS1", 4) == 0) return PK_BPS;
  return PK_NONE;
}

std::string readips(const unsigned char *p, size_t n, uint64_t filesize,
                    std::vector<ipsrecord> &records) {
  records.clear();
  size_t at = 5;
  uint64_t index = 0;
  for (;;) {
    if (n - at < 3) {
      if (n == at)
        return "ends after " + num(index) + (index == 1 ? " record" : " records") +
               " without its EOF mark";
      return "record " + num(index + 1) + ": cut short in its offset";
    }
    uint32_t off = be24(p + at);
    if (off == IPSEOF) break;
    index++;
    std::string where = piece("record", index, off);
    if (n - at < 5) return where + "cut short in its size";
    ipsrecord r;
    r.at = off;
    r.len = be16(p + at + 3);
    at += 5;
    if (r.len == 0) {
      if (n - at < 3) return where + "cut short in its run";
      r.run = true;
      r.len = be16(p + at);
      r.data = at + 2;
      at += 3;
    } else {
      if (n - at < r.len)
        return where + "cut short in its data (" + num(n - at) + " of " + num(r.len) + " bytes)";
      r.data = at;
      at += r.len;
    }
    if ((uint64_t)r.at + r.len > filesize)
      return where + "writes up to " + patchoffset((uint64_t)r.at + r.len) +
             ", past the file's end at " + patchoffset(filesize) + " (octamend never grows a file)";
    records.push_back(r);
  }
  at += 3;
  if (n == at) return "";
  if (n - at != 3)
    return num(n - at) + (n - at == 1 ? " byte follows" : " bytes follow") +
           " its EOF mark, where only a 3-byte length may stand";
  uint64_t cut = be24(p + at);
  if (cut < filesize)
    return "it cuts the file to " + num(cut) + " of its " + num(filesize) +
           " bytes (octamend never cuts a file)";
  if (cut > filesize)
    return "it sets the file's length to " + num(cut) + " of its " + num(filesize) +
           " bytes (octamend never grows a file)";
  return "";
}

std::string readbpsheader(const unsigned char *p, size_t n, bpsinfo &b) {
  b = bpsinfo();
  if (n < 4 + 3 + 12)
    return "cut short: " + num(n) + " bytes, fewer than the 19 of the least BPS patch";
  b.footer = n - 12;
  size_t at = 4;
  numberread r = readnumber(p, b.footer, &at, &b.source);
  if (r != NUM_OK) return badnumber(r, "", "source size");
  r = readnumber(p, b.footer, &at, &b.target);
  if (r != NUM_OK) return badnumber(r, "", "target size");
  r = readnumber(p, b.footer, &at, &b.meta);
  if (r != NUM_OK) return badnumber(r, "", "metadata size");
  if (b.meta > b.footer - at)
    return "cut short in its metadata (" + num(b.footer - at) + " of " + num(b.meta) + " bytes)";
  b.actions = at + (size_t)b.meta;
  b.sourcecrc = le32(p + b.footer);
  b.targetcrc = le32(p + b.footer + 4);
  b.patchcrc = le32(p + b.footer + 8);
  return "";
}

std::string buildbps(const unsigned char *p, bpsinfo &b, const unsigned char *src,
                     unsigned char *tgt) {
  size_t at = b.actions;
  uint64_t out = 0, srcoff = 0, tgtoff = 0;
  b.count = 0;
  while (at < b.footer) {
    std::string where = piece("action", ++b.count, out);
    uint64_t d = 0, e = 0;
    numberread r = readnumber(p, b.footer, &at, &d);
    if (r != NUM_OK) return badnumber(r, where, "command");
    unsigned cmd = (unsigned)(d & 3);
    uint64_t len = (d >> 2) + 1;
    where = where.substr(0, where.size() - 2) + " (" + actionnames[cmd] + "): ";
    if (len > b.target - out)
      return where + num(len) + " bytes, past the target's end at " + patchoffset(b.target);
    if (cmd == 0) {
      if (out + len > b.source)
        return where + "reads past the source's end at " + patchoffset(b.source);
      memcpy(tgt + out, src + out, (size_t)len);
    } else if (cmd == 1) {
      if (len > b.footer - at)
        return where + "cut short in its bytes (" + num(b.footer - at) + " of " + num(len) + ")";
      memcpy(tgt + out, p + at, (size_t)len);
      at += (size_t)len;
    } else {
      r = readnumber(p, b.footer, &at, &e);
      if (r != NUM_OK) return badnumber(r, where, "offset");
      uint64_t &off = cmd == 2 ? srcoff : tgtoff;
      if (cmd == 2) {
        if (!moveoffset(off, e, b.source) || len > b.source - off)
          return where + "reads outside the source";
        memcpy(tgt + out, src + off, (size_t)len);
      } else {
        if (!moveoffset(off, e, out) || off >= out)
          return where + "reads target bytes not yet written";
        targetcopy(tgt, off, out, len);
      }
      off += len;
    }
    out += len;
  }
  if (out != b.target)
    return "its actions end after " + num(out) + " of the target's " + num(b.target) + " bytes";
  return "";
}

void appendbpsnumber(std::string &out, uint64_t n) {
  for (;;) {
    unsigned char x = n & 0x7f;
    n >>= 7;
    if (n == 0) {
      out += (char)(x | 0x80);
      return;
    }
    out += (char)x;
    n--;
  }
}

void appendbpsaction(std::string &out, unsigned cmd, uint64_t len) {
  appendbpsnumber(out, (len - 1) << 2 | cmd);
}

void appendle32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += (char)(v >> (8 * i));
}

void appendipsrecord(std::string &out, uint32_t at, const unsigned char *b, size_t n) {
  const char head[5] = {(char)(at >> 16), (char)(at >> 8), (char)at, (char)(n >> 8), (char)n};
  out.append(head, 5);
  out.append((const char *)b, n);
}
