// End-to-end runs of the built tool: each case runs octamend in a fresh folder holding its fixture
// files and pins the exact standard-error bytes, the exit status and the folder afterwards.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace {

using namespace std::string_literals;

// Absent is the state of a name that isn't there. It is the default of State, so a name missing
// from the folder and a name the case declares gone both come out as a default State. As a
// fixture's kind it makes no sense: writefixture treats whatever is not Dir or Link as a file.
enum class Kind { Absent, File, Dir, Link };

// A name put into the run's folder: a file, a directory or a symbolic link. With a hole of `at`
// bytes, a file is sparse: only its bytes from `at` on are written (and compared afterwards), so
// offsets of several GiB cost no space.
struct Fixture {
  // Joined to the run's folder with a slash, and no parent directories are created for it.
  std::string name;
  std::string bytes;
  // Example: bytes 11 42 43 44 with at = 0x7ffffffe give a file of 0x80000002 bytes whose first
  // 0x7ffffffe are a hole. The same value goes through stateof into the expected state, so
  // readback skips the hole too.
  uint64_t at = 0;
  Kind kind = Kind::File;
  mode_t mode = 0644;   // files and directories, set exactly
  std::string linkto{}; // a link's target
};

Fixture folder(std::string name) {
  Fixture f{std::move(name), ""};
  f.kind = Kind::Dir;
  f.mode = 0755;
  return f;
}

// The target is stored as text and need not exist, which is how a dangling link is made. The mode
// keeps its default and is ignored, since stateof leaves a link's mode unset.
Fixture symlinkto(std::string name, std::string to) {
  Fixture f{std::move(name), ""};
  f.kind = Kind::Link;
  f.linkto = std::move(to);
  return f;
}

// Takes its fixture by value, so passing a shared constant such as kMz changes a copy and leaves
// the other cases alone.
Fixture withmode(Fixture f, mode_t mode) {
  f.mode = mode;
  return f;
}

// What a name of the folder is, or is expected to be, after the run.
struct State {
  // A default State therefore stands for "nothing there", which gone() and a failed lookup in the
  // Run test both rely on.
  Kind kind = Kind::Absent;
  std::string bytes; // a file's bytes from `at` on
  uint64_t at = 0;
  std::optional<mode_t> mode; // compared when set
  std::string linkto;
};

// At least four digits with leading zeros, so 0644 gives "0644". The result is used in failure
// messages and also as part of case names, where it must stay plain digits.
std::string octal(mode_t m) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", (unsigned)m);
  return buf;
}

// What a fixture looks like if the tool leaves it alone. A link gets no mode, which keeps the mode
// comparison from applying to it.
State stateof(const Fixture &f) {
  State s;
  s.kind = f.kind;
  s.bytes = f.bytes;
  s.at = f.at;
  if (f.kind != Kind::Link) s.mode = f.mode;
  s.linkto = f.linkto;
  return s;
}

// One run of the tool and what it must produce. The constructor takes what each case needs; the
// remaining settings are added by chained calls that return the same object, so a case can be
// built inside one push_back. Whatever a case does not mention is still checked: the fixtures must
// be unchanged and no new name may appear.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<Fixture> files;
  std::string err;
  int status;
  std::vector<std::string> env;     // NAME=value added to the environment
  std::optional<std::string> input; // standard input through a pipe; /dev/null otherwise
  std::string argv0 = "octamend";
  // The folder afterwards, where it differs from the fixtures (which otherwise stay as they were,
  // with nothing new beside them).
  std::map<std::string, State> after;
  // Combined with xfszignored: with the signal ignored a write beyond the limit fails with EFBIG,
  // otherwise the system raises SIGXFSZ, whose default action ends the process.
  std::optional<rlim_t> fsizelimit; // RLIMIT_FSIZE of the run
  bool xfszignored = true;          // SIGXFSZ ignored before the tool starts
  bool unprivileged = false;        // run as an ordinary user, who owns the folder and fixtures
  std::optional<mode_t> dirmode;    // the folder's mode during the run
  bool errclosed = false; // standard error is a pipe nobody reads: its bytes are not pinned

  Case(std::string n, std::vector<std::string> a, std::vector<Fixture> f, std::string e, int s)
      : name(std::move(n)), args(std::move(a)), files(std::move(f)), err(std::move(e)), status(s) {}
  Case &withenv(std::string kv) {
    env.push_back(std::move(kv));
    return *this;
  }
  Case &withinput(std::string in) {
    input = std::move(in);
    return *this;
  }
  // Changes argv[0] alone. The program that is executed remains the built tool, so messages that
  // quote the program name can be checked with made-up paths.
  Case &as(std::string prog) {
    argv0 = std::move(prog);
    return *this;
  }
  // The state a name starts from: its fixture, or nothing.
  State &expect(const std::string &n) {
    // An earlier change to the same name is found first, so file() followed by mode() refines one
    // state instead of starting again from the fixture.
    auto it = after.find(n);
    if (it != after.end()) return it->second;
    State s;
    // If two fixtures share a name the last one wins, as it does in expectedfolder.
    for (const Fixture &f : files)
      if (f.name == n) s = stateof(f);
    // The reference stays valid while further names are added, because a std::map does not move
    // its elements.
    return after[n] = s;
  }
  // The name holds a file with these bytes (from the fixture's `at`); a fixture keeps its mode.
  Case &file(const std::string &n, std::string bytes) {
    State &s = expect(n);
    // A name that was absent, a link or a directory starts from a blank state, so no old link
    // target or mode is carried over. For a new name such as t.bin.org the mode stays unset and is
    // not compared until mode() sets one.
    if (s.kind != Kind::File) s = State{};
    s.kind = Kind::File;
    s.bytes = std::move(bytes);
    return *this;
  }
  // For a name without a fixture, combine it with file(): alone it leaves the kind Absent, and the
  // Run test does not look at the mode of an absent name.
  Case &mode(const std::string &n, mode_t m) {
    expect(n).mode = m;
    return *this;
  }
  Case &gone(const std::string &n) {
    // The entry is kept rather than erased, since it has to override the fixture's state when
    // expectedfolder merges the two.
    after[n] = State{};
    return *this;
  }
  // Example: a limit of 16 lets bytes at offsets 0 to 15 be written and refuses those from 16 on.
  // Passing false leaves SIGXFSZ at its deadly default, so the case then shows that the tool
  // itself copes with the signal.
  Case &limitfsize(rlim_t bytes, bool ignorexfsz = true) {
    fsizelimit = bytes;
    xfszignored = ignorexfsz;
    return *this;
  }
  // Mode 0555 has no write bit, so nothing can be created, renamed or removed in the folder. Root
  // is not held back by such bits, which is why the run must be unprivileged as well.
  Case &readonlyfolder() {
    unprivileged = true;
    dirmode = 0555;
    return *this;
  }
  Case &asuser() {
    unprivileged = true;
    return *this;
  }
  Case &closederr() {
    errclosed = true;
    return *this;
  }
};

// Found by GoogleTest when it prints a test parameter. Without it a failure would show the raw
// bytes of the object.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Every name of the folder as the case expects it afterwards; Absent for a name that must not be.
std::map<std::string, State> expectedfolder(const Case &c) {
  std::map<std::string, State> m;
  // Fixtures go in first and the case's own changes second, so that the latter replace the former
  // for the same name.
  for (const Fixture &f : c.files) m[f.name] = stateof(f);
  for (const auto &[n, s] : c.after) m[n] = s;
  return m;
}

// The defaults describe a run that never happened: not exited, status -1. If run() returns early
// without a skip reason, the tests' check of `exited` fails instead of passing unnoticed.
struct Outcome {
  bool exited = false; // a normal exit, not a signal
  int status = -1;
  std::string out, err;
  std::map<std::string, State> names; // everything the folder holds afterwards
  // Empty means the outcome counts. A reason here makes the test report itself as skipped before
  // it looks at the other fields.
  std::string skip;                   // why the case cannot be run here
};

// Rows of 16 bytes: offset, hex values, then the same bytes as text with a dot for whatever is not
// printable ASCII. It makes visible what plain text hides, such as a carriage return or a trailing
// blank.
std::string hexdump(const std::string &s) {
  if (s.empty()) return "    (no bytes)\n";
  std::string r;
  char buf[32];
  for (size_t i = 0; i < s.size(); i += 16) {
    snprintf(buf, sizeof buf, "    %06zx ", i);
    r += buf;
    for (size_t j = i; j < i + 16; j++) {
      if (j < s.size()) {
        // The cast matters where char is signed: 0xfe would otherwise be widened to a negative int
        // and print as fffffffe.
        snprintf(buf, sizeof buf, " %02x", (unsigned char)s[j]);
        r += buf;
      } else {
        // Three blanks take the place of one missing value, so the text column of a short last row
        // lines up with the rows above.
        r += "   ";
      }
    }
    r += "  |";
    for (size_t j = i; j < i + 16 && j < s.size(); j++) {
      unsigned char c = (unsigned char)s[j];
      r += (c >= 0x20 && c < 0x7f) ? (char)c : '.';
    }
    r += "|\n";
  }
  return r;
}

// Records a failure without ending the test, so one run can report a wrong message, a wrong status
// and wrong files together.
void expectbytes(const std::string &what, const std::string &want, const std::string &got) {
  if (want == got) return;
  ADD_FAILURE() << what << " differs\n  expected (" << want.size() << " bytes):\n"
                << hexdump(want) << "  actual (" << got.size() << " bytes):\n"
                << hexdump(got);
}

bool writefixture(const std::string &dir, const Fixture &f) {
  std::string path = dir + "/" + f.name;
  // The mode given to mkdir is filtered by the umask, so chmod sets the wanted one afterwards.
  if (f.kind == Kind::Dir)
    return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), f.mode) == 0;
  if (f.kind == Kind::Link) return symlink(f.linkto.c_str(), path.c_str()) == 0;
  // Created writable whatever mode the fixture asks for. The real mode is set at the end through
  // the open descriptor, so a 0444 fixture can still receive its bytes.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // An empty fixture writes nothing, so its size is set directly; with `at` above zero this gives
  // a file that is one hole of `at` bytes.
  if (f.bytes.empty())
    ok = ftruncate(fd, (off_t)f.at) == 0;
  else
    ok = pwrite(fd, f.bytes.data(), f.bytes.size(), (off_t)f.at) == (ssize_t)f.bytes.size();
  // The mode is set even after a failed write, as fchmod stands first in the expression; an
  // earlier failure still makes the result false.
  ok = fchmod(fd, f.mode) == 0 && ok;
  close(fd);
  return ok;
}

// A name as it stands: its kind, mode and link target, and a file's bytes from `at` to its end
// ("<short>" when the file is shorter than `at`).
State readback(const std::string &dir, const std::string &name, uint64_t at) {
  std::string path = dir + "/" + name;
  State s;
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is reported as a link and a dangling one is
  // still seen. A name that cannot be examined comes back as Absent.
  if (lstat(path.c_str(), &st) != 0) return s;
  s.at = at;
  // Keeps the set-user, set-group and sticky bits beside the permissions and drops the file type.
  s.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    s.kind = Kind::Link;
    // A link's own mode is not something a case can set, so it is cleared, and the comparison in
    // the Run test is left out for it.
    s.mode.reset();
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink does not terminate the text with a NUL, so the returned length decides how much is
    // taken.
    if (n > 0) s.linkto.assign(buf, (size_t)n);
    return s;
  }
  if (S_ISDIR(st.st_mode)) {
    s.kind = Kind::Dir;
    return s;
  }
  s.kind = Kind::File;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    // A marker in place of the bytes: the comparison then fails with a readable reason, and the
    // rest of the folder is still read.
    s.bytes = "<unreadable>";
  } else if ((uint64_t)st.st_size < at) {
    s.bytes = "<short>";
  } else {
    // An unexpected name is read only so far as a report needs.
    s.bytes.resize((size_t)std::min<uint64_t>((uint64_t)st.st_size - at, 1 << 20));
    // The request was cut to 1 MiB, so the expected bytes of a fixture must be shorter than that
    // counted from `at`. A read that returns less than was asked for is reported as unreadable
    // rather than compared in part.
    if (pread(fd, &s.bytes[0], s.bytes.size(), (off_t)at) != (ssize_t)s.bytes.size())
      s.bytes = "<unreadable>";
  }
  if (fd >= 0) close(fd);
  return s;
}

const uid_t kUser = 65534; // the ordinary user of the unprivileged runs when the tests are root

