// Every I/O call of a run made to fail in turn, once and for good: whatever fails, the file holds
// its bytes from before the run or exactly what the run reported, an earlier backup survives, and
// a run that could not do its work does not end with status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sys/wait.h>
#include <sys/xattr.h>

#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// How a scenario runs the tool, combined with |.
enum Flags : unsigned {
  InPlace = 0,
  Backup = 1 << 0,        // -B
  Restore = 1 << 1,       // -R
  AllSearch = 1 << 2,     // -a
  EarlierBackup = 1 << 3, // a backup of an earlier run stands under the backup name
  Prompted = 1 << 4,      // each group answered "y" at the prompt: every write made on its own
};
constexpr Flags operator|(Flags a, Flags b) {
  return Flags((unsigned)a | (unsigned)b);
}

struct Scenario {
  const char *name;
  const char *patch;
  bool backup, restore, allsearch, earlierbackup, prompted;

  Scenario(const char *name, const char *patch, Flags f)
      : name(name), patch(patch), backup(f & Backup), restore(f & Restore),
        allsearch(f & AllSearch), earlierbackup(f & EarlierBackup), prompted(f & Prompted) {}
};

// A failure message names the scenario, not its bytes.
void PrintTo(const Scenario &s, std::ostream *os) {
  *os << s.name;
}

struct Outcome {
  int status;
  bool reached; // the injected fault was met
  std::string err;
};

const int pipefd = 3;
void reportquit(int status) {
  char reached = !xio.seams.empty() && xio.seams[0].hits > 0;
  if (write(pipefd, &reached, 1) != 1) _exit(125);
  _exit(status);
}

// Runs the scenario in a child with one seam set, and tells whether the fault was reached.
Outcome runchild(const Scenario &s, const std::string &file, xcall seam, long nth, bool once) {
  int errpipe[2], flagpipe[2];
  if (pipe(errpipe) != 0 || pipe(flagpipe) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errpipe[1], 2);
    dup2(flagpipe[1], pipefd);
    resetstate();
    msgs.onquit = reportquit;
    writeopts().noconfirm = !s.prompted;
    if (s.prompted && !freopen((file + ".answers").c_str(), "r", stdin)) _exit(126);
    writeopts().backupmode = s.backup;
    writeopts().restoremode = s.restore;
    writeopts().allsearch = s.allsearch;
    std::string text = s.patch;
    setpatchline(&text[0]);
    if (seam != xcall::none) {
      xseam f = failing(seam).after(nth - 1);
      if (once) f.justonce();
      xio.seams = {f};
    }
    quit(editfile(file.c_str()));
  }
  close(errpipe[1]);
  close(flagpipe[1]);
  Outcome o{-1, false, ""};
  char buf[4096];
  ssize_t n;
  while ((n = read(errpipe[0], buf, sizeof buf)) > 0) o.err.append(buf, (size_t)n);
  char flag = 0;
  if (read(flagpipe[0], &flag, 1) == 1) o.reached = flag;
  close(errpipe[0]);
  close(flagpipe[0]);
  int ws;
  waitpid(pid, &ws, 0);
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

// The original with every "OFFSET OLD ==> NEW" line of the output applied.
std::string applyreport(std::string bytes, const std::string &err) {
  static const std::regex line("([0-9A-F]{8,}) [0-9A-F]+ ==> ([0-9A-F]+)\n");
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
    uint64_t off = std::stoull((*it)[1], nullptr, 16);
    std::string v = (*it)[2];
    for (size_t i = 0; i < v.size() / 2; i++) {
      size_t from = v.size() - 2 * (i + 1);
      bytes.at(off + i) = (char)std::stoul(v.substr(from, 2), nullptr, 16);
    }
  }
  return bytes;
}

class Faults : public testing::TestWithParam<Scenario> {};

