// The ELF and PE readers of --va and the mapping of the entry list's addresses to file offsets.
#include "patch/vaddr.h"

#include <cinttypes>
#include <cstring>
#include <elf.h>
#include <fcntl.h>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"
#include "xio.h"

namespace {

const char NOTEXEC[] = "not an ELF or PE file, which --va needs";

// A field of n bytes at b in the file's byte order.
uint64_t field(const unsigned char *b, int n, bool bigend) {
  return bigend ? decodebe(b, n) : decodele(b, n);
}

// Reads the fields of one header into a buffer of its size, so every field read after lies in
// bytes the file holds.
struct header {
  std::vector<unsigned char> b;
  bool bigend = false;
  bool load(const readat &read, uint64_t off, size_t n) {
    b.resize(n);
    return read(off, b.data(), n);
  }
  uint64_t at(size_t pos, int n) const {
    return pos + (size_t)n <= b.size() ? field(&b[pos], n, bigend) : 0;
  }
};

// Whether n bytes from off lie within a file of size bytes; the sum is never formed, so fields
// near 2^64 cannot wrap it round to the file's start.
bool within(uint64_t off, uint64_t n, uint64_t size) {
  return off <= size && n <= size - off;
}

// Whether a stretch of n bytes from addr stays below top, the end of the class's address space.
bool fits(uint64_t addr, uint64_t n, uint64_t top) {
  return addr <= top && n <= top - addr;
}

// A PT_LOAD program header of either class.
vasegment loadsegment(const header &ph, bool wide) {
  vasegment s;
  if (wide) {
    s.vaddr = ph.at(offsetof(Elf64_Phdr, p_vaddr), 8);
    s.fileoff = ph.at(offsetof(Elf64_Phdr, p_offset), 8);
    s.filesz = ph.at(offsetof(Elf64_Phdr, p_filesz), 8);
    s.memsz = ph.at(offsetof(Elf64_Phdr, p_memsz), 8);
  } else {
    s.vaddr = ph.at(offsetof(Elf32_Phdr, p_vaddr), 4);
    s.fileoff = ph.at(offsetof(Elf32_Phdr, p_offset), 4);
    s.filesz = ph.at(offsetof(Elf32_Phdr, p_filesz), 4);
    s.memsz = ph.at(offsetof(Elf32_Phdr, p_memsz), 4);
  }
  if (s.memsz < s.filesz) s.memsz = s.filesz;
  return s;
}

// Why a segment or section cannot be mapped, or "": its file bytes must lie in the file, and its
// addresses below the top of the address space. A stretch without file bytes (.bss) maps none,
// so where its offset points does not matter.
const char *badsegment(const vasegment &s, uint64_t filesize, uint64_t top) {
  if (s.filesz > 0 && !within(s.fileoff, s.filesz, filesize))
    return "lies past the end of the file";
  if (!fits(s.vaddr, s.memsz, top)) return "runs past the top of the address space";
  return nullptr;
}

// The program headers of an ELF file: offsets and sizes differ only by class.
std::string readelf(const readat &read, uint64_t filesize, const unsigned char *ident,
                    std::vector<vasegment> &segs) {
  bool wide = ident[EI_CLASS] == ELFCLASS64;
  if (!wide && ident[EI_CLASS] != ELFCLASS32) return "malformed ELF header: unknown class";
  if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
    return "malformed ELF header: unknown byte order";
  header eh;
  eh.bigend = ident[EI_DATA] == ELFDATA2MSB;
  if (!eh.load(read, 0, wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
    return "malformed ELF header: the file ends inside it";
  uint64_t phoff =
      wide ? eh.at(offsetof(Elf64_Ehdr, e_phoff), 8) : eh.at(offsetof(Elf32_Ehdr, e_phoff), 4);
  uint64_t entsize = wide ? eh.at(offsetof(Elf64_Ehdr, e_phentsize), 2)
                          : eh.at(offsetof(Elf32_Ehdr, e_phentsize), 2);
  uint64_t count =
      wide ? eh.at(offsetof(Elf64_Ehdr, e_phnum), 2) : eh.at(offsetof(Elf32_Ehdr, e_phnum), 2);
  size_t need = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  if (count == PN_XNUM) return "malformed ELF header: too many program headers";
  if (count > 0 && entsize < need) return "malformed ELF header: program headers too small";
  // Both fields are 16 bits wide, so their product cannot wrap.
  if (count > 0 && !within(phoff, count * entsize, filesize))
    return "malformed ELF header: a program header lies past the end of the file";
  uint64_t top = wide ? UINT64_MAX : UINT32_MAX + (uint64_t)1;
  for (uint64_t i = 0; i < count; i++) {
    header ph;
    ph.bigend = eh.bigend;
    if (!ph.load(read, phoff + i * entsize, need))
      return "malformed ELF header: a program header lies past the end of the file";
    if (ph.at(0, 4) != PT_LOAD) continue;
    vasegment s = loadsegment(ph, wide);
    if (const char *why = badsegment(s, filesize, top))
      return std::string("malformed ELF header: a segment ") + why;
    segs.push_back(s);
  }
  return "";
}

// PE: the COFF header after the "PE\0\0" signature, the optional header with the image base and
// the size of the headers, then the section table.
constexpr size_t COFFSIZE = 20, SECTIONSIZE = 40;
constexpr uint16_t PE32 = 0x10b, PE32PLUS = 0x20b;

// A section header: its size in memory, address, size in the file and place in the file. Its file
// bytes beyond its size in memory are padding the loader does not map.
vasegment pesection(const header &sh, uint64_t base) {
  uint64_t vsize = sh.at(8, 4), rva = sh.at(12, 4), raw = sh.at(16, 4), ptr = sh.at(20, 4);
  uint64_t mem = vsize ? vsize : raw;
  return vasegment{base + rva, ptr, raw < mem ? raw : mem, mem};
}

std::string readpe(const readat &read, uint64_t filesize, std::vector<vasegment> &segs) {
  header mz;
  if (!mz.load(read, 0, 0x40)) return "malformed PE header: the file ends inside the MZ header";
  uint64_t pe = mz.at(0x3c, 4);
  header coff;
  if (!coff.load(read, pe, 4 + COFFSIZE)) return "malformed PE header: no PE header at its offset";
  if (memcmp(coff.b.data(), "PE\0\0", 4) != 0) return NOTEXEC;
  uint64_t sections = coff.at(4 + 2, 2);
  uint64_t optsize = coff.at(4 + 16, 2);
  header opt;
  if (optsize < 64 || !opt.load(read, pe + 4 + COFFSIZE, optsize))
    return "malformed PE header: the optional header is cut short";
  uint64_t magic = opt.at(0, 2);
  if (magic != PE32 && magic != PE32PLUS) return "malformed PE header: unknown optional header";
  // The offset of the PE header is 32 bits wide and the sizes after it 16, so these sums of a
  // file that held the headers read so far cannot wrap.
  uint64_t table = pe + 4 + COFFSIZE + optsize;
  if (!within(table, sections * SECTIONSIZE, filesize))
    return "malformed PE header: a section header lies past the end of the file";
  uint64_t base = magic == PE32PLUS ? opt.at(24, 8) : opt.at(28, 4);
  uint64_t top = magic == PE32PLUS ? UINT64_MAX : UINT32_MAX + (uint64_t)1;
  uint64_t headers = opt.at(60, 4);
  if (headers > filesize) return "malformed PE header: the headers lie past the end of the file";
  if (!fits(base, headers, top))
    return "malformed PE header: the headers run past the top of the address space";
  segs.push_back(vasegment{base, 0, headers, headers});
  for (uint64_t i = 0; i < sections; i++) {
    header sh;
    if (!sh.load(read, table + i * SECTIONSIZE, SECTIONSIZE))
      return "malformed PE header: a section header lies past the end of the file";
    // The section's size in the file, not only the part of it that is mapped, must be there.
    uint64_t rva = sh.at(12, 4), raw = sh.at(16, 4), ptr = sh.at(20, 4);
    if (raw > 0 && !within(ptr, raw, filesize))
      return "malformed PE header: a section lies past the end of the file";
    if (!fits(base, rva, top))
      return "malformed PE header: a section runs past the top of the address space";
    vasegment s = pesection(sh, base);
    if (const char *why = badsegment(s, filesize, top))
      return std::string("malformed PE header: a section ") + why;
    segs.push_back(s);
  }
  return "";
}

} // namespace

std::string readsegments(const readat &read, uint64_t filesize, std::vector<vasegment> &segs) {
  segs.clear();
  unsigned char ident[EI_NIDENT];
  if (read(0, ident, sizeof ident) && memcmp(ident, ELFMAG, SELFMAG) == 0)
    return readelf(read, filesize, ident, segs);
  if (read(0, ident, 2) && ident[0] == 'M' && ident[1] == 'Z') return readpe(read, filesize, segs);
  return NOTEXEC;
}

vaplace mapaddress(const std::vector<vasegment> &segs, uint64_t addr, uint64_t n, uint64_t *off) {
  vaplace found = VA_OUTSIDE;
  for (const vasegment &s : segs) {
    if (addr < s.vaddr || addr - s.vaddr >= s.memsz) continue;
    uint64_t into = addr - s.vaddr;
    if (into >= s.filesz) {
      found = VA_NOBYTES;
      continue;
    }
    if (n > s.filesz - into) {
      if (found == VA_OUTSIDE) found = VA_CROSSES;
      continue;
    }
    *off = s.fileoff + into;
    return VA_MAPPED;
  }
  return found;
}

namespace {

// "A-B": the addresses a segment spans in memory.
std::string span(const vasegment &s) {
  char b[48], *p = puthex(b, s.vaddr, 8, true);
  *p++ = '-';
  p = puthex(p, s.vaddr + s.memsz - 1, 8, true);
  return std::string(b, p);
}

// For an address no segment holds: the segments nearest below and above it, and the likely
// mistake: a PE address given as an RVA, without the image base, or an ELF address of a
// position-independent file as it ran, with its load base.
std::string nearest(const std::vector<vasegment> &segs, uint64_t addr, const unsigned char *head) {
  const vasegment *below = nullptr, *above = nullptr;
  for (const vasegment &s : segs) {
    if (s.memsz == 0) continue;
    if (s.vaddr + s.memsz - 1 < addr && (!below || s.vaddr > below->vaddr)) below = &s;
    if (s.vaddr > addr && (!above || s.vaddr < above->vaddr)) above = &s;
  }
  std::string why;
  if (below) why += "; the nearest below spans " + span(*below);
  if (above) why += "; the nearest above spans " + span(*above);
  bool pe = head[0] == 'M' && head[1] == 'Z';
  bool elf = memcmp(head, ELFMAG, SELFMAG) == 0;
  if (pe && !segs.empty()) {
    char b[24];
    *puthex(b, segs[0].vaddr, 8, true) = '\0';
    why += std::string("; the image base is ") + b + ": an RVA needs it added";
  } else if (elf && field(head + 16, 2, head[EI_DATA] == ELFDATA2MSB) == ET_DYN) {
    why += "; the file is position-independent: an address it had while it ran needs its load "
           "base taken off";
  }
  return why;
}

[[noreturn]] void unmapped(const char *path, uint64_t addr, vaplace why, std::string more) {
  static const char *const reasons[] = {
      "",
      "the file holds no bytes for it (such as .bss)",
      "no segment or section of the file holds it",
      "its values run past the file bytes of the segment or section that holds it",
  };
  char b[24];
  *puthex(b, addr, 8, true) = '\0';
  fatal("%s: address %s: %s%s\n", path, b, reasons[why], more.c_str());
}

} // namespace

void mapaddresses(const char *path) {
  int fd = xopen(path, O_RDONLY);
  if (fd < 0) fatalerrno(path);
  // Headers are checked against the size the file has now; one that cannot tell its size holds
  // nothing they could describe.
  int64_t end = xsize(fd);
  uint64_t size = end > 0 ? (uint64_t)end : 0;
  readat read = [fd, size](uint64_t off, void *dst, size_t n) {
    return within(off, n, size) && xpread(fd, dst, n, (int64_t)off) == (int64_t)n;
  };
  std::vector<vasegment> &segs = pd.vasegs;
  std::string why = readsegments(read, size, segs);
  unsigned char head[18] = {};
  read(0, head, sizeof head);
  xclose(fd);
  if (!why.empty()) fatal("%s: %s\n", path, why.c_str());
  pd.vashift.assign((size_t)pd.groupcnt + 1, 0);
  // The values of one patch string lie back to back, so the whole string is mapped at once.
  for (patchdata *e = firstentry(); e;) {
    patchdata *last = e;
    while (nextentry(last) && nextentry(last)->groupno == e->groupno) last = nextentry(last);
    if (e->seqno == 0) {
      uint64_t addr = e->offset, off = 0;
      uint64_t n = last->offset - addr + (uint64_t)last->size;
      vaplace p = mapaddress(segs, addr, n, &off);
      if (p != VA_MAPPED)
        unmapped(path, addr, p, p == VA_OUTSIDE ? nearest(segs, addr, head) : std::string());
      pd.vashift[(size_t)e->groupno] = off - addr;
      for (patchdata *x = e; x != nextentry(last); x = nextentry(x)) x->offset += off - addr;
    }
    e = nextentry(last);
  }
}

bool fileaddress(const std::vector<vasegment> &segs, uint64_t off, uint64_t *addr) {
  for (const vasegment &s : segs) {
    if (off < s.fileoff || off - s.fileoff >= s.filesz) continue;
    *addr = s.vaddr + (off - s.fileoff);
    return true;
  }
  return false;
}

uint64_t shownplace(uint64_t off) {
  uint64_t addr;
  return opts.vamode && fileaddress(pd.vasegs, off, &addr) ? addr : off;
}

uint64_t shownoffset(const patchdata *e) {
  // A search finds file offsets: with --va they are shown at their addresses too.
  if (e->seqno != 0) return e->notfound ? e->offset : shownplace(e->offset);
  if ((size_t)e->groupno >= pd.vashift.size()) return e->offset;
  return e->offset - pd.vashift[(size_t)e->groupno];
}
