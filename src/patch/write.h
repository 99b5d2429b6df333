// Writing patch strings: the offset, byte and arrow words that the parser reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A name as a comment of a patch file can hold it: control bytes, a line end among them, become
// "?".
std::string printable(const char *name);

// The address word of an offset: lowercase hexadecimal, at least 8 digits, more past 32 bits.
std::string patchoffset(uint64_t at);

// Appends the patch string that changes the n bytes old into now at offset at (NOOFFSET for a
// search), one byte word each, and a line end: "OFFSET 4d 5a -> 4d 5b\n". n >= 1.
void appendpatchstring(std::string &out, uint64_t at, const unsigned char *old,
                       const unsigned char *now, size_t n);
// The same as a search for the one place that holds old: "???????? 4d 5a -> 4d 5b\n".
void appenduniquestring(std::string &out, const unsigned char *old, const unsigned char *now,
                        size_t n);

// The most bytes the patch string of n bytes takes, offset word and line end included.
size_t patchstringroom(size_t n);
// The same strings written at p, which has patchstringroom(n) bytes of room; each returns the
// end of what it wrote.
char *putpatchstring(char *p, uint64_t at, const unsigned char *old, const unsigned char *now,
                     size_t n);
char *putuniquestring(char *p, const unsigned char *old, const unsigned char *now, size_t n);