TEST_P(Faults, NothingIsLostWhateverFails) {
  const Scenario &s = GetParam();
  Folder folder;
  std::string dir = folder.dir, file = dir + "/t.bin";
  std::string backup = file + (s.restore ? ".p-new" : ".org");
  std::string original(40000, 'x');
  for (size_t at : {0ul, 2ul, 5000ul, 16383ul, 30000ul}) original.replace(at, 2, "ab");
  original[7] = 'q';
  auto prepare = [&]() {
    fs::remove_all(dir);
    fs::create_directory(dir);
    spit(file, original);
    // An attribute the exchange must carry over; a file system without them tests the rest.
    setxattr(file.c_str(), "user.origin", "vendor", 6, 0);
    if (s.prompted) spit(file + ".answers", "y\ny\ny\ny\ny\ny\n");
    if (s.earlierbackup) spit(backup, "earlier backup");
  };

  prepare();
  const bool attrs = getxattr(file.c_str(), "user.origin", nullptr, 0) == 6;
  Outcome clean = runchild(s, file, xcall::none, 0, false);
  std::string result = slurp(file);
  ASSERT_NE(clean.status, -1);

  struct {
    const char *name;
    xcall seam;
  } seams[] = {
      {"read", xcall::read},       {"pread", xcall::pread},       {"write", xcall::write},
      {"pwrite", xcall::pwrite},   {"seek", xcall::seek},         {"sync", xcall::sync},
      {"link", xcall::link},       {"rename", xcall::rename},     {"lock", xcall::lock},
      {"xattr", xcall::xattr},     {"clone", xcall::clone},       {"copyrange", xcall::copyrange},
      {"extent", xcall::extent},   {"truncate", xcall::truncate}, {"flags", xcall::flags},
      {"unxattr", xcall::unxattr}, {"listdir", xcall::listdir},   {"store", xcall::store}};
  int injected = 0;
  for (const auto &seam : seams) {
    for (bool once : {true, false}) {
      for (long nth = 1;; nth++) {
        prepare();
        Outcome o = runchild(s, file, seam.seam, nth, once);
        std::string where = std::string(seam.name) + (once ? " once" : " for good") + " at call " +
                            std::to_string(nth) + "\n" + o.err;
        ASSERT_NE(o.status, -1) << where;
        if (!o.reached) break;
        injected++;
        std::string now = slurp(file);
        size_t back = o.err.find("Back to original ...");
        bool putback = back != std::string::npos && back + 21 == o.err.size();
        std::string reported = applyreport(original, o.err);
        if (o.status == clean.status && o.err == clean.err) {
          EXPECT_EQ(now, result) << where; // the fault did no harm: a run like any other
        } else if (s.backup) {
          EXPECT_NE(o.status, 0) << where;
          EXPECT_TRUE(now == original || now == reported) << where;
        } else if (putback) {
          EXPECT_EQ(now, original) << where;
        } else if (back != std::string::npos) {
          // Putting back failed too, and said so: each place holds its old or its new bytes.
          EXPECT_EQ(now.size(), original.size()) << where;
          for (size_t i = 0; i < now.size() && i < original.size(); i++)
            if (now[i] != original[i]) {
              EXPECT_EQ(now[i], reported[i]) << where << "at " << i;
            }
        } else {
          EXPECT_NE(o.status, 0) << where;
          EXPECT_TRUE(now == original || now == reported) << where;
        }
        bool exchanged = s.backup && now != original;
        char origin[16];
        if (exchanged && attrs) {
          EXPECT_EQ(getxattr(file.c_str(), "user.origin", origin, sizeof origin), 6) << where;
        }
        for (const auto &entry : fs::directory_iterator(dir)) {
          std::string name = entry.path().string();
          if (name == file || name == file + ".answers") continue;
          if (name == backup) {
            std::string b = slurp(backup);
            EXPECT_TRUE(b == original || (s.earlierbackup && b == "earlier backup")) << where;
            if (!exchanged && s.earlierbackup) {
              EXPECT_EQ(b, "earlier backup") << where;
            }
            continue;
          }
          // A work copy or a spare name may stay only where the exchange said it failed, and
          // then holds the patched or the original content.
          EXPECT_NE(o.err.find("Rename "), std::string::npos) << where << "left: " << name;
          std::string b = slurp(name);
          EXPECT_TRUE(b == original || b == reported) << where << "left: " << name;
        }
        if (s.earlierbackup && !exchanged) {
          EXPECT_TRUE(fs::exists(backup)) << where;
        }
      }
    }
  }
  // Every run makes at least ten I/O calls; a sweep that fails fewer did not reach them.
  EXPECT_GE(injected, 10);
  printf("%s: %d faults injected\n", s.name, injected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Faults,
    testing::Values(
        Scenario("in_place", "0 61 -> 41; 2 61 62 -> 41 42; 4e20 78 -> 79", InPlace),
        Scenario("in_place_mismatch_rolls_back", "0 61 -> 41; 1388 61 -> 41; 7 00 -> 01", InPlace),
        Scenario("in_place_search", "ffffffff 61 62 -> 41 42", AllSearch),
        Scenario("backup", "0 61 -> 41; 4e20 78 -> 79", Backup),
        Scenario("backup_over_earlier", "ffffffff 61 62 -> 41 42",
                 Backup | AllSearch | EarlierBackup),
        Scenario("backup_restore", "0 41 -> 61; 7 71 -> 51", Backup | Restore | EarlierBackup),
        Scenario("in_place_prompted", "0 61 -> 41; 2 61 62 -> 41 42; 7 00 -> 01", Prompted),
        Scenario("backup_prompted", "ffffffff 61 62 -> 41 42", Backup | EarlierBackup | Prompted)),
    [](const testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

} // namespace
