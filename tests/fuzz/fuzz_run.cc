// Fuzz target for a whole run: patch strings parsed, then editfile on a small file in a fresh
// folder, and what the run said compared with what it left behind.
//
// Input: a 5-byte header, the file's bytes, then patch texts separated by NUL bytes (each one
// parsed as an -e argument).
//   byte 0     bit 0: -R, bit 1: -B, bit 2: -f, bit 3: -a,
//              bits 4-6: an I/O call that fails once (1 read, 2 write, 3 seek, 4 sync, 5 link,
//              6 rename; 0 and 7 none),
//              bit 7: a large file: the bytes stand at LARGEAT - len / 2 in LARGESIZE bytes of
//              fixed pseudo-random filler, so they straddle the boundary of the search's scan
//              blocks, of the read-ahead windows and of a batch's stretch
//   byte 1     bits 0-5: which call of that kind fails, the (1 + bits)-th; bit 6: -d8 (small
//              files only), which makes the search compare at every offset through the
//              comparator's window; bit 7: -q -E before every text, for 8-byte and big-endian
//              entries
//   bytes 2-3  the file's length, little-endian, modulo 512 (cut short by the input's end)
//   byte 4     without -f, the answers to the first four prompts, two bits each: y, n, a, Y;
//              standard input ends after them, so later prompts are declined
//
// What must hold afterwards, whatever the run did:
// - every report line "OFFSET CUR ==> NEW", "OFFSET CUR (already ...)" and "OFFSET CUR **NG**"
//   shows what the location held at that point (in place: the file as patched by the reports
//   before it; with -B: the file before the run);
// - in place: a run that ended with status 0 and said nothing of errors or a rollback left the
//   file exactly as the reports say; any other run left it as it was or as the reports say, and
//   one whose rollback completed left it as it was;
// - with -B: the file holds its old bytes unless the exchange was made, and then the new ones,
//   with the old ones under the backup name; a failed exchange leaves the reported result under
//   the work copy's name; no other name is left in the folder;
// - a printed byte count is the sum of the reported writes;
// - without a failing call: a verify run says exactly the search listing and the checks its file
//   calls for and returns the mismatch count; a replace run resolves each search to the places
//   where its sequence occurs.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

#include "harness.h"

namespace {

std::string base, dir, filepath, answerpath;

void removeall(const std::string &d) {
  DIR *dp = opendir(d.c_str());
  if (!dp) return;
  while (dirent *de = readdir(dp)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    std::string p = d + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      removeall(p);
      rmdir(p.c_str());
    } else {
      unlink(p.c_str());
    }
  }
  closedir(dp);
}

std::set<std::string> names() {
  std::set<std::string> s;
  DIR *dp = opendir(dir.c_str());
  if (!dp) abort();
  while (dirent *de = readdir(dp)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") s.insert(n);
  }
  closedir(dp);
  return s;
}

void setup() {
  if (!base.empty()) return;
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/octamend-fuzz-run-XXXXXX";
  if (!mkdtemp(&tmpl[0])) abort();
  base = tmpl;
  dir = base + "/w";
  filepath = dir + "/f.bin";
  answerpath = base + "/answers";
  if (mkdir(dir.c_str(), 0700) != 0) abort();
  atexit([] {
    removeall(base);
    rmdir(base.c_str());
  });
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads n hex digits of the given case at s[at]; false when they are not all there.
bool hexat(const std::string &s, size_t at, size_t n, bool upper, uint64_t *v) {
  if (at + n > s.size()) return false;
  *v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[at + i];
    int d = hexval(c);
    if (d < 0 || (d >= 10 && (upper ? c >= 'a' : c <= 'F'))) return false;
    *v = *v << 4 | (uint64_t)d;
  }
  return true;
}

size_t hexrun(const std::string &s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && hexval(s[at + n]) >= 0) n++;
  return n;
}

struct Report {
  enum Kind { Write, Already, Mismatch } kind;
  uint64_t off;
  int size;
  value_t cur, other; // the value read, and the value written or expected
};

