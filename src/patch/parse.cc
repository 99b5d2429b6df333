// The patch string parser: words, arrow tokens, the two shapes, and one entry per value.
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"

static int hexdigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the number at s as the "%x" conversion does, up to the value limit: its magnitude into *n
// and whether a minus sign stood before it. False when s holds no number or one above limit.
static bool readhex(const char *s, uint64_t limit, uint64_t *n, bool *neg,
                    const char **end = nullptr) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  *neg = false;
  if (*p == '+' || *p == '-') *neg = *p++ == '-';
  // "0x" counts as a prefix only when a digit follows; otherwise its 0 is the number.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexdigit(p[2]) >= 0) p += 2;
  if (hexdigit(*p) < 0) return false;
  *n = 0;
  for (int d; (d = hexdigit(*p)) >= 0; p++) {
    if (*n > (limit - (uint64_t)d) / 16) return false;
    *n = *n * 16 + (uint64_t)d;
  }
  if (end) *end = reinterpret_cast<const char *>(p);
  return true;
}

bool gethex(const char *s, uint32_t *v) {
  uint64_t n;
  bool neg;
  if (!readhex(s, 0xffffffffu, &n, &neg)) return false;
  *v = neg ? (uint32_t)(0u - (uint32_t)n) : (uint32_t)n;
  return true;
}

bool gethex64(const char *s, uint64_t *v) {
  uint64_t n;
  bool neg;
  if (!readhex(s, UINT64_MAX, &n, &neg)) return false;
  *v = neg ? 0 - n : n;
  return true;
}

bool getvalue(const char *s, value_t *v) {
  uint32_t v32;
  if (gethex(s, &v32)) {
    *v = v32;
    return true;
  }
  return pd.quad && gethex64(s, v);
}

// A word of 32 bits reads as it always did, a minus sign included; a longer one is an offset past
// 4 GiB, which only digits can give.
bool getoffset(const char *s, uint64_t *v) {
  uint32_t v32;
  if (gethex(s, &v32)) {
    *v = v32;
    return true;
  }
  uint64_t n;
  bool neg;
  if (!readhex(s, UINT64_MAX, &n, &neg) || neg) return false;
  *v = n;
  return true;
}

const char *getword(const char *src, std::string &dst) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(src);
  while (*p && isspc(*p)) p++;
  const unsigned char *start = p;
  while (*p && !isspc(*p)) p++;
  dst.assign(reinterpret_cast<const char *>(start), (size_t)(p - start));
  while (*p && isspc(*p)) p++;
  return reinterpret_cast<const char *>(p);
}

static bool isarrow(const std::string &w) {
  if (!opts.termstr.empty()) return w == opts.termstr;
  for (const char *t : arrowtbl)
    if (w[0] == t[0] && w == t) return true;
  return false;
}

// The four words of the line and nothing more. Any other line that begins with "sha256" is read
// as a patch string, which no such word begins, so it is the format error it always was.
bool readbinding(const char *line, sha256digest sha[2]) {
  std::string w[5];
  const char *p = line;
  for (std::string &word : w) p = getword(p, word);
  return w[0] == "sha256" && w[4].empty() && !w[2].empty() && isarrow(w[2]) &&
         sha256parse(w[1], &sha[0]) && sha256parse(w[3], &sha[1]);
}

bool iswild(const char *word) {
  if (!*word) return false;
  while (*word == '?') word++;
  return !*word;
}

// A value word with more after its digits, such as "7?" or "7fz", reads as its digits alone; it is
// kept as it always was, and noted so that a dry run and --json can say what it was read as.
static void noteodd(const char *word, value_t v, int size) {
  uint64_t n;
  bool neg;
  const char *end = nullptr;
  if (iswild(word) || !readhex(word, UINT64_MAX, &n, &neg, &end) || !*end) return;
  pd.oddwords.push_back(oddword{word, v, size});
}

[[noreturn]] static void formaterror(const char *text) {
  fatalas(ERR_FORMAT, text, nullptr, "String format error (%s)\n", text);
}

