// Real I/O faults from a FUSE file system (tests/fuse/failfs.py) that fails chosen reads and
// syncs: a search over a stretch of a file that cannot be read, and a write error that shows only
// when the file is synced. Skipped where FUSE cannot be mounted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// A failfs mount of a fresh backing folder, unmounted when the object goes.
class FailFS {
public:
  std::string backing, mnt;
  bool mounted = false;
  std::string why; // why it could not be mounted

  explicit FailFS(std::vector<std::string> options) {
    backing = root.at("backing");
    mnt = root.at("mnt");
    fs::create_directory(backing);
    fs::create_directory(mnt);
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why = "no access to /dev/fuse";
      return;
    }
    runner::Command probe;
    probe.program = "/usr/bin/python3";
    probe.argv = {"python3", "-c", "import fusepy"};
    if (runner::run(probe).status != 0) {
      why = "python3-fusepy is not installed";
      return;
    }
    runner::Command c;
    c.program = "/usr/bin/python3";
    c.argv = {"python3", FAILFS, backing, mnt};
    c.out = c.err = runner::Sink::Null;
    c.argv.insert(c.argv.end(), options.begin(), options.end());
    daemon = std::make_unique<runner::Child>(c);
    for (int i = 0; i < 100 && !mounted; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      mounted = ismounted();
    }
    if (!mounted) why = "failfs did not mount";
  }
  ~FailFS() {
    if (mounted) {
      runner::Command c;
      c.program = "fusermount3";
      c.argv = {"fusermount3", "-u", mnt};
      runner::run(c);
    }
    daemon.reset();
  }

private:
  Folder root; // made before the members above are set, and removed after the unmount
  std::unique_ptr<runner::Child> daemon;
  bool ismounted() { return slurp("/proc/mounts").find(" " + mnt + " ") != std::string::npos; }
};

