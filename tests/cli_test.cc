// End-to-end runs of the command-line conventions: long options, --help and --version, and the
// options for scripts, each run of the built tool in a fresh folder with both streams captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

// 20 bytes: 00..0d, fe ff, then 4d 5a 90 00 at offset 0x10.
const std::string kMz = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe\xff"
                        "\x4d\x5a\x90\x00"s;

struct Ran {
  int status = -1;
  std::string out, err;
  Files after; // every file of the folder afterwards
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with args in a fresh folder holding files; env entries join the environment.
Ran tool(const std::vector<std::string> &args, const Files &files = {{"t.bin", kMz}},
         const std::vector<std::string> &env = {}, const std::string *input = nullptr) {
  char tmpl[] = "/tmp/octamend-cli-XXXXXX";
  Ran r;
  if (!mkdtemp(tmpl)) return r;
  std::string dir = tmpl;
  for (const auto &[n, b] : files) std::ofstream(dir + "/" + n, std::ios::binary) << b;
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.env = env;
  if (input) c.input = *input;
  c.alarm = 60;
  runner::Result res = runner::run(c);
  r.status = res.exited ? res.status : -1;
  r.out = res.out;
  r.err = res.err;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    r.after[e.path().filename().string()] = slurp(e.path().string());
  std::filesystem::remove_all(dir);
  return r;
}

// ---- Long options, --help, --version --------------------------------------------------------

// Each long spelling runs exactly as its short one: same messages, status and files.
TEST(LongOptions, RunAsTheirShortLetters) {
  const std::string yes = "y\n";
  struct Pair {
    std::vector<std::string> shortargs, longargs;
  } pairs[] = {
      {{"-e", "10 4d ->", "t.bin"}, {"--expr", "10 4d ->", "t.bin"}},
      {{"-e", "10 4d ->", "t.bin"}, {"--expr=10 4d ->", "t.bin"}},
      {{"-f", "-e", "10 4d -> 4e", "t.bin"}, {"--force", "--expr", "10 4d -> 4e", "t.bin"}},
      {{"-R", "-f", "-e", "10 4c -> 4d", "t.bin"},
       {"--restore", "--force", "-e", "10 4c -> 4d", "t.bin"}},
      {{"-B", "-f", "-e", "10 4d -> 4e", "t.bin"},
       {"--backup", "-f", "-e", "10 4d -> 4e", "t.bin"}},
      {{"-f", "-a", "-e", "ffffffff 00 -> 01", "t.bin"},
       {"-f", "--all", "-e", "ffffffff 00 -> 01", "t.bin"}},
      {{"-r", "p.txt", "t.bin"}, {"--patch-file", "p.txt", "t.bin"}},
      {{"-t", "TO", "-e", "10 4d TO", "t.bin"}, {"--term", "TO", "-e", "10 4d TO", "t.bin"}},
      {{"-c", "+", "-e", "10 4d ->+11 5a ->", "t.bin"},
       {"--separator=+", "-e", "10 4d ->+11 5a ->", "t.bin"}},
      {{"-d", "-e", "10 4d ->", "t.bin"}, {"--debug", "-e", "10 4d ->", "t.bin"}},
      {{"-d5", "-e", "10 4d ->", "t.bin"}, {"--debug=5", "-e", "10 4d ->", "t.bin"}},
      {{"-b", "-w", "-l", "10 4d ->", "t.bin"},
       {"--byte", "--word", "--long", "10 4d ->", "t.bin"}},
      // Options after the file name, and abbreviated long names.
      {{"-e", "10 4d -> 4e", "t.bin", "-f"}, {"--ex", "10 4d -> 4e", "t.bin", "--fo"}},
  };
  for (const Pair &p : pairs) {
    Files files{{"t.bin", kMz}, {"p.txt", "10 4d ->\n"}};
    Ran s = tool(p.shortargs, files), l = tool(p.longargs, files);
    std::string what = p.longargs[0] + " " + p.longargs[1];
    EXPECT_EQ(s.err, l.err) << what;
    EXPECT_EQ(s.status, l.status) << what;
    EXPECT_EQ(s.after, l.after) << what;
    EXPECT_EQ("", l.out) << what;
  }
}

// With POSIXLY_CORRECT the options end at the first word that is not one, long ones too.
TEST(LongOptions, PosixlyCorrectEndsOptionsAtTheFirstOperand) {
  Ran r = tool({"10 4d -> 4e", "t.bin", "--force"}, {{"t.bin", kMz}}, {"POSIXLY_CORRECT=1"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("    usage: octamend"));
  EXPECT_EQ(kMz, r.after["t.bin"]);
}

TEST(Help, LongHelpPrintsUsageAndEveryOptionOnStandardOutput) {
  Ran h = tool({"-h"}), help = tool({"--help"});
  EXPECT_EQ(1, h.status);
  EXPECT_EQ("", h.out);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  // The usage -h shows, then one line for every long option.
  ASSERT_EQ(0u, help.out.find(h.err));
  for (const char *name :
       {"--expr", "--patch-file", "--term", "--separator", "--restore", "--backup", "--force",
        "--all", "--debug", "--byte", "--word", "--long", "--help", "--version"})
    EXPECT_NE(std::string::npos, help.out.find(name)) << name;
}

TEST(Help, VersionPrintsVersionAndDate) {
  Ran v = tool({"--version"});
  EXPECT_EQ(0, v.status);
  EXPECT_EQ("octamend 0.41 2016/10/18\n", v.out);
  EXPECT_EQ("", v.err);
}

// An unknown long option is a usage error like an unknown letter; a failed write of --help is
// no success.
TEST(Help, FailuresEndWithStatusOne) {
  Ran bad = tool({"--bogus", "t.bin"});
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ(0u, bad.err.find("octamend: unrecognized option '--bogus'\noctamend  ver 0.41"));
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend", "--help"};
  c.out = runner::Sink::Unread;
  runner::Result r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("standard output: Broken pipe\n", r.err);
}

} // namespace
