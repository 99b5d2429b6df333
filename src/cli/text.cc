// The text reporter: every report line, listing, prompt and count line the run says on standard
// error, with the --quiet rule and the dry run's words, in one place.
#include <cinttypes>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"

namespace {

// A report line: the offset, the value found, a note or the arrow, and the value written.
constexpr size_t REPORTMAX = 64 + 3 * MAXVALTEXT;

bool editing() {
  return pd.mode == MODE_REPLACE;
}

// One listing line of values, built in a small buffer that goes out whenever it fills.
void sayvalues(const char *lead, size_t leadlen, const patchdata *first, bool newvalues) {
  constexpr size_t LINE = 256;
  char line[LINE];
  char *p = line;
  for (size_t i = 0; i < leadlen; i++) *p++ = lead[i];
  for (const patchdata *e = first; e && e->groupno == first->groupno; e = nextentry(e)) {
    if ((size_t)(p - line) > LINE - 2 - MAXVALTEXT) {
      sayraw(line, (size_t)(p - line));
      p = line;
    }
    *p++ = ' ';
    p = putword(p, e, newvalues, false);
  }
  *p++ = '\n';
  sayraw(line, (size_t)(p - line));
}

// A group's offset and old values, and in an edit its number and new values.
void listgroup(const patchdata *first) {
  char lead[96], *p = lead;
  if (editing()) {
    static const char mark[] = " **Search&Edit**";
    p = putdec(stpcpy(p, "=["), first->groupno, 2);
    p = stpcpy(p, "]=====");
    if (first->seqno > 0) p = stpcpy(p, mark);
    *p++ = '\n';
  }
  p = puthex(p, shownoffset(first), 8, true);
  // With --va the listing also shows where an address lies in the file.
  if (shownoffset(first) != first->offset) {
    p = puthex(stpcpy(p, " [file "), first->offset, 8, true);
    *p++ = ']';
  }
  *p++ = ':';
  sayvalues(lead, (size_t)(p - lead), first, false);
  if (editing()) sayvalues("      -->", 9, first, true);
}

// A file offset as listings show it: with --va at its address, the offset beside it.
char *putplace(char *p, uint64_t offset) {
  uint64_t shown = shownplace(offset);
  p = puthex(p, shown, 8, true);
  if (shown != offset) {
    p = puthex(stpcpy(p, " [file "), offset, 8, true);
    *p++ = ']';
  }
  return p;
}

// "OFFSET VALUE": how every report line of a place that was read begins.
char *lead(char *p, const verdict &v) {
  p = puthex(p, shownoffset(v.e), 8, true);
  *p++ = ' ';
  return putval(p, v.found, v.e->size, true);
}

void sayline(const char *line, const char *end) {
  sayraw(line, (size_t)(end - line));
}

// A check: [OK], or **NG** with the value expected in capitals.
void checked(const verdict &v) {
  if (v.o == OUT_OK && opts.quiet) return;
  char line[REPORTMAX], *p = lead(line, v);
  if (v.o == OUT_OK) {
    p = stpcpy(p, " [OK]\n");
  } else {
    p = putval(stpcpy(p, " **NG** ( != "), expected(v.e), v.e->size, true);
    p = stpcpy(p, ")\n");
  }
  sayline(line, p);
}

// The value written, and in a dry run what it was cut from where it does not fit its place.
char *written(char *p, const verdict &v) {
  p = putval(stpcpy(p, " ==> "), newvalue(v.e), v.e->size, true);
  value_t asked;
  if (opts.dryrun && cutvalue(v.e, &asked))
    p = puthex(stpcpy(p, " (cut from "), asked, 1, false), *p++ = ')';
  *p++ = '\n';
  return p;
}

// An edit's place: written, already done, or the mismatch that ends it (a dry run goes on).
void edited(const verdict &v) {
  char line[REPORTMAX], *p = lead(line, v);
  if (v.o == OUT_ALREADY) {
    if (opts.quiet) return;
    p = stpcpy(p, opts.restoremode ? " (already restored)\n" : " (already replaced)\n");
  } else if (v.o == OUT_WRITTEN) {
    if (opts.quiet) return;
    p = written(p, v);
  } else {
    p = putval(stpcpy(p, " **NG** ( != "), expected(v.e), v.e->size, false);
    p = stpcpy(p, opts.dryrun ? ")\n" : ") No change\n");
  }
  sayline(line, p);
}

// "search N (75 ??)": a sequence as the search looked for it, which with -R is its new side.
std::string searchname(const searchcount &c) {
  char b[MAXVALTEXT + 24], *p = putdec(stpcpy(b, "search "), c.seqno, 1);
  std::string s(b, p);
  s += " (";
  for (const patchdata *e = c.first; e && e->seqno == c.seqno; e = nextentry(e)) {
    if (e != c.first) s += ' ';
    s.append(b, putword(b, e, opts.restoremode, false));
  }
  return s + ')';
}

// An offset of the file as the run shows it: with --va its address, and the offset beside it.
std::string placename(uint64_t offset) {
  char b[48], *p = putplace(b, offset);
  return std::string(b, p);
}

// "found 3 times", or where the scan stopped early "found at least 2 times".
std::string foundtimes(const searchcount &c) {
  char b[48], *p = stpcpy(b, c.complete ? "found " : "found at least ");
  p = stpcpy(putdec(p, c.count, 1), c.count == 1 ? " time" : " times");
  return std::string(b, p);
}

// The search stage's word on a sequence: why a unique one has no place, and in a dry run (or
// with --count) how often it occurs. A refusal is said whatever --quiet says.
void searchedline(const searchcount &c) {
  bool dry = editing() && opts.dryrun;
  std::string line = searchname(c) + ": ";
  if (c.verdict == UNIQ_MANY) {
    line += foundtimes(c) + ", at " + placename(c.at[0]) + " and " + placename(c.at[1]) +
            ": the place is not unique\n";
  } else if (c.verdict == UNIQ_NONE && !dry) {
    if (editing())
      line += c.newcount ? "found nowhere, and what it writes more than once: the patch does not "
                           "apply\n"
                         : "found nowhere, nor what it writes: the patch does not apply\n";
    else
      line += "found nowhere\n";
  } else if ((dry || opts.countall) && !opts.quiet) {
    line += foundtimes(c);
    if (c.verdict == UNIQ_APPLIED) {
      line += ", its new bytes once, at " + placename(c.applied);
    } else if (c.verdict == UNIQ_PLAIN && c.newcount > 0) {
      searchcount n = c;
      n.count = c.newcount;
      n.complete = c.newcomplete;
      line += ", its new bytes " + foundtimes(n).substr(6) + ", first at " + placename(c.applied);
    }
    line += '\n';
  } else {
    return;
  }
  sayraw(line.data(), line.size());
}

const char *verb() {
  return opts.restoremode ? "restore" : "replace";
}

// What the sha256 line made of the file, whatever --quiet says unless the run goes on: a dry run
// then says so, being asked what the patch would do.
void boundline(const char *file, binding b) {
  bool check = !editing(), dry = editing() && opts.dryrun;
  const char *undone = check ? "checked" : "written";
  if (b == BIND_EXPECTED) {
    if (dry && !opts.quiet) say("%s: its SHA-256 is the one the sha256 line expects\n", file);
  } else if (b == BIND_ALREADY && editing() && !dry && opts.output) {
    say("%s: already %sd: its SHA-256 is the one %s the patch, so %s is made the same as it\n",
        file, verb(), opts.restoremode ? "before" : "after", opts.output);
  } else if (b == BIND_ALREADY) {
    say("%s: already %sd: its SHA-256 is the one %s the patch, so nothing is %s\n", file, verb(),
        opts.restoremode ? "before" : "after", undone);
  } else {
    say("%s: not the file this patch is for: its SHA-256 is neither the one before the patch nor "
        "the one after, so nothing is %s (--no-hash applies it regardless)\n",
        file, undone);
  }
}

struct textreporter final : reporter {
  size_t mark = 0; // where the held output began

