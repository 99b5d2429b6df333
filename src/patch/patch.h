// The entry list, the parse state, and the parsing of patch strings, texts and files.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cli/config.h"
#include "hash.h"
#include "patch/vaddr.h"
#include "patch/value.h"
#include "report.h"

// A 64-bit number kept on a 4-byte alignment, so that an entry packs into 36 bytes: it reads as
// a uint64_t and takes one by assignment, and references to it are as aligned as it is.
class field64 {
public:
  operator uint64_t() const {
    uint64_t v;
    memcpy(&v, w, sizeof v);
    return v;
  }
  field64 &operator=(uint64_t v) {
    memcpy(w, &v, sizeof v);
    return *this;
  }
  field64 &operator+=(uint64_t d) { return *this = *this + d; }

private:
  uint32_t w[2] = {0, 0};
};

// One location of 1, 2, 4 or 8 bytes: the value expected there and the value to write. Entries
// lie back to back in pd.store, so the record is kept small: 36 bytes, the group and sequence
// numbers in 32 bits (appenddata and the search refuse larger ones), and the occurrence an entry
// stands for told by occno(), from its group number.
struct patchdata {
  field64 offset;       // file offset of the first byte; NOOFFSET in a search not yet found
  field64 rdata;        // value before the arrow: expected (old)
  field64 wdata;        // value after the arrow: new; 0 in a verify patch string
  uint32_t groupno = 0; // group number, 1 or more; one per patch string or occurrence
  uint32_t seqno = 0;   // 0 explicit offset; n made from the n-th search patch string
  uint8_t size = 0;     // width in bytes, 1 to MAXWIDTH
  uint8_t notfound : 2; // NF_NOWHERE, NF_AMBIGUOUS: every pass skips it
  uint8_t written : 1;  // 1: the replace pass wrote the new value
  uint8_t bigend : 1;   // 1: the value lies most significant byte first (-E)
  uint8_t wild : 2;     // WILD_OLD, WILD_NEW: the word before, after the arrow is all "?"
  patchdata() : notfound(0), written(0), bigend(0), wild(0) {}
};
static_assert(sizeof(patchdata) == 36, "an entry takes 36 bytes");

// The largest group or sequence number an entry holds.
constexpr int64_t MAXNUMBER = UINT32_MAX;

// The entries in list order, back to back in memory of their own that grows in place where it
// can and else moves whole, without a copy (mremap): the list keeps no pointer per entry, and
// growing it never holds the old and the new array at once. Appending may move every entry, so
// pointers to entries are taken only once parsing is over.
class entrylist {
public:
  entrylist() = default;
  entrylist(const entrylist &) = delete;
  entrylist &operator=(const entrylist &) = delete;
  entrylist &operator=(entrylist &&o) noexcept;
  ~entrylist();
  patchdata *begin() const { return p; }
  patchdata *end() const { return p + n; }
  size_t size() const { return n; }
  patchdata &operator[](size_t i) const { return p[i]; }
  void push_back(const patchdata &rec);               // ends the run when memory runs out
  patchdata *insert(size_t at, const patchdata &rec); // a copy of rec at index at, the rest on

private:
  patchdata *p = nullptr;
  size_t n = 0;     // entries held
  size_t bytes = 0; // bytes mapped, a whole number of pages
};

// A patch file given with -r, the groups its patch strings made, and its sha256 line.
struct patchsource {
  std::string name;
  int64_t first = 0, last = 0; // its first and last group; last < first when it made none
  bool bound = false;          // it holds a sha256 line: it is for one file only
  sha256digest sha[2];         // that line's digests: of the file before, and after the patch
};

// Why a search entry has no place: its sequence occurs nowhere (the passes report it as not
// found), or a unique sequence occurs more than once (reported once, before the passes).
enum : uint8_t { NF_NOWHERE = 1, NF_AMBIGUOUS = 2 };

