// Runs of the built tool under hostile surroundings: standard streams closed by the caller, an
// address space too small for what the run needs, and terminating signals sent to a run that
// waits at its prompt or is writing. Each checks the file's bytes and names afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// --- Closed standard streams --------------------------------------------------------------

// 64 KiB that start with "a\n", so that a file read as the answer would say "a", and a patch file
// of 4096 lines, one byte each 16, whose report alone is larger than the file.
struct Image {
  std::string old, fresh, patch;
  Image() {
    old.resize(65536);
    for (size_t i = 0; i < old.size(); i++) old[i] = (char)(i * 7 + 3);
    old[0] = 'a', old[1] = '\n';
    fresh = old;
    for (size_t off = 2; off < old.size(); off += 16) {
      unsigned char was = (unsigned char)old[off], now = (unsigned char)(was ^ 0x5a);
      char line[48];
      snprintf(line, sizeof line, "%zx %02x -> %02x\n", off, was, now);
      patch += line;
      fresh[off] = (char)now;
    }
  }
};

struct Closing {
  const char *name;
  std::vector<int> fds;
};

class ClosedStreams : public testing::TestWithParam<Closing> {};

// Prompted runs, in place and with -B: with standard input closed the answer is the end of the
// input, so the group is skipped and the file stays as it was, whatever it starts with.
TEST_P(ClosedStreams, PromptedRunReadsNoAnswerFromTheFile) {
  Image img;
  for (bool backup : {false, true}) {
    Folder dir;
    spit(dir.at("s.bin"), img.old);
    std::vector<std::string> args = {"-e", "80 83 -> df", "s.bin"};
    if (backup) args.insert(args.begin(), "-B");
    runner::Command cmd(args);
    cmd.dir = dir.dir;
    cmd.closed = GetParam().fds;
    runner::Result r = runner::run(cmd);
    SCOPED_TRACE(backup ? "-B" : "in place");
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.signal;
    EXPECT_TRUE(slurp(dir.at("s.bin")) == img.old) << "the file was written";
    EXPECT_EQ(dir.names(), std::vector<std::string>{"s.bin"});
    bool errclosed = std::find(cmd.closed.begin(), cmd.closed.end(), 2) != cmd.closed.end();
    if (!errclosed) {
      EXPECT_EQ(r.err, "=[ 1]=====\n00000080: 83\n      --> df\n"
                       "Replace OK (y/n/a) ? ...(skipped)\nNo replaced data\n");
    }
  }
}

// A patch file of 4096 lines applied with -f, in place and with -B: the file gets exactly its
// new bytes and keeps its size, and -B leaves the old content as the backup and nothing else.
TEST_P(ClosedStreams, ForcedRunWritesOnlyThePatch) {
  Image img;
  for (bool backup : {false, true}) {
    Folder dir;
    spit(dir.at("s.bin"), img.old);
    spit(dir.at("p.pat"), img.patch);
    std::vector<std::string> args = {"-f", "-r", "p.pat", "s.bin"};
    if (backup) args.insert(args.begin(), "-B");
    runner::Command cmd(args);
    cmd.dir = dir.dir;
    cmd.closed = GetParam().fds;
    cmd.err = runner::Sink::Null;
    runner::Result r = runner::run(cmd);
    SCOPED_TRACE(backup ? "-B" : "in place");
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.signal;
    std::string now = slurp(dir.at("s.bin"));
    EXPECT_EQ(now.size(), img.old.size());
    EXPECT_TRUE(now == img.fresh) << "the file holds more than the patch";
    std::vector<std::string> names = {"p.pat", "s.bin"};
    if (backup) {
      names.push_back("s.bin.org");
      EXPECT_TRUE(slurp(dir.at("s.bin.org")) == img.old);
    }
    EXPECT_EQ(dir.names(), names);
  }
}

INSTANTIATE_TEST_SUITE_P(Fds, ClosedStreams,
                         testing::Values(Closing{"stdin", {0}}, Closing{"stdout", {1}},
                                         Closing{"stderr", {2}}, Closing{"stdin_stderr", {0, 2}},
                                         Closing{"all", {0, 1, 2}}),
                         [](const testing::TestParamInfo<Closing> &p) { return p.param.name; });

// --- Memory ------------------------------------------------------------------------------

