// The JSON Lines output of --json: one object per place's outcome, per search occurrence and per
// fatal error, and a closing summary, on standard output; the one home of that format.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"

jsonglobals js;

namespace {

constexpr size_t JSONFLUSH = 1 << 20; // bytes gathered before they are written

// What is gathered goes out once it fills the buffer, but not while standard error is held for a
// batch: the batch may still take back what it noted.
void jsonflush(bool all) {
  if (js.len == 0 || (!all && (js.len < JSONFLUSH || js.holding))) return;
  // A reader that went away costs the report, never the run: the run goes on, and its status
  // tells at the end.
  if (!js.failed && !writeout(js.out.data(), js.len)) js.failed = errno;
  js.len = 0;
}

// Room for n more bytes at js.out[js.len]; returns where they go.
inline char *jsonroom(size_t n) {
  if (js.len < JSONFLUSH && js.len + n <= js.out.size()) return js.out.data() + js.len;
  jsonflush(false);
  if (js.out.size() < js.len + n)
    js.out.resize(std::max({2 * js.out.size(), js.len + n, 2 * JSONFLUSH}));
  return js.out.data() + js.len;
}

// One whole line, made in o, goes into the output.
void jsonline(const std::string &o) {
  memcpy(jsonroom(o.size()), o.data(), o.size());
  js.len += o.size();
}

// The length of the well-formed UTF-8 sequence at s (at most n bytes), or 0: no overlong forms,
// no surrogates, nothing above U+10FFFF.
size_t utf8len(const unsigned char *s, size_t n) {
  unsigned c = s[0];
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  if (c < 0xc2 || c > 0xf4 || len > n) return 0;
  unsigned v = c & (0x3f >> (len - 1));
  for (size_t i = 1; i < len; i++) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    v = v << 6 | (s[i] & 0x3f);
  }
  static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < least[len] || (v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff) return 0;
  return len;
}

// A JSON string of any bytes: well-formed UTF-8 stays as it is, and every other byte from 0x80 up
// becomes the lone surrogate \udc80 to \udcff, which no UTF-8 text can hold, so the bytes can be
// told back exactly (Python: s.encode("utf-8", "surrogateescape")).
void putstr(std::string &o, const char *s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  const unsigned char *u = (const unsigned char *)s;
  o += '"';
  for (size_t i = 0; i < n;) {
    unsigned c = u[i];
    size_t len = c >= 0x80 ? utf8len(u + i, n - i) : 1;
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c < 0x20) {
      o += "\\u00";
      o += hex[c >> 4];
      o += hex[c & 15];
    } else if (len == 0) {
      o += "\\udc";
      o += hex[c >> 4];
      o += hex[c & 15];
      len = 1;
    } else {
      o.append(s + i, len);
    }
    i += len;
  }
  o += '"';
}

void putstr(std::string &o, const char *s) {
  putstr(o, s, strlen(s));
}

// A count or an offset in decimal, two digits a step: a dense search writes millions of them.
char *putu(char *p, uint64_t v) {
  static const char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233"
                              "34353637383940414243444546474849505152535455565758596061626364656667"
                              "6869707172737475767778798081828384858687888990919293949596979899";
  int n = 1;
  for (uint64_t x = v; x >= 10000; x /= 10000) n += 4;
  uint64_t top = v;
  while (top >= 10000) top /= 10000;
  n += (top >= 10) + (top >= 100) + (top >= 1000);
  char *end = p + n;
  for (; v >= 100; v /= 100) {
    end -= 2;
    end[0] = pairs[2 * (v % 100)];
    end[1] = pairs[2 * (v % 100) + 1];
  }
  if (v >= 10) {
    p[0] = pairs[2 * v];
    p[1] = pairs[2 * v + 1];
  } else {
    p[0] = (char)('0' + v);
  }
  return p + n;
}

void putnum(std::string &o, int64_t v) {
  char b[24], *p = b;
  if (v < 0) *p++ = '-';
  p = putu(p, v < 0 ? 0 - (uint64_t)v : (uint64_t)v);
  o.append(b, (size_t)(p - b));
}

void putvalue(std::string &o, value_t v, int size) {
  char b[MAXVALTEXT + 2], *p = b;
  *p++ = '"';
  p = putval(p, v, size, false);
  *p++ = '"';
  o.append(b, (size_t)(p - b));
}