// The report lines of a replace run, in order: a line is "OFFSET CUR" and one of the three
// endings, after a prompt when one was printed on that line.
std::vector<Report> reports(const std::string &text, const char *word) {
  static const std::string prompt = "Replace OK (y/n/a) ? ";
  std::vector<Report> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break; // an unfinished line reports nothing finished
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (line.compare(0, prompt.size(), prompt) == 0) line.erase(0, prompt.size());
    uint64_t off, cur, other;
    if (line.size() < 9 || line[8] != ' ' || !hexat(line, 0, 8, true, &off)) continue;
    size_t digits = hexrun(line, 9);
    if (digits != 2 && digits != 4 && digits != 8 && digits != 16) continue;
    if (!hexat(line, 9, digits, true, &cur)) continue;
    std::string rest = line.substr(9 + digits);
    Report r{Report::Write, off, (int)digits / 2, (value_t)cur, 0};
    if (rest.compare(0, 5, " ==> ") == 0 && rest.size() == 5 + digits &&
        hexat(rest, 5, digits, true, &other)) {
      r.other = (value_t)other;
    } else if (rest == std::string(" (already ") + word + ")") {
      r.kind = Report::Already;
    } else if (rest.compare(0, 12, " **NG** ( != ") == 0 &&
               hexat(rest, 12, digits, false, &other) &&
               rest.substr(12 + digits) == ") No change") {
      r.kind = Report::Mismatch;
      r.other = (value_t)other;
    } else {
      continue; // a write cut short by an error, or another line
    }
    v.push_back(r);
  }
  return v;
}

const unsigned char *at(const std::string &bytes, uint64_t off) {
  return reinterpret_cast<const unsigned char *>(bytes.data()) + off;
}

// The byte order of every entry of the run: -E before every text, or none.
bool bigendrun = false;

bool holds(const std::string &bytes, uint64_t off, int size, value_t v) {
  if (off + (uint64_t)size > bytes.size()) return false;
  return decodeval(at(bytes, off), size, bigendrun) == (v & valmask(size));
}

void put(std::string &bytes, uint64_t off, int size, value_t v) {
  unsigned char b[MAXWIDTH];
  encodeval(b, v, size, bigendrun);
  bytes.replace((size_t)off, (size_t)size, reinterpret_cast<const char *>(b), (size_t)size);
}

bool contains(const std::string &s, const char *what) {
  return s.find(what) != std::string::npos;
}

// The low size bytes of v in the run's byte order.
std::string valbytes(value_t v, int size) {
  unsigned char b[MAXWIDTH];
  encodeval(b, v, size, bigendrun);
  return std::string(reinterpret_cast<const char *>(b), (size_t)size);
}

// Where pat occurs; a byte of pat whose mask byte is 0 (a wildcard's) matches any byte.
std::vector<uint64_t> occurrences(const std::string &file, const std::string &pat,
                                  const std::string &mask) {
  std::vector<uint64_t> v;
  if (pat.empty()) return v;
  for (size_t p = 0; p + pat.size() <= file.size(); p++) {
    bool eq = true;
    for (size_t i = 0; eq && i < pat.size(); i++) eq = !mask[i] || file[p + i] == pat[i];
    if (eq) v.push_back(p);
  }
  return v;
}

std::string hex8(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%08llX", (unsigned long long)v);
  return b;
}

// The hex digits of v's low size bytes, printed by printf rather than by the tool's own code.
std::string val(value_t v, int size, bool upper) {
  char b[2 * MAXVALTEXT];
  snprintf(b, sizeof b, upper ? "%0*llX" : "%0*llx", 2 * size,
           (unsigned long long)(v & valmask(size)));
  return b;
}

// The entries of search sequence i as parsed: the first run of entries with that search number.
std::vector<const patchdata *> seqentries(int64_t i) {
  std::vector<const patchdata *> seq;
  const patchdata *e = firstentry();
  while (e && searchno(e) != i) e = nextentry(e);
  for (; e && searchno(e) == i; e = nextentry(e)) seq.push_back(e);
  return seq;
}

std::string pattern(const std::vector<const patchdata *> &seq) {
  std::string pat;
  for (const patchdata *e : seq)
    pat += anyvalue(e) ? std::string((size_t)e->size, '\0')
                       : valbytes(opts.restoremode ? e->wdata : e->rdata, e->size);
  return pat;
}

std::string patmask(const std::vector<const patchdata *> &seq) {
  std::string mask;
  for (const patchdata *e : seq) mask += std::string((size_t)e->size, anyvalue(e) ? '\0' : '\1');
  return mask;
}

// What a verify run without failures says: each occurrence of each search sequence, then one
// line for each addressed entry until one cannot be read.
// Whether a search must find its one place (an address of "?" only): its listing stops at the
// second place and says why, which the model of a check leaves to the end-to-end tests; the file
// is still only read.
bool anyunique() {
  for (int64_t i = 1; i <= pd.searchcnt; i++)
    if (i < (int64_t)pd.seqs.size() && pd.seqs[(size_t)i].unique) return true;
  return false;
}