// Reads that touch 0x70000..0x80000 fail for good: the search says so once, finds every
// occurrence outside that stretch, and does not end as a success.
TEST(Fuse, SearchOverUnreadableStretchSaysSoOnce) {
  FailFS f({"--bad-reads", "0x70000:0x80000"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  std::string data(1 << 20, 'x');
  for (size_t at : {10ul, 300000ul, 600000ul, 1048000ul}) data.replace(at, 2, "ab");
  spit(f.backing + "/t.bin", data);
  runner::Command c({"-e", "ffffffff 61 62 ->", "t.bin"});
  c.dir = f.mnt;
  runner::Result r = runner::run(c);
  EXPECT_EQ(r.err, "0000000A: 61 62\n000493E0: 61 62\n"
                   "comparebuf() internal error (4) read error.\n"
                   "000927C0: 61 62\n000FFDC0: 61 62\n");
  EXPECT_EQ(r.status, 1);
}

// The file system takes the write but fails the sync: in place that is a failed write, and what
// was written is put back.
TEST(Fuse, WriteErrorAtTheSyncPutsBackInPlace) {
  FailFS f({"--bad-syncs", "1"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  spit(f.backing + "/t.bin", "abcd");
  runner::Command c({"-f", "-e", "0 61 62 -> 41 42", "t.bin"});
  c.dir = f.mnt;
  runner::Result r = runner::run(c);
  EXPECT_EQ(r.err, "=[ 1]=====\n00000000: 61 62\n      --> 41 42\n"
                   "00000000 61 ==> 41\n00000001 62 ==> 42\n"
                   "t.bin: Input/output error\nBack to original ...\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(f.backing + "/t.bin"), "abcd");
}

// A file that cannot be read whole cannot be hashed: a patch bound to it writes nothing, and
// --diff writes no patch at all, since its sha256 line comes first. Reads of the stretch fail in
// every file of the mount.
TEST(Fuse, UnreadableStretchFailsTheHash) {
  FailFS f({"--bad-reads", "0x70000:0x80000"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  std::string data(1 << 20, 'x');
  spit(f.backing + "/t.bin", data);
  // The comparison stops at the end of the short file, before the stretch; the old file's hash
  // reads it.
  spit(f.backing + "/u.bin", "y" + data.substr(1, 4095));
  std::string sum = sha256hex(sha256of(data.data(), data.size()));
  spit(f.backing + "/p.pat", "sha256 " + sum + " -> " + sum + "\n0 78 -> 79\n");
  runner::Command c({"-f", "-r", "p.pat", "t.bin"});
  c.dir = f.mnt;
  runner::Result r = runner::run(c);
  EXPECT_EQ("t.bin: Input/output error\n", r.err);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(data, slurp(f.backing + "/t.bin"));
  c.argv = {"octamend", "--diff", "t.bin", "u.bin"};
  r = runner::run(c);
  EXPECT_EQ("u.bin: ends 1044480 bytes before the end of t.bin: the patch cannot cut them "
            "(octamend never grows or cuts a file)\nt.bin: Input/output error\n",
            r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1, r.status);
}

// A read that fails in the middle of either file fails --diff as it always did, on any number of
// threads: the file's error said once, status 1, and none of the patch written. The old file is
// read past the mount when only the new one is to fail.
TEST(Fuse, DiffReadErrorInTheMiddleOfEitherFile) {
  FailFS f({"--bad-reads", "0x90000:0xa0000"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  std::string data = randombytes(1 << 20, 8), changed = data;
  for (size_t at : {100ul, 0x3ffffuL, 0x8ffffuL, 0xc0000uL}) changed[at] = (char)~changed[at];
  spit(f.backing + "/t.bin", data);
  spit(f.backing + "/u.bin", changed);
  struct {
    std::string old, failed;
  } cases[] = {{f.backing + "/t.bin", "u.bin"}, {"t.bin", "t.bin"}};
  for (const auto &k : cases) {
    for (const char *threads : {"1", "4"}) {
      // With its sha256 line (the default gap named in place of --no-hash), without, and with
      // signatures, whose comparison takes the same threads.
      for (const char *hash : {"--no-hash", "--gap=4", "--signature"}) {
        SCOPED_TRACE(k.failed + " " + threads + " " + hash);
        runner::Command c({"--diff", hash, "--threads", threads, k.old, "u.bin"});
        c.dir = f.mnt;
        runner::Result r = runner::run(c);
        EXPECT_EQ(k.failed + ": Input/output error\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(1, r.status);
      }
    }
  }
}

// The signature search reads both files again after the comparison, the two at once where it
// takes threads; on files of few distinct bytes it first samples each and reads it once for each
// length of the longer anchors. A read that fails only then fails the run as one that fails in
// the comparison: where both files fail, the old one's error alone is said, as when they are
// searched in turn.
TEST(Fuse, SignatureSearchReadErrorInEitherFileOrBoth) {
  FailFS f({"--bad-rereads", "0x90000:0xa0000"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  // More stretches than the search of both files in one read takes: each file is read on its
  // own. Then two byte values changed every 9 bytes, whose 4-byte anchors would each stand at a
  // sixteenth of the places.
  std::string data = randombytes(1 << 20, 9), changed = data, few = data, fewchanged;
  for (size_t at = 0; at < data.size(); at += 3) changed[at] = (char)~changed[at];
  for (char &c : few) c = (char)(c & 1);
  fewchanged = few;
  for (size_t at = 4; at < few.size(); at += 9) fewchanged[at] ^= 1;
  // Which files are read through the mount, and the one whose error is said.
  struct {
    bool old, now;
    const char *failed;
  } cases[] = {{true, true, "t"}, {false, true, "u"}, {true, false, "t"}};
  int n = 0;
  for (bool fewbytes : {false, true}) {
    for (const auto &k : cases) {
      for (const char *threads : {"1", "4"}) {
        // Files of their own, which the mount has not read yet.
        std::string t = "t" + std::to_string(n) + ".bin", u = "u" + std::to_string(n++) + ".bin";
        spit(f.backing + "/" + t, fewbytes ? few : data);
        spit(f.backing + "/" + u, fewbytes ? fewchanged : changed);
        SCOPED_TRACE(t + " " + u + " " + threads);
        runner::Command c({"--diff", "--signature", "--gap=1", "--threads", threads,
                           k.old ? t : f.backing + "/" + t, k.now ? u : f.backing + "/" + u});
        c.dir = f.mnt;
        runner::Result r = runner::run(c);
        EXPECT_EQ((*k.failed == 't' ? t : u) + ": Input/output error\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(1, r.status);
      }
    }
  }
}

// A failed read of the new file ends the run without waiting for the old file's hash, which
// gives up between blocks: the old file, on a mount where every read takes 50 ms, would take at
// least 64 such reads to hash whole.
TEST(Fuse, DiffFailureStopsTheHashing) {
  FailFS slow({"--slow-reads", "0.05"}), bad({"--bad-reads", "0:0x1000"});
  if (!slow.mounted || !bad.mounted) GTEST_SKIP() << slow.why << bad.why;
  spit(slow.backing + "/t.bin", std::string(16 << 20, 'x'));
  spit(bad.backing + "/u.bin", std::string(1 << 20, 'y'));
  runner::Command c({"--diff", slow.mnt + "/t.bin", bad.mnt + "/u.bin"});
  auto start = std::chrono::steady_clock::now();
  runner::Result r = runner::run(c);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(bad.mnt + "/u.bin: Input/output error\n", r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(1, r.status);
  EXPECT_LT(took.count(), 64 * 0.05 / 2);
}

// A file that says it holds no bytes but gives some is read as a stream, as a pipe is: no size
// and no sha256 line claimed for it, and what follows the other file's end said as unknown. An
// empty file keeps its size and its line.
TEST(Fuse, DiffOfAFileThatHidesItsSize) {
  FailFS f({"--hide-sizes"});
  if (!f.mounted) GTEST_SKIP() << f.why;
  spit(f.backing + "/t.bin", "abcdef");
  spit(f.backing + "/e.bin", "");
  Folder here(Files{{"u.bin", "abXdef"}});
  const std::string head = "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n"
                           "# no sha256 line: t.bin does not tell its size, which it takes to be "
                           "read twice\n";
  runner::Command c({"--diff", "t.bin", here.at("u.bin")});
  c.dir = f.mnt;
  runner::Result r = runner::run(c);
  EXPECT_EQ("# octamend --diff: the patch that turns t.bin into " + here.at("u.bin") +
                "\n# t.bin: not a regular file; " + here.at("u.bin") + ": 6 bytes\n" + head +
                "00000002 63 -> 58\n",
            r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
  c.argv = {"octamend", "--diff", "e.bin", "t.bin"};
  r = runner::run(c);
  EXPECT_EQ("# octamend --diff: the patch that turns e.bin into t.bin\n"
            "# e.bin: 0 bytes; t.bin: not a regular file\n" +
                head,
            r.out);
  EXPECT_EQ("t.bin: goes on past the end of e.bin, at 0 bytes: the patch cannot add what follows "
            "(octamend never grows or cuts a file)\n",
            r.err);
  EXPECT_EQ(2, r.status);
}

} // namespace
