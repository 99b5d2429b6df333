// The patch string parser: words, arrow tokens, the two shapes, and one entry per value.
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"

static int hexdigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool gethex(const char *s, uint32_t *v) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  // "0x" counts as a prefix only when a digit follows; otherwise its 0 is the number.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexdigit(p[2]) >= 0) p += 2;
  if (hexdigit(*p) < 0) return false;
  uint64_t n = 0;
  for (int d; (d = hexdigit(*p)) >= 0; p++) {
    n = n * 16 + (uint64_t)d;
    if (n > 0xffffffffu) return false;
  }
  *v = neg ? (uint32_t)(0u - (uint32_t)n) : (uint32_t)n;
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

bool iswild(const char *word) {
  if (!*word) return false;
  while (*word == '?') word++;
  return !*word;
}

[[noreturn]] static void formaterror(const char *text) {
  fatal("String format error (%s)\n", text);
}

int64_t addstr0(const char *str1, const char *str2, const char *str3) {
  if (opts.dbgmask & DBG_ENTRY)
    say("addstr0() mode:%2d str1:%s str2:%s str3:%s\n", (int)pd.mode, str1, str2, str3);
  patchdata rec;
  rec.size = pd.defsize;
  uint32_t v = 0;
  gethex(str1, &v);
  rec.offset = v;
  if (rec.offset == NOOFFSET) rec.seqno = pd.searchcnt;
  rec.groupno = pd.groupcnt;
  if (pd.mode == MODE_NONE)
    pd.mode = *str3 ? MODE_REPLACE : MODE_VERIFY;
  else if (pd.mode == MODE_VERIFY && *str3)
    fatal("String format mismatched (2)\n");
  else if (pd.mode == MODE_REPLACE && !*str3)
    fatal("String format mismatched (3)\n");
  gethex(str2, &rec.rdata);
  rec.size = widthofword(strlen(str2));
  if (*str3) gethex(str3, &rec.wdata);
  if (iswild(str2)) rec.wild |= WILD_OLD;
  if (iswild(str3)) rec.wild |= WILD_NEW;
  pd.cursize = rec.size;
  return appenddata(rec);
}

// Whether the n words from words[from] are all wildcards.
static bool allwild(const std::vector<std::string> &words, size_t from, size_t n) {
  for (size_t j = from; j < from + n; j++)
    if (!iswild(words[j].c_str())) return false;
  return true;
}

void setpatch(const char *text) {
  std::vector<std::string> &words = pd.words; // reused: patch files hold many strings
  size_t cnt = 0;
  int exi = -1;
  std::string w;
  for (const char *p = getword(text, w); !w.empty(); p = getword(p, w)) {
    if (w.size() > MAXWORD) formaterror(text);
    uint32_t v;
    if (isarrow(w)) {
      if (exi >= 0) formaterror(text);
      exi = (int)cnt;
    } else if (!gethex(w.c_str(), &v) && (cnt == 0 || !iswild(w.c_str()))) {
      formaterror(text);
    }
    if (words.size() <= cnt) words.emplace_back();
    words[cnt++].swap(w);
  }
  if (cnt == 0) return;
  if (opts.dbgmask & DBG_PARSE) say("cnt: %zu |%s|  exi: %d\n", cnt, text, exi);
  if (exi < 2) formaterror(text);
  bool verify = (size_t)exi == cnt - 1;
  if (!verify && (cnt < 4 || cnt % 2 != 0 || (size_t)exi != cnt / 2)) formaterror(text);

  uint32_t addr;
  gethex(words[0].c_str(), &addr);
  bool search = addr == NOOFFSET;
  size_t k = (size_t)exi - 1;
  // Elements lie back to back; one that would reach the search address, or wrap past the top of
  // the 32-bit range, has no place of its own in the file.
  uint64_t last = addr;
  for (size_t j = 1; !search && j < k; j++) {
    last += (uint64_t)widthofword(words[j].size());
    if (last >= NOOFFSET) formaterror(text);
  }
  // A search must have something to look for, forwards and, with -R, backwards.
  if (search && (allwild(words, 1, k) || (!verify && allwild(words, (size_t)exi + 1, k))))
    formaterror(text);
  if (search) pd.searchcnt++;
  pd.groupcnt++;

  uint64_t at = addr;
  char addrtext[16];
  for (size_t j = 1; j <= k; j++) {
    *puthex(addrtext, search ? NOOFFSET : at, 1, false) = '\0';
    addstr0(addrtext, words[j].c_str(), verify ? "" : words[(size_t)exi + j].c_str());
    at += (uint64_t)pd.cursize;
  }
}