// A patch file whose second line (300 MB of NULs, sparse) could not be held under a 250,000 KiB
// address space: it is not held, and the run ends once the line has gone on for 16 MiB after its
// NUL, before anything is written, instead of taking the lines before it for the whole file.
TEST(Memory, PatchLineTooLongForMemoryEndsTheRun) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer";
  Folder dir;
  spit(dir.at("t.bin"), "ab");
  const std::string first = "0 61 -> 41\n", last = "\n1 63 -> 43\n";
  const off_t hole = 300000000;
  spit(dir.at("p.pat"), first);
  int fd = open(dir.at("p.pat").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, last.data(), last.size(), hole), (ssize_t)last.size());
  close(fd);
  runner::Command cmd({"-f", "-r", "p.pat", "t.bin"});
  cmd.dir = dir.dir;
  cmd.rlimits = {{RLIMIT_AS, (rlim_t)250000 << 10}};
  runner::Result r = runner::run(cmd);
  EXPECT_EQ(r.err, "p.pat: line 2: more than 16777216 bytes after a NUL byte\n");
  EXPECT_TRUE(r.exited && r.status == 1) << r.status << " " << r.signal;
  EXPECT_EQ(slurp(dir.at("t.bin")), "ab");
}

// Every occurrence of a search sequence is held in 16 bytes, so 2 MiB of zeros, each a place to
// edit, fit in 80 MiB of address space (entries of their own took more than 100); with 32 MiB
// they do not, and the run says so before it writes anything.
TEST(Memory, OccurrencesAreHeldCompactly) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer";
  const std::string zeros(2 << 20, '\0');
  for (rlim_t mib : {80, 32}) {
    Folder dir;
    spit(dir.at("t.bin"), zeros);
    runner::Command cmd({"-f", "-a", "-e", "ffffffff 00 -> 01", "t.bin"});
    cmd.dir = dir.dir;
    cmd.out = cmd.err = mib == 80 ? runner::Sink::Null : runner::Sink::Capture;
    cmd.rlimits = {{RLIMIT_AS, mib << 20}};
    runner::Result r = runner::run(cmd);
    if (mib == 80) {
      EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.signal;
      EXPECT_EQ(slurp(dir.at("t.bin")), std::string(zeros.size(), '\1'));
    } else {
      EXPECT_EQ(r.err, "Can't alloc memory\n");
      EXPECT_TRUE(r.exited && r.status == 1) << r.status << " " << r.signal;
      EXPECT_EQ(slurp(dir.at("t.bin")), zeros);
    }
  }
}

// Runs cmd under address-space limits from `from` to `to` KiB: each run that does not succeed
// must say "Can't alloc memory" alone, with status 1 and no patch. The number of such runs.
int outofmemoryruns(runner::Command cmd, rlim_t from, rlim_t to, rlim_t step) {
  int failed = 0;
  for (rlim_t kib = from; kib <= to; kib += step) {
    cmd.rlimits = {{RLIMIT_AS, kib << 10}};
    runner::Result r = runner::run(cmd);
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB: " + r.err.substr(0, 200));
    EXPECT_TRUE(r.exited) << r.signal;
    if (r.exited && r.status == 0) continue;
    failed++;
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Can't alloc memory\n", r.err);
    EXPECT_EQ("", r.out);
  }
  return failed;
}

// --diff --signature keeps the bytes of every stretch, which for two files that differ everywhere
// is the most memory the run takes: under any limit too tight for them the run says "Can't alloc
// memory" with status 1 and writes no patch, wherever the allocation that failed was made.
TEST(Memory, DiffBytesTooLargeForMemoryEndTheRun) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer";
  const std::string old = randombytes(1 << 20, 3);
  std::string now = old;
  for (char &c : now) c = (char)~c;
  Folder dir({{"a", old}, {"b", now}});
  runner::Command cmd({"--diff", "--signature", "a", "b"});
  cmd.dir = dir.dir;
  EXPECT_GT(outofmemoryruns(cmd, 6144, 12288, 256), 0) << "no limit was too tight";
}

// Threads that run out of memory together say so once, and the run ends with status 1: the
// signature search of a pair changed every 97 bytes, on four threads, under tightening limits.
TEST(Memory, ThreadsOutOfMemoryTogetherSayItOnce) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer";
  const std::string old = randombytes(16 << 20, 5);
  std::string now = old;
  for (size_t i = 0; i < now.size(); i += 97) now[i] = (char)~now[i];
  Folder dir({{"a", old}, {"b", now}});
  runner::Command cmd({"--diff", "--signature", "--threads", "4", "a", "b"});
  cmd.dir = dir.dir;
  EXPECT_GT(outofmemoryruns(cmd, 20480, 112640, 2048), 0) << "no limit was too tight";
}

// The smallest address-space limit (in steps of 64 KiB) under which cmd runs to its end; 0 when
// even 256 MiB is not enough.
rlim_t leastlimit(runner::Command cmd, const std::function<void()> &reset) {
  const rlim_t step = 64 << 10;
  rlim_t lo = 0, hi = (rlim_t)256 << 20;
  auto passes = [&](rlim_t lim) {
    reset();
    cmd.rlimits = {{RLIMIT_AS, lim}};
    runner::Result r = runner::run(cmd);
    return r.exited && r.status == 0 && r.err.find("Replaced byte count") != std::string::npos;
  };
  if (!passes(hi)) return 0;
  while (hi - lo > step) {
    rlim_t mid = lo + (hi - lo) / 2 / step * step;
    (passes(mid) ? hi : lo) = mid;
  }
  return hi;
}

