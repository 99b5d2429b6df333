// Writing patch strings in the form the parser reads: used by --diff.
#include "patch/write.h"

#include <cstring>

#include "msg.h"

std::string patchoffset(uint64_t at) {
  char b[24];
  return std::string(b, puthex(b, at, 8, false));
}

namespace {

// The two lowercase digits of every byte value, so that a byte word is one two-byte copy.
struct digitpairs {
  char d[512];
  digitpairs() {
    for (int v = 0; v < 256; v++) {
      d[2 * v] = "0123456789abcdef"[v >> 4];
      d[2 * v + 1] = "0123456789abcdef"[v & 15];
    }
  }
};
const digitpairs hex;

// Two digits a byte, a blank between bytes.
char *putbytes(char *p, const unsigned char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    memcpy(p, hex.d + 2 * b[i], 2);
    p[2] = ' ';
    p += 3;
  }
  return p - 1;
}

// The values and the arrow after the address word.
char *putvalues(char *p, const unsigned char *old, const unsigned char *now, size_t n) {
  *p++ = ' ';
  p = putbytes(p, old, n);
  memcpy(p, " -> ", 4);
  p = putbytes(p + 4, now, n);
  *p++ = '\n';
  return p;
}

// Appends what put writes, given room enough for it.
template <class F>
void appendput(std::string &out, size_t room, F put) {
  size_t from = out.size();
  out.resize(from + room);
  out.resize((size_t)(put(&out[from]) - out.data()));
}

} // namespace

size_t patchstringroom(size_t n) {
  return 16 + 6 * n + 4;
}

char *putpatchstring(char *p, uint64_t at, const unsigned char *old, const unsigned char *now,
                     size_t n) {
  return putvalues(puthex(p, at, 8, false), old, now, n);
}

char *putuniquestring(char *p, const unsigned char *old, const unsigned char *now, size_t n) {
  memcpy(p, "????????", 8);
  return putvalues(p + 8, old, now, n);
}

void appendpatchstring(std::string &out, uint64_t at, const unsigned char *old,
                       const unsigned char *now, size_t n) {
  appendput(out, patchstringroom(n), [&](char *p) { return putpatchstring(p, at, old, now, n); });
}

void appenduniquestring(std::string &out, const unsigned char *old, const unsigned char *now,
                        size_t n) {
  appendput(out, patchstringroom(n), [&](char *p) { return putuniquestring(p, old, now, n); });
}

std::string printable(const char *name) {
  std::string s = name;
  for (char &c : s)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return s;
}