const char *outcomename(int o) {
  static const char *const names[OUT_COUNT] = {"ok",           "mismatch", "written",
                                               "already",      "skipped",  "read-failure",
                                               "seek-failure", "not-found"};
  if (o == OUT_WRITTEN && opts.dryrun && pd.mode == MODE_REPLACE) return "would-write";
  return names[o];
}

// A search sequence as one value: its bytes in file order, expected or new.
void putsequence(std::string &o, const patchdata *e, bool newvalues) {
  std::string hex;
  for (const patchdata *x = e; x && x->seqno == e->seqno; x = nextentry(x)) {
    char b[MAXVALTEXT];
    unsigned char bytes[MAXWIDTH];
    encodeval(bytes, newvalues ? newvalue(x) : expected(x), x->size, x->bigend);
    for (int i = 0; i < x->size; i++) hex.append(b, (size_t)(puthex(b, bytes[i], 2, false) - b));
  }
  o += '"' + hex + '"';
}

int64_t sequencebytes(const patchdata *e) {
  int64_t n = 0;
  for (const patchdata *x = e; x && x->seqno == e->seqno; x = nextentry(x)) n += x->size;
  return n;
}

// A value as the entry's width shows it, or null where there is none.
void putmaybe(std::string &o, bool none, value_t v, int size) {
  if (none)
    o += "null";
  else
    putvalue(o, v, size);
}

// A new value too wide for its place: what was asked for, of which only the low bytes go in.
void putasked(std::string &o, const patchdata *e) {
  value_t asked;
  if (!cutvalue(e, &asked)) return;
  char b[2 * MAXVALTEXT], *p = puthex(b, asked, 1, false);
  o += ",\"asked\":\"";
  o.append(b, (size_t)(p - b));
  o += '"';
}

// One place's outcome: where, what was expected, found and asked for, and what became of it. A
// search found nowhere is one entry without an offset, its values the whole sequence.
void jsonplace(const verdict &v) {
  const patchdata *e = v.e;
  std::string o;
  bool edit = pd.mode == MODE_REPLACE, missing = v.o == OUT_NOTFOUND;
  // A place declined at the prompt was never read, as one that could not be.
  bool unread = missing || v.o == OUT_READFAIL || v.o == OUT_SEEKFAIL || v.o == OUT_SKIPPED;
  o += "{\"type\":\"entry\",\"group\":";
  putnum(o, e->groupno);
  o += ",\"search\":";
  putnum(o, e->seqno);
  o += ",\"offset\":";
  if (missing) {
    o += "null";
  } else {
    // Offsets are unsigned: one of 2^63 or more is a number of 20 digits, never a negative one.
    char b[24];
    o.append(b, (size_t)(putu(b, e->offset) - b));
  }
  // With --va the address beside it, as the report lines show it.
  if (opts.vamode) {
    o += ",\"address\":";
    if (missing) {
      o += "null";
    } else {
      char b[24];
      o.append(b, (size_t)(putu(b, shownoffset(e)) - b));
    }
  }
  o += ",\"width\":";
  putnum(o, missing ? sequencebytes(e) : e->size);
  o += ",\"expected\":";
  missing ? putsequence(o, e, false) : putvalue(o, expected(e), e->size);
  o += ",\"found\":";
  putmaybe(o, unread, v.found, e->size);
  o += ",\"new\":";
  if (edit && missing)
    putsequence(o, e, true);
  else
    putmaybe(o, !edit, newvalue(e), e->size);
  if (edit && !missing) putasked(o, e);
  o += ",\"outcome\":";
  putstr(o, outcomename(v.o));
  o += "}\n";
  jsonline(o);
}

// With --show-found the hit line ends with the bytes found, taken back out of the line made
// above: its closing brace gives way to the field.
void foundbytes(const unsigned char *bytes, size_t nbytes) {
  js.len -= 2;
  std::string o = ",\"bytes\":\"";
  for (size_t i = 0; i < nbytes; i++) {
    char b[4];
    o.append(b, puthex(b, bytes[i], 2, false));
  }
  o += "\"}\n";
  jsonline(o);
}