// Adds the entry of one element at offset; str1 is its address as the trace shows it.
static int64_t addelement(const char *str1, uint64_t offset, bool search, const char *str2,
                          const char *str3) {
  if (opts.dbgmask & DBG_ENTRY)
    say("addstr0() mode:%2d str1:%s str2:%s str3:%s\n", (int)pd.mode, str1, str2, str3);
  patchdata rec;
  rec.size = pd.defsize;
  rec.offset = offset;
  if (search) rec.seqno = pd.searchcnt;
  rec.groupno = pd.groupcnt;
  if (pd.mode == MODE_NONE)
    pd.mode = *str3 ? MODE_REPLACE : MODE_VERIFY;
  else if (pd.mode == MODE_VERIFY && *str3)
    fatalas(ERR_FORMAT, nullptr, nullptr, "String format mismatched (2)\n");
  else if (pd.mode == MODE_REPLACE && !*str3)
    fatalas(ERR_FORMAT, nullptr, nullptr, "String format mismatched (3)\n");
  value_t v = 0;
  getvalue(str2, &v);
  rec.rdata = v;
  rec.size = widthofword(strlen(str2), pd.quad);
  rec.bigend = pd.bigend;
  v = 0;
  if (*str3) getvalue(str3, &v);
  rec.wdata = v;
  noteodd(str2, rec.rdata, rec.size);
  if (*str3) noteodd(str3, rec.wdata, rec.size);
  if (iswild(str2)) rec.wild |= WILD_OLD;
  if (iswild(str3)) rec.wild |= WILD_NEW;
  pd.cursize = rec.size;
  return appenddata(rec);
}

int64_t addstr0(const char *str1, const char *str2, const char *str3) {
  uint64_t offset = 0;
  getoffset(str1, &offset);
  return addelement(str1, offset, offset == NOOFFSET, str2, str3);
}

// Whether the n words from words[from] are all wildcards.
static bool allwild(const std::vector<std::string> &words, size_t from, size_t n) {
  for (size_t j = from; j < from + n; j++)
    if (!iswild(words[j].c_str())) return false;
  return true;
}

stringparser::stringparser(const char *shown) : text(shown) {}

void stringparser::word(std::string &w) {
  std::vector<std::string> &words = pd.words; // reused: patch files hold many strings
  if (w.size() > MAXWORD) formaterror(text);
  value_t v = 0;
  uint64_t offset = 0;
  if (isarrow(w)) {
    if (exi >= 0) formaterror(text);
    exi = (long long)cnt;
  } else if (cnt == 0 ? !getoffset(w.c_str(), &offset) && !iswild(w.c_str())
                      : !getvalue(w.c_str(), &v) && !iswild(w.c_str())) {
    formaterror(text);
  }
  if (words.size() <= cnt) words.emplace_back();
  words[cnt++].swap(w);
}

void setpatch(const char *text) {
  stringparser sp(text);
  std::string w;
  for (const char *p = getword(text, w); !w.empty(); p = getword(p, w)) sp.word(w);
  sp.end();
}

