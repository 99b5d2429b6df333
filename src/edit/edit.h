// The group listing, the verify pass and the replace pass.
#pragma once

#include <cstdint>

#include "patch/patch.h"

// The low-order size bytes of a value: the part that is compared, shown and written.
inline uint32_t valmask(int size) {
  return size >= 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
}

// Prints v's low-order size bytes as 2, 4 or 8 zero-padded hex digits.
void sayval(uint32_t v, int size, bool upper);

// Lists the group that starts at first; stores its entry count in *count when given and
// returns its last entry.
patchdata *printdata(patchdata *first, int64_t *count);

// Reads every explicitly addressed entry and returns how many do not hold their expected value.
int verifyfile(const char *path);

int replacefile(const char *path);
