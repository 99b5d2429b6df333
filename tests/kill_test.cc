// Crash safety of -B: a run killed at any moment leaves the file's name with the complete old or
// the complete new content, and the backup name with the earlier backup or the content from
// before the run, never a partial file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Which of the given contents the file holds: its index, or -1 for none of them (or no file).
int holds(const std::string &path, const std::vector<const std::string *> &candidates) {
  static std::string buf;
  if (!slurp(path, buf)) return -1;
  for (size_t i = 0; i < candidates.size(); i++)
    if (*candidates[i] == buf) return (int)i;
  return -1;
}

// A -B -f run of the tool on t.bin in the folder, with nothing to read and nowhere to write.
runner::Child start(const std::string &dir, const char *patch) {
  runner::Command cmd;
  cmd.argv = {"octamend", "-B", "-f", "-e", patch, "t.bin"};
  cmd.dir = dir;
  cmd.out = cmd.err = runner::Sink::Null;
  return runner::Child(cmd);
}

long envlong(const char *name, long dflt) {
  const char *v = getenv(name);
  return v && *v ? strtol(v, nullptr, 10) : dflt;
}

// Where the work folders go: a memory file system where there is one, since the runs flush the
// work copy, which there costs nothing, and the test writes several GiB in all.
std::string workbase() {
  return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

TEST(CrashSafety, KilledBackupRunLeavesOldOrNewContent) {
  const long rounds = envlong("OCTAMEND_KILL_ROUNDS", 300);
  const long budget = envlong("OCTAMEND_KILL_SECONDS", 45);
  const size_t size = 64u << 20;
  std::string old = randombytes(size, 20261222);
  std::mt19937_64 rng(20261222);
  rng.discard(size / 8); // the delays go on from where the file's bytes left off
  const size_t at[] = {0x10, size / 2, size - 1};
  std::string fresh = old;
  std::string patch;
  for (size_t a : at) {
    char piece[64];
    unsigned char was = (unsigned char)old[a];
    snprintf(piece, sizeof piece, "%zx %02x -> %02x;", a, was, was ^ 0xff);
    patch += piece;
    fresh[a] = (char)(was ^ 0xff);
  }
  const std::string earlier = "the backup of an earlier run";
  Folder folder({}, workbase());
  std::string dir = folder.dir, file = dir + "/t.bin", backup = file + ".org", work = file + ".new";
  // The file carries an attribute the exchange must keep (where the file system has them).
  auto fresh_file = [&] {
    spit(file, old);
    setxattr(file.c_str(), "user.origin", "vendor", 6, 0);
  };

  // Whole runs tell how long a run takes (the slowest of three); kills then fall anywhere in it.
  auto whole = clock_type::duration::zero();
  for (int i = 0; i < 3; i++) {
    fresh_file();
    spit(backup, earlier);
    auto t0 = clock_type::now();
    runner::Result r = start(dir, patch.c_str()).finish();
    whole = std::max(whole, clock_type::now() - t0);
    ASSERT_TRUE(r.exited && r.status == 0);
    ASSERT_EQ(holds(file, {&fresh}), 0);
    ASSERT_EQ(holds(backup, {&old}), 0);
  }
  const bool attrs = getxattr(file.c_str(), "user.origin", nullptr, 0) == 6;

  long kills = 0, sawold = 0, sawnew = 0;
  auto deadline = clock_type::now() + std::chrono::seconds(budget);
  const uint64_t span =
      (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(whole).count();
  bool reset = true;
  for (long r = 0; r < rounds && clock_type::now() < deadline; r++) {
    // A file that still holds the old content needs no rewrite; what else the run left goes, but
    // for its work copy: the next run must find it unheld and remove it.
    for (const auto &e : fs::directory_iterator(dir))
      if (e.path() != work && (e.path() != file || reset)) fs::remove(e.path());
    if (reset) fresh_file();
    spit(backup, earlier);
    // Half the kills fall anywhere in a run, half about its end, where the names move.
    uint64_t delay = r % 2 ? rng() % (span * 6 / 5 + 1) : span * 7 / 10 + rng() % (span / 2 + 1);
    runner::Child tool = start(dir, patch.c_str());
    usleep((useconds_t)delay);
    kill(tool.pid, SIGKILL);
    if (tool.finish().signal) kills++;
    int now = holds(file, {&old, &fresh});
    ASSERT_GE(now, 0) << "round " << r << ": the file holds neither the old nor the new content";
    (now == 0 ? sawold : sawnew)++;
    if (now == 1 && attrs) {
      ASSERT_EQ(getxattr(file.c_str(), "user.origin", nullptr, 0), 6)
          << "round " << r << ": the new content lost the file's attribute";
    }
    reset = now != 0;
    if (fs::exists(backup)) {
      ASSERT_GE(holds(backup, {&earlier, &old}), 0) << "round " << r << ": a partial backup";
    } else {
      ASSERT_EQ(now, 0) << "round " << r << ": new content, and no backup of the old";
    }
  }
  printf("%ld kills survived (file old %ld times, new %ld times)\n", kills, sawold, sawnew);
  EXPECT_GT(kills, 0);
  // Nothing a killed run left behind, its lock least of all, keeps the next run from its work.
  runner::Result last = start(dir, patch.c_str()).finish();
  EXPECT_TRUE(last.exited && last.status == 0);
  EXPECT_EQ(holds(file, {&fresh}), 0);
}

// Interrupted at the prompt, a -B run says what it had gathered, takes its work copy with it and
// leaves the file alone.
TEST(CrashSafety, InterruptedBackupRunRemovesItsWorkCopy) {
  Folder folder({{"t.bin", "abcd"}}, workbase());
  std::string dir = folder.dir, file = dir + "/t.bin";
  // Standard input is a pipe that stays open, so the run waits at its first prompt.
  runner::Command cmd;
  cmd.argv = {"octamend", "-B", "-e", "0 61 -> 41", "t.bin"};
  cmd.dir = dir;
  cmd.input = "";
  runner::Child tool(cmd);
  const std::string prompt = "=[ 1]=====\n00000000: 61\n      --> 41\nReplace OK (y/n/a) ? ";
  ASSERT_EQ(tool.readerr(prompt.size()), prompt);
  ASSERT_TRUE(fs::exists(file + ".new")); // the work copy stands while the run waits
  kill(tool.pid, SIGTERM);
  EXPECT_EQ(tool.finish().signal, SIGTERM);
  EXPECT_FALSE(fs::exists(file + ".new"));
  const std::string before = "abcd";
  EXPECT_EQ(holds(file, {&before}), 0);
}

} // namespace