// A wildcard before the arrow matches any value; after it, it keeps the value that is there.
enum : uint8_t { WILD_OLD = 1, WILD_NEW = 2 };

constexpr uint64_t NOOFFSET = 0xffffffffu; // the address word that asks for a search, only there
constexpr int64_t CLONESTEP = 10000;       // printed search number of a clone: i * CLONESTEP + k
constexpr size_t MAXWORD = 255;            // longest word of a patch string

// The search number traces and listings print: 0 for an explicit offset, n for the first
// occurrence of sequence n, n * CLONESTEP + k for its (k + 1)-th.
int64_t occno(const patchdata *e); // which occurrence of its sequence, from 0; 0 outside searches
inline int64_t searchno(const patchdata *e) {
  int64_t k = occno(e);
  return k ? (int64_t)e->seqno * CLONESTEP + k : e->seqno;
}

// A further occurrence of a search sequence: where it lies, and which of its elements the replace
// pass wrote: WRITTEN_NONE, WRITTEN_ALL (every element whose value changes), or WRITTEN_MIXED + k
// for the flags in patchglobals::mixed[k]. Sixteen bytes, whatever the sequence's length.
struct occurrence {
  uint64_t offset = 0;
  uint64_t written = 0;
};
enum : uint64_t { WRITTEN_NONE = 0, WRITTEN_ALL = 1, WRITTEN_MIXED = 2 };

// A search sequence: its own entries, which take its first occurrence, and the further ones.
struct sequence {
  int64_t firstat = -1;        // index of its first entry in pd.store; -1 while it has none
  int64_t lastat = -1;         // index of its last entry
  patchdata *first() const;    // its first entry, or null
  patchdata *last() const;     // its last entry, or null
  int64_t groupbase = 0;       // group number of its second occurrence; the next ones count on
  std::deque<occurrence> more; // the second occurrence on, in file order
  // What a further occurrence's wildcard element held where the replace pass wrote it, by
  // (occurrence, element): the rollback puts exactly that back.
  std::map<std::pair<int64_t, int64_t>, value_t> found;
  bool unique = false;  // its address word was all "?": it must occur exactly once
  int64_t count = 0;    // occurrences the search met; all of them only where counted is set
  bool counted = false; // the scan went to the file's end: count is every occurrence
  uint64_t at[2] = {};  // where its first two occurrences lie
  uniqueness verdict = UNIQ_PLAIN; // what the search made of it, where it must be unique
  int64_t newcount = 0;    // found nowhere: occurrences of its new bytes (a unique one: at most 2)
  bool newcounted = false; // newcount is every occurrence of the new bytes
};

// A place of the entry list as the passes walk it: an entry, or an element of a further
// occurrence, which stands behind its sequence's own entries as a group of its own.
struct place {
  patchdata *e = nullptr; // the entry, or a further occurrence's element; null past the end
  int64_t occ = 0;        // 0 the entry itself; k the sequence's (k + 1)-th occurrence
  int64_t k = 0;          // the element's index in its sequence, for a further occurrence
};

// The run mode, fixed by the first entry; the numbers are those the traces print.
enum runmode { MODE_NONE = -1, MODE_VERIFY = 1, MODE_REPLACE = 2 };

// A value word read as less than it says: what follows its hex digits is ignored.
struct oddword {
  std::string word; // as written
  value_t value;    // as read
  int size;         // the width of its entry
};

