// The JSON Lines output of --json: one object per place's outcome, per search occurrence and per
// fatal error, and a closing summary, on standard output; the one home of that format.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "search/search.h"

jsonglobals js;

namespace {

constexpr size_t JSONFLUSH = 1 << 20; // bytes gathered before they are written

// What is gathered goes out once it fills the buffer, but not while standard error is held for a
// batch: the batch may still take back what it noted.
void jsonflush(bool all) {
  if (js.len == 0 || (!all && (js.len < JSONFLUSH || msgs.holding))) return;
  // A reader that went away costs the report, never the run.
  writeout(js.out.data(), js.len);
  js.len = 0;
}

// Room for n more bytes at js.out[js.len]; returns where they go.
inline char *jsonroom(size_t n) {
  if (js.len < JSONFLUSH && js.len + n <= js.out.size())
    return js.out.data() + js.len;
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
  for (const patchdata *x = e; x && x->seqno == e->seqno; x = x->next) {
    char b[MAXVALTEXT];
    unsigned char bytes[MAXWIDTH];
    encodeval(bytes, newvalues ? newvalue(x) : expected(x), x->size, x->bigend);
    for (int i = 0; i < x->size; i++) hex.append(b, (size_t)(puthex(b, bytes[i], 2, false) - b));
  }
  o += '"' + hex + '"';
}

int64_t sequencebytes(const patchdata *e) {
  int64_t n = 0;
  for (const patchdata *x = e; x && x->seqno == e->seqno; x = x->next) n += x->size;
  return n;
}

void jsonnote(outcome what, const patchdata *e, value_t found) {
  std::string o;
  bool edit = pd.mode == MODE_REPLACE, missing = what == OUT_NOTFOUND;
  bool unread = missing || what == OUT_READFAIL || what == OUT_SEEKFAIL;
  o += "{\"type\":\"entry\",\"group\":";
  putnum(o, e->groupno);
  o += ",\"search\":";
  putnum(o, e->seqno);
  o += ",\"offset\":";
  if (missing)
    o += "null";
  else
    putnum(o, (int64_t)e->offset);
  o += ",\"width\":";
  putnum(o, missing ? sequencebytes(e) : e->size);
  o += ",\"expected\":";
  if (missing)
    putsequence(o, e, false);
  else
    putvalue(o, expected(e), e->size);
  o += ",\"found\":";
  if (unread)
    o += "null";
  else
    putvalue(o, found, e->size);
  o += ",\"new\":";
  if (!edit)
    o += "null";
  else if (missing)
    putsequence(o, e, true);
  else
    putvalue(o, newvalue(e), e->size);
  // A new value too wide for its place: what was asked for, of which only the low bytes go in.
  value_t asked;
  if (edit && !missing && cutvalue(e, &asked)) {
    char b[2 * MAXVALTEXT], *p = puthex(b, asked, 1, false);
    o += ",\"asked\":\"";
    o.append(b, (size_t)(p - b));
    o += '"';
  }
  o += ",\"outcome\":";
  putstr(o, outcomename(what));
  o += "}\n";
  jsonline(o);
}

size_t jsonmark() {
  return js.len;
}

void jsonrewind(size_t mark) {
  if (mark <= js.len) js.len = mark;
}

// The hot line of a search with a million hits: made in one buffer, appended at once.
void jsonhit(int64_t seqno, uint64_t offset) {
  static const char lead[] = "{\"type\":\"hit\",\"search\":", mid[] = ",\"offset\":";
  char *start = jsonroom(96), *p = start;
  js.hits++;
  p = (char *)memcpy(p, lead, sizeof lead - 1) + sizeof lead - 1;
  p = putu(p, (uint64_t)seqno);
  p = (char *)memcpy(p, mid, sizeof mid - 1) + sizeof mid - 1;
  p = putu(p, offset);
  *p++ = '}';
  *p++ = '\n';
  js.len += (size_t)(p - start);
}

// The reasons the run's own messages give after "NAME: ", so that the name is cut off exactly.
const char *const namedreasons[] = {"in use by another run", "not a regular file",
                                    "can be read only once: one search patch string at most",
                                    "size cannot be measured",
                                    "replaced by another file during the run"};

// What failed, from the message: the patch word of a format error, the file of a named one.
void classify(std::string &o, const std::string &text) {
  static const char format[] = "String format error (";
  if (text == "usage shown") {
    o += "\"usage\"";
  } else if (text.compare(0, sizeof format - 1, format) == 0 && text.size() > sizeof format) {
    o += "\"format\",\"word\":";
    putstr(o, text.data() + sizeof format - 1, text.size() - sizeof format);
  } else if (text.compare(0, 17, "String format mis") == 0) {
    o += "\"format\"";
  } else if (text.compare(0, 17, "Can't alloc memor") == 0) {
    o += "\"memory\"";
  } else if (text.compare(0, 5, "file ") == 0 && text.size() > 13 &&
             text.compare(text.size() - 8, 8, " is none") == 0) {
    o += "\"patch-file\",\"file\":";
    putstr(o, text.data() + 5, text.size() - 13);
    o += ",\"why\":\"cannot be read\"";
  } else {
    for (const char *why : namedreasons) {
      std::string tail = std::string(": ") + why;
      if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail))
        continue;
      o += "\"file\",\"file\":";
      putstr(o, text.data(), text.size() - tail.size());
      o += ",\"why\":";
      putstr(o, why);
      return;
    }
    o += "\"run\"";
  }
}