void stringparser::end() {
  const std::vector<std::string> &words = pd.words;
  if (cnt == 0) return;
  if (opts.dbgmask & DBG_PARSE) say("cnt: %zu |%s|  exi: %lld\n", cnt, text, exi);
  if (exi < 2) formaterror(text);
  bool verify = (size_t)exi == cnt - 1;
  if (!verify && (cnt < 4 || cnt % 2 != 0 || (size_t)exi != cnt / 2)) formaterror(text);

  // An address of "?" only asks for the one place where the sequence occurs.
  bool unique = iswild(words[0].c_str());
  uint64_t addr = NOOFFSET;
  if (!unique) getoffset(words[0].c_str(), &addr);
  bool search = addr == NOOFFSET;
  size_t k = (size_t)exi - 1;
  // Elements lie back to back from the address; one whose bytes would pass the top of the 64-bit
  // range has no place in any file.
  uint64_t bytes = 0;
  for (size_t j = 1; !search && j <= k; j++) {
    bytes += (uint64_t)widthofword(words[j].size(), pd.quad);
    if (bytes - 1 > ~addr) formaterror(text);
  }
  // A search must have something to look for, forwards and, with -R, backwards.
  if (search && (allwild(words, 1, k) || (!verify && allwild(words, (size_t)exi + 1, k))))
    formaterror(text);
  if (search) pd.searchcnt++;
  pd.groupcnt++;

  uint64_t at = addr;
  char addrtext[24];
  for (size_t j = 1; j <= k; j++) {
    *puthex(addrtext, at, 1, false) = '\0';
    addelement(addrtext, at, search, words[j].c_str(),
               verify ? "" : words[(size_t)exi + j].c_str());
    if (!search) at += (uint64_t)pd.cursize;
  }
  if (unique) pd.seqs[(size_t)pd.searchcnt].unique = true;
}

namespace {

// Words a quick line may hold: an address, 16 values on each side and the arrow.
constexpr int QUICKWORDS = 34;

// A quick line's words: the value of each, and its length in digits (0 for the arrow).
struct quickwords {
  uint32_t value[QUICKWORDS];
  unsigned char digits[QUICKWORDS];
  int cnt = 0;
  int exi = -1;
};

// Reads the words of line into w when each is the arrow "->" or 1 to 8 hexadecimal digits and no
// more than QUICKWORDS stand in it; false otherwise.
bool quicksplit(const char *line, quickwords &w) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(line);
  for (;;) {
    while (*p && isspc(*p)) p++;
    if (!*p) return true;
    if (w.cnt == QUICKWORDS) return false;
    if (p[0] == '-' && p[1] == '>' && isspc(p[2])) { // the line's NUL counts as a blank here
      if (w.exi >= 0) return false;
      w.digits[w.cnt] = 0;
      w.exi = w.cnt++;
      p += 2;
      continue;
    }
    uint32_t v = 0;
    int n = 0;
    for (unsigned d; (d = hexdigits.v[*p]) < 16; p++) {
      if (++n > 8) return false;
      v = v << 4 | d;
    }
    if (n == 0 || !isspc(*p)) return false;
    w.value[w.cnt] = v;
    w.digits[w.cnt++] = (unsigned char)n;
  }
}

} // namespace

// The words of a quick line read as stringparser reads them: each value fits 32 bits and has
// nothing after its digits, and the address is no search. Anything else, a malformed string
// included, goes to the parser, which says what is wrong exactly as it always did; so nothing is
// changed before the line is known to be quick.
bool quickline(const char *line) {
  if (!opts.sepstr.empty() || !opts.termstr.empty() || (opts.dbgmask & (DBG_PARSE | DBG_ENTRY)))
    return false;
  quickwords w;
  if (!quicksplit(line, w) || w.exi < 2) return false;
  bool verify = w.exi == w.cnt - 1;
  if (!verify && (w.cnt < 4 || w.cnt % 2 != 0 || w.exi != w.cnt / 2)) return false;
  runmode mode = verify ? MODE_VERIFY : MODE_REPLACE;
  if (w.value[0] == NOOFFSET || (pd.mode != MODE_NONE && pd.mode != mode)) return false;
  pd.mode = mode;
  pd.groupcnt++;
  patchdata rec;
  rec.groupno = (uint32_t)pd.groupcnt;
  rec.bigend = pd.bigend;
  // At most 16 elements of 4 bytes from an address below 2^32: no sum can pass 2^64.
  uint64_t at = w.value[0];
  for (int j = 1; j < w.exi; j++) {
    rec.offset = at;
    rec.size = (uint8_t)widthofword(w.digits[j], pd.quad);
    rec.rdata = w.value[j];
    rec.wdata = verify ? 0 : w.value[w.exi + j];
    appenddata(rec);
    at += rec.size;
  }
  pd.cursize = rec.size;
  return true;
}