std::string verifyoutput(const std::string &file, int *count) {
  std::string s;
  for (int64_t i = 1; i <= pd.searchcnt; i++) {
    std::vector<const patchdata *> seq = seqentries(i);
    std::string values;
    for (const patchdata *e : seq)
      values += " " + (e->wild & WILD_OLD ? std::string(2 * (size_t)e->size, '?')
                                          : val(e->rdata, e->size, false));
    for (uint64_t p : occurrences(file, pattern(seq), patmask(seq)))
      s += hex8(p) + ":" + values + "\n";
  }
  *count = 0;
  for (const patchdata *e = firstentry(); e; e = nextentry(e)) {
    if (e->notfound || searchno(e) != 0) continue;
    s += hex8(e->offset) + " ";
    if (e->offset > (uint64_t)INT64_MAX) {
      s += "seek error\n"; // no file position lies there
      ++*count;
      break;
    }
    if (e->offset + (uint64_t)e->size > file.size()) {
      s += "read error\n";
      ++*count;
      break;
    }
    value_t cur = decodeval(at(file, e->offset), e->size, bigendrun);
    value_t want = expected(e);
    s += val(cur, e->size, true);
    if (cur == want || anyvalue(e)) {
      s += " [OK]\n";
    } else {
      ++*count;
      s += " **NG** ( != " + val(want, e->size, true) + ")\n";
    }
  }
  return s;
}

// In a replace run, each search sequence stands at the places where it occurs: all of them, or
// only the first when -f without -a stops there.
void checksearches(const std::string &file, bool stopatfirst) {
  for (int64_t i = 1; i <= pd.searchcnt; i++) {
    std::vector<const patchdata *> seq = seqentries(i);
    check(!seq.empty());
    std::vector<uint64_t> want = occurrences(file, pattern(seq), patmask(seq));
    if (stopatfirst && want.size() > 1) want.resize(1);
    std::vector<uint64_t> got;
    if (!seq.front()->notfound) got.push_back(seq.front()->offset);
    for (const occurrence &o : pd.seqs[(size_t)i].more) got.push_back(o.offset);
    check(got == want);
  }
}

// Takes out the scan trace, "\r%08x " for every offset compared.
void striptrace(std::string &s) {
  std::string kept;
  for (size_t i = 0; i < s.size();) {
    uint64_t v;
    if (s[i] == '\r' && i + 10 <= s.size() && s[i + 9] == ' ' && hexat(s, i + 1, 8, false, &v)) {
      i += 10;
      continue;
    }
    kept += s[i++];
  }
  s.swap(kept);
}

constexpr size_t LARGEAT = 1 << 18, LARGESIZE = LARGEAT + 4096;

