// Blocks that grow by moving their pages rather than by copying them.
#pragma once
#include <cstddef>

constexpr size_t GROWMIN = 4 << 20; // blocks from this size on are mappings of their own

// Grows the block p of had bytes (nullptr and 0 at first) to want bytes or more, keeping what it
// holds, or nullptr, p kept, where the memory cannot be had. A block of GROWMIN bytes or more is a
// mapping of its own, which grows by moving its pages and not by copying them; a smaller one
// comes from malloc.
void *regrow(void *p, size_t had, size_t want);

// Gives back a block of had bytes that regrow made.
void release(void *p, size_t had);