// The hot line of a search with a million hits: made in one buffer, appended at once.
void jsonhit(int64_t seqno, uint64_t offset, const unsigned char *bytes, size_t nbytes) {
  static const char lead[] = "{\"type\":\"hit\",\"search\":", mid[] = ",\"offset\":";
  char *start = jsonroom(128), *p = start;
  p = (char *)memcpy(p, lead, sizeof lead - 1) + sizeof lead - 1;
  p = putu(p, (uint64_t)seqno);
  p = (char *)memcpy(p, mid, sizeof mid - 1) + sizeof mid - 1;
  p = putu(p, offset);
  if (opts.vamode) {
    static const char addr[] = ",\"address\":";
    p = (char *)memcpy(p, addr, sizeof addr - 1) + sizeof addr - 1;
    p = putu(p, shownplace(offset));
  }
  *p++ = '}';
  *p++ = '\n';
  js.len += (size_t)(p - start);
  if (bytes) foundbytes(bytes, nbytes);
}

// What the search found of a sequence: its count, whether that is all of them, the first two
// places, and for a unique one what it made of it.
void jsonsearched(const searchcount &c) {
  static const char *const verdicts[] = {"any", "none", "one", "many", "applied"};
  std::string o = "{\"type\":\"search\",\"search\":";
  putnum(o, c.seqno);
  o += ",\"count\":";
  putnum(o, c.count);
  o += c.complete ? ",\"complete\":true" : ",\"complete\":false";
  o += ",\"offsets\":[";
  for (int64_t k = 0; k < c.count && k < 2; k++) {
    if (k) o += ',';
    putnum(o, (int64_t)c.at[k]);
  }
  o += ']';
  if (opts.vamode) {
    o += ",\"addresses\":[";
    for (int64_t k = 0; k < c.count && k < 2; k++) {
      if (k) o += ',';
      putnum(o, (int64_t)shownplace(c.at[k]));
    }
    o += ']';
  }
  o += ",\"place\":";
  putstr(o, verdicts[c.verdict]);
  if (c.verdict == UNIQ_APPLIED || (c.verdict == UNIQ_PLAIN && c.newcount > 0)) {
    o += ",\"applied_at\":";
    putnum(o, (int64_t)c.applied);
  }
  o += "}\n";
  jsonline(o);
}

// What the sha256 line made of the file: the file, its SHA-256, and the outcome.
void jsonbound(const char *file, binding b, const char *sha) {
  static const char *const outcomes[] = {"expected", "already", "other"};
  std::string o = "{\"type\":\"binding\",\"file\":";
  putstr(o, file);
  o += ",\"sha256\":";
  putstr(o, sha);
  o += ",\"outcome\":";
  putstr(o, outcomes[b]);
  o += "}\n";
  jsonline(o);
}

// The name each kind of failure has in the "what" field.
const char *kindname(errkind k) {
  static const char *const names[ERR_COUNT] = {
      "run",   "usage", "format", "memory",   "patch-file", "file",    "seek",
      "write", "sync",  "rename", "replaced", "copy",       "putback", "search"};
  return names[k];
}

// A failure that ends the run: its kind, the patch word or the file it names and why, and the
// message as said.
void jsonfatal(const failure &f) {
  std::string o = "{\"type\":\"error\",\"what\":";
  putstr(o, kindname(f.kind));
  if (f.kind == ERR_FORMAT && f.name) {
    o += ",\"word\":";
    putstr(o, f.name);
  } else if ((f.kind == ERR_FILE || f.kind == ERR_PATCHFILE) && f.name) {
    o += ",\"file\":";
    putstr(o, f.name);
    o += ",\"why\":";
    putstr(o, f.why ? f.why : "");
  }
  o += ",\"message\":";
  putstr(o, f.line ? f.line : "");
  o += "}\n";
  jsonline(o);
}

// A failure of the edit's own I/O that the run goes on from or ends by its status. The work
// copy's own troubles, the rollback's and the search's are said on standard error only.
void jsonerror(const failure &f) {
  if (f.kind < ERR_SEEK || f.kind > ERR_REPLACED) return;
  std::string o = "{\"type\":\"error\",\"what\":";
  putstr(o, kindname(f.kind));
  o += ",\"file\":";
  putstr(o, f.name ? f.name : "");
  if (f.err) {
    o += ",\"why\":";
    putstr(o, strerror(f.err));
  }
  o += "}\n";
  jsonline(o);
}

const char *modename() {
  if (pd.mode == MODE_VERIFY) return "check";
  if (pd.mode == MODE_NONE) return "none";
  return opts.restoremode ? "restore" : "replace";
}