// Filler in which a sequence of two bytes or more occurs only a few times.
std::string largefile(const std::string &bytes) {
  static const std::string filler = [] {
    std::string f(LARGESIZE, '\0');
    uint32_t x = 2463534242u;
    for (char &c : f) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = (char)(x >> 24);
    }
    return f;
  }();
  std::string f = filler;
  f.replace(LARGEAT - bytes.size() / 2, bytes.size(), bytes);
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  setup();
  const bool restore = data[0] & 1, backup = data[0] & 2, force = data[0] & 4, all = data[0] & 8;
  const int seam = ((data[0] >> 4) & 15) % 10;
  const long nth = 1 + data[1] % 64;
  const bool large = data[0] & 0x80;
  // A trace of every offset of a large file would take seconds a search.
  const bool scantrace = (data[1] & 0x40) && !large;
  size_t flen = (size_t)(data[2] | data[3] << 8) % 512;
  const uint8_t answers = data[4];
  size_t pos = 5;
  flen = std::min(flen, size - pos);
  std::string original(reinterpret_cast<const char *>(data + pos), flen);
  if (large) original = largefile(original);
  pos += flen;
  std::vector<std::string> texts;
  {
    std::string rest(reinterpret_cast<const char *>(data + pos), size - pos);
    size_t start = 0;
    for (;;) {
      size_t end = rest.find('\0', start);
      texts.push_back(rest.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  removeall(dir);
  spit(filepath, original);
  if (!force) {
    static const char *const words[4] = {"y\n", "n\n", "a\n", "Y\n"};
    std::string a;
    for (int k = 0; k < 4; k++) a += words[(answers >> (2 * k)) & 3];
    spit(answerpath, a);
  }
  if (!freopen(force ? "/dev/null" : answerpath.c_str(), "r", stdin)) abort();

  reset();
  writeopts().restoremode = restore;
  writeopts().backupmode = backup;
  writeopts().noconfirm = force;
  writeopts().allsearch = all;
  if (scantrace) writeopts().dbgmask = DBG_SCAN;
  bigendrun = data[1] & 0x80;
  pd.quad = pd.bigend = bigendrun;
  const std::set<std::string> justfile = {"f.bin"};
  try {
    for (std::string &t : texts) setpatchline(&t[0]);
  } catch (const Quit &q) {
    // Rejected before the file run: nothing happens to the file.
    check(q.status == 1);
    std::string now;
    check(slurp(filepath, now) && now == original);
    check(names() == justfile);
    reset();
    return 0;
  }

  const xcall seams[] = {xcall::none, xcall::read, xcall::pread, xcall::write,  xcall::pwrite,
                         xcall::seek, xcall::sync, xcall::link,  xcall::rename, xcall::store};
  const bool fault = seams[seam] != xcall::none;
  if (fault) xio.seams = {failing(seams[seam]).after(nth - 1).justonce()};
  int status;
  bool quitted = false;
  try {
    status = editfile(filepath.c_str());
  } catch (const Quit &q) {
    status = q.status;
    quitted = true;
  }
  xio = {};
  flushsay();
  sayhold(false);
  if (scantrace) striptrace(out);
  // A quit in the middle of the run leaves the handles it had; the process would have ended.
  if (ed.source >= 0) close(ed.source);
  if (ed.target >= 0) close(ed.target);
  ed.source = ed.target = -1;

  std::string now;
  check(slurp(filepath, now));
  const std::set<std::string> seen = names();

  if (pd.mode != MODE_REPLACE) {
    // Nothing to do, or a verify run: the file is only read.
    check(now == original);
    check(seen == justfile);
    check(!quitted);
    if (pd.mode == MODE_NONE) {
      check(status == 0 && out == "No replace data\n");
    } else if (!fault && !anyunique()) {
      int count;
      check(out == verifyoutput(original, &count));
      check(status == count);
    }
    reset();
    return 0;
  }

  if (!fault && !anyunique()) checksearches(original, force && !all);
  if (quitted) check(status == 1);

  // Replay the reports over the file as it was.
  const char *word = restore ? "restored" : "replaced";
  std::string model = original;
  int64_t written = 0;
  for (const Report &r : reports(out, word)) {
    const std::string &seenby = backup ? original : model;
    check(holds(seenby, r.off, r.size, r.cur));
    if (r.kind == Report::Write) {
      check(r.cur != r.other);
      put(model, r.off, r.size, r.other);
      written += r.size;
    } else if (r.kind == Report::Mismatch) {
      check((r.cur & valmask(r.size)) != r.other);
    }
  }
  const std::string counted = std::string(restore ? "Restored" : "Replaced") + " byte count : ";
  size_t at = out.find(counted);
  if (at != std::string::npos)
    check(strtoll(out.c_str() + at + counted.size(), nullptr, 10) == written);
  if (!quitted && status == 0) {
    check(!contains(out, "read error") && !contains(out, "seek error"));
    check(written == 0 ? contains(out, "No ") : at != std::string::npos);
  }

  const bool clean = status == 0 && !quitted && !contains(out, "Back to original") &&
                     !contains(out, "error") && !contains(out, "Error") && !contains(out, "**NG**");
  if (!backup) {
    check(seen == justfile);
    size_t back = out.find("Back to original ...");
    if (clean) {
      check(now == model);
    } else if (back != std::string::npos) {
      // A rollback that reported no failure of its own puts back every byte.
      if (out.compare(back, std::string::npos, "Back to original ...\n") == 0)
        check(now == original);
    } else {
      check(now == original || now == model);
    }
  } else {
    const std::string backupname = restore ? "f.bin.p-new" : "f.bin.org";
    const std::string workname = restore ? "f.bin.p-org" : "f.bin.new";
    const bool failedexchange = contains(out, "Rename ");
    const bool exchanged = !failedexchange && at != std::string::npos;
    std::set<std::string> want = justfile;
    if (exchanged) {
      want.insert(backupname);
      std::string kept;
      check(slurp(dir + "/" + backupname, kept) && kept == original);
      check(now == model);
    } else {
      check(now == original);
    }
    if (failedexchange) {
      want.insert(workname);
      std::string work;
      check(slurp(dir + "/" + workname, work) && work == model);
    }
    check(seen == want);
    if (clean) check(exchanged || written == 0);
  }
  reset();
  return 0;
}