// Runs just short of the memory they need fail somewhere along their way (the first group
// answered "a", so that its listing shows); wherever that is, the file holds its old or its new
// content, a -B run leaves no work copy, and a run that fails once its file is open says "Can't
// alloc memory" with status 1. With -B some of the limits must fail in the copy, whose 1 MiB block
// is the largest allocation of the run; in place every allocation of this run comes before its
// first write. (Below about 6 MB the C++ runtime itself aborts before the program starts.)
TEST(Memory, AllocationFailureAnywhereLeavesNoTrace) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit breaks the sanitizer";
  std::string old(256 << 10, '\0'), fresh;
  for (size_t i = 0; i < old.size(); i++) old[i] = (char)(i % 251);
  fresh = old;
  std::string patch;
  for (size_t off = 0; off < old.size(); off += 4099) {
    char piece[48];
    snprintf(piece, sizeof piece, "%zx %02x -> %02x;", off, (unsigned char)old[off],
             (unsigned char)~old[off]);
    patch += piece;
    fresh[off] = (char)~old[off];
  }
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "-B" : "in place");
    Folder dir;
    std::vector<std::string> args = {"-e", patch, "t.bin"};
    if (backup) args.insert(args.begin(), "-B");
    runner::Command cmd(args);
    cmd.dir = dir.dir;
    cmd.input = "a\n";
    auto reset = [&] {
      for (const std::string &n : dir.names()) fs::remove(dir.at(n));
      spit(dir.at("t.bin"), old);
    };
    rlim_t least = leastlimit(cmd, reset);
    ASSERT_GT(least, 0u);
    int incopy = 0;
    for (rlim_t lim = least > (3 << 20) ? least - (3 << 20) : 0; lim < least; lim += 16 << 10) {
      reset();
      cmd.rlimits = {{RLIMIT_AS, lim}};
      runner::Result r = runner::run(cmd);
      SCOPED_TRACE("limit " + std::to_string(lim) + ": " + r.err.substr(0, 200));
      std::string now = slurp(dir.at("t.bin"));
      EXPECT_TRUE(now == old || now == fresh) << "a half-patched file";
      EXPECT_EQ(dir.names(),
                (backup && now == fresh ? std::vector<std::string>{"t.bin", "t.bin.org"}
                                        : std::vector<std::string>{"t.bin"}));
      if (r.err.find("=[ 1]") == std::string::npos) continue; // it ended before the edit
      EXPECT_TRUE(r.exited && (r.status == 0 || r.status == 1)) << r.status << " " << r.signal;
      if (r.status == 1) {
        EXPECT_EQ(r.err.substr(r.err.size() - 19), "Can't alloc memory\n");
      }
      incopy += r.err.find("Copy backup file ...Can't alloc memory\n") != std::string::npos;
    }
    if (backup) {
      EXPECT_GT(incopy, 0) << "no limit made the copy fail";
    }
  }
}

// --- Signals -----------------------------------------------------------------------------

const char kFirst[] = "=[ 1]=====\n00000000: 61\n      --> 41\nReplace OK (y/n/a) ? ";
const char kSecond[] = "=[ 2]=====\n00000001: 62\n      --> 42\nReplace OK (y/n/a) ? ";

struct Interrupt {
  int sig;
  const char *name;
};

class SignalAtPrompt : public testing::TestWithParam<Interrupt> {};

// Starts a prompted two-group run on "abcd", answers y to the first group and waits at the
// second prompt; the caller then sends the signal.
struct PromptedRun {
  Folder dir;
  std::unique_ptr<runner::Child> child;
  std::string said; // standard error up to the second prompt
  explicit PromptedRun(bool backup, std::vector<int> ignored = {}) {
    spit(dir.at("t.bin"), "abcd");
    std::vector<std::string> args = {"-e", "0 61 -> 41", "-e", "1 62 -> 42", "t.bin"};
    if (backup) args.insert(args.begin(), "-B");
    runner::Command cmd(args);
    cmd.dir = dir.dir;
    cmd.input = "";
    cmd.ignored = std::move(ignored);
    cmd.rlimits = {{RLIMIT_CORE, 0}}; // the signals that dump core leave none behind
    child = std::make_unique<runner::Child>(cmd);
    std::string first = kFirst;
    if (child->readerr(first.size()) != first) return;
    child->send("y\n");
    said = first + (backup ? "Copy backup file ...\n" : "") + "00000000 61 ==> 41\n" + kSecond;
    if (child->readerr(said.size()) != said) said.clear();
  }
};

