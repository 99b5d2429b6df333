// Patch texts cut at separators, trailing blanks, and patch files read line by line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"

// The length of the separator that stands at p, or 0 when none does.
static size_t sepat(const char *p) {
  const std::string &sep = opts.sepstr;
  if (!sep.empty()) return strncmp(p, sep.c_str(), sep.size()) == 0 ? sep.size() : 0;
  for (const char *s : septbl)
    if (*p == *s) return 1;
  return 0;
}

void setpatchline(char *text) {
  if (!*text) return;
  char *piece = text;
  for (char *p = text; *p;) {
    size_t n = sepat(p);
    if (n == 0) {
      p++;
      continue;
    }
    *p = '\0';
    setpatch(piece);
    p += n;
    piece = p;
  }
  setpatch(piece);
}

void cutspc(char *text) {
  size_t n = strlen(text);
  while (n > 0 && isspc((unsigned char)text[n - 1])) text[--n] = '\0';
}

// The sha256 line of the patch file being read: one is kept with the file, a second one (which
// could only say something else or nothing new) ends the run.
static bool bindingline(const char *line) {
  sha256digest sha[2];
  if (pd.sources.empty() || !readbinding(line, sha)) return false;
  patchsource &s = pd.sources.back();
  if (s.bound)
    fatalas(ERR_FORMAT, line, nullptr, "%s: a second sha256 line (%s)\n", s.name.c_str(), line);
  s.bound = true;
  s.sha[0] = sha[0];
  s.sha[1] = sha[1];
  return true;
}

void patchfileline(char *line) {
  if (quickline(line)) return;
  cutspc(line);
  const char *p = line;
  while (*p && isspc((unsigned char)*p)) p++;
  if (*p == '#' || bindingline(p)) return;
  setpatchline(line);
}

namespace {

// A patch file line is read as it comes, never held whole: a patch string of up to PIECEMAX bytes
// is held and parsed as an -e text would be; a longer one is parsed word by word as it is read,
// and its trace and format errors show its first PIECEMAX bytes and "...". The bytes of a line
// after a NUL mean nothing and are dropped as they are read; a line that goes on for more than
// NULMAX of them ends the run, so a source of NULs without end, such as /dev/zero, ends it too.
constexpr size_t PIECEMAX = 1 << 20;
constexpr uint64_t NULMAX = 1 << 24;
constexpr size_t CHUNK = 1 << 16;

struct linereader {
  const char *name;
  long long lineno = 1;
  bool started = false; // a non-blank byte stood in the line
  bool comment = false; // the line's first non-blank byte is "#": the rest is dropped
  bool cut = false;     // a NUL stood in the line: the rest is dropped
  uint64_t dropped = 0; // bytes dropped after the NUL
  std::string blanks;   // a run of blanks not yet known to be followed by more of the line
  std::string lag;      // the last bytes, up to a separator's length, not yet known not to be one
  std::string piece;    // the patch string so far, or its first PIECEMAX bytes
  bool huge = false;    // the patch string passed PIECEMAX: its words are parsed as they come
  std::string shown;    // huge: its first PIECEMAX bytes and "...", for the trace and errors
  std::string word;     // huge: the word being read
  std::unique_ptr<stringparser> parser;

