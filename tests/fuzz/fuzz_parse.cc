// Fuzz target for the patch string parser, the text splitter and the patch file reader.
//
// Input: a 4-byte header, the -t and -c words it announces, then the patch text.
//   byte 0  bit 0: -t given, bit 1: -c given, bit 2: read as a patch file (see below),
//           bits 3-4: -b/-w/-l (ignored by the parser, which takes widths from the words),
//           bit 5: -d with the mask of byte 1, bit 6: -q, bit 7: -E
//   byte 1  -d mask (low 4 bits); bit 4: the rest of the input is an executable image instead,
//           read by the ELF and PE reader of --va (see below)
//   byte 2  length of the -t word (0-7), taken from the bytes after the header
//   byte 3  length of the -c word (0-7), taken next
// A word is cut at a NUL byte, as a command-line argument would be.
//
// Text mode: the text is cut at NUL bytes into texts, each parsed as an -e argument.
// File mode: the text is cut into lines at LF, each line cut at its first NUL and its trailing
// blanks, and parsed as the patch file reader does (a "#" line is a comment); when that parse
// succeeds, the same bytes are written to a file and read with readpatchfile, which must give the
// same entries and output.
//
// Image mode: the reader must read only through its read function, within the image, and either
// fail with a reason or give segments; an address mapped through them lies in the file bytes of
// a segment.
//
// After every input, accepted or not, the entry list must hold together: datacnt entries along
// the list, lastentry() the last, groups numbered 1, 2, 3, ... in list order, the values of one
// patch string back to back, every search sequence consecutive and numbered 1, 2, 3, ..., widths 1,
// 2 or 4, and 8 only with -q, every entry in the byte order of -E. A rejected input must end with
// status 1 and a format message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "patch/vaddr.h"
#include "search/search.h"
#include "xio.h"

#include "harness.h"