// Where the tests are not root, an unprivileged case runs as the tests' own user: it only makes
// sense when that user is refused what the case needs refused.
std::string whyskip(const Case &c, const std::string &dir) {
  // As root the tool is run as kUser, for whom the permission bits do count, so there is nothing
  // to probe.
  if (!c.unprivileged || geteuid() == 0) return "";
  // The owner's write bit is the one tested: 0555 & 0200 is 0, so the folder is meant to refuse
  // writing. If access() says it can be written all the same, the error message the case waits for
  // would not appear.
  if (c.dirmode && !(*c.dirmode & 0200) && access(dir.c_str(), W_OK) == 0)
    return "this user can write into a read-only folder";
  for (const Fixture &f : c.files)
    if (f.kind == Kind::File && !(f.mode & 0200) && access((dir + "/" + f.name).c_str(), W_OK) == 0)
      return "this user can write a read-only file";
  return "";
}

// OCTAMEND_WRAP, split at blanks: a command the tool runs under (valgrind, say), its words first,
// then the tool. Empty when unset.
const std::vector<std::string> &wrapper() {
  // Filled on the first call and kept, so the environment is read once for the whole test program.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> v;
    const char *p = getenv("OCTAMEND_WRAP");
    while (p && *p) {
      while (*p && isspace((unsigned char)*p)) p++;
      // Blanks have been skipped, so this is the start of a word or the end of the text. "valgrind
      // -q " with its trailing blank gives two words: the third turn finds p equal to start and
      // adds nothing.
      const char *start = p;
      while (*p && !isspace((unsigned char)*p)) p++;
      if (p > start) v.emplace_back(start, p);
    }
    return v;
  }();
  return words;
}

// The directory and base name of the tool's path.
std::pair<std::string, std::string> splitbin() {
  std::string bin = OCTAMEND_BIN;
  size_t slash = bin.rfind('/');
  // Without a slash the tool is taken from the current directory, shown as ".". Otherwise the
  // split is at the last slash: "build/octamend" gives "build" and "octamend".
  if (slash == std::string::npos) return {".", bin};
  return {bin.substr(0, slash), bin.substr(slash + 1)};
}

// Under a wrapper, the tool receives as argv[0] the word the wrapper was given for it. A bare name
// equal to the tool's base name is found along PATH, so it reaches the tool as typed; any other
// argv[0] cannot. A file size limit holds for the wrapper's own files as well (valgrind writes
// some before the tool starts), and with SIGXFSZ not ignored the first of them ends the wrapper
// before the tool can ignore the signal.
std::string whyskipwrapped(const Case &c) {
  if (wrapper().empty()) return "";
  // Example: the case that sets argv[0] to /some/dir/octamend cannot run under a wrapper, which
  // would look for the tool at that very path.
  if (c.argv0 != splitbin().second)
    return "argv[0] \"" + c.argv0 + "\" cannot reach the tool through OCTAMEND_WRAP";
  if (c.fsizelimit && !c.xfszignored)
    return "the wrapper's own files meet the size limit while SIGXFSZ still ends the process";
  return "";
}

// Puts the case's fixtures into the fresh folder, hands it to the ordinary user when the case
// runs as one, and sets the folder's mode; false, with the reason in `skip` where there is one,
// when the case cannot run.
bool setup(const Case &c, const std::string &dir, std::string &skip) {
  // A fixture that cannot be written returns false with no reason in `skip`. The run then counts
  // as failed and not as skipped, since a broken set-up should be noticed.
  for (const Fixture &f : c.files)
    if (!writefixture(dir, f)) return false;
  if (c.unprivileged && geteuid() == 0) {
    bool ok = chown(dir.c_str(), kUser, kUser) == 0;
    // lchown changes the owner of a link itself. chown would follow it to its target and fail on a
    // dangling one.
    for (const Fixture &f : c.files)
      ok = lchown((dir + "/" + f.name).c_str(), kUser, kUser) == 0 && ok;
    if (!ok) {
      skip = "cannot hand the folder to an ordinary user";
      return false;
    }
  }
  // Comes after the fixtures and the change of owner: once the folder is read-only, an ordinary
  // user could no longer create files in it.
  if (c.dirmode) chmod(dir.c_str(), *c.dirmode);
  // Asked last because it probes the real folder and files with access(), so they must already
  // have their final modes.
  skip = whyskip(c, dir);
  return skip.empty();
}

// The tool's command line for the case, under OCTAMEND_WRAP when that is set.
runner::Command commandfor(const Case &c) {
  runner::Command cmd;
  const std::vector<std::string> &wrap = wrapper();
  // The program to execute and argv[0] are separate: without a wrapper the tool's path is executed
  // while argv[0] is whatever the case chose. With one, the wrapper is the program and the case's
  // argv[0] follows its words.
  cmd.program = wrap.empty() ? OCTAMEND_BIN : wrap[0];
  cmd.argv = wrap;
  cmd.argv.push_back(c.argv0);
  cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
  cmd.env = c.env;
  if (!wrap.empty()) {
    // The wrapper finds the tool by its bare name: the tool's directory goes first in PATH.
    const char *path = getenv("PATH");
    // With a tool at build/octamend and PATH=/usr/bin this adds PATH=build:/usr/bin. The tool's
    // directory comes first so that an installed program of the same name is not picked up
    // instead.
    cmd.env.push_back("PATH=" + splitbin().first + ":" + (path ? path : "/usr/bin:/bin"));
  }
  cmd.input = c.input;
  if (c.errclosed) cmd.err = runner::Sink::Unread; // its first message meets a pipe nobody reads
  // Fixed so that the modes of files the tool creates do not depend on the umask of whoever runs
  // the tests.
  cmd.umask = 022;
  cmd.fsizelimit = c.fsizelimit;
  cmd.xfszignored = c.xfszignored;
  // Left unset for the other cases, which run as the user the tests run as.
  if (c.unprivileged) cmd.user = kUser;
  cmd.alarm = 60; // a hanging run dies by signal, which fails the case
  return cmd;
}

// Runs the tool once for the case: a fresh folder as working directory, the fixtures in it, the
// given standard input (fed while the tool runs, so it may be of any size), and both output
// streams captured. The folder is removed afterwards.
Outcome run(const Case &c) {
  Outcome o;
  // Decided before any folder is made: a case that a wrapper makes impossible ends here with its
  // reason.
  o.skip = whyskipwrapped(c);
  if (!o.skip.empty()) return o;
  runner::Command cmd = commandfor(c);
  cmd.fresh = Files{};
  // Set by the prepare callback and read after the run. It tells a run whose set-up failed from
  // one that took place, whatever the runner reports for the former.
  bool started = false;
  cmd.prepare = [&](const std::string &dir) { return started = setup(c, dir, o.skip); };
  cmd.inspect = [&](const std::string &dir) {
    // The expected states are needed here for their `at`: a sparse fixture of 4 GiB is read from
    // its first real byte on, not from offset 0. A name nobody expects is read from 0.
    std::map<std::string, State> want = expectedfolder(c);
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      auto it = want.find(n);
      o.names[n] = readback(dir, n, it == want.end() ? 0 : it->second.at);
    }
  };
  runner::Result r = runner::run(cmd);
  // Leaves the outcome at its defaults. With a reason in `skip` the test is skipped; without one
  // it fails on `exited`.
  if (!started) return o;
  o.exited = r.exited;
  o.status = r.status;
  o.out = std::move(r.out);
  o.err = std::move(r.err);
  // When the change of user was refused, the captured error text is used as the reason to skip the
  // case.
  if (r.userrefused) o.skip = o.err;
  return o;
}

// ---- Fixtures -------------------------------------------------------------------------------

// 20 bytes: 00..0d, fe ff, then 4d 5a 90 00 at offset 0x10.
const std::string kMzBytes = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe\xff"
                             "\x4d\x5a\x90\x00"s;
// The bytes behind it start with a NUL, which is why they are written as a string literal with the
// s suffix: as a plain C string they would end before the first byte. The file's last offset is
// 0x13, so 0x14 is the first one past its end.
const Fixture kMz{"t.bin", kMzBytes};
const Fixture kZeros{"z.bin", "\x00\x00\x00\x01"s};
const Fixture kEmpty{"e.bin", ""};
// Three lines without any patch text: an empty one, one of blanks, and one of separators that ends
// in CR LF.
const Fixture kBlankLines{"b.txt", "\n \t\n;,;\r\n"};