  void take(char c);
  void lineend();

private:
  void tolag(char c);
  void topiece(char c);
  void towords(char c);
  void piecend();
};

// The separator in force: the -c string, or each of the built-in ones, one byte long.
bool issep(const std::string &lag) {
  const std::string &sep = opts.sepstr;
  if (!sep.empty()) return lag == sep;
  for (const char *s : septbl)
    if (lag[0] == *s) return true;
  return false;
}

void linereader::towords(char c) {
  if (!isspc((unsigned char)c)) {
    word += c;
    // A word one byte longer than any valid one is reported at once, whatever follows it.
    if (word.size() > MAXWORD) parser->word(word);
    return;
  }
  if (!word.empty()) parser->word(word);
  word.clear();
}

void linereader::topiece(char c) {
  if (huge) return towords(c);
  piece += c;
  if (piece.size() <= PIECEMAX) return;
  piece.pop_back();
  huge = true;
  shown = piece + "...";
  parser.reset(new stringparser(shown.c_str()));
  for (char b : piece) towords(b);
  towords(c);
}

void linereader::piecend() {
  if (huge) {
    if (!word.empty()) parser->word(word);
    parser->end();
    parser.reset();
    huge = false;
    word.clear();
  } else {
    setpatch(piece.c_str());
  }
  piece.clear();
}

// Bytes wait in the lag until it holds as many as the separator: then it is a separator, or its
// first byte goes on to the patch string. Matching at the earliest end is matching at the earliest
// start, since every match is as long as the separator.
void linereader::tolag(char c) {
  lag += c;
  size_t n = opts.sepstr.empty() ? 1 : opts.sepstr.size();
  if (lag.size() < n) return;
  if (issep(lag)) {
    lag.clear();
    piecend();
    return;
  }
  topiece(lag[0]);
  lag.erase(0, 1);
}

void linereader::take(char c) {
  if (c == '\n') return lineend();
  if (comment) return;
  if (cut) {
    if (++dropped > NULMAX)
      fatal("%s: line %lld: more than %llu bytes after a NUL byte\n", name, lineno,
            (unsigned long long)NULMAX);
    return;
  }
  if (c == '\0') {
    cut = true;
    return;
  }
  if (isspc((unsigned char)c)) {
    // Trailing blanks are cut from a line, so blanks go on only once more of the line follows;
    // a run too long to hold goes on at once.
    blanks += c;
    if (blanks.size() >= PIECEMAX) {
      for (char b : blanks) tolag(b);
      blanks.clear();
    }
    return;
  }
  if (!started && c == '#') {
    comment = true;
    return;
  }
  started = true;
  for (char b : blanks) tolag(b);
  blanks.clear();
  tolag(c);
}

void linereader::lineend() {
  if (!comment) {
    for (char b : lag) topiece(b);
    // A line that is all blanks gives no patch string, as cutspc would leave it empty.
    if (started || huge || !piece.empty()) piecend();
  }
  lag.clear();
  blanks.clear();
  piece.clear();
  started = comment = cut = false;
  dropped = 0;
  lineno++;
}

// Lines are gathered whole while they are short, as nearly every line is, and parsed as a
// patch text at once; a line that grows past HELDMAX goes to the line reader byte by byte from
// there, so that only such a line pays for being read as it comes.
constexpr size_t HELDMAX = 1 << 16;

struct linefeed {
  explicit linefeed(linereader &reader) : lr(reader) {}
  linereader &lr;
  std::string held;     // the line so far, while it is short
  bool spilled = false; // the line grew too long: its bytes go to the line reader
  bool any = false;     // bytes since the last line end: a last line without one is still a line

  // A short line means what it meant when lines were read whole: cut at its first NUL.
  void whole() {
    patchfileline(&held[0]);
    held.clear();
    lr.lineno++;
  }
  void spill(const char *p, size_t n) {
    if (!spilled) {
      spilled = true;
      for (char c : held) lr.take(c);
      held.clear();
    }
    for (size_t i = 0; i < n; i++) lr.take(p[i]);
  }
  void take(const char *p, size_t n) {
    any = p[n - 1] != '\n';
    while (n > 0) {
      const char *nl = (const char *)memchr(p, '\n', n);
      size_t len = nl ? (size_t)(nl - p) : n;
      if (spilled || held.size() + len > HELDMAX) {
        spill(p, nl ? len + 1 : len);
        if (nl) spilled = false;
      } else {
        held.append(p, len);
        if (nl) whole();
      }
      p += nl ? len + 1 : len;
      n -= nl ? len + 1 : len;
    }
  }
  void end() {
    if (!any) return;
    if (spilled)
      lr.lineend();
    else
      whole();
  }
};

} // namespace

// A read error, or memory that runs out, ends the run: a patch file that could not be read in
// full must not pass for a shorter one.
void readpatchfile(const char *name) {
  errno = 0;
  bool fromstdin = strcmp(name, "-") == 0;
  if (fromstdin) pd.patchstdin = true;
  FILE *f = fromstdin ? stdin : fopen(name, "r");
  if (!f && errno == ENOMEM) outofmemory();
  if (!f) fatalas(ERR_PATCHFILE, name, "cannot be read", "file %s is none\n", name);
  pd.sources.emplace_back();
  pd.sources.back().name = name;
  pd.sources.back().first = pd.groupcnt + 1;
  linereader lr;
  lr.name = name;
  linefeed feed(lr);
  std::vector<char> buf(CHUNK);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) feed.take(buf.data(), n);
  feed.end();
  pd.sources.back().last = pd.groupcnt;
  int err = ferror(f) ? (errno ? errno : EIO) : 0;
  if (!fromstdin) fclose(f);
  if (err == ENOMEM) outofmemory();
  if (err) {
    errno = err;
    sayerrno(name);
    quit(1);
  }
  if (pd.datacnt == 0) say("No valid data in file (%s)\n", name);
}

const char *sourcename(int64_t groupno) {
  for (const patchsource &s : pd.sources)
    if (groupno >= s.first && groupno <= s.last) return s.name.c_str();
  return nullptr;
}
