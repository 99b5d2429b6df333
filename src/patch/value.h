// Values: the width rule, masks, byte order and hex formatting, the one home of all of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.h"

// A value of any width fits in a value_t; widths are 1 to MAXWIDTH bytes.
using value_t = uint64_t;
constexpr int MAXWIDTH = 8;
// Characters of a value printed in hex at the widest width; buffers are sized from it.
constexpr size_t MAXVALTEXT = 2 * MAXWIDTH;

// The width of an entry comes from how many bytes its expected-value word has: 1 or 2 give 1,
// 3 or 4 give 2, 5 or more give 4; with quad (-q), 9 or more give 8.
inline int widthofword(size_t wordlen, bool quad = false) {
  return quad && wordlen > 8 ? 8 : wordlen > 4 ? 4 : wordlen > 2 ? 2 : 1;
}

// The low-order size bytes of a value: the part that is compared, shown and written.
inline value_t valmask(int size) {
  return size >= (int)sizeof(value_t) ? ~(value_t)0 : ((value_t)1 << (8 * size)) - 1;
}

// Least significant byte first, as values lie in the file.
inline void encodele(unsigned char *b, value_t v, int size) {
  for (int i = 0; i < size; i++) b[i] = (unsigned char)(v >> (8 * i));
}
inline value_t decodele(const unsigned char *b, int size) {
  value_t v = 0;
  for (int i = size - 1; i >= 0; i--) v = v << 8 | b[i];
  return v;
}

// Most significant byte first.
inline void encodebe(unsigned char *b, value_t v, int size) {
  for (int i = 0; i < size; i++) b[size - 1 - i] = (unsigned char)(v >> (8 * i));
}
inline value_t decodebe(const unsigned char *b, int size) {
  value_t v = 0;
  for (int i = 0; i < size; i++) v = v << 8 | b[i];
  return v;
}

// In the entry's byte order: most significant byte first when bigend is set.
inline void encodeval(unsigned char *b, value_t v, int size, bool bigend) {
  bigend ? encodebe(b, v, size) : encodele(b, v, size);
}
inline value_t decodeval(const unsigned char *b, int size, bool bigend) {
  return bigend ? decodebe(b, size) : decodele(b, size);
}

// Appends v's low-order size bytes as 2 hex digits a byte, zero-padded; returns the end.
inline char *putval(char *p, value_t v, int size, bool upper) {
  return puthex(p, v & valmask(size), 2 * size, upper);
}

// Prints v's low-order size bytes as putval formats them.
inline void sayval(value_t v, int size, bool upper) {
  char b[MAXVALTEXT];
  sayraw(b, (size_t)(putval(b, v, size, upper) - b));
}