  void hit(int64_t, uint64_t offset, const char *values, size_t n, const unsigned char *,
           size_t) override {
    if (editing() || opts.quiet) return;
    char b[48], *p = putplace(b, offset);
    *p++ = ':';
    sayraw(b, (size_t)(p - b));
    sayraw(values, n);
  }
  void searched(const searchcount &c) override { searchedline(c); }
  // Said in a dry run only: there the user asks what the patch would do.
  void oddword(const char *word, uint64_t value, int size) override {
    if (!opts.dryrun) return;
    char b[MAXVALTEXT + 1];
    *putval(b, value, size, false) = '\0';
    say("warning: value word %s reads as %s: what follows its digits is ignored\n", word, b);
  }
  void bound(const char *file, binding b, const char *) override { boundline(file, b); }
  void group(const patchdata *first) override {
    if (!opts.quiet) listgroup(first);
  }
  void conflict(uint64_t offset, int64_t group, const char *file, int64_t other,
                const char *otherfile) override {
    char b[24];
    *puthex(b, offset, 8, true) = '\0';
    say("%s: group %" PRId64 " of %s conflicts with group %" PRId64 " of %s\n", b, group, file,
        other, otherfile);
  }
  void prompt(bool open) override {
    say(open ? "Replace OK (y/n/a) ? " : "\n");
    // The question is seen before the wait for its answer.
    flushsay();
  }
  void skipped() override {
    if (!opts.quiet) say("...(skipped)\n");
  }
  void place(const verdict &v) override;
  void writefailed(const verdict &v, const failure &f) override {
    char line[REPORTMAX], *p = stpcpy(lead(line, v), " ==> ");
    if (f.kind == ERR_WRITE) p = putval(p, newvalue(v.e), v.e->size, true);
    sayline(line, p);
    say("%s error. file (%s)\n", f.kind == ERR_SEEK ? "seek" : "write", f.name);
  }
  void error(const failure &f) override {
    if (f.text) sayraw(f.text, strlen(f.text));
  }
  void fatal(const failure &f) override { error(f); }
  void copying(bool begun) override {
    if (!opts.quiet) say(begun ? "Copy backup file ..." : "\n");
  }
  void rollingback(bool begun) override { say(begun ? "Back to original ..." : "\n"); }
  void finished(int64_t bytes) override {
    if (bytes == 0)
      say("No %s data\n", opts.restoremode ? "restored" : "replaced");
    else
      say("%s byte count : %" PRId64 "\n", opts.restoremode ? "Restored" : "Replaced", bytes);
  }
  void dryfinished(const int64_t *n, int64_t bytes) override {
    say("Dry run, nothing written: %" PRId64 " to %s (byte count %" PRId64 "), %" PRId64
        " already %sd, %" PRId64 " mismatched, %" PRId64 " unreadable, %" PRId64 " not found\n",
        n[OUT_WRITTEN], verb(), bytes, n[OUT_ALREADY], verb(), n[OUT_MISMATCH],
        n[OUT_READFAIL] + n[OUT_SEEKFAIL], n[OUT_NOTFOUND]);
  }
  int summary(int status) override { return status; }
  void hold() override {
    sayhold(true);
    mark = saymark();
  }
  void release(bool keep) override {
    if (!keep) sayrewind(mark);
    sayhold(false);
  }
};

void textreporter::place(const verdict &v) {
  // A check names the place it could not read; an edit's listing of the group already has.
  if (v.o == OUT_READFAIL || v.o == OUT_SEEKFAIL) {
    char line[32], *p = line;
    if (!editing()) p = puthex(p, shownoffset(v.e), 8, true), *p++ = ' ';
    p = stpcpy(p, v.o == OUT_SEEKFAIL ? "seek error\n" : "read error\n");
    return sayline(line, p);
  }
  if (v.o == OUT_SKIPPED) return;
  // A dry run lists a search found nowhere, whatever --quiet says: it is why the patch does not
  // apply.
  if (v.o == OUT_NOTFOUND) {
    if (editing() && opts.dryrun) listgroup(v.e), say("not found\n");
    return;
  }
  editing() ? edited(v) : checked(v);
}

} // namespace

reporter *textreport() {
  static textreporter text;
  return &text;
}