// The summary, and the status the run ends with: a failure where the JSON Lines, which are the
// product of the run for its caller, could not all be written.
int jsonsummary(int status) {
  std::string o;
  o += "{\"type\":\"summary\",\"mode\":\"";
  o += modename();
  o += opts.dryrun && pd.mode == MODE_REPLACE ? "\",\"dry_run\":true" : "\",\"dry_run\":false";
  o += ",\"counts\":{";
  for (int i = 0; i < OUT_COUNT; i++) {
    if (i) o += ',';
    putstr(o, outcomename(i));
    o += ':';
    putnum(o, rep.counts[i]);
  }
  o += "},\"hits\":";
  putnum(o, rep.hits);
  o += ",\"bytes\":";
  putnum(o, rep.bytes);
  o += ",\"status\":";
  putnum(o, status);
  o += "}\n";
  jsonline(o);
  jsonflush(true);
  if (!js.failed) return status;
  say("standard output: %s\n", strerror(js.failed));
  return status == ST_OK ? ST_FAIL : status;
}

// The text on standard error and the JSON Lines on standard output, side by side.
struct bothreporter final : reporter {
  reporter &text = *textreport();

  void hit(int64_t seqno, uint64_t offset, const char *values, size_t n, const unsigned char *bytes,
           size_t nbytes) override {
    text.hit(seqno, offset, values, n, bytes, nbytes);
    jsonhit(seqno, offset, bytes, nbytes);
  }
  void searched(const searchcount &c) override {
    text.searched(c);
    jsonsearched(c);
  }
  void oddword(const char *word, uint64_t value, int size) override {
    text.oddword(word, value, size);
    std::string o = "{\"type\":\"warning\",\"word\":";
    putstr(o, word);
    o += ",\"value\":";
    putvalue(o, value, size);
    o += "}\n";
    jsonline(o);
  }
  void bound(const char *file, binding b, const char *sha) override {
    text.bound(file, b, sha);
    jsonbound(file, b, sha);
  }
  void group(const patchdata *first) override { text.group(first); }
  void prompt(bool open) override { text.prompt(open); }
  void conflict(uint64_t offset, int64_t group, const char *file, int64_t other,
                const char *otherfile) override {
    text.conflict(offset, group, file, other, otherfile);
    std::string o = "{\"type\":\"conflict\",\"offset\":";
    char b[24];
    o.append(b, (size_t)(putu(b, offset) - b));
    o += ",\"group\":";
    putnum(o, group);
    o += ",\"file\":";
    putstr(o, file);
    o += ",\"with_group\":";
    putnum(o, other);
    o += ",\"with_file\":";
    putstr(o, otherfile);
    o += "}\n";
    jsonline(o);
  }
  void skipped() override { text.skipped(); }
  void place(const verdict &v) override {
    text.place(v);
    jsonplace(v);
  }
  void writefailed(const verdict &v, const failure &f) override {
    text.writefailed(v, f);
    jsonerror(f);
  }
  void error(const failure &f) override {
    text.error(f);
    jsonerror(f);
  }
  void fatal(const failure &f) override {
    jsonfatal(f);
    text.fatal(f);
  }
  void copying(bool begun) override { text.copying(begun); }
  void rollingback(bool begun) override { text.rollingback(begun); }
  void finished(int64_t bytes) override { text.finished(bytes); }
  void dryfinished(const int64_t *counts, int64_t bytes) override {
    text.dryfinished(counts, bytes);
  }
  int summary(int status) override { return jsonsummary(text.summary(status)); }
  // What a batch noted goes out only once its writes are made.
  void hold() override {
    text.hold();
    js.holding = true;
    js.mark = js.len;
  }
  void release(bool keep) override {
    text.release(keep);
    if (!keep && js.mark <= js.len) js.len = js.mark;
    js.holding = false;
  }
};

} // namespace

void jsonstart() {
  static bothreporter both;
  writeopts().json = 1;
  rep.sink = &both;
  // The JSON Lines are what the caller runs this for: with nowhere to write them, nothing is done.
  if (msgs.stdclosed & 2) {
    errno = EBADF;
    fatalerrno("standard output");
  }
}

void jsonfromargs(int argc, char **argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (strcmp(argv[i], "--json") == 0) jsonstart();
}