// The error ends the run, so it is the only one; memory that runs out while it is reported ends
// the run without a second report.
void jsonerror(const char *text, const char *name, int err) {
  msgs.onerror = nullptr;
  std::string o;
  o += "{\"type\":\"error\",\"what\":";
  std::string message;
  if (text) {
    message = text;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    classify(o, message);
  } else {
    o += "\"file\",\"file\":";
    putstr(o, name);
    o += ",\"why\":";
    putstr(o, strerror(err));
    message = std::string(name) + ": " + strerror(err);
  }
  o += ",\"message\":";
  putstr(o, message.data(), message.size());
  o += "}\n";
  jsonline(o);
}

// An error the run goes on from, or ends by its status: err is 0 where no system error says why.
void jsonioerror(const char *what, const char *name, int err) {
  std::string o = "{\"type\":\"error\",\"what\":";
  putstr(o, what);
  o += ",\"file\":";
  putstr(o, name);
  if (err) {
    o += ",\"why\":";
    putstr(o, strerror(err));
  }
  o += "}\n";
  jsonline(o);
}

const char *modename() {
  if (pd.mode == MODE_VERIFY) return "check";
  if (pd.mode == MODE_NONE) return "none";
  return opts.restoremode ? "restore" : "replace";
}

void jsonsummary(int status) {
  std::string o;
  o += "{\"type\":\"summary\",\"mode\":\"";
  o += modename();
  o += opts.dryrun && pd.mode == MODE_REPLACE ? "\",\"dry_run\":true" : "\",\"dry_run\":false";
  o += ",\"counts\":{";
  for (int i = 0; i < OUT_COUNT; i++) {
    if (i) o += ',';
    putstr(o, outcomename(i));
    o += ':';
    putnum(o, ed.outcomes[i]);
  }
  o += "},\"hits\":";
  putnum(o, js.hits);
  o += ",\"bytes\":";
  putnum(o, ed.bytecount);
  o += ",\"status\":";
  putnum(o, status);
  o += "}\n";
  jsonline(o);
  jsonflush(true);
}

} // namespace

void jsonstart() {
  if (opts.json) return;
  writeopts().json = 1;
  ed.notes = outcomehooks{jsonnote, jsonmark, jsonrewind, jsonioerror};
  sg.hitreport = jsonhit;
  msgs.onerror = jsonerror;
  msgs.atquit = jsonsummary;
}

void jsonfromargs(int argc, char **argv) {
  for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
    if (strcmp(argv[i], "--json") == 0) jsonstart();
}