namespace {

struct Options {
  bool term = false, sep = false, file = false, debug = false, quad = false, bigend = false;
  int defsize = 1;
  uint32_t mask = 0;
  std::string termstr, sepstr;
};

void apply(const Options &o) {
  pd.defsize = o.defsize;
  pd.quad = o.quad;
  pd.bigend = o.bigend;
  if (o.term) writeopts().termstr = o.termstr;
  if (o.sep) writeopts().sepstr = o.sepstr;
  if (o.debug) writeopts().dbgmask = o.mask;
}

// Parses each piece as setpatchline, or for a file's line patchfileline, would see it; false
// when the parse ended the process.
bool parsetexts(const std::vector<std::string> &texts, int *status, bool lines = false) {
  try {
    for (const std::string &t : texts) {
      std::string copy = t;
      if (lines)
        patchfileline(&copy[0]);
      else
        setpatchline(&copy[0]);
    }
  } catch (const Quit &q) {
    *status = q.status;
    return false;
  }
  return true;
}

bool endswith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A rejected input ends with status 1 and one of the parser's messages as the last line.
void checkrejected(int status) {
  check(status == 1);
  check(endswith(out, "String format mismatched (2)\n") ||
        endswith(out, "String format mismatched (3)\n") ||
        (endswith(out, ")\n") && out.find("String format error (") != std::string::npos));
}

// The entry list and the parse state after parsing; accepted tells whether parsing ran to its end.
void checklist(bool accepted) {
  int64_t n = 0;
  const patchdata *last = nullptr;
  int64_t group = 0, searches = 0;
  for (const patchdata *e = firstentry(); e; e = nextentry(e)) {
    check(++n <= (int64_t)pd.store.size());
    check(e->size == 1 || e->size == 2 || e->size == 4 || (pd.quad && e->size == 8));
    check(e->bigend == pd.bigend);
    if (!pd.quad) check(((e->rdata | e->wdata) >> 32) == 0); // 32 bits without -q
    check(e->notfound == 0 && e->written == 0);
    if (pd.mode == MODE_VERIFY) check(e->wdata == 0);
    bool newgroup = !last || e->groupno != last->groupno;
    if (newgroup) {
      check(e->groupno == group + 1); // 1, 2, 3, ... without gaps
      group = e->groupno;
      if (searchno(e) != 0) {
        check(searchno(e) == ++searches); // search sequences numbered in order, without gaps
      }
    } else {
      check(searchno(e) == searchno(last)); // one patch string: one search number or none
      if (searchno(e) == 0) check(e->offset == last->offset + (uint64_t)last->size);
    }
    if (searchno(e) != 0)
      check(e->offset == NOOFFSET);
    else
      check(!newgroup || e->offset != NOOFFSET); // only a later element may lie there
    last = e;
  }
  check(n == pd.datacnt);
  check(n == (int64_t)pd.store.size());
  check(lastentry() == last);
  check((n == 0) == (firstentry() == nullptr));
  check(n == 0 ? pd.mode == MODE_NONE : (pd.mode == MODE_VERIFY || pd.mode == MODE_REPLACE));
  if (accepted) {
    check(pd.groupcnt == group);
    check(pd.searchcnt == searches);
    if (last) check(pd.cursize == last->size);
  } else {
    // A patch string rejected at its first value has taken its group number already.
    check(pd.groupcnt == group || pd.groupcnt == group + 1);
  }
}

struct Entry {
  int64_t groupno, searchno;
  uint64_t offset;
  value_t rdata, wdata;
  int32_t size;
  bool operator==(const Entry &o) const {
    return groupno == o.groupno && searchno == o.searchno && offset == o.offset &&
           rdata == o.rdata && wdata == o.wdata && size == o.size;
  }
};

std::vector<Entry> entries() {
  std::vector<Entry> v;
  for (const patchdata *e = firstentry(); e; e = nextentry(e))
    v.push_back({e->groupno, searchno(e), e->offset, e->rdata, e->wdata, e->size});
  return v;
}

std::string patchfilename() {
  static std::string name;
  if (name.empty()) {
    const char *dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/octamend-fuzz-pat-XXXXXX";
    int fd = mkstemp(&tmpl[0]);
    if (fd < 0) abort();
    close(fd);
    name = tmpl;
    atexit([] { unlink(name.c_str()); });
  }
  return name;
}

// The lines the patch file reader hands to setpatchline: cut at LF, then at the first NUL (the
// line is a C string from there on), then trailing blanks cut.
std::vector<std::string> filelines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line.resize(strlen(line.c_str()));
    while (!line.empty() && isspc((unsigned char)line.back())) line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Reads the image as --va reads a file, and maps a few addresses taken from its own bytes.
void checkimage(const uint8_t *data, size_t size) {
  readat read = [&](uint64_t off, void *dst, size_t n) {
    if (off > size || n > size - off) return false;
    memcpy(dst, data + off, n);
    return true;
  };
  std::vector<vasegment> segs;
  std::string why = readsegments(read, size, segs);
  check(why.empty() || segs.empty() || why.find("malformed") == 0);
  // Whatever the headers say, a segment's file bytes lie in the image, and its addresses below
  // 2^64.
  for (const vasegment &s : segs)
    check((s.filesz == 0 || (s.fileoff <= size && s.filesz <= size - s.fileoff)) &&
          s.memsz <= UINT64_MAX - s.vaddr);
  for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
    uint64_t addr = decodele(data + i, 8), off = 0;
    for (uint64_t n : {1, 8}) {
      if (mapaddress(segs, addr, n, &off) != VA_MAPPED) continue;
      bool inside = false;
      for (const vasegment &s : segs)
        if (addr >= s.vaddr && addr - s.vaddr < s.filesz && n <= s.filesz - (addr - s.vaddr) &&
            off == s.fileoff + (addr - s.vaddr))
          inside = true;
      check(inside);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  Options o;
  o.term = data[0] & 1;
  o.sep = data[0] & 2;
  o.file = data[0] & 4;
  o.defsize = 1 << ((data[0] >> 3) % 3);
  o.debug = data[0] & 0x20;
  o.quad = data[0] & 0x40;
  o.bigend = data[0] & 0x80;
  o.mask = data[1] & 15;
  if (data[1] & 16) {
    checkimage(data + 4, size - 4);
    return 0;
  }
  size_t tlen = data[2] & 7, clen = data[3] & 7;
  size_t pos = 4;
  auto take = [&](size_t n) {
    n = std::min(n, size - pos);
    std::string w(reinterpret_cast<const char *>(data + pos), n);
    pos += n;
    w.resize(strlen(w.c_str()));
    return w;
  };
  if (o.term) o.termstr = take(tlen);
  if (o.sep) o.sepstr = take(clen);
  std::string text(reinterpret_cast<const char *>(data + pos), size - pos);

  reset();
  apply(o);
  int status = 0;
  if (!o.file) {
    std::vector<std::string> texts;
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\0', start);
      texts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    bool accepted = parsetexts(texts, &status);
    flushsay();
    if (!accepted) checkrejected(status);
    checklist(accepted);
    reset();
    return 0;
  }

  bool accepted = parsetexts(filelines(text), &status, true);
  flushsay();
  if (!accepted) checkrejected(status);
  checklist(accepted);
  if (accepted) {
    std::vector<Entry> want = entries();
    std::string wantout = out;
    std::string name = patchfilename();
    if (want.empty()) wantout += "No valid data in file (" + name + ")\n";
    FILE *f = fopen(name.c_str(), "wb");
    if (!f) abort();
    if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);
    reset();
    apply(o);
    try {
      readpatchfile(name.c_str());
    } catch (const Quit &) {
      check(false); // the same lines were accepted above
    }
    flushsay();
    checklist(true);
    check(entries() == want);
    check(out == wantout);
  }
  reset();
  return 0;
}