// In place, every entry already written is put back and the run ends by the signal, so the caller
// sees it; with -B the work copy goes with the run and the file was never written.
TEST_P(SignalAtPrompt, PutsBackEverythingAndEndsBySignal) {
  const int sig = GetParam().sig;
  for (bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "-B" : "in place");
    PromptedRun run(backup);
    ASSERT_FALSE(run.said.empty()) << "the run did not reach its second prompt";
    EXPECT_EQ(slurp(run.dir.at("t.bin")), backup ? "abcd" : "Abcd");
    kill(run.child->pid, sig);
    runner::Result r = run.child->finish();
    EXPECT_EQ(r.signal, sig) << "exited " << r.exited << " status " << r.status;
    EXPECT_EQ(r.err, run.said + (backup ? "" : "\nBack to original ...\n"));
    EXPECT_EQ(slurp(run.dir.at("t.bin")), "abcd");
    EXPECT_EQ(run.dir.names(), std::vector<std::string>{"t.bin"});
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtPrompt,
                         testing::Values(Interrupt{SIGINT, "INT"}, Interrupt{SIGTERM, "TERM"},
                                         Interrupt{SIGHUP, "HUP"}, Interrupt{SIGQUIT, "QUIT"},
                                         Interrupt{SIGUSR1, "USR1"}, Interrupt{SIGUSR2, "USR2"},
                                         Interrupt{SIGALRM, "ALRM"}, Interrupt{SIGXCPU, "XCPU"},
                                         Interrupt{SIGVTALRM, "VTALRM"}, Interrupt{SIGPROF, "PROF"},
                                         Interrupt{SIGIO, "IO"}, Interrupt{SIGPWR, "PWR"},
                                         Interrupt{SIGSTKFLT, "STKFLT"},
                                         Interrupt{SIGRTMIN + 1, "RTMIN1"},
                                         Interrupt{SIGRTMAX, "RTMAX"}),
                         [](const testing::TestParamInfo<Interrupt> &p) { return p.param.name; });

// The fault signals are never deferred, even when another process sends them: a -B run still
// takes its work copy with it.
TEST(SignalAtPrompt, FaultSignalsStillRemoveTheWorkCopy) {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
    SCOPED_TRACE(strsignal(sig));
    PromptedRun run(true);
    ASSERT_FALSE(run.said.empty());
    kill(run.child->pid, sig);
    runner::Result r = run.child->finish();
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(slurp(run.dir.at("t.bin")), "abcd");
    EXPECT_EQ(run.dir.names(), std::vector<std::string>{"t.bin"});
  }
}

// A signal the caller ignores (nohup) stays ignored: the run goes on and finishes its edit.
TEST(SignalAtPrompt, IgnoredSignalLetsTheRunGoOn) {
  PromptedRun run(false, {SIGHUP});
  ASSERT_FALSE(run.said.empty());
  kill(run.child->pid, SIGHUP);
  run.child->send("y\n");
  runner::Result r = run.child->finish();
  EXPECT_TRUE(r.exited && r.status == 0) << r.signal;
  EXPECT_EQ(r.err, run.said + "00000001 62 ==> 42\nReplaced byte count : 2\n");
  EXPECT_EQ(slurp(run.dir.at("t.bin")), "ABcd");
}

// Without prompts, a signal at a random moment of an in-place run over 32,768 places leaves
// the old content (put back) or the new one (the signal came once every write was made), never
// a mix; the run always ends by the signal.
TEST(SignalWhileWriting, InPlaceRunLeavesOldOrNewContent) {
  const size_t size = 128u << 10;
  std::string old(size, '\0'), fresh(size, '\0');
  for (size_t i = 0; i < size; i += 4) memcpy(&old[i], "ab..", 4), memcpy(&fresh[i], "AB..", 4);
  Folder dir;
  runner::Command cmd({"-f", "-a", "-e", "ffffffff 61 62 -> 41 42", "t.bin"});
  cmd.dir = dir.dir;
  cmd.out = cmd.err = runner::Sink::Null;
  spit(dir.at("t.bin"), old);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(runner::run(cmd).status, 0);
  auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  ASSERT_TRUE(slurp(dir.at("t.bin")) == fresh);
  std::mt19937_64 rng(20261222);
  int putback = 0;
  for (int round = 0; round < 20; round++) {
    spit(dir.at("t.bin"), old);
    runner::Child child(cmd);
    usleep((useconds_t)(rng() % (uint64_t)(whole + 1)));
    kill(child.pid, SIGTERM);
    runner::Result r = child.finish();
    std::string now = slurp(dir.at("t.bin"));
    ASSERT_TRUE(now == old || now == fresh) << "round " << round << ": a half-patched file";
    if (r.signal) {
      EXPECT_EQ(r.signal, SIGTERM);
      putback += now == old;
    }
  }
  printf("%d of 20 signalled runs were put back\n", putback);
}

} // namespace
