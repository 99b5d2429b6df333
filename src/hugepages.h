// Large arrays in huge pages: a fault a huge page, not one a page, where the system gives them.
#pragma once
#include <cstddef>

constexpr size_t HUGEPAGE = 2 << 20; // the size of a huge page of x86-64
constexpr size_t HUGEMIN = 4 << 20;  // blocks from this size on are mappings of their own

// Asks for huge pages over the whole huge pages that [p, p + bytes) holds, for an array that is
// never moved by mremap: the advice cuts its mapping in parts, which mremap cannot move.
void askhugepages(void *p, size_t bytes);

// Grows the block p of had bytes (nullptr and 0 at first) to want bytes or more, keeping what it
// holds, or nullptr, p kept, where the memory cannot be had. A block of HUGEMIN bytes or more is a
// mapping of its own in huge pages, which grows by moving its pages and not by copying them; a
// smaller one comes from malloc.
void *regrow(void *p, size_t had, size_t want);

// Gives back a block of had bytes that regrow made.
void release(void *p, size_t had);