Fixture patchfile(std::string bytes) {
  return {"p.txt", std::move(bytes)};
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// The rejected text is quoted exactly, so blanks inside the parentheses matter to the cases that
// use it.
std::string formaterror(const std::string &s) {
  return "String format error (" + s + ")\n";
}

const std::string kOk10 = "00000010 4D [OK]\n";
const std::string kOk11 = "00000011 5A [OK]\n";

// A patch string rejected by the parser: the whole run is the one message, status 1.
Case rejected(std::string name, std::string text) {
  // The expected folder is the fixture unchanged, so each such case also shows that a rejected
  // patch leaves the file alone.
  return Case(std::move(name), {"-e", text, "t.bin"}, {kMz}, formaterror(text), 1);
}

// ---- Replace fixtures and messages ------------------------------------------------------------

// The bytes of s with b written over them at offset at.
std::string put(std::string s, size_t at, const std::string &b) {
  // Keeps the length as long as at + b.size() lies within s. put(kMzBytes, 0x10, "\x4e") changes
  // 4d to 4e and leaves the other 19 bytes. Bytes that contain a NUL must come as a std::string
  // with its length, or b ends early.
  s.replace(at, b.size(), b);
  return s;
}

// The words of a, then those of b.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// kMz after "10 4d -> 4e", and after "10 4d 5a -> 4e 5b".
const std::string kMz4e = put(kMzBytes, 0x10, "\x4e");
const std::string kMz4e5b = put(kMzBytes, 0x10, "\x4e\x5b");
// What an earlier run left as a backup: not the file's bytes, so that any write to it shows.
const std::string kEarlier = "an earlier backup\n";

Fixture tbin(std::string bytes) {
  return {"t.bin", std::move(bytes)};
}

// 90 90 at 0x1000 and 34 12 (or 00 00) at 0x2000.
const std::string kTwoPlaces =
    put(put(std::string(0x2002, '\0'), 0x1000, "\x90\x90"), 0x2000, "\x34\x12");
// The s suffix is needed: "\0\0" as a plain C string is empty, and put would then change nothing.
const std::string kTwoPlacesZero = put(kTwoPlaces, 0x2000, "\0\0"s);

// 32 bytes, each holding its own offset: 00 01 ... 1f.
std::string counting(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (char)i;
  return s;
}
// Each value equals its offset, so the old value in a patch is the offset itself: "10 10 -> 50"
// matches, and so does "4 04 -> 44".
const std::string k32 = counting(32);

// 4d 5a at 1, 4 and 7.
const std::string kThreeMz = "\xab\x4d\x5a\xcd\x4d\x5a\xef\x4d\x5a"s;

// A group's listing in a replace run: header, the offset with the old values, the new values.
std::string listed(int group, const std::string &oldline, const std::string &newvalues,
                   bool search = false) {
  // The group number takes at least two columns: listed(1, "00000010: 4d", "4e") gives "=[
  // 1]=====", then "00000010: 4d", then the new value behind the arrow, each on its own line.
  char head[32];
  snprintf(head, sizeof head, "=[%2d]=====", group);
  return head + (search ? " **Search&Edit**"s : ""s) + "\n" + oldline + "\n      --> " + newvalues +
         "\n";
}

// No line end: answers come through a pipe and are not echoed, so whatever the tool prints next
// follows on the same line.
const std::string kAsk = "Replace OK (y/n/a) ? ";
const std::string kSkipped = "...(skipped)\n";
const std::string kCopy = "Copy backup file ...\n";
const std::string kNoneReplaced = "No replaced data\n";
const std::string k10 = listed(1, "00000010: 4d", "4e");
const std::string k10Written = "00000010 4D ==> 4E\n";

// Counts bytes, not values: one four-byte value adds 4.
std::string replaced(int n) {
  return "Replaced byte count : " + std::to_string(n) + "\n";
}
std::string restored(int n) {
  return "Restored byte count : " + std::to_string(n) + "\n";
}

// Adds the cases that edit files. Where a case calls neither file() nor gone(), the file must come
// out of the run as it went in, and that is how the rollback and refusal cases are checked.
void replacecases(std::vector<Case> &v) {
  // ---- Confirmation --------------------------------------------------------------------------
  const std::vector<std::string> example = {"-e", "1000 90 90 -> 91 92", "-e", "2000 1234 -> 4321",
                                            "t.bin"};
  // Group 1 accepted and written, group 2 listed and asked.
  const std::string exfirstdone = listed(1, "00001000: 90 90", "91 92") + kAsk +
                                  "00001000 90 ==> 91\n00001001 90 ==> 92\n" +
                                  listed(2, "00002000: 1234", "4321") + kAsk;
  // Only the first group's two bytes change, so the count is 2, and declining the second group is
  // no failure: the status stays 0.
  v.push_back(Case("example_yes_then_no", example, {tbin(kTwoPlaces)},
                   exfirstdone + kSkipped + replaced(2), 0)
                  .withinput("y\nn\n")
                  .file("t.bin", put(kTwoPlaces, 0x1000, "\x91\x92")));
  // The old value 1234 is a two-byte word stored low byte first, as 34 12, but this file holds 00
  // 00 there. The first group was already written by then, so it is undone, and the expected file
  // is the fixture.
  v.push_back(
      Case("example_second_group_mismatch_puts_first_back", example, {tbin(kTwoPlacesZero)},
           exfirstdone + "00002000 0000 **NG** ( != 1234) No change\nBack to original ...\n", 1)
          .withinput("y\ny\n"));

  // One group, one answer: only "y" and "a" accept, after trailing blanks are cut.
  const struct {
    // What standard input delivers, byte for byte; some entries lack a line end on purpose.
    const char *name, *input;
    bool accepted;
  } answers[] = {
      {"answer_y", "y\n", true},
      {"answer_a", "a\n", true},
      {"answer_y_trailing_blanks", "y  \n", true},
      {"answer_y_tab_and_crlf", "y \t\r\n", true},
      {"answer_a_trailing_blank", "a \n", true},
      {"answer_y_without_line_end", "y", true},
      {"answer_n", "n\n", false},
      {"answer_empty_line", "\n", false},
      {"answer_end_of_input", "", false},
      {"answer_upper_y", "Y\n", false},
      {"answer_upper_a", "A\n", false},
      {"answer_leading_blank", " y\n", false},
      {"answer_yes", "yes\n", false},
  };
  for (const auto &a : answers) {
    // Both outcomes end with status 0. Declining is told from accepting by the message and by the
    // file, which is expected to change in the accepted cases only.
    Case c(a.name, {"-e", "10 4d -> 4e", "t.bin"}, {kMz},
           k10 + kAsk + (a.accepted ? k10Written + replaced(1) : kSkipped + kNoneReplaced), 0);
    c.withinput(a.input);
    if (a.accepted) c.file("t.bin", kMz4e);
    v.push_back(c);
  }

  const std::vector<std::string> three = {"-e", "10 4d -> 4e", "-e",   "11 5a -> 5b",
                                          "-e", "12 90 -> 91", "t.bin"};
  const std::string l11 = listed(2, "00000011: 5a", "5b"), l12 = listed(3, "00000012: 90", "91");
  // "n" settles the first group alone; "a" accepts the second and removes the prompt from the
  // third. That is why there is no question after the third listing and the count is 2.
  v.push_back(Case("answer_a_accepts_this_and_every_later_group", three, {kMz},
                   k10 + kAsk + kSkipped + l11 + kAsk + "00000011 5A ==> 5B\n" + l12 +
                       "00000012 90 ==> 91\n" + replaced(2),
                   0)
                  .withinput("n\na\n")
                  .file("t.bin", put(kMzBytes, 0x11, "\x5b\x91")));
  // The input offers three refusals. They must go unread, as -f asks no question.
  const std::vector<std::string> forced = cat({"-f"}, three);
  v.push_back(Case("f_lists_every_group_and_asks_none", forced, {kMz},
                   k10 + k10Written + l11 + "00000011 5A ==> 5B\n" + l12 + "00000012 90 ==> 91\n" +
                       replaced(3),
                   0)
                  .withinput("n\nn\nn\n")
                  .file("t.bin", put(kMzBytes, 0x10, "\x4e\x5b\x91")));

  // A whole line answers one prompt, however long: what follows the first 254 bytes must not
  // answer the next one. The input is larger than a pipe holds.
  const std::vector<std::string> two = {"-e", "10 4d -> 4e", "-e", "11 5a -> 5b", "t.bin"};
  // The answer is 254 times x, then y, then 100000 blanks. If the rest of the line were taken as
  // the next answer, it would read as "y" with trailing blanks and accept the second group.
  v.push_back(Case("long_answer_declines_one_group_only", two, {kMz},
                   k10 + kAsk + kSkipped + l11 + kAsk + kSkipped + kNoneReplaced, 0)
                  .withinput(std::string(254, 'x') + "y" + std::string(100000, ' ') + "\nn\n"));
  // The counterpart: blanks after "y" are cut however many there are, and the second line is still
  // there for the second prompt.
  v.push_back(Case("long_answer_with_blanks_accepts_one_group_only", two, {kMz},
                   k10 + kAsk + k10Written + l11 + kAsk + "00000011 5A ==> 5B\n" + replaced(2), 0)
                  .withinput("y" + std::string(100000, ' ') + "\ny\n")
                  .file("t.bin", kMz4e5b));

  // ---- Writing in place ----------------------------------------------------------------------
  const std::string l1045 = listed(1, "00000010: 4d 5a", "4e 5b");
  // A byte that already has its new value counts as done, not as a mismatch, so repeating a patch
  // succeeds with status 0 and writes nothing.
  v.push_back(Case("second_run_finds_everything_replaced",
                   {"-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"}, {tbin(kMz4e5b)},
                   l1045 + "00000010 4E (already replaced)\n00000011 5B (already replaced)\n" +
                       kNoneReplaced,
                   0));
  // Judged byte by byte: the one at 0x10 is already 4e and is passed over, the one at 0x11 is
  // written, and the count is 1.
  v.push_back(Case("run_after_a_partial_one_writes_the_rest",
                   {"-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"}, {tbin(kMz4e)},
                   l1045 + "00000010 4E (already replaced)\n00000011 5A ==> 5B\n" + replaced(1), 0)
                  .file("t.bin", kMz4e5b));
  // -R swaps the direction of the writes, while the listing still shows the patch as it was typed,
  // old values first.
  v.push_back(Case("restore_after_replacement", {"-R", "-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"},
                   {tbin(kMz4e5b)},
                   l1045 + "00000010 4E ==> 4D\n00000011 5B ==> 5A\n" + restored(2), 0)
                  .file("t.bin", kMzBytes));
  v.push_back(Case("restore_of_never_replaced_file",
                   {"-R", "-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"}, {kMz},
                   l1045 + "00000010 4D (already restored)\n00000011 5A (already restored)\n" +
                       "No restored data\n",
                   0));
  // The three values have widths 2, 2 and 4 and go to offsets 0, 2 and 4, so 8 bytes are counted.
  // Words are stored low byte first: a3b3c3d3 lands as d3 c3 b3 a3.
  v.push_back(Case("byte_count_counts_bytes",
                   {"-f", "-e", "0 0100 0302 07060504 -> 1111 2222 a3b3c3d3", "t.bin"}, {kMz},
                   listed(1, "00000000: 0100 0302 07060504", "1111 2222 a3b3c3d3") +
                       "00000000 0100 ==> 1111\n00000002 0302 ==> 2222\n"
                       "00000004 07060504 ==> A3B3C3D3\n" +
                       replaced(8),
                   0)
                  .file("t.bin", put(kMzBytes, 0, "\x11\x11\x22\x22\xd3\xc3\xb3\xa3")));
  // The width is that of the old value: 4d is one byte, so of 1234 only 34 is listed and written.
  v.push_back(Case("wide_new_value_writes_its_low_byte", {"-f", "-e", "10 4d -> 1234", "t.bin"},
                   {kMz}, listed(1, "00000010: 4d", "34") + "00000010 4D ==> 34\n" + replaced(1), 0)
                  .file("t.bin", put(kMzBytes, 0x10, "\x34")));
  // Follows from the case before: the comparison must use the cut value 34. Against 1234 the byte
  // would look like a mismatch.
  v.push_back(Case(
      "wide_new_value_is_already_replaced_next_time", {"-f", "-e", "10 4d -> 1234", "t.bin"},
      {tbin(put(kMzBytes, 0x10, "\x34"))},
      listed(1, "00000010: 4d", "34") + "00000010 34 (already replaced)\n" + kNoneReplaced, 0));
  const std::vector<std::string> chained = {"-f", "-e",          "10 4d -> 34",
                                            "-e", "10 34 -> 56", "t.bin"};
  const std::string chain1 = listed(1, "00000010: 4d", "34") + "00000010 4D ==> 34\n";
  const std::string chain2 = listed(2, "00000010: 34", "56");
  // The second entry expects 34, which is in the file only because the first was written before it
  // was checked. Both writes count although they hit one offset.
  v.push_back(Case("chained_entries_in_place_see_earlier_writes", chained, {kMz},
                   chain1 + chain2 + "00000010 34 ==> 56\n" + replaced(2), 0)
                  .file("t.bin", put(kMzBytes, 0x10, "\x56")));

  // ---- Mismatch and rollback in place --------------------------------------------------------
  // Nothing written before the mismatch, the entry before it already done: nothing to put back.
  v.push_back(Case("mismatch_before_any_write_has_nothing_to_put_back",
                   {"-f", "-e", "10 4d 00 -> 4d 01", "t.bin"}, {kMz},
                   listed(1, "00000010: 4d 00", "4d 01") + "00000010 4D (already replaced)\n" +
                       "00000011 5A **NG** ( != 00) No change\n",
                   1));
  // Offset 2 holds 02 03, read as 0302. Two separate groups were written before the mismatch, and
  // both must be undone.
  v.push_back(Case(
      "mismatch_in_third_group_puts_both_earlier_back",
      {"-f", "-e", "0 00 -> a0", "-e", "1 01 -> a1", "-e", "2 ffff -> 1234", "t.bin"}, {kMz},
      listed(1, "00000000: 00", "a0") + "00000000 00 ==> A0\n" + listed(2, "00000001: 01", "a1") +
          "00000001 01 ==> A1\n" + listed(3, "00000002: ffff", "1234") +
          "00000002 0302 **NG** ( != ffff) No change\nBack to original ...\n",
      1));
  // Offset 0x10 went from 4d to 34 to 56. Undoing in the order of writing would put back 4d and
  // then 34; the file must end with 4d.
  v.push_back(Case("rollback_gives_overlapping_entries_their_first_bytes",
                   {"-f", "-e", "10 4d -> 34", "-e", "10 34 -> 56", "-e", "11 00 -> 01", "t.bin"},
                   {kMz},
                   chain1 + chain2 + "00000010 34 ==> 56\n" + listed(3, "00000011: 00", "01") +
                       "00000011 5A **NG** ( != 00) No change\nBack to original ...\n",
                   1));

  // ---- Source failures: the entry is skipped, the run goes on, the status is 1 ---------------
  const std::vector<std::string> pastend = {"-f", "-e",          "14 00 -> 01",
                                            "-e", "10 4d -> 4e", "t.bin"};
  const std::string pastendlisting =
      listed(1, "00000014: 00", "01") + "read error\n" + listed(2, "00000010: 4d", "4e");
  // The file has 20 bytes, so 0x14 is one past its last. The status tells of the skipped entry
  // although the second group was written.
  v.push_back(Case("entry_past_end_is_skipped_and_fails_the_run", pastend, {kMz},
                   pastendlisting + k10Written + replaced(1), 1)
                  .file("t.bin", kMz4e));
  // A skipped entry does not stop the exchange: the patched copy takes the file's place and the
  // old content is kept as t.bin.org.
  v.push_back(Case("entry_past_end_with_backup_still_exchanges", cat({"-B"}, pastend), {kMz},
                   pastendlisting + kCopy + k10Written + replaced(1), 1)
                  .file("t.bin", kMz4e)
                  .file("t.bin.org", kMzBytes));
  // The two-byte value needs offsets 0x13 and 0x14, and the second does not exist. Half a value
  // must not be compared or written.
  v.push_back(Case("entry_across_end_alone_writes_nothing",
                   {"-f", "-e", "13 0000 -> 0101", "t.bin"}, {kMz},
                   listed(1, "00000013: 0000", "0101") + "read error\n" + kNoneReplaced, 1));
  // Standard input is a pipe here, and a pipe has no position to move to, so the entry is skipped
  // before anything is read.
  v.push_back(Case("unseekable_file_is_skipped_and_fails_the_run",
                   {"-f", "-e", "0 61 -> 62", "/dev/stdin"}, {},
                   listed(1, "00000000: 61", "62") + "seek error\n" + kNoneReplaced, 1)
                  .withinput("ab"));
  // A file that cannot be measured or positioned: a pipe is searched by reading it to its end,
  // once; a character device is read only where a seek lands as asked.
  v.push_back(Case("pipe_is_searched_to_its_end", {"-e", "ffffffff de ad ->", "/dev/stdin"}, {},
                   "00000002: de ad\n00000006: de ad\n", 0)
                  .withinput("xx\xde\xadyy\xde\xad"));
  // Two searches would need two passes, and the bytes of a pipe are gone after the first. The run
  // is refused before any hit is printed.
  v.push_back(Case("pipe_is_searched_for_one_sequence_only",
                   {"-e", "ffffffff de ad ->", "-e", "ffffffff 78 ->", "/dev/stdin"}, {},
                   "/dev/stdin: can be read only once: one search patch string at most\n", 1)
                  .withinput("xx\xde\xad"));
  // The device gives no size and its zeros have no end, so a search by reading would not finish.
  v.push_back(Case("search_of_a_device_without_size_is_refused",
                   {"-e", "ffffffff de ad ->", "/dev/zero"}, {},
                   "/dev/zero: size cannot be measured\n", 1));
  // Offset 0x10 would read as 00 and look like a match. The case demands a seek error, because the
  // position asked for was not the one reached.
  v.push_back(Case("device_that_ignores_positions_is_not_read_as_if_it_did",
                   {"-e", "10 00 ->", "/dev/zero"}, {}, "00000010 seek error\n", 1));
  v.push_back(Case("device_that_ignores_positions_is_not_written",
                   {"-f", "-e", "10 00 -> 01", "/dev/zero"}, {},
                   listed(1, "00000010: 00", "01") + "seek error\n" + kNoneReplaced, 1));
  // The folder starts out empty and must stay so: a work copy made before the file was opened
  // would show up as a new name.
  v.push_back(Case("missing_file_makes_no_work_copy", {"-B", "-f", "-e", "0 00 -> 01", "none.bin"},
                   {}, "none.bin: No such file or directory\n", 1));
  // Run as an ordinary user because root could open the 0444 file for writing.
  v.push_back(Case("read_only_file_cannot_be_edited_in_place", {"-f", "-e", "10 4d -> 4e", "t.bin"},
                   {withmode(kMz, 0444)}, "t.bin: Permission denied\n", 1)
                  .asuser());

  // ---- Target write failures in place (a file size limit below the entry) --------------------
  // The file holds 32 bytes; writes from offset 16 on fail with EFBIG.
  const std::string l4 = listed(1, "00000004: 04", "44") + "00000004 04 ==> 44\n";
  // Ends without a line end: the write error is reported on the same line, right behind the value
  // that could not be written.
  const std::string l16 = listed(2, "00000010: 10", "50") + "00000010 10 ==> 50";
  v.push_back(Case("failed_write_puts_back_what_was_written",
                   {"-f", "-e", "4 04 -> 44", "-e", "10 10 -> 50", "t.bin"}, {tbin(k32)},
                   l4 + l16 + "write error. file (t.bin)\nBack to original ...\n", 1)
                  .limitfsize(16));
  // Same expected output as with the signal ignored beforehand. Here SIGXFSZ has its default
  // action at the start, so the run would die by signal if the tool did nothing about it.
  v.push_back(Case("size_limit_signal_does_not_stop_the_tool",
                   {"-f", "-e", "4 04 -> 44", "-e", "10 10 -> 50", "t.bin"}, {tbin(k32)},
                   l4 + l16 + "write error. file (t.bin)\nBack to original ...\n", 1)
                  .limitfsize(16, false));
  // The value covers offsets 0x0e to 0x11 and the limit is 16, so two bytes can land before the
  // write falls short. Those two must be put back although the value as a whole failed.
  v.push_back(Case("partial_write_puts_back_the_bytes_that_landed",
                   {"-f", "-e", "e 11100f0e -> aabbccdd", "t.bin"}, {tbin(k32)},
                   listed(1, "0000000E: 11100f0e", "aabbccdd") +
                       "0000000E 11100F0E ==> AABBCCDDwrite error. file (t.bin)\n"
                       "Back to original ...\n",
                   1)
                  .limitfsize(16));
  // Nothing landed, so the message about going back to the original must be missing too.
  v.push_back(
      Case("failed_first_write_has_nothing_to_put_back", {"-f", "-e", "10 10 -> 50", "t.bin"},
           {tbin(k32)},
           listed(1, "00000010: 10", "50") + "00000010 10 ==> 50write error. file (t.bin)\n", 1)
          .limitfsize(16));

  // ---- Work copy and backup (-B) -------------------------------------------------------------
  v.push_back(Case("backup_run_keeps_the_file_as_org", {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz}, k10 + kCopy + k10Written + replaced(1), 0)
                  .file("t.bin", kMz4e)
                  .file("t.bin.org", kMzBytes)
                  .mode("t.bin.org", 0644));
  // The backup is that of the latest run: t.bin.org is replaced by the file as it stood before
  // this run, with 4e at 0x10, and the older pristine backup is given up.
  v.push_back(
      Case("second_backup_run_keeps_the_file_before_it", {"-B", "-f", "-e", "11 5a -> 5b", "t.bin"},
           {tbin(kMz4e), {"t.bin.org", kMzBytes}},
           listed(1, "00000011: 5a", "5b") + kCopy + "00000011 5A ==> 5B\n" + replaced(1), 0)
          .file("t.bin", kMz4e5b)
          .file("t.bin.org", kMz4e));
  // Without a write there is no exchange, so the earlier backup survives. Its text differs from
  // the file's bytes, which makes a needless overwrite visible.
  v.push_back(Case("backup_run_with_all_done_leaves_earlier_org",
                   {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {tbin(kMz4e), {"t.bin.org", kEarlier}},
                   k10 + "00000010 4E (already replaced)\n" + kNoneReplaced, 0));
  v.push_back(Case("backup_run_declined_leaves_earlier_org", {"-B", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz, {"t.bin.org", kEarlier}}, k10 + kAsk + kSkipped + kNoneReplaced, 0)
                  .withinput("n\n"));
  // No input is given, so the prompt meets the end of /dev/null and the group is skipped. The
  // stale work copy goes away even though no copy was made in this run.
  v.push_back(Case("backup_run_at_end_of_input_removes_existing_work_copy",
                   {"-B", "-e", "10 4d -> 4e", "t.bin"}, {kMz, {"t.bin.new", "stale"}},
                   k10 + kAsk + kSkipped + kNoneReplaced, 0)
                  .gone("t.bin.new"));
  // The stale copy has 40 bytes and the file 20. If it were not emptied first, 20 old bytes would
  // remain at the end of the new t.bin.
  v.push_back(Case("backup_run_empties_existing_work_copy_first",
                   {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz, {"t.bin.new", std::string(40, 'w')}},
                   k10 + kCopy + k10Written + replaced(1), 0)
                  .file("t.bin", kMz4e)
                  .file("t.bin.org", kMzBytes)
                  .gone("t.bin.new"));
  // Writes went to the work copy, so there is nothing to undo in the file and no message about it.
  // The copy must be gone afterwards, as the case does not list it.
  v.push_back(Case("backup_mismatch_after_write_leaves_file_and_org",
                   {"-B", "-f", "-e", "10 4d -> 4e", "-e", "11 00 -> 01", "t.bin"},
                   {kMz, {"t.bin.org", kEarlier}},
                   k10 + kCopy + k10Written + listed(2, "00000011: 00", "01") +
                       "00000011 5A **NG** ( != 00) No change\n",
                   1));
  // The copy is announced only when a first write is due, so a mismatch before that prints no copy
  // message.
  v.push_back(Case("backup_mismatch_first_writes_nothing",
                   {"-B", "-f", "-e", "10 11 -> 12", "t.bin"}, {kMz},
                   listed(1, "00000010: 11", "12") + "00000010 4D **NG** ( != 11) No change\n", 1));
  // The same entries succeed when edited in place. With -B the old values are read from the
  // original file, which still holds 4d at 0x10 when the second entry expects 34.
  v.push_back(Case("chained_entries_with_backup_read_the_unchanged_file", cat({"-B"}, chained),
                   {kMz},
                   listed(1, "00000010: 4d", "34") + kCopy + "00000010 4D ==> 34\n" + chain2 +
                       "00000010 4D **NG** ( != 34) No change\n",
                   1));
  // A restore keeps the file it replaces under another name, t.bin.p-new, so the t.bin.org of an
  // earlier run is left as it was.
  v.push_back(Case("backup_restore_keeps_the_patched_file_as_p_new",
                   {"-B", "-R", "-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"},
                   {tbin(kMz4e5b), {"t.bin.org", kEarlier}},
                   l1045 + kCopy + "00000010 4E ==> 4D\n00000011 5B ==> 5A\n" + restored(2), 0)
                  .file("t.bin", kMzBytes)
                  .file("t.bin.p-new", kMz4e5b));
  // The first group is already done and triggers no copy. The message appears before the second
  // group's write and is not repeated for the third.
  v.push_back(Case("copy_is_announced_once_before_the_first_write", cat({"-B"}, forced),
                   {tbin(kMz4e)},
                   k10 + "00000010 4E (already replaced)\n" + l11 + kCopy + "00000011 5A ==> 5B\n" +
                       l12 + "00000012 90 ==> 91\n" + replaced(2),
                   0)
                  .file("t.bin", put(kMz4e5b, 0x12, "\x91"))
                  .file("t.bin.org", kMz4e));

  // The work copy takes the file's place, so it gets exactly the file's mode.
  for (mode_t m : {0600, 0755, 0666}) {
    // 0666 is the telling one: the run's umask of 022 would turn it into 0644 if the mode were
    // left to file creation.
    v.push_back(Case("backup_keeps_mode_" + octal(m), {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                     {withmode(kMz, m)}, k10 + kCopy + k10Written + replaced(1), 0)
                    .file("t.bin", kMz4e)
                    .mode("t.bin", m)
                    .file("t.bin.org", kMzBytes)
                    .mode("t.bin.org", m));
  }
  // The stale copy is open to everybody with 0666. Were its mode kept, a private 0600 file would
  // become readable and writable for others after the exchange.
  v.push_back(Case("backup_keeps_mode_over_existing_work_copy",
                   {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {withmode(kMz, 0600), withmode({"t.bin.new", "stale"}, 0666)},
                   k10 + kCopy + k10Written + replaced(1), 0)
                  .file("t.bin", kMz4e)
                  .mode("t.bin", 0600)
                  .file("t.bin.org", kMzBytes)
                  .mode("t.bin.org", 0600)
                  .gone("t.bin.new"));

  // What stands under the work copy's name and cannot be the work copy.
  v.push_back(Case("work_copy_name_is_a_link", {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz, {"other.bin", "other"}, symlinkto("t.bin.new", "other.bin")},
                   "t.bin.new: Too many levels of symbolic links\n", 1));
  // Following the link would create a file called "nowhere" in the folder; the expected folder has
  // no such name.
  v.push_back(Case("work_copy_name_is_a_dangling_link", {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz, symlinkto("t.bin.new", "nowhere")},
                   "t.bin.new: Too many levels of symbolic links\n", 1));
  // Refused at once with nothing listed, and the directory must still stand there with its mode
  // afterwards.
  v.push_back(Case("work_copy_name_is_a_directory", {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz, folder("t.bin.new")}, "t.bin.new: Is a directory\n", 1));
  v.push_back(Case("work_copy_in_read_only_folder", {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {kMz}, "t.bin.new: Permission denied\n", 1)
                  .readonlyfolder());
  // Copying the 32 bytes already fails at the limit of 16, before any patching. The half-made
  // t.bin.new must be removed and the file stays whole.
  v.push_back(
      Case("copy_beyond_size_limit_drops_the_work_copy", {"-B", "-f", "-e", "4 04 -> 44", "t.bin"},
           {tbin(k32)},
           listed(1, "00000004: 04", "44") + "Copy backup file ...Write error. file (t.bin.new)\n",
           1)
          .limitfsize(16));

  // The exchange fails on a directory at the backup name: the file keeps its old content, the
  // patched content stays under the work copy's name.
  v.push_back(Case("exchange_blocked_by_directory_at_org",
                   {"-B", "-f", "-e", "10 4d -> 4e", "t.bin"}, {kMz, folder("t.bin.org")},
                   k10 + kCopy + k10Written + replaced(1) + "Rename t.bin.new ==> t.bin error\n", 1)
                  .file("t.bin.new", kMz4e));
  // In a restore the work copy is called t.bin.p-org. It is left with the restored bytes, while
  // t.bin keeps the patched ones.
  v.push_back(Case("exchange_blocked_by_directory_at_p_new",
                   {"-B", "-R", "-f", "-e", "10 4d -> 4e", "t.bin"},
                   {tbin(kMz4e), folder("t.bin.p-new")},
                   k10 + kCopy + "00000010 4E ==> 4D\n" + restored(1) +
                       "Rename t.bin.p-org ==> t.bin error\n",
                   1)
                  .file("t.bin.p-org", kMzBytes));

  // ---- Standard error closed: the edit goes on as if it were read ----------------------------
  v.push_back(Case("closed_error_pipe_with_prompts", two, {kMz}, "", 0)
                  .withinput("y\ny\n")
                  .closederr()
                  .file("t.bin", kMz4e5b));
  v.push_back(Case("closed_error_pipe_with_backup",
                   {"-B", "-f", "-e", "10 4d 5a -> 4e 5b", "t.bin"}, {kMz}, "", 0)
                  .closederr()
                  .file("t.bin", kMz4e5b)
                  .file("t.bin.org", kMzBytes));
  // No message can be checked here, so the status and the untouched file have to show that the
  // mismatch was noticed and the first write undone.
  v.push_back(Case("closed_error_pipe_with_rollback",
                   {"-f", "-e", "10 4d -> 4e", "-e", "11 00 -> 01", "t.bin"}, {kMz}, "", 1)
                  .closederr());

  // ---- Search and patch ----------------------------------------------------------------------
  const std::vector<std::string> mz = {"-e", "ffffffff 4d 5a -> 4e 5b", "t.bin"};
  // Each occurrence becomes a group of its own, numbered in the order of its offset, and carries
  // the search mark in its header.
  const std::string at1 = listed(1, "00000001: 4d 5a", "4e 5b", true),
                    at4 = listed(2, "00000004: 4d 5a", "4e 5b", true),
                    at7 = listed(3, "00000007: 4d 5a", "4e 5b", true);
  const std::string w1 = "00000001 4D ==> 4E\n00000002 5A ==> 5B\n",
                    w4 = "00000004 4D ==> 4E\n00000005 5A ==> 5B\n",
                    w7 = "00000007 4D ==> 4E\n00000008 5A ==> 5B\n";
  const std::string all = put(put(put(kThreeMz, 1, "\x4e\x5b"), 4, "\x4e\x5b"), 7, "\x4e\x5b");
  // "y", "n", "y" write offsets 1 and 7 and leave 4, so four bytes are counted.
  v.push_back(Case("search_groups_are_confirmed_one_by_one", mz, {tbin(kThreeMz)},
                   at1 + kAsk + w1 + at4 + kAsk + kSkipped + at7 + kAsk + w7 + replaced(4), 0)
                  .withinput("y\nn\ny\n")
                  .file("t.bin", put(put(kThreeMz, 1, "\x4e\x5b"), 7, "\x4e\x5b")));
  v.push_back(Case("search_answer_a_lists_later_occurrences", mz, {tbin(kThreeMz)},
                   at1 + kAsk + w1 + at4 + w4 + at7 + w7 + replaced(6), 0)
                  .withinput("a\n")
                  .file("t.bin", all));
  const std::vector<std::string> mzf = cat({"-f"}, mz), mzfa = cat({"-f", "-a"}, mz);
  // Without prompts a search stops at its first occurrence; the other two are not even listed. -a
  // lifts that.
  v.push_back(Case("search_f_edits_the_first_occurrence_only", mzf, {tbin(kThreeMz)},
                   at1 + w1 + replaced(2), 0)
                  .file("t.bin", put(kThreeMz, 1, "\x4e\x5b")));
  v.push_back(Case("search_f_a_edits_every_occurrence", mzfa, {tbin(kThreeMz)},
                   at1 + w1 + at4 + w4 + at7 + w7 + replaced(6), 0)
                  .file("t.bin", all));
  // The occurrence at 4 still has its old bytes, so there are two places to restore and not three.
  const std::string halfdone = put(put(kThreeMz, 1, "\x4e\x5b"), 7, "\x4e\x5b");
  // The search runs for 4e 5b, the values to be taken back. The place at offset 7 is therefore
  // group 2, and the result is the file with three untouched occurrences.
  v.push_back(Case("search_restore_looks_for_the_new_values", cat({"-R"}, mzfa), {tbin(halfdone)},
                   at1 + "00000001 4E ==> 4D\n00000002 5B ==> 5A\n" +
                       listed(2, "00000007: 4d 5a", "4e 5b", true) +
                       "00000007 4E ==> 4D\n00000008 5B ==> 5A\n" + restored(4),
                   0)
                  .file("t.bin", kThreeMz));
  // The search has no hit and produces neither listing nor failure, but it keeps its number: the
  // next group is still shown as 2.
  v.push_back(Case("search_found_nowhere_is_never_listed",
                   {"-e", "ffffffff 11 22 -> 33 44", "-e", "0 ab -> ac", "t.bin"}, {tbin(kThreeMz)},
                   listed(2, "00000000: ab", "ac") + kAsk + "00000000 AB ==> AC\n" + replaced(1), 0)
                  .withinput("y\n")
                  .file("t.bin", put(kThreeMz, 0, "\xac")));
}

// Builds the full list in a fixed order. The helpers and constants above give the expected text;
// the traces are written out in full so that a change in their layout shows.
std::vector<Case> cases() {
  std::vector<Case> v;

  // ---- Verify report -----------------------------------------------------------------------
  v.push_back(Case("worked_bytes_ok", {"-e", "10 4d 5a ->", "t.bin"}, {kMz}, kOk10 + kOk11, 0));
  // A four-digit word is a two-byte value stored low byte first, so 5a4d matches the bytes 4d 5a
  // at 0x10.
  v.push_back(
      Case("worked_word_ok", {"-e", "10 5a4d ->", "t.bin"}, {kMz}, "00000010 5A4D [OK]\n", 0));
  v.push_back(Case("worked_word_in_wrong_order_is_ng", {"-e", "10 4d5a ->", "t.bin"}, {kMz},
                   "00000010 5A4D **NG** ( != 4D5A)\n", 1));
  // Eight digits make a four-byte value: the bytes 4d 5a 90 00 read as 00905a4d.
  v.push_back(Case("worked_long_ok", {"-e", "10 00905a4d ->", "t.bin"}, {kMz},
                   "00000010 00905A4D [OK]\n", 0));
  // The status is the number of mismatches: three of the four entries differ, one matches. Each
  // line shows found and expected values in the entry's own width.
  v.push_back(Case(
      "ng_lines_of_each_size_and_their_count",
      {"-e", "10 ab ->", "-e", "10 4d5b ->", "-e", "10 12345678 ->", "-e", "11 5a ->", "t.bin"},
      {kMz},
      "00000010 4D **NG** ( != AB)\n"
      "00000010 5A4D **NG** ( != 4D5B)\n"
      "00000010 00905A4D **NG** ( != 12345678)\n" +
          kOk11,
      3));
  // An exit status has eight bits, so 300 would reach the caller as 44 and 256 as 0, which means
  // success. Hence the cap.
  v.push_back(Case("status_is_capped_at_255", {"-e", repeat("0 ff ->;", 300), "t.bin"}, {kMz},
                   repeat("00000000 00 **NG** ( != FF)\n", 300), 255));
  v.push_back(Case("same_offset_twice_is_judged_twice",
                   {"-e", "10 4d ->", "-e", "10 4e ->", "t.bin"}, {kMz},
                   kOk10 + "00000010 4D **NG** ( != 4E)\n", 1));
  // A check has no new values, so under -R the expected value is zero. The byte at 0x13 is 00 and
  // passes although the patch says ff.
  v.push_back(Case("restore_expects_zero", {"-R", "-e", "13 ff ->;10 4d5a ->", "t.bin"}, {kMz},
                   "00000013 00 [OK]\n00000010 5A4D **NG** ( != 0000)\n", 1));
  // -1 as a byte is FF, the value at 0x0f. "-0001" has five characters and is taken as a four-byte
  // value, FFFFFFFF, against the bytes fe ff 4d 5a. Two of the four entries differ.
  v.push_back(Case("negative_values_compare_by_low_bytes",
                   {"-e", "f -1 ->;e -2 ->;e -1 ->;e -0001 ->", "t.bin"}, {kMz},
                   "0000000F FF [OK]\n"
                   "0000000E FE [OK]\n"
                   "0000000E FE **NG** ( != FF)\n"
                   "0000000E 5A4DFFFE **NG** ( != FFFFFFFF)\n",
                   2));

  // ---- Read and seek failures --------------------------------------------------------------
  v.push_back(Case("read_error_at_end_of_file", {"-e", "14 00 ->", "t.bin"}, {kMz},
                   "00000014 read error\n", 1));
  v.push_back(Case("read_error_past_end_of_file", {"-e", "100 00 ->", "t.bin"}, {kMz},
                   "00000100 read error\n", 1));
  v.push_back(Case("read_error_word_across_end", {"-e", "13 0000 ->", "t.bin"}, {kMz},
                   "00000013 read error\n", 1));
  v.push_back(Case("read_error_long_across_end", {"-e", "12 00000000 ->", "t.bin"}, {kMz},
                   "00000012 read error\n", 1));
  v.push_back(Case("read_error_in_empty_file", {"-e", "0 00 ->", "e.bin"}, {kEmpty},
                   "00000000 read error\n", 1));
  // The read error ends the check, so the two entries after it print nothing. The status is 2: one
  // mismatch and one failure.
  v.push_back(Case("failure_stops_walk_and_counts_once",
                   {"-e", "10 4e ->;14 00 ->;11 5a ->;11 5b ->", "t.bin"}, {kMz},
                   "00000010 4D **NG** ( != 4E)\n00000014 read error\n", 2));
  // The offset has its top bit set. It must be treated as a large position past the end, not as a
  // negative one, which would show up as a seek error.
  v.push_back(Case("offset_80000000_is_a_read_error", {"-e", "80000000 00 ->", "t.bin"}, {kMz},
                   "80000000 read error\n", 1));
  // The largest 32-bit offset below ffffffff, the address that asks for a search.
  v.push_back(Case("offset_fffffffe_is_a_read_error", {"-e", "fffffffe 01 ->", "t.bin"}, {kMz},
                   "FFFFFFFE read error\n", 1));
  // The word at 7fffffff has its second byte at 80000000, so one value straddles the 2 GiB
  // boundary. The file ends at 80000001, which makes the last entry a read error.
  v.push_back(Case("offsets_across_2g_are_reached",
                   {"-e", "7ffffffe 11 4342 44 ->", "-e", "80000002 00 ->", "big.bin"},
                   {{"big.bin", "\x11\x42\x43\x44", 0x7ffffffe}},
                   "7FFFFFFE 11 [OK]\n7FFFFFFF 4342 [OK]\n80000001 44 [OK]\n80000002 read error\n",
                   1));
  // The three bytes lie at fffffffc to fffffffe, and the word at fffffffd covers the last two of
  // them.
  v.push_back(Case("offsets_below_4g_are_reached",
                   {"-e", "fffffffc 11 22 33 ->", "-e", "fffffffd 3322 ->", "big.bin"},
                   {{"big.bin", "\x11\x22\x33", 0xfffffffc}},
                   "FFFFFFFC 11 [OK]\nFFFFFFFD 22 [OK]\nFFFFFFFE 33 [OK]\nFFFFFFFD 3322 [OK]\n",
                   0));
  // One line for two entries: a failed seek ends the check just as a failed read does.
  v.push_back(Case("seek_error_on_a_pipe", {"-e", "0 61 ->;1 62 ->", "/dev/stdin"}, {},
                   "00000000 seek error\n", 1)
                  .withinput("ab"));
  v.push_back(Case("missing_file_in_verify", {"-e", "0 00 ->", "none.bin"}, {},
                   "none.bin: No such file or directory\n", 1));
  v.push_back(Case("missing_file_in_search", {"-e", "ffffffff 00 ->", "none.bin"}, {},
                   "none.bin: No such file or directory\n", 1));
  // A dry run asks nothing, so its patch may come from standard input without -f.
  v.push_back(Case("dry_run_takes_its_patch_from_standard_input", {"-n", "-r", "-", "t.bin"}, {kMz},
                   listed(1, "00000010: 4d", "4e") + "00000010 4D ==> 4E\n" +
                       "Dry run, nothing written: 1 to replace (byte count 1), 0 already "
                       "replaced, 0 mismatched, 0 unreadable, 0 not found\n",
                   0)
                  .withinput("10 4d -> 4e\n"));
  // Patch files combined in one run are one patch: a place two of them change two ways is named,
  // and the edit writes nothing; the same change from both is no conflict.
  {
    // Groups are numbered on through the files: a.pat holds groups 1 and 2, b.pat groups 3 and 4.
    // Both want 4e at 0x10, but at 0x11 one wants 5b and the other 5c.
    const Fixture a{"a.pat", "10 4d -> 4e\n11 5a -> 5b\n"},
        b{"b.pat", "11 5a -> 5c\n10 4d -> 4e\n"};
    const std::string named = "00000011: group 3 of b.pat conflicts with group 2 of a.pat\n";
    v.push_back(Case("combined_patches_that_conflict_write_nothing",
                     {"-f", "-r", "a.pat", "-r", "b.pat", "t.bin"}, {kMz, a, b},
                     named + "The patch files conflict: nothing written\n", 1));
    // The dry run plays the groups through in order, so group 3 meets the 5B that group 2 would
    // have written and group 4 finds its change already made. The status is 3 here, while the
    // refused edit gives 1.
    v.push_back(Case("combined_patches_that_conflict_do_not_apply",
                     {"-n", "-r", "a.pat", "-r", "b.pat", "t.bin"}, {kMz, a, b},
                     named + listed(1, "00000010: 4d", "4e") + "00000010 4D ==> 4E\n" +
                         listed(2, "00000011: 5a", "5b") + "00000011 5A ==> 5B\n" +
                         listed(3, "00000011: 5a", "5c") + "00000011 5B **NG** ( != 5a)\n" +
                         listed(4, "00000010: 4d", "4e") + "00000010 4E (already replaced)\n" +
                         "Dry run, nothing written: 2 to replace (byte count 2), 1 already "
                         "replaced, 1 mismatched, 0 unreadable, 0 not found\n",
                     3));
    // Giving the same file twice makes the repeated groups find their work done, so two bytes are
    // counted and not four.
    v.push_back(Case("combined_patches_that_agree_apply",
                     {"-f", "-r", "a.pat", "-r", "a.pat", "t.bin"}, {kMz, a},
                     listed(1, "00000010: 4d", "4e") + "00000010 4D ==> 4E\n" +
                         listed(2, "00000011: 5a", "5b") + "00000011 5A ==> 5B\n" +
                         listed(3, "00000010: 4d", "4e") + "00000010 4E (already replaced)\n" +
                         listed(4, "00000011: 5a", "5b") + "00000011 5B (already replaced)\n" +
                         "Replaced byte count : 2\n",
                     0)
                    .file("t.bin", kMz4e5b));
  }
  // Each place is named, however the groups line up: three files in pairs, a search against an
  // offset, a restore, and a later group of the first file against another file's group that
  // agrees with that file's first.
  {
    // Some conflicts are not plain to see. The search for 5a 90 hits 0x11, so it wants 92 at 0x12
    // where o.pat wants 91. r1 and r2 share the new value 4d but differ in the old one, which is
    // what a restore writes. n.pat agrees with the first group of m.pat and contradicts its
    // second.
    const Fixture x{"x.pat", "10 4d -> 4e\n11 5a -> 5b\n"},
        y{"y.pat", "11 5a -> 5c\n12 90 -> 91\n"}, z{"z.pat", "12 90 -> 92\n10 4d -> 4f\n"},
        s{"s.pat", "ffffffff 5a 90 -> 5b 92\n"}, o{"o.pat", "12 90 -> 91\n"},
        r1{"r1.pat", "10 4c -> 4d\n"}, r2{"r2.pat", "10 4b -> 4d\n"},
        m{"m.pat", "11 5a -> 5b\n11 5b -> 5c\n"}, n{"n.pat", "11 5a -> 5b\n"};
    const struct {
      const char *name;
      std::vector<std::string> args;
      std::vector<Fixture> files;
      // The lines that name the conflicts, in the order of the offsets and not of the files.
      std::string named;
    } conflicts[] = {
        {"three_files_in_pairs",
         {"-r", "x.pat", "-r", "y.pat", "-r", "z.pat"},
         {x, y, z},
         "00000010: group 6 of z.pat conflicts with group 1 of x.pat\n"
         "00000011: group 3 of y.pat conflicts with group 2 of x.pat\n"
         "00000012: group 5 of z.pat conflicts with group 4 of y.pat\n"},
        {"search_and_offset",
         {"-r", "s.pat", "-r", "o.pat"},
         {s, o},
         "00000012: group 2 of o.pat conflicts with group 1 of s.pat\n"},
        {"restore",
         {"-R", "-r", "r1.pat", "-r", "r2.pat"},
         {r1, r2},
         "00000010: group 2 of r2.pat conflicts with group 1 of r1.pat\n"},
        {"later_group_of_the_first_file",
         {"-r", "m.pat", "-r", "n.pat"},
         {m, n},
         "00000011: group 3 of n.pat conflicts with group 2 of m.pat\n"},
    };
    for (const auto &c : conflicts) {
      std::vector<std::string> args = {"-f"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back("t.bin");
      std::vector<Fixture> files = c.files;
      // The target file is added here, so the table lists patch files only. No change to it is
      // declared, so it must come out as it was.
      files.insert(files.begin(), kMz);
      v.push_back(Case(std::string("combined_patches_conflict_") + c.name, args, files,
                       c.named + "The patch files conflict: nothing written\n", 1));
    }
  }
  // The traces come before the pass opens the file, in an edit as in a check.
  for (const char *patch : {"0 00 ->", "0 00 -> 01"})
    v.push_back(Case(std::string("missing_file_after_the_traces_") + (patch[7] ? "edit" : "check"),
                     {"-d2", "-e", patch, "none.bin"}, {},
                     std::string("mode:") + (patch[7] ? "2" : "1") +
                         "\n 0 <1,0>00000000 size:1 rdata:00000000 wdata:0000000" +
                         (patch[7] ? "1" : "0") + "\nnone.bin: No such file or directory\n",
                     1));
  // A directory's size reads as the largest offset there is: a search over one would never end.
  v.push_back(
      Case("directory_as_file_in_verify", {"-e", "0 00 ->", "."}, {}, ".: Is a directory\n", 1));
  v.push_back(Case("directory_as_file_in_search", {"-e", "ffffffff 00 ->", "."}, {},
                   ".: Is a directory\n", 1));
  // A pipe has no size, shown as -1. One search entry grows into three, one for each a, and the
  // later hits get new group numbers.
  v.push_back(Case("search_of_unmeasurable_file_reads_it_to_its_end",
                   {"-d2", "-e", "ffffffff 61 ->", "/dev/stdin"}, {},
                   "filesize: -1 ($ffffffff)\n  -- 1--\n"
                   "searched 00000000\n00000000: 61\nsearched 00000001\n00000001: 61\n"
                   "searched 00000002\n00000002: 61\nmode:1\n"
                   " 0 <1,1>00000000 size:1 rdata:00000061 wdata:00000000\n"
                   " 1 <2,10001>00000001 size:1 rdata:00000061 wdata:00000000\n"
                   " 2 <3,10002>00000002 size:1 rdata:00000061 wdata:00000000\n",
                   0)
                  .withinput("aaa"));
  // -w and -l are accepted and have no effect on the width: "4d" is still compared as one byte.
  v.push_back(Case("width_options_leave_widths_to_the_words",
                   {"-w", "-e", "10 4d ->", "-l", "t.bin"}, {kMz}, kOk10, 0));

  // ---- Nothing to do -----------------------------------------------------------------------
  v.push_back(Case("empty_e_leaves_positional_as_text", {"-e", "", "t.bin"}, {kMz},
                   formaterror("t.bin"), 1));
  // Having nothing to do is no error: the status is 0.
  v.push_back(Case("blank_text_is_no_data", {" \t\r ", "t.bin"}, {kMz}, "No replace data\n", 0));
  // The named file does not exist, yet no complaint appears and the status is 0, so the tool must
  // stop before it opens the file.
  v.push_back(Case("separators_only_is_no_data_and_file_is_not_opened", {";;,;", "none.bin"}, {},
                   "No replace data\n", 0));

  // ---- Usage banner ------------------------------------------------------------------------
  v.push_back(Case("help_shows_banner", {"-h"}, {}, banner("octamend"), 1));
  // The first line comes from getopt, which reports the unknown option itself; the banner follows.
  v.push_back(Case("bad_option_shows_banner", {"-x", "t.bin"}, {kMz},
                   "octamend: invalid option -- 'x'\n" + banner("octamend"), 1));
  v.push_back(Case("missing_argument_shows_banner", {"t.bin", "-e"}, {kMz},
                   "octamend: option requires an argument -- 'e'\n" + banner("octamend"), 1));
  // Without -e the first positional is the patch text and the second the file, which leaves no
  // role for a third.
  v.push_back(Case("third_positional_shows_banner", {"10 4d ->", "t.bin", "z.bin"}, {kMz, kZeros},
                   banner("octamend"), 1));
  // With the text given by -e the positionals are file names, and just one is accepted. A shell
  // pattern that matches two files ends up here.
  v.push_back(Case("wildcard_pair_of_file_names_shows_banner", {"-e", "10 4d ->", "t.bin", "z.bin"},
                   {kMz, kZeros}, banner("octamend"), 1));
  v.push_back(Case("no_file_name_shows_banner", {"-e", "10 4d ->"}, {kMz}, banner("octamend"), 1));
  v.push_back(Case("no_arguments_shows_banner", {}, {}, banner("octamend"), 1));
  // With this variable set, getopt stops at the first word that is not an option. The second "-e"
  // and its text then count as positionals, which makes three of them.
  v.push_back(Case("posixly_correct_makes_later_option_a_file_name",
                   {"-e", "10 4d ->", "t.bin", "-e", "11 5a ->"}, {kMz}, banner("octamend"), 1)
                  .withenv("POSIXLY_CORRECT=1"));
  // getopt quotes argv[0] in full while the banner cuts it to the base name, so the two lines
  // differ on purpose.
  v.push_back(Case("banner_uses_base_name", {"-x"}, {},
                   "/some/dir/octamend: invalid option -- 'x'\n" + banner("octamend"), 1)
                  .as("/some/dir/octamend"));
  v.push_back(Case("banner_keeps_extension", {"-h"}, {}, banner("octamend.exe"), 1)
                  .as("./bin/octamend.exe"));

  // ---- Positional arguments ----------------------------------------------------------------
  v.push_back(Case("e_after_file_name_is_honoured", {"-e", "10 4d ->", "t.bin", "-e", "11 5a ->"},
                   {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("positional_text_then_file", {"10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  // A single positional is read as patch text rather than as a file name, so the message is about
  // its format.
  v.push_back(Case("file_name_alone_is_a_patch_string", {"t.bin"}, {kMz}, formaterror("t.bin"), 1));
  // The patch file gave no entries, so the first positional is still wanted as the text. The note
  // about the file does not affect the status.
  v.push_back(Case("empty_patch_file_leaves_positional_as_text",
                   {"-r", "b.txt", "10 4d ->", "t.bin"}, {kMz, kBlankLines},
                   "No valid data in file (b.txt)\n" + kOk10, 0));
  v.push_back(
      Case("empty_first_positional_then_file", {"", "t.bin"}, {kMz}, "No replace data\n", 0));

  // ---- -d mask -----------------------------------------------------------------------------
  const std::string trace10 = "cnt: 3 |10 4d ->|  exi: 2\n";
  // The mode is -1 because this is the first entry and nothing has fixed yet whether the run
  // checks or replaces.
  const std::string entry10 = "addstr0() mode:-1 str1:10 str2:4d str3:\n";
  v.push_back(Case("d_alone_is_parser_trace", {"-d", "-e", "10 4d ->", "t.bin"}, {kMz},
                   trace10 + kOk10, 0));
  // With the bits of ff set, the parser, entry and table traces come one after another, and the
  // result line follows them.
  v.push_back(Case("d_ff_is_every_trace", {"-dff", "-e", "10 4d ->", "t.bin"}, {kMz},
                   trace10 + entry10 + "mode:1\n" +
                       " 0 <1,0>00000010 size:1 rdata:0000004d wdata:00000000\n" + kOk10,
                   0));
  // 0x14 contains the bit 4, which shows the entry trace. Read as decimal or cut at the x it would
  // give another set of traces.
  v.push_back(
      Case("d_reads_0x_prefix", {"-d0x14", "-e", "10 4d ->", "t.bin"}, {kMz}, entry10 + kOk10, 0));
  v.push_back(
      Case("d_not_hex_stays_1", {"-dzz", "-e", "10 4d ->", "t.bin"}, {kMz}, trace10 + kOk10, 0));
  // The option's argument is optional and must be glued to it. A separate "2" is a positional and
  // gets parsed as patch text.
  v.push_back(Case("d_leaves_separate_word_positional", {"-d", "2", "t.bin"}, {kMz},
                   "cnt: 1 |2|  exi: -1\n" + formaterror("2"), 1));

  // ---- Parser traces and error order -------------------------------------------------------
  v.push_back(Case("parser_trace_keeps_blanks", {"-d", "-e", "  10\t4d  -> ", "t.bin"}, {kMz},
                   "cnt: 3 |  10\t4d  -> |  exi: 2\n" + kOk10, 0));
  // The bad word is found while the words are being read, before the trace of the whole piece is
  // due, so just the error appears.
  v.push_back(Case("word_error_comes_before_trace", {"-d", "-e", "1000 xyz -> 91", "t.bin"}, {kMz},
                   formaterror("1000 xyz -> 91"), 1));
  v.push_back(Case("second_arrow_comes_before_trace", {"-d", "-e", "1000 90 -> 91 -> 92", "t.bin"},
                   {kMz}, formaterror("1000 90 -> 91 -> 92"), 1));
  // The words themselves are fine here; it is the missing arrow that is wrong, shown as index -1.
  // That is judged after the trace.
  v.push_back(Case("shape_error_comes_after_trace", {"-d", "-e", "1000 90 91", "t.bin"}, {kMz},
                   "cnt: 3 |1000 90 91|  exi: -1\n" + formaterror("1000 90 91"), 1));
  // The first entry makes this a checking run, so the second is traced with mode 1 and is then
  // refused because it brings a new value.
  v.push_back(Case(
      "verify_then_replace_is_mismatched_2", {"-d4", "-e", "10 4d ->;10 4d -> 4e", "t.bin"}, {kMz},
      entry10 + "addstr0() mode: 1 str1:10 str2:4d str3:4e\n" + "String format mismatched (2)\n",
      1));
  v.push_back(Case("replace_then_verify_is_mismatched_3",
                   {"-e", "10 4d -> 4e", "-e", "10 4d ->", "t.bin"}, {kMz},
                   "String format mismatched (3)\n", 1));
  // The next offset follows from the width of the value before: a + 1 = b, b + 2 = d, d + 2 = f, f
  // + 4 = 13.
  v.push_back(Case("mixed_widths_step_by_each_width",
                   {"-d4", "-e", "0A 0a 0C0B fe0d 905a4dff 00 ->", "t.bin"}, {kMz},
                   "addstr0() mode:-1 str1:a str2:0a str3:\n"
                   "addstr0() mode: 1 str1:b str2:0C0B str3:\n"
                   "addstr0() mode: 1 str1:d str2:fe0d str3:\n"
                   "addstr0() mode: 1 str1:f str2:905a4dff str3:\n"
                   "addstr0() mode: 1 str1:13 str2:00 str3:\n"
                   "0000000A 0A [OK]\n"
                   "0000000B 0C0B [OK]\n"
                   "0000000D FE0D [OK]\n"
                   "0000000F 905A4DFF [OK]\n"
                   "00000013 00 [OK]\n",
                   0));
  // The number of characters decides, whatever they are: one or two make a byte, three or four a
  // word, more than four a four-byte value. So "0x4d" and "4dzz" are words of value 4d, and
  // "0x5a4d" with six characters has four bytes.
  v.push_back(Case(
      "width_comes_from_word_length",
      {"-e", "10 d ->;10 04d ->;10 0x4d ->;10 4dzz ->;10 0005a4d ->;10 0x5a4d ->", "t.bin"}, {kMz},
      "00000010 4D **NG** ( != 0D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 00905A4D **NG** ( != 00005A4D)\n"
      "00000010 00905A4D **NG** ( != 00005A4D)\n",
      6));
  // A bare prefix is accepted as zero, both as an address and as a value. As a value it has two
  // characters and is one byte wide.
  v.push_back(Case("zero_x_alone_reads_zero", {"-e", "0x 00 ->;13 0x ->", "t.bin"}, {kMz},
                   "00000000 00 [OK]\n00000013 00 [OK]\n", 0));
  // 253 zeros and two digits make 255 characters, the longest word accepted. The rejected
  // counterpart further down has 256.
  v.push_back(Case("word_of_255_bytes_is_accepted",
                   {"-e", "10 " + std::string(253, '0') + "4d ->", "t.bin"}, {kMz},
                   "00000010 00905A4D **NG** ( != 0000004D)\n", 1));

  // ---- Rejected patch strings --------------------------------------------------------------
  v.push_back(rejected("error_no_arrow", "1000 90 91"));
  v.push_back(rejected("error_arrow_second", "1000 -> 91"));
  v.push_back(rejected("error_arrow_first", "-> 90 91"));
  // One old value against two new ones gives five words, which cannot be split evenly around
  // address and arrow.
  v.push_back(rejected("error_odd_word_count", "1000 90 -> 91 92"));
  v.push_back(rejected("error_value_counts_differ", "1000 90 90 -> 91"));
  v.push_back(rejected("error_second_arrow", "1000 90 -> 91 -> 92"));
  v.push_back(rejected("error_not_a_number", "1000 xyz -> 91"));
  // Without blanks around it the arrow is part of the word "90->91", which is not a number.
  v.push_back(rejected("error_glued_arrow", "1000 90->91"));
  v.push_back(rejected("error_utf8_arrow", "10 4d \xe2\x86\x92"));
  // Seventeen digits, 2 to the power of 64: one more than the largest 64-bit address.
  v.push_back(rejected("error_address_over_64_bits", "10000000000000000 00 ->"));
  v.push_back(rejected("error_negative_address_over_32_bits", "-100000000 00 ->"));
  v.push_back(rejected("error_value_over_32_bits", "10 100000000 ->"));
  v.push_back(rejected("error_word_over_255_bytes", "10 " + std::string(254, '0') + "4d ->"));
  // The first value sits at the last 64-bit address; the second would need the address after it.
  v.push_back(rejected("error_element_passes_2_64", "ffffffffffffffff 01 02 ->"));
  // The word fills the last two addresses exactly. The byte after it would wrap round to address
  // 0, which must be refused and not written there.
  v.push_back(rejected("error_element_wraps_past_top", "fffffffffffffffe 0102 03 ->"));
  v.push_back(rejected("error_message_keeps_blanks", "  1000 90 91 \t"));
  // The first piece is valid but prints no result: an error anywhere in the text stops the run
  // before the check.
  v.push_back(Case("error_drops_earlier_pieces", {"-e", "10 4d ->;1000 90 91", "t.bin"}, {kMz},
                   formaterror("1000 90 91"), 1));
  v.push_back(Case("error_comes_before_file_is_opened", {"-e", "1000 90 91", "none.bin"}, {},
                   formaterror("1000 90 91"), 1));

  // ---- Arrow tokens ------------------------------------------------------------------------
  v.push_back(
      Case("every_builtin_arrow",
           {"-e", "10 4d ->;10 4d =>;10 4d -->;10 4d ==>;10 4d \x81\xa8;10 4d \xa2\xaa", "t.bin"},
           {kMz}, repeat(kOk10, 6), 0));
  // A token given with -t takes the place of the built-in arrows, so "->" becomes an ordinary
  // word, and one that is no number.
  v.push_back(Case("t_makes_builtin_arrow_a_word", {"-t", "to", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->"), 1));
  // Options act in the order they are given: the first text is parsed with the built-in arrow, the
  // second with the new one.
  v.push_back(Case("t_applies_to_later_texts",
                   {"-e", "10 4d ->", "-t", "to", "-e", "11 5a to", "t.bin"}, {kMz}, kOk10 + kOk11,
                   0));
  v.push_back(Case("t_ff_is_the_arrow", {"-d", "-t", "ff", "-e", "10 4d ff", "t.bin"}, {kMz},
                   "cnt: 3 |10 4d ff|  exi: 2\n" + kOk10, 0));
  // Once ff is the arrow it can no longer be a value: the text is read as having two arrows.
  v.push_back(Case("t_ff_value_is_second_arrow", {"-t", "ff", "-e", "10 ff 4d ff", "t.bin"}, {kMz},
                   formaterror("10 ff 4d ff"), 1));
  v.push_back(
      Case("t_empty_keeps_builtin_arrows", {"-t", "", "-e", "10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  // Text is split at blanks before words are compared with the arrow, so a token that holds a
  // blank matches no word.
  v.push_back(Case("t_with_blank_never_matches", {"-t", "a b", "-e", "10 4d a b", "t.bin"}, {kMz},
                   formaterror("10 4d a b"), 1));

  // ---- Separators --------------------------------------------------------------------------
  v.push_back(Case("builtin_separators_and_empty_pieces",
                   {"-e", ";10 4d ->;;11 5a ->,12 90 ->,", "t.bin"}, {kMz},
                   kOk10 + kOk11 + "00000012 90 [OK]\n", 0));
  v.push_back(Case("c_two_byte_separator", {"-c", "::", "-e", "10 4d ->::11 5a ->", "t.bin"}, {kMz},
                   kOk10 + kOk11, 0));
  // The single colon does not separate anything and stays in the word "->:11", so the piece as a
  // whole is malformed.
  v.push_back(Case("c_two_byte_separator_ignores_one_colon",
                   {"-c", "::", "-e", "10 4d ->:11 5a ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->:11 5a ->"), 1));
  v.push_back(Case("c_replaces_builtin_separators",
                   {"-c", "::", "-e", "10 4d ->;11 5a ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->;11 5a ->"), 1));
  v.push_back(Case("c_empty_keeps_builtin_separators",
                   {"-c", "", "-e", "10 4d ->;11 5a ->", "t.bin"}, {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("c_after_e_leaves_it_alone", {"-e", "10 4d ->;11 5a ->", "-c", "::", "t.bin"},
                   {kMz}, kOk10 + kOk11, 0));
  // Positional text is parsed after all the options have been read, so a -c behind it still
  // counts, unlike for a text given by -e.
  v.push_back(Case("c_applies_to_positional_text", {"10 4d ->::11 5a ->", "t.bin", "-c", "::"},
                   {kMz}, kOk10 + kOk11, 0));
  // The cut is made before words are looked at, so it splits the arrow itself. The piece left over
  // is "10 4d " with its trailing blank, and that is what the message quotes.
  v.push_back(Case("c_dash_cuts_arrow", {"-c", "-", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10 4d "), 1));
  v.push_back(Case("c_blank_cuts_words", {"-c", " ", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10"), 1));

  // ---- Patch files -------------------------------------------------------------------------
  v.push_back(Case("patch_file_lines_and_pieces", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\n\n11 5a ->; 12 90 ->")},
                   kOk10 + kOk11 + "00000012 90 [OK]\n", 0));
  // The trace shows the text between bars, so a carriage return left at the end of a line would be
  // seen there.
  v.push_back(Case("patch_file_crlf_is_cut", {"-d", "-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\r\n11 5a ->\r\n")},
                   trace10 + "cnt: 3 |11 5a ->|  exi: 2\n" + kOk10 + kOk11, 0));
  // Blanks at the end of a file's line are cut before parsing and are missing from the message,
  // whereas a text given by -e keeps them.
  v.push_back(Case("patch_file_error_line_is_cut", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\n1000 90 91 \t\r\n")}, formaterror("1000 90 91"), 1));
  v.push_back(Case("patch_file_blank_lines_only_goes_on",
                   {"-r", "b.txt", "-e", "10 4d ->", "t.bin"}, {kMz, kBlankLines},
                   "No valid data in file (b.txt)\n" + kOk10, 0));
  // The note about an empty patch file appears when there is no data yet. Here -e has already
  // supplied some.
  v.push_back(Case("patch_file_blank_after_e_is_silent", {"-e", "10 4d ->", "-r", "b.txt", "t.bin"},
                   {kMz, kBlankLines}, kOk10, 0));
  v.push_back(Case("patch_file_missing", {"-e", "10 4d ->", "-r", "nope.txt", "t.bin"}, {kMz},
                   "file nope.txt is none\n", 1));
  v.push_back(Case("patch_file_unreadable", {"-r", ".", "t.bin"}, {kMz}, ".: Is a directory\n", 1));
  // The line is over 1100 bytes long. If it were read in fixed pieces, the address and its value
  // would be torn apart.
  v.push_back(Case("patch_file_long_line_is_whole", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10" + std::string(1100, ' ') + "4d ->\n11 5a ->\n")},
                   kOk10 + kOk11, 0));
  // What follows the NUL up to the line end is dropped, and reading goes on with the next line.
  // The s suffix keeps the NUL inside the fixture.
  v.push_back(Case("patch_file_nul_ends_line", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\0 junk\n11 5a ->\n"s)}, kOk10 + kOk11, 0));

  // ---- Search in verify runs ---------------------------------------------------------------
  v.push_back(Case("search_address_forms",
                   {"-e", "FFFFFFFF 4d ->;0xffffffff 5a ->;-1 90 ->", "t.bin"}, {kMz},
                   "00000010: 4d\n00000011: 5a\n00000012: 90\n", 0));
  // Searches report first, in the order of the text; the entries with an explicit offset are
  // checked afterwards. The status counts the one mismatch, not the hits.
  v.push_back(Case("search_lists_first_then_verifies_explicit",
                   {"-e", "ffffffff 5a ->", "-e", "0 01 ->", "-e", "ffffffff 00 ->", "t.bin"},
                   {kMz}, "00000011: 5a\n00000000: 00\n00000013: 00\n00000000 00 **NG** ( != 01)\n",
                   1));
  // The file has four bytes, so a two-byte sequence found at offset 2 ends with the last of them.
  // A loop that stopped one offset too early would miss it.
  v.push_back(Case("search_hit_ending_at_last_byte",
                   {"-e", "ffffffff 00 01 ->;ffffffff 0100 ->", "z.bin"}, {kZeros},
                   "00000002: 00 01\n00000002: 0100\n", 0));
  // A search without a hit is no failure: the status is that of the remaining entry.
  v.push_back(Case("search_without_hit_prints_nothing",
                   {"-e", "ffffffff 4d 4d ->;10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  v.push_back(Case("search_f_does_not_stop_verify", {"-f", "-e", "ffffffff 00 ->", "z.bin"},
                   {kZeros}, "00000000: 00\n00000001: 00\n00000002: 00\n", 0));
  // Under -R the search is for the new value, which is zero in a check, so it hits the zeros at 0
  // and 0x13. The listing still quotes the 4d of the patch.
  v.push_back(Case("search_restore_looks_for_new_values", {"-R", "-e", "ffffffff 4d ->", "t.bin"},
                   {kMz}, "00000000: 4d\n00000013: 4d\n", 0));
  // The search moves on by one offset after a hit, so 00 00 is found at 0 and again at 1. Each hit
  // has two entries in the table, and the second hit forms a new group.
  v.push_back(Case("search_trace_overlapping_hits", {"-d2", "-e", "ffffffff 00 00 ->", "z.bin"},
                   {kZeros},
                   "filesize: 4 ($4)\n"
                   "  -- 1--\n"
                   "searched 00000000\n"
                   "00000000: 00 00\n"
                   "searched 00000001\n"
                   "00000001: 00 00\n"
                   "mode:1\n"
                   " 0 <1,1>00000000 size:1 rdata:00000000 wdata:00000000\n"
                   " 1 <1,1>00000001 size:1 rdata:00000000 wdata:00000000\n"
                   " 2 <2,10001>00000001 size:1 rdata:00000000 wdata:00000000\n"
                   " 3 <2,10001>00000002 size:1 rdata:00000000 wdata:00000000\n",
                   0));
  // Without a hit the entries keep the search address FFFFFFFF in the table, and nothing is
  // checked for them.
  v.push_back(Case("search_trace_none", {"-d2", "-e", "ffffffff 4d 4d ->", "t.bin"}, {kMz},
                   "filesize: 20 ($14)\n"
                   "  -- 1--\n"
                   "none\n"
                   "mode:1\n"
                   " 0 <1,1>FFFFFFFF size:1 rdata:0000004d wdata:00000000\n"
                   " 1 <1,1>FFFFFFFF size:1 rdata:0000004d wdata:00000000\n",
                   0));
  v.push_back(Case("search_trace_empty_file", {"-d2", "-e", "ffffffff 00 ->", "e.bin"}, {kEmpty},
                   "filesize: 0 ($0)\n"
                   "  -- 1--\n"
                   "none\n"
                   "mode:1\n"
                   " 0 <1,1>FFFFFFFF size:1 rdata:00000000 wdata:00000000\n",
                   0));
  // The second hit's entry is placed right behind the first one's but gets group number 4, since 1
  // to 3 are taken by the patch itself. The explicit entry keeps number 2, and the second search
  // has its own counter.
  v.push_back(Case(
      "entry_trace_groups_and_search_numbers",
      {"-d2", "-e", "ffffffff 00 ->", "-e", "11 5b ->", "-e", "ffffffff 4d ->", "t.bin"}, {kMz},
      "filesize: 20 ($14)\n"
      "  -- 1--\n"
      "searched 00000000\n"
      "00000000: 00\n"
      "searched 00000013\n"
      "00000013: 00\n"
      "  -- 2--\n"
      "searched 00000010\n"
      "00000010: 4d\n"
      "mode:1\n"
      " 0 <1,1>00000000 size:1 rdata:00000000 wdata:00000000\n"
      " 1 <4,10001>00000013 size:1 rdata:00000000 wdata:00000000\n"
      " 2 <2,0>00000011 size:1 rdata:0000005b wdata:00000000\n"
      " 3 <3,2>00000010 size:1 rdata:0000004d wdata:00000000\n"
      "00000011 5A **NG** ( != 5B)\n",
      1));
  // One trace for each of the four offsets looked at, set off by carriage returns and not line
  // ends, so the hit appears on the same line.
  v.push_back(Case("scan_trace_per_offset", {"-d8", "-e", "ffffffff 01 ->", "z.bin"}, {kZeros},
                   "\r00000000 \r00000001 \r00000002 \r00000003 00000003: 01\n", 0));

  // ---- Replace runs --------------------------------------------------------------------------
  v.push_back(Case("replace_traces_then_declines_at_end_of_input",
                   {"-d7", "-e", "1000 90 90 -> 91 92", "-e", "ffffffff 4d 5a -> 4d 5b", "t.bin"},
                   {kMz},
                   "cnt: 6 |1000 90 90 -> 91 92|  exi: 3\n"
                   "addstr0() mode:-1 str1:1000 str2:90 str3:91\n"
                   "addstr0() mode: 2 str1:1001 str2:90 str3:92\n"
                   "cnt: 6 |ffffffff 4d 5a -> 4d 5b|  exi: 3\n"
                   "addstr0() mode: 2 str1:ffffffff str2:4d str3:4d\n"
                   "addstr0() mode: 2 str1:ffffffff str2:5a str3:5b\n"
                   "filesize: 20 ($14)\n"
                   "  -- 1--\n"
                   "searched 00000010\n"
                   "mode:2\n"
                   " 0 <1,0>00001000 size:1 rdata:00000090 wdata:00000091\n"
                   " 1 <1,0>00001001 size:1 rdata:00000090 wdata:00000092\n"
                   " 2 <2,1>00000010 size:1 rdata:0000004d wdata:0000004d\n"
                   " 3 <2,1>00000011 size:1 rdata:0000005a wdata:0000005b\n"
                   "=[ 1]=====\n00001000: 90 90\n      --> 91 92\n"
                   "Replace OK (y/n/a) ? ...(skipped)\n"
                   "=[ 2]===== **Search&Edit**\n00000010: 4d 5a\n      --> 4d 5b\n"
                   "Replace OK (y/n/a) ? ...(skipped)\n"
                   "No replaced data\n",
                   0));
  // Goes into the same list, so the editing cases also run in both tests, Run and Json.
  replacecases(v);
  return v;
}

class E2e : public testing::TestWithParam<Case> {};

const char *kindname(Kind k) {
  switch (k) {
  case Kind::Absent:
    return "nothing";
  case Kind::File:
    return "a file";
  case Kind::Dir:
    return "a directory";
  case Kind::Link:
    return "a symbolic link";
  }
  // Reached only for a value outside the enumeration; it gives the function a result on every
  // path.
  return "?";
}

// Plain run of a case: output streams, status and then the whole folder. After the check of
// `exited` the comparisons do not stop at the first difference, so a failure shows as much as
// possible at once.
TEST_P(E2e, Run) {
  const Case &c = GetParam();
  Outcome o = run(c);
  // Leaves the test at once, before the fields of a run that did not take place are compared.
  if (!o.skip.empty()) GTEST_SKIP() << o.skip;
  ASSERT_TRUE(o.exited) << "the tool did not exit normally";
  if (!c.errclosed) expectbytes("standard error", c.err, o.err);
  // Without --json the tool reports on standard error alone, so standard output must be empty in
  // every case.
  expectbytes("standard output", "", o.out);
  EXPECT_EQ(c.status, o.status);
  // The folder afterwards: every fixture as it was unless the case says otherwise, and no name
  // (a work copy, a backup, a spare name) that the case does not expect.
  std::set<std::string> wantnames, gotnames;
  for (const auto &[n, want] : expectedfolder(c)) {
    // A name that should be gone is left out of the wanted set. If it is still there, the
    // comparison of the two sets at the end reports it.
    if (want.kind == Kind::Absent) continue;
    wantnames.insert(n);
    auto it = o.names.find(n);
    // A name not found counts as Absent, so the check of the kind below reports it as "nothing".
    // The reference keeps the temporary state alive for the rest of the turn.
    const State &got = it == o.names.end() ? State{} : it->second;
    if (got.kind != want.kind) {
      ADD_FAILURE() << n << " afterwards is " << kindname(got.kind) << ", expected "
                    << kindname(want.kind);
      // With the wrong kind, comparing bytes, target or mode would only add noise.
      continue;
    }
    if (want.kind == Kind::File) expectbytes("file " + n + " afterwards", want.bytes, got.bytes);
    if (want.kind == Kind::Link) {
      EXPECT_EQ(want.linkto, got.linkto) << "target of link " << n;
    }
    // Compared as octal text so that a failure shows 0644 and not 420. Names whose mode the case
    // left open are passed over.
    if (want.mode && got.mode) {
      EXPECT_EQ(octal(*want.mode), octal(*got.mode)) << "mode of " << n << " afterwards";
    }
  }
  for (const auto &[n, s] : o.names) gotnames.insert(n);
  // Catches what the loop above cannot: names in the folder that nobody expected.
  EXPECT_EQ(wantnames, gotnames);
}

// Reads JSON Lines with Python's json module and checks their shape: objects with a known type,
// the summary last and only there, its counts those of the entry objects, its status the exit
// status given as the argument. Prints what is wrong and exits 1.
const char kJsonCheck[] = R"(
import json, sys, collections
status = int(sys.argv[1])
lines = sys.stdin.buffer.read().split(b"\n")
if lines[-1] != b"": sys.exit("the output does not end with a newline")
objs = [json.loads(l) for l in lines[:-1]]
if not objs or objs[-1].get("type") != "summary": sys.exit("no summary last")
if any(o.get("type") not in ("entry", "hit", "error", "conflict", "warning", "search") for o in objs[:-1]): sys.exit("bad type")
s = objs[-1]
if s["status"] != status: sys.exit("summary status %r, exit status %d" % (s["status"], status))
seen = collections.Counter(o["outcome"] for o in objs if o["type"] == "entry")
if any(seen[k] != n for k, n in s["counts"].items()): sys.exit("counts %r, entries %r" % (s["counts"], seen))
if s["hits"] != sum(o["type"] == "hit" for o in objs): sys.exit("hit count")
for o in objs:
  if o["type"] == "entry":
    w = o["width"]
    for k in ("expected", "found", "new"):
      if o[k] is not None and len(o[k]) != 2 * w: sys.exit("%s of width %d: %r" % (k, w, o[k]))
    if not isinstance(o["offset"], (int, type(None))): sys.exit("offset not a number")
)";

// Every case again with --json: standard error, status and files exactly as without it, and on
// standard output valid JSON Lines whose summary agrees with the exit status.
TEST_P(E2e, Json) {
  Case c = GetParam();
  // Put in front of the other arguments so that it is still read as an option where option reading
  // stops at the first positional, as with POSIXLY_CORRECT.
  c.args.insert(c.args.begin(), "--json");
  Outcome o = run(c);
  if (!o.skip.empty()) GTEST_SKIP() << o.skip;
  ASSERT_TRUE(o.exited) << "the tool did not exit normally";
  if (!c.errclosed) expectbytes("standard error", c.err, o.err);
  EXPECT_EQ(c.status, o.status);
  // Looks at the bytes of the expected files that are there; kinds, modes and the set of names are
  // compared by the Run test.
  for (const auto &[n, want] : expectedfolder(c)) {
    auto it = o.names.find(n);
    if (want.kind == Kind::File && it != o.names.end())
      expectbytes("file " + n + " afterwards", want.bytes, it->second.bytes);
  }
  runner::Command py;
  py.program = "python3";
  // After -c and the program text, the next word is sys.argv[1]: the real exit status, which the
  // script compares with the one in the summary.
  py.argv = {"python3", "-c", kJsonCheck, std::to_string(o.status)};
  py.input = o.out;
  runner::Result r = runner::run(py);
  // sys.exit with a text prints it to standard error and ends with status 1, so the reason is in
  // r.err. The tool's output is added, since the script quotes just parts of it.
  EXPECT_EQ(0, r.status) << r.err << "standard output:\n" << o.out;
}

// The case name becomes part of the test name. GoogleTest demands that such names are unique and
// made of letters, digits and underscores, so new cases must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, E2e, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