struct patchglobals {
  runmode mode = MODE_NONE;             // fixed by the first entry added
  int defsize = 1;                      // -b, -w, -l: width a new record starts with
  int cursize = 1;                      // width of the entry added last
  bool quad = false;                    // -q: value words of 9 or more characters are 8 bytes
  bool bigend = false;                  // -E: new entries lie most significant byte first
  int64_t searchcnt = 0;                // search patch strings parsed so far
  int64_t groupcnt = 0;                 // group number handed out last
  int64_t datacnt = 0;                  // places of the list: entries and further occurrences
  entrylist store;                      // every entry, in list order
  const patchdata *heldfirst = nullptr; // the further occurrence's group clonegroup made last,
  const patchdata *heldend = nullptr;   // from its first element to past its last
  std::vector<sequence> seqs;           // seqs[n]: search sequence n; seqs[0] unused
  std::vector<std::vector<bool>> mixed; // written flags of occurrences written only in part
  std::vector<std::string> words;       // the parser's word buffers, reused from string to string
  std::vector<vasegment> vasegs;        // --va: the file's segments, as mapaddresses read them
  std::vector<uint64_t> vashift;        // --va: per group, file offset minus address; else empty
  std::vector<oddword> oddwords;        // value words with ignored characters after their digits
  bool patchstdin = false;              // -r -: the patch came from standard input, not the answers
  std::vector<patchsource> sources;     // the -r files, in the order they were read
};
extern patchglobals pd;

inline patchdata *sequence::first() const {
  return firstat < 0 ? nullptr : &pd.store[(size_t)firstat];
}
inline patchdata *sequence::last() const {
  return lastat < 0 ? nullptr : &pd.store[(size_t)lastat];
}

// The first entry of the list, the last, and the one after e; null where there is none.
inline patchdata *firstentry() {
  return pd.store.size() ? pd.store.begin() : nullptr;
}
inline patchdata *lastentry() {
  return pd.store.size() ? pd.store.end() - 1 : nullptr;
}
// The entry after e in the list, or after an element of the group that clonegroup made last.
// Any other copy of an entry stands alone.
inline patchdata *nextentry(const patchdata *e) {
  uintptr_t at = (uintptr_t)e, next = (uintptr_t)(e + 1), end = 0;
  if (at >= (uintptr_t)pd.store.begin() && at < (uintptr_t)pd.store.end())
    end = (uintptr_t)pd.store.end();
  else if (at >= (uintptr_t)pd.heldfirst && at < (uintptr_t)pd.heldend)
    end = (uintptr_t)pd.heldend;
  return next < end ? const_cast<patchdata *>(e) + 1 : nullptr;
}

extern const char *const arrowtbl[6]; // built-in arrow tokens, compared byte for byte
extern const char *const septbl[2];   // built-in separators, tried in order

// With -R the old and the new value change roles: the one home of that rule. The field that holds
// an entry's expected value takes a wildcard's found value in a written entry.
inline void setexpected(patchdata *e, value_t v) {
  if (opts.restoremode)
    e->wdata = v;
  else
    e->rdata = v;
}
inline value_t expected(const patchdata *e) {
  return (opts.restoremode ? e->wdata : e->rdata) & valmask(e->size);
}
inline value_t newvalue(const patchdata *e) {
  return (opts.restoremode ? e->rdata : e->wdata) & valmask(e->size);
}
// The new value as the patch string wrote it, when it does not fit the entry's width and only its
// low-order bytes are written; false otherwise.
inline bool cutvalue(const patchdata *e, value_t *asked) {
  *asked = opts.restoremode ? e->rdata : e->wdata;
  return (*asked & ~valmask(e->size)) != 0;
}

// A wildcard as the expected value accepts whatever the location holds; as the new value it
// keeps it, so the location is never written. With -R the two change roles.
inline bool anyvalue(const patchdata *e) {
  return e->wild & (opts.restoremode ? WILD_NEW : WILD_OLD);
}
inline bool keepsvalue(const patchdata *e) {
  return e->wild & (opts.restoremode ? WILD_OLD : WILD_NEW);
}

// The first place of the list, the one after p (e null past the end), and the entry that stands
// at a place (for a further occurrence, its element moved there, with its written flag).
place firstplace();
void nextplace(place &p);
// The sequence whose own last entry e is, when further occurrences of it stand behind e.
const sequence *furtherafter(const patchdata *e);
patchdata entryat(const place &p);
// The group of a further occurrence (p.k == 0), whose elements nextentry() then walks as it
// walks the list.
void clonegroup(const place &p, std::vector<patchdata> &group);
// Keeps the written flags of a further occurrence's group once the pass leaves it.
void keepwritten(const place &p, const std::vector<patchdata> &group);

