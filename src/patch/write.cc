// Writing patch strings in the form the parser reads: used by --diff.
#include "patch/write.h"

#include "msg.h"

std::string patchoffset(uint64_t at) {
  char b[24];
  return std::string(b, puthex(b, at, 8, false));
}

// Two digits a byte, a blank between bytes.
static void appendbytes(std::string &out, const unsigned char *b, size_t n) {
  size_t from = out.size();
  out.resize(from + 3 * n - 1, ' ');
  char *p = &out[from];
  for (size_t i = 0; i < n; i++) {
    p = puthex(p, b[i], 2, false);
    if (i + 1 < n) p++;
  }
}

// The values and the arrow after the address word.
static void appendvalues(std::string &out, const unsigned char *old, const unsigned char *now,
                         size_t n) {
  out += ' ';
  appendbytes(out, old, n);
  out += " -> ";
  appendbytes(out, now, n);
  out += '\n';
}

void appendpatchstring(std::string &out, uint64_t at, const unsigned char *old,
                       const unsigned char *now, size_t n) {
  out += patchoffset(at);
  appendvalues(out, old, now, n);
}

void appenduniquestring(std::string &out, const unsigned char *old, const unsigned char *now,
                        size_t n) {
  out += "????????";
  appendvalues(out, old, now, n);
}

std::string printable(const char *name) {
  std::string s = name;
  for (char &c : s)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return s;
}
