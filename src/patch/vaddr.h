// Virtual addresses of ELF and PE executables mapped to file offsets, for --va.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A stretch of the image as the loader lays it out: `filesz` bytes from `fileoff` in the file
// appear at `vaddr`, followed by memsz - filesz bytes the file does not hold (such as .bss).
struct vasegment {
  uint64_t vaddr = 0;
  uint64_t fileoff = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
};

// Reads n bytes at off into dst; false when the file does not hold them all.
using readat = std::function<bool(uint64_t off, void *dst, size_t n)>;

// The segments of an ELF file (its PT_LOAD program headers) or of a PE file (its headers and
// sections at the image base), read through read with every field checked against what it could
// read. Every table and every segment's file bytes must lie within the file's filesize bytes, and
// every segment's addresses within the address space of its class, each sum checked before it is
// formed. Returns "" and fills segs, or says what is wrong: that the file is neither, or why its
// headers are malformed.
std::string readsegments(const readat &read, uint64_t filesize, std::vector<vasegment> &segs);

// How an address and the n bytes from it fall in the segments.
enum vaplace { VA_MAPPED, VA_NOBYTES, VA_OUTSIDE, VA_CROSSES };
// Maps [addr, addr + n) to *off when one segment holds all of it in the file.
vaplace mapaddress(const std::vector<vasegment> &segs, uint64_t addr, uint64_t n, uint64_t *off);

// The address at which the loader lays out file offset off: false when no segment holds it in
// the file.
bool fileaddress(const std::vector<vasegment> &segs, uint64_t off, uint64_t *addr);

// With --va: maps the address of every explicitly addressed patch string of the entry list to
// its file offset in path, before anything is read for the run. Ends the process (status 1),
// naming the address and why, when one cannot be mapped or path is no ELF or PE file.
void mapaddresses(const char *path);