// The offset a listing or report shows for e: the address written for it with --va (for a search,
// the address of the place it found), else its file offset.
uint64_t shownoffset(const patchdata *e);
// A file offset as the run shows it: with --va the address that a segment lays it out at, else
// (or where none holds it) the offset itself.
uint64_t shownplace(uint64_t off);
// A written entry whose expected value is a wildcard keeps the value it found there in its place,
// for the rollback; e is the entry at p (for a further occurrence, its copy in the walk's group).
void keepfound(const place &p, patchdata *e, value_t found);

// Whether the word is a wildcard: "?" only.
bool iswild(const char *word);
// Appends the listing form of e's old or new value: its digits, or as many "?" for a wildcard.
char *putword(char *p, const patchdata *e, bool newvalue, bool upper);

// Appends a copy of rec and returns the new datacnt; a group or sequence number past MAXNUMBER
// ends the run.
int64_t appenddata(const patchdata &rec);
// Puts a copy of rec directly behind after, raises datacnt and returns the new entry, which
// stands where the next insertion behind it goes. Entries behind it move up by one, so pointers
// to them taken before are stale.
patchdata *insertdata(const patchdata &rec, patchdata *after);

// True for the blank bytes, 0x20 and below.
inline bool isspc(unsigned char c) {
  return c <= 0x20;
}

// Reads a hexadecimal number as the "%x" conversion does (sign, 0x, digits, anything after
// ignored) into *v; false when s holds no number or its value needs more than 32 bits.
bool gethex(const char *s, uint32_t *v);
// The same with a limit of 64 bits.
bool gethex64(const char *s, uint64_t *v);
// Reads a value word: as gethex does, or with -q, when its digits need more than 32 bits, as
// gethex64 does.
bool getvalue(const char *s, value_t *v);
// Reads an address word: as gethex does, or when its digits need more than 32 bits, an offset of
// up to 64 bits without a sign.
bool getoffset(const char *s, uint64_t *v);

// Copies the word at src (after blanks) into dst; returns where the next word begins.
const char *getword(const char *src, std::string &dst);

// Parses one patch string into entries; a malformed one ends the process with status 1.
void setpatch(const char *text);

// The parser of setpatch, fed word by word, for a patch string read in pieces: shown is the text
// its trace and format errors show, which must live as long as the parser. end() adds the
// entries once the last word is in.
class stringparser {
public:
  explicit stringparser(const char *shown);
  void word(std::string &w); // takes w's contents; a malformed word ends the process
  void end();

private:
  const char *text;
  size_t cnt = 0;     // words taken
  long long exi = -1; // index of the arrow token, or -1
};

// Adds the entry of one element; str3 is empty in a verify patch string. Returns datacnt.
int64_t addstr0(const char *str1, const char *str2, const char *str3);

// Parses a line of a patch file at once when it is one plain patch string of explicit offsets,
// values of up to 8 digits and the arrow "->": the shape of nearly every line of a long patch
// file. False when it is not, having changed nothing.
bool quickline(const char *line);

// Cuts text at separators in place and parses each piece.
void setpatchline(char *text);

// Removes trailing blanks in place.
void cutspc(char *text);

// Parses one line of a patch file: a line whose first non-blank byte is "#" is a comment; a
// sha256 line binds the file being read.
void patchfileline(char *line);
// Reads the line that binds a patch file to its files, "sha256 BEFORE -> AFTER" with 64 hex
// digits each, into sha; false for any other line.
bool readbinding(const char *line, sha256digest sha[2]);

// Reads a patch file given with -r, parsing each line as a patch text; "-" reads standard input.
void readpatchfile(const char *name);
// The -r file whose patch strings made group groupno, or null for one of -e or the command line.
const char *sourcename(int64_t groupno);
