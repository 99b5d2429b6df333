// End-to-end tests of patch files that people keep: comment lines, a patch on standard input, and
// patches made from two files with --diff, which must take one file to the other and back.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace {

const std::string kBin = "ABCDEFGH";

struct KeptCase {
  const char *name;
  std::vector<std::string> args;
  std::string patch; // t.pat, and standard input
  std::string err;
  int status;
  std::string after; // t.bin afterwards
};

void PrintTo(const KeptCase &c, std::ostream *os) {
  *os << c.name;
}

class Kept : public testing::TestWithParam<KeptCase> {};

TEST_P(Kept, Run) {
  const KeptCase &c = GetParam();
  runner::Command cmd(c.args, {{"t.bin", kBin}, {"t.pat", c.patch}});
  cmd.input = c.patch;
  runner::Result r = runner::run(cmd);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after, r.files["t.bin"]);
  EXPECT_EQ("", r.out);
}

const std::string kEdit1 = "=[ 1]=====\n00000001: 42\n      --> 62\n00000001 42 ==> 62\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Kept,
    testing::Values(
        KeptCase{"comment_lines_add_nothing",
                 {"-f", "-r", "t.pat", "t.bin"},
                 "# made by hand\n   \t# indented, ; -> 00 too\n#\n1 42 -> 62\n# last\n",
                 kEdit1 + "Replaced byte count : 1\n",
                 0,
                 "AbCDEFGH"},
        KeptCase{"comments_only_is_no_data",
                 {"-r", "t.pat", "t.bin"},
                 "# nothing\n",
                 // With no entries yet, the file's name is taken for the patch text, as ever.
                 "No valid data in file (t.pat)\nString format error (t.bin)\n",
                 1,
                 kBin},
        // A "#" after the first word is a word like any other, as it always was.
        KeptCase{"hash_inside_a_line_is_a_format_error",
                 {"-f", "-r", "t.pat", "t.bin"},
                 "1 42 -> 62 # note\n",
                 "String format error (1 42 -> 62 # note)\n",
                 1,
                 kBin},
        KeptCase{"hash_in_a_patch_string_is_a_format_error",
                 {"-f", "-e", "# 1 42 -> 62", "t.bin"},
                 "",
                 "String format error (# 1 42 -> 62)\n",
                 1,
                 kBin},
        KeptCase{"patch_from_standard_input_with_f",
                 {"-r", "-", "-f", "t.bin"},
                 "# from a pipe\n1 42 -> 62\n",
                 kEdit1 + "Replaced byte count : 1\n",
                 0,
                 "AbCDEFGH"},
        KeptCase{"patch_from_standard_input_checks_without_f",
                 {"-r", "-", "t.bin"},
                 "0 41 42 ->\n",
                 "00000000 41 [OK]\n00000001 42 [OK]\n",
                 0,
                 kBin},
        KeptCase{"patch_from_standard_input_needs_f_to_edit",
                 {"-r", "-", "t.bin"},
                 "1 42 -> 62\n",
                 "-r -: the patch comes from standard input, so the answers cannot: use -f\n",
                 1,
                 kBin},
        KeptCase{"empty_standard_input_is_no_data",
                 {"-r", "-", "t.bin"},
                 "",
                 "No valid data in file (-)\nString format error (t.bin)\n",
                 1,
                 kBin}),
    [](const testing::TestParamInfo<KeptCase> &info) { return info.param.name; });

// --diff and --signature share their first letters with --debug and --separator, whose shortest
// abbreviations must still mean what they meant before.
TEST(Diff, ShortestAbbreviationsKeepTheirMeaning) {
  runner::Result r = runner::run(
      runner::Command({"--s=:", "--d", "-e", "0 41 ->: 1 42 ->", "t.bin"}, {{"t.bin", "AB"}}));
  EXPECT_EQ("cnt: 3 |0 41 ->|  exi: 2\ncnt: 3 | 1 42 ->|  exi: 2\n00000000 41 [OK]\n"
            "00000001 42 [OK]\n",
            r.err);
  EXPECT_EQ(0, r.status);
}

// A pair of files: the old one, and the new one made by changing stretches of it.
struct Pair {
  std::string old, now;
  size_t first = 0; // where the first changed stretch starts; old.size() when none
};

// Random stretches anywhere, at the very start and end now and then, some right next to each
// other or a few bytes apart, so that merging and cutting are both met. Bytes are never 0, so
// that zeros inserted into a file can make no occurrence of a signature.
Pair randompair(std::mt19937 &rng) {
  auto byte = [&rng] { return (char)(1 + rng() % 255); };
  Pair p;
  size_t size = rng() % 4 == 0 ? rng() % 8 : rng() % 3000;
  for (size_t i = 0; i < size; i++) p.old += byte();
  p.now = p.old;
  p.first = size;
  if (size == 0) return p;
  int stretches = (int)(rng() % 7);
  size_t at = rng() % 2 ? 0 : rng() % size;
  for (int k = 0; k < stretches && at < size; k++) {
    size_t len = 1 + rng() % (rng() % 8 == 0 ? 300 : 6);
    if (rng() % 5 == 0) at = size - std::min(size, len); // at the very end
    for (size_t i = at; i < std::min(size, at + len); i++)
      while (p.now[i] == p.old[i]) p.now[i] = byte();
    p.first = std::min(p.first, at);
    at += len + rng() % 3 * (rng() % 12); // adjacent, close, or further on
    if (rng() % 3 == 0) at += rng() % size;
  }
  return p;
}

// The lines of a run's report that name a location: every one must end as given.
void expectevery(const std::string &err, const std::string &tail, const std::string &what) {
  size_t lines = 0;
  for (size_t i = 0, j; i < err.size(); i = j + 1) {
    j = err.find('\n', i);
    std::string line = err.substr(i, j - i);
    if (line.size() < 12 || line[8] != ' ' || line.compare(0, 2, "=[") == 0) continue;
    lines++;
    EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << what << ": " << line;
  }
  EXPECT_GT(lines, 0u) << what;
}

// Applies the patch to file (with -R when asked, and the options given) and returns what the
// file becomes.
std::string apply(const std::string &patch, const std::string &file, bool restore,
                  runner::Result *ran = nullptr, std::vector<std::string> args = {}) {
  args.insert(args.end(), {"-f", "-a", "-r", "p.pat", "t.bin"});
  if (restore) args.insert(args.begin(), "-R");
  runner::Result r = runner::run(runner::Command(args, {{"p.pat", patch}, {"t.bin", file}}));
  EXPECT_EQ(0, r.status) << r.err;
  if (ran) *ran = r;
  return r.files["t.bin"];
}

// Whether the line of the patch at i is a patch string: no comment, nor the sha256 line.
bool isstring(const std::string &patch, size_t i) {
  return patch[i] != '#' && patch.compare(i, 7, "sha256 ") != 0;
}

// Whether a patch holds any patch string.
bool hasdata(const std::string &patch) {
  for (size_t i = 0; i < patch.size(); i = patch.find('\n', i) + 1)
    if (isstring(patch, i)) return true;
  return false;
}

// The round trip at offsets: the patch takes OLD to NEW, finds NEW already patched (by its
// sha256 line, and without it place by place), and -R takes NEW back to OLD.
TEST(Diff, RoundTripAtOffsets) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pair p = randompair(rng);
    runner::Result d =
        runner::run(runner::Command({"--diff", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    ASSERT_EQ(0, d.status) << d.err;
    EXPECT_EQ("", d.err);
    ASSERT_EQ(p.old != p.now, hasdata(d.out)) << d.out;
    if (p.old == p.now) continue;
    EXPECT_EQ(p.now, apply(d.out, p.old, false));
    runner::Result again;
    EXPECT_EQ(p.now, apply(d.out, p.now, false, &again));
    EXPECT_EQ("t.bin: already replaced: its SHA-256 is the one after the patch, so nothing is "
              "written\n",
              again.err);
    EXPECT_EQ(p.now, apply(d.out, p.now, false, &again, {"--no-hash"}));
    expectevery(again.err, "(already replaced)", "applied to NEW");
    EXPECT_EQ("No replaced data\n",
              again.err.substr(again.err.rfind('\n', again.err.size() - 2) + 1));
    EXPECT_EQ(p.old, apply(d.out, p.now, true));
  }
}

// The round trip by signatures, in copies of both files whose content was shifted by zeros
// inserted before the first changed place: applied, applied again, undone, and refused where the
// copy holds its places twice.
TEST(Diff, RoundTripBySignaturesInShiftedCopies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pair p = randompair(rng);
    if (p.old == p.now) continue;
    runner::Result d = runner::run(
        runner::Command({"--diff", "--signature", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    ASSERT_EQ(0, d.status) << d.err;
    EXPECT_EQ("", d.err);
    EXPECT_EQ(std::string::npos, d.out.find("no context")) << d.out;
    size_t at = p.first > 32 ? rng() % (p.first - 32) : 0;
    std::string zeros(1 + rng() % 100, '\0');
    std::string old2 = std::string(p.old).insert(at, zeros);
    std::string now2 = std::string(p.now).insert(at, zeros);
    EXPECT_EQ(now2, apply(d.out, old2, false));
    EXPECT_EQ(old2, apply(d.out, now2, true));
    // In the new file each signature's new bytes stand once: the patch is applied already there.
    runner::Result again;
    EXPECT_EQ(now2, apply(d.out, now2, false, &again));
    expectevery(again.err, "(already replaced)", "applied to NEW");
    EXPECT_EQ("No replaced data\n",
              again.err.substr(again.err.rfind('\n', again.err.size() - 2) + 1));
    // A copy that holds every signature twice is not the file the patch was made for: nothing
    // is written.
    std::string twice = old2 + old2;
    runner::Result refused = runner::run(runner::Command({"-f", "-a", "-r", "p.pat", "t.bin"},
                                                         {{"p.pat", d.out}, {"t.bin", twice}}));
    EXPECT_EQ(1, refused.status) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("the place is not unique")) << refused.err;
    EXPECT_EQ(twice, refused.files["t.bin"]);
  }
}

// Stretches across the boundaries of the blocks the files are read in, merged across one, and a
// stretch too long for one patch string, which is cut into several.
TEST(Diff, RoundTripAcrossBlocksAndLongStretches) {
  const size_t mib = 1 << 20;
  std::mt19937 rng(3);
  std::string old(3 * mib + 100, '\0'), now;
  for (char &c : old) c = (char)(1 + rng() % 255);
  now = old;
  auto change = [&now](size_t from, size_t len) {
    for (size_t i = from; i < from + len; i++) now[i] = (char)~now[i];
  };
  change(mib - 2, 4);
  change(2 * mib - 1, 1), change(2 * mib + 2, 1); // three equal bytes apart, across a boundary
  change(2 * mib + 100, 70000);
  runner::Result d = runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
  ASSERT_EQ(0, d.status) << d.err;
  std::vector<std::string> offsets;
  for (size_t i = 0; i < d.out.size(); i = d.out.find('\n', i) + 1)
    if (isstring(d.out, i)) offsets.push_back(d.out.substr(i, 8));
  std::vector<std::string> want = {"000ffffe", "001fffff", "00200064", "00210064"};
  EXPECT_EQ(want, offsets);
  EXPECT_EQ(now, apply(d.out, old, false));
  EXPECT_EQ(old, apply(d.out, now, true));
}

struct DiffCase {
  const char *name;
  std::vector<std::string> args; // before the files a and b
  std::string a, b;
  std::string out, err;
  int status;
};

void PrintTo(const DiffCase &c, std::ostream *os) {
  *os << c.name;
}

class DiffRun : public testing::TestWithParam<DiffCase> {};

TEST_P(DiffRun, Run) {
  const DiffCase &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"a", "b"});
  runner::Result r = runner::run(runner::Command(args, {{"a", c.a}, {"b", c.b}}));
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
}

const std::string kUsage = banner("octamend");
const std::string kHead = "# octamend --diff: the patch that turns a into b\n";
const std::string kLines = "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n";
std::string sizes(int a, int b) {
  return "# a: " + std::to_string(a) + " bytes; b: " + std::to_string(b) + " bytes\n";
}
// The sha256 line of a patch made from old, which makes made of it.
std::string bound(const std::string &old, const std::string &made) {
  return "sha256 " + sha256hex(sha256of(old.data(), old.size())) + " -> " +
         sha256hex(sha256of(made.data(), made.size())) + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffRun,
    testing::Values(
        DiffCase{"identical_files_make_an_empty_patch",
                 {"--diff"},
                 "abc",
                 "abc",
                 kHead + sizes(3, 3) + kLines + bound("abc", "abc"),
                 "",
                 0},
        DiffCase{"stretches_four_apart_merge",
                 {"--diff"},
                 "aaaaaaaaaaaaaaaa",
                 "Baaaaaaaaaaaaaac",
                 kHead + sizes(16, 16) + kLines + bound("aaaaaaaaaaaaaaaa", "Baaaaaaaaaaaaaac") +
                     "00000000 61 -> 42\n0000000f 61 -> 63\n",
                 "",
                 0},
        DiffCase{"close_stretches_merge",
                 {"--diff"},
                 "aaaaaaaaaa",
                 "aBaaaaCaaa",
                 kHead + sizes(10, 10) + kLines + bound("aaaaaaaaaa", "aBaaaaCaaa") +
                     "00000001 61 61 61 61 61 61 -> 42 61 61 61 61 43\n",
                 "",
                 0},
        DiffCase{"gap_zero_keeps_them_apart",
                 {"--diff", "--gap", "0"},
                 "aaaaaaaaaa",
                 "aBaaaaCaaa",
                 kHead + sizes(10, 10) + kLines + bound("aaaaaaaaaa", "aBaaaaCaaa") +
                     "00000001 61 -> 42\n00000006 61 -> 43\n",
                 "",
                 0},
        // The widest gap joins what a patch string can hold, and no more: a difference past
        // its longest starts the next one.
        DiffCase{"widest_gap_joins_up_to_the_longest_string",
                 {"--diff", "--gap", "9223372036854775807"},
                 "aaaaaaaaaa",
                 "aBaaaaaaaC",
                 kHead + sizes(10, 10) + kLines + bound("aaaaaaaaaa", "aBaaaaaaaC") +
                     "00000001 61 61 61 61 61 61 61 61 61 -> 42 61 61 61 61 61 61 61 43\n",
                 "",
                 0},
        DiffCase{"widest_gap_cuts_at_the_longest_string",
                 {"--diff", "--gap", "9223372036854775807"},
                 std::string(70000, 'a'),
                 "B" + std::string(65535, 'a') + "C" + std::string(4463, 'a'),
                 kHead + sizes(70000, 70000) + kLines +
                     bound(std::string(70000, 'a'),
                           "B" + std::string(65535, 'a') + "C" + std::string(4463, 'a')) +
                     "00000000 61 -> 42\n00010000 61 -> 43\n",
                 "",
                 0},
        DiffCase{"longer_new_file_is_said_and_not_0",
                 {"--diff"},
                 "abc",
                 "aXcde",
                 // The patch adds nothing past the old file's end: it makes "aXc".
                 kHead + sizes(3, 5) + kLines + bound("abc", "aXc") + "00000001 62 -> 58\n",
                 "b: its last 2 bytes lie past the end of a: the patch cannot add them "
                 "(octamend never grows or cuts a file)\n",
                 2},
        DiffCase{"shorter_new_file_is_said_and_not_0",
                 {"--diff"},
                 "abcde",
                 "abc",
                 // Nor does it cut the old file: what it makes of it is the old file itself.
                 kHead + sizes(5, 3) + kLines + bound("abcde", "abcde"),
                 "b: ends 2 bytes before the end of a: the patch cannot cut them "
                 "(octamend never grows or cuts a file)\n",
                 2},
        // "ab" repeats, so no context within the bound makes the middle place unique.
        DiffCase{"no_unique_context_falls_back_to_the_offset",
                 {"--diff", "--signature"},
                 std::string(100, 'a'),
                 std::string(50, 'a') + "b" + std::string(49, 'a'),
                 "# octamend --diff --signature: the patch that turns a into b\n" +
                     sizes(100, 100) +
                     "# each place is the one place that holds its bytes: ???????? CONTEXT AND OLD "
                     "BYTES -> NEW\n"
                     "# 00000032: no context of up to 32 bytes a side is unique, so this stretch "
                     "is patched at its offset\n00000032 61 -> 62\n",
                 "",
                 0},
        DiffCase{"signature_takes_the_fewest_bytes",
                 {"--diff", "--signature"},
                 "xaybxazb",
                 "xaybxaZb",
                 "# octamend --diff --signature: the patch that turns a into b\n" + sizes(8, 8) +
                     "# each place is the one place that holds its bytes: ???????? CONTEXT AND OLD "
                     "BYTES -> NEW\n"
                     "???????? 7a -> 5a\n",
                 "",
                 0},
        DiffCase{"signature_grows_its_context",
                 {"--diff", "--signature"},
                 "zazbz",
                 "zaZbz",
                 "# octamend --diff --signature: the patch that turns a into b\n" + sizes(5, 5) +
                     "# each place is the one place that holds its bytes: ???????? CONTEXT AND OLD "
                     "BYTES -> NEW\n"
                     "???????? 61 7a 62 -> 61 5a 62\n",
                 "",
                 0},
        DiffCase{"three_files_is_a_usage_error", {"--diff", "a"}, "", "", "", kUsage, 1},
        DiffCase{"signature_without_diff_is_a_usage_error",
                 {"--signature", "-e", "0 61 ->"},
                 "",
                 "",
                 "",
                 kUsage,
                 1}),
    [](const testing::TestParamInfo<DiffCase> &info) { return info.param.name; });

} // namespace

namespace {

// The patch is the product of --diff: a run that cannot deliver it must not end with 0.
TEST(DiffOutput, JsonIsAUsageErrorAndAClosedStdoutFails) {
  runner::Result j =
      runner::run(runner::Command({"--diff", "--json", "a", "b"}, {{"a", "ab"}, {"b", "aB"}}));
  // As after any usage error under --json, standard output holds the JSON records only.
  EXPECT_EQ(1, j.status);
  EXPECT_EQ(0u, j.out.find("{\"type\":\"error\",\"what\":\"usage\"")) << j.out;
  EXPECT_EQ(std::string::npos, j.out.find("# octamend")) << j.out;
  EXPECT_EQ(banner("octamend"), j.err);
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend", "--diff", "/etc/hostname", "/etc/hostname"};
  c.closed = {1};
  runner::Result r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("standard output: Bad file descriptor\n", r.err);
  c.closed = {};
  c.argv = {"sh", "-c",
            std::string(OCTAMEND_BIN) + " --diff /etc/hostname /etc/hostname >/dev/full"};
  c.program = "sh";
  r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("standard output: No space left on device\n", r.err);
}

// A new file that never ends is compared up to the end of the old one, and the patch so far is
// written; --signature, which reads each file twice, refuses it.
TEST(DiffOutput, EndlessNewFileStopsAtTheOldOnesEnd) {
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend", "--diff", "/etc/hostname", "/dev/zero"};
  c.alarm = 20;
  runner::Result r = runner::run(c);
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("/dev/zero: goes on past the end of /etc/hostname"))
      << r.err;
  EXPECT_NE(std::string::npos, r.out.find("\n00000000 ")) << r.out;
  c.argv = {"octamend", "--diff", "--signature", "/etc/hostname", "/dev/zero"};
  r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("/dev/zero: --signature reads the file twice, which needs a regular file or a block "
            "device\n",
            r.err);
  EXPECT_EQ("", r.out);
}

// The kernel's files say 0 bytes (procfs) or a page (sysfs) whatever they hold, and procfs ones
// cannot be sought to their end: --diff reads them as it reads a pipe, claiming no size and no
// sha256 line for them, and refuses them where it needs their size or a second reading.
TEST(DiffOutput, KernelFilesAreReadAsStreams) {
  const std::string ostype = "/proc/sys/kernel/ostype", version = "/proc/version",
                    possible = "/sys/devices/system/cpu/possible";
  std::string k = slurp(ostype), v = slurp(version), p = slurp(possible);
  if (k.size() < 3 || v.size() < 12) GTEST_SKIP() << "no procfs";
  auto flip = [](std::string s, size_t at) { return s[at] ^= 0x20, s; };
  auto hx = [](char c) {
    char b[3];
    snprintf(b, sizeof b, "%02x", (unsigned char)c);
    return std::string(b);
  };
  auto head = [](const std::string &a, const std::string &sa, const std::string &b,
                 const std::string &sb) {
    return "# octamend --diff: the patch that turns " + a + " into " + b + "\n# " + a + ": " + sa +
           "; " + b + ": " + sb + "\n" + kLines;
  };
  auto nohash = [](const std::string &name) {
    return "# no sha256 line: " + name +
           " does not tell its size, which it takes to be read twice\n";
  };
  const std::string kn = std::to_string(k.size()) + " bytes", stream = "not a regular file";
  std::string fix = "00000002 " + hx(k[2]) + " -> " + hx(flip(k, 2)[2]) + "\n";
  struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"--diff", ostype, "k"}, head(ostype, stream, "k", kn) + nohash(ostype) + fix, "", 0},
      {{"--diff", "k", ostype},
       head("k", kn, ostype, stream) + nohash(ostype) + "00000002 " + hx(flip(k, 2)[2]) + " -> " +
           hx(k[2]) + "\n",
       "",
       0},
      {{"--diff", "--no-hash", ostype, "k"}, head(ostype, stream, "k", kn) + fix, "", 0},
      // What follows the other file's end is not known either.
      {{"--diff", version, "v"},
       head(version, stream, "v", "10 bytes") + nohash(version) + "00000001 " + hx(v[1]) + " -> " +
           hx(flip(v, 1)[1]) + "\n",
       "v: ends at 10 bytes, before the end of /proc/version: the patch cannot cut what follows "
       "(octamend never grows or cuts a file)\n",
       2},
      {{"--diff", "--signature", "k", ostype},
       "",
       ostype + ": does not tell its size, and --signature reads the file twice, which needs a "
                "regular file or a block device\n",
       1},
      {{"--diff", "--format", "ips", ostype, "k"},
       "",
       ostype + ": --format ips needs its size first: a regular file or a block device\n",
       1},
      {{"--diff", "--format", "bps", "k", version},
       "",
       version + ": --format bps needs its size first: a regular file or a block device\n",
       1},
      // A sysfs file says a page: the size of its bytes is not what it says.
      {{"--diff", possible, "p"},
       p.empty()
           ? ""
           : head(possible, stream, "p", std::to_string(p.size()) + " bytes") + nohash(possible) +
                 "00000000 " + hx(p[0]) + " -> " + hx(flip(p, 0)[0]) + "\n",
       "",
       0},
  };
  Files files{
      {"k", flip(k, 2)}, {"v", flip(v.substr(0, 10), 1)}, {"p", p.empty() ? "" : flip(p, 0)}};
  for (const auto &c : cases) {
    if (c.args.back() == "p" && p.empty()) continue;
    SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 2] + " " + c.args.back());
    runner::Result r = runner::run(runner::Command(c.args, files));
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(c.status, r.status);
  }
}

} // namespace

namespace {

// Offsets past 32 bits are written in full; a stretch that would start at ffffffff, the word
// that asks for a search, starts one byte earlier. The patch applies to a sparse copy.
TEST(Diff, RoundTripPast4GiB) {
  char tmpl[] = "/tmp/octamend-big-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl, a = dir + "/a", b = dir + "/b";
  const uint64_t size = (1ull << 32) + 64;
  for (const std::string &f : {a, b}) {
    int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(0, ftruncate(fd, (off_t)size));
    close(fd);
  }
  int fd = open(b.c_str(), O_WRONLY);
  ASSERT_EQ(1, pwrite(fd, "\x11", 1, 0xffffffff));
  ASSERT_EQ(1, pwrite(fd, "\x22", 1, 0x100000010));
  close(fd);
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend", "--diff", a, b};
  runner::Result r = runner::run(c);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find("\nfffffffe 00 00 -> 00 11\n100000010 00 -> 22\n"))
      << r.out;
  spit(dir + "/p.pat", r.out);
  c.argv = {"octamend", "-f", "-r", dir + "/p.pat", a};
  r = runner::run(c);
  EXPECT_EQ(0, r.status) << r.err;
  std::string got(1, 0);
  fd = open(a.c_str(), O_RDONLY);
  EXPECT_EQ(1, pread(fd, &got[0], 1, 0xffffffff));
  EXPECT_EQ("\x11", got);
  EXPECT_EQ(1, pread(fd, &got[0], 1, 0x100000010));
  EXPECT_EQ("\x22", got);
  close(fd);
  unlink(a.c_str()), unlink(b.c_str()), unlink((dir + "/p.pat").c_str());
  rmdir(dir.c_str());
}

} // namespace

namespace {

// Pairs that make signatures hard to pick: few distinct bytes, a period now and then (so that
// many stretches look alike), and up to 60 stretches, past the count that switches the scan from
// a search for each signature to one table of them all.
Pair hardpair(std::mt19937 &rng) {
  Pair p;
  const int alphabets[] = {1, 2, 4, 256};
  int alphabet = alphabets[rng() % 4];
  size_t size = rng() % 6000, period = rng() % 2 ? 1 + rng() % 50 : 0;
  for (size_t i = 0; i < size; i++)
    p.old += period && i >= period ? p.old[i - period] : (char)(rng() % alphabet);
  p.now = p.old;
  int stretches = (int)(rng() % 61);
  for (int k = 0; k < stretches && size > 0; k++) {
    size_t at = rng() % size, len = 1 + rng() % (rng() % 10 == 0 ? 40 : 4);
    for (size_t i = at; i < std::min(size, at + len); i++)
      p.now[i] = (char)(p.now[i] ^ (1 + rng() % 3));
  }
  return p;
}

bool once(const std::string &hay, const std::string &s) {
  size_t i = hay.find(s);
  return i != std::string::npos && hay.find(s, i + 1) == std::string::npos;
}

std::string hexwords(const std::string &b) {
  std::string s;
  char w[4];
  for (unsigned char c : b) snprintf(w, sizeof w, " %02x", c), s += w;
  return s;
}

// The signature line worked out the plain way from a line of the plain patch: the fewest bytes
// of context a side (fewer at the ends of the shorter file) that make its old bytes occur once in
// OLD and its new bytes once in NEW, or its line at its offset, said why.
std::string referenceline(const std::string &line, const std::string &old, const std::string &now) {
  size_t common = std::min(old.size(), now.size());
  size_t at = std::stoul(line.substr(0, line.find(' ')), nullptr, 16);
  size_t len = (line.find(" -> ") - line.find(' ')) / 3;
  size_t lc = std::min<size_t>(32, at), rc = std::min<size_t>(32, common - at - len);
  for (size_t k = 0; k <= 32; k++) {
    size_t l = std::min(k, lc), r = std::min(k, rc);
    std::string a = old.substr(at - l, l + len + r), b = now.substr(at - l, l + len + r);
    if (once(old, a) && once(now, b)) return "????????" + hexwords(a) + " ->" + hexwords(b) + "\n";
  }
  return "# " + line.substr(0, line.find(' ')) +
         ": no context of up to 32 bytes a side is unique, so this stretch is patched at "
         "its offset\n" +
         line;
}

// The same for every stretch of the plain patch.
std::string referencesignatures(const std::string &plain, const std::string &old,
                                const std::string &now) {
  std::string out;
  for (size_t i = 0; i < plain.size(); i = plain.find('\n', i) + 1) {
    std::string line = plain.substr(i, plain.find('\n', i) - i + 1);
    if (isstring(line, 0)) out += referenceline(line, old, now);
  }
  return out;
}

std::string body(const std::string &patch) {
  std::string s = patch;
  for (int n = 0; n < 3 && !s.empty(); n++) s.erase(0, s.find('\n') + 1);
  return s;
}

// Every signature is the one with the fewest bytes of context that is unique in both files, on
// pairs of every kind, files of different sizes among them.
TEST(DiffSignature, MatchesTheFewestUniqueContext) {
  std::mt19937 rng(1207);
  for (int round = 0; round < 400; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Pair p = round % 2 ? hardpair(rng) : randompair(rng);
    if (round % 7 == 0 && !p.now.empty()) p.now.resize(rng() % p.now.size());
    runner::Result plain =
        runner::run(runner::Command({"--diff", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    runner::Result sig = runner::run(
        runner::Command({"--diff", "--signature", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    ASSERT_EQ(plain.status, sig.status) << sig.err;
    ASSERT_EQ(plain.err, sig.err);
    ASSERT_EQ(referencesignatures(plain.out, p.old, p.now), body(sig.out))
        << "old " << testing::PrintToString(p.old) << "\nnew " << testing::PrintToString(p.now);
  }
}

// A scan on threads cuts the file into pieces of 4 MiB, each read in windows of 1 MiB: copies of
// the context of each stretch stand across those cuts, and at the end of the file, where only an
// occurrence read whole tells how much context the signature needs.
TEST(DiffSignature, ContextAcrossTheCutsOfAThreadedScan) {
  const size_t mib = 1 << 20;
  std::mt19937 rng(4242);
  std::string old(9 * mib + 100, '\0');
  for (char &c : old) c = (char)rng();
  std::vector<size_t> stretches, cuts = {mib, 4 * mib, 5 * mib, 8 * mib, old.size() - 30};
  for (size_t k = 0; k < cuts.size(); k++) {
    size_t at = 100000 + k * 700000, len = 1 + k % 3, copy = cuts[k] - 14 - k % 4;
    old.replace(copy, 12 + len + 12, old, at - 12, 12 + len + 12);
    stretches.push_back(at);
  }
  std::string now = old;
  for (size_t k = 0; k < stretches.size(); k++)
    for (size_t i = 0; i < 1 + k % 3; i++) now[stretches[k] + i] = (char)~now[stretches[k] + i];
  runner::Result plain =
      runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
  std::string want = referencesignatures(plain.out, old, now);
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    runner::Result sig = runner::run(runner::Command(
        {"--diff", "--signature", "--threads", threads, "a", "b"}, {{"a", old}, {"b", now}}));
    ASSERT_EQ(0, sig.status) << sig.err;
    EXPECT_EQ(want, body(sig.out));
  }
}

// The lines of a patch from its fourth on, each said-why comment joined to the line after it.
std::vector<std::string> entries(const std::string &patch) {
  std::vector<std::string> v;
  std::string body = ::body(patch);
  bool join = false;
  for (size_t i = 0; i < body.size(); i = body.find('\n', i) + 1) {
    std::string line = body.substr(i, body.find('\n', i) - i + 1);
    if (join)
      v.back() += line;
    else
      v.push_back(line);
    join = line[0] == '#';
  }
  return v;
}

// A stretch of the most bytes one patch string holds, and one cut there with the rest after it,
// keep their lengths, and their signatures are the plain way's.
TEST(DiffSignature, LongestStretches) {
  std::mt19937 rng(65536);
  std::string old(200000, '\0');
  for (char &c : old) c = (char)rng();
  std::string now = old;
  for (size_t i = 1000; i < 1000 + 65536; i++) now[i] = (char)~now[i];
  for (size_t i = 100000; i < 100000 + 65536 + 70; i++) now[i] = (char)~now[i];
  runner::Result plain =
      runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
  runner::Result sig =
      runner::run(runner::Command({"--diff", "--signature", "a", "b"}, {{"a", old}, {"b", now}}));
  ASSERT_EQ(0, sig.status) << sig.err;
  EXPECT_EQ(3u, entries(plain.out).size() - 1);
  // Each line holds 64 KiB of bytes twice: their difference is not printed.
  EXPECT_TRUE(referencesignatures(plain.out, old, now) == body(sig.out));
}

// Past some hundred thousand stretches the tables are built on the threads and each scanning
// thread tallies the short signatures on its own: any thread count gives the same patch, and
// sampled stretches carry the signature worked out the plain way. The old file repeats some of
// its own bytes at the distance of the stretches, so that alike stretches, and stretches that need
// long contexts or have none, are among them.
TEST(DiffSignature, HundredsOfThousandsOfStretches) {
  std::mt19937 rng(2718);
  std::string old(9 << 20, '\0');
  for (size_t i = 0; i < old.size(); i++)
    old[i] = i >= 3000 && i % 100000 < 6000 ? old[i - 3000] : (char)rng();
  std::string now = old;
  for (size_t i = 7; i < now.size(); i += 30) now[i] = (char)(now[i] ^ (1 + rng() % 3));
  runner::Result plain =
      runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
  std::vector<std::string> lines = entries(plain.out);
  lines.erase(lines.begin()); // the sha256 line
  ASSERT_GT(lines.size(), (size_t)300000);
  std::string one;
  for (const char *threads : {"1", "4", "3"}) {
    SCOPED_TRACE(threads);
    runner::Result sig = runner::run(runner::Command(
        {"--diff", "--signature", "--threads", threads, "a", "b"}, {{"a", old}, {"b", now}}));
    ASSERT_EQ(0, sig.status) << sig.err;
    if (one.empty()) {
      one = sig.out;
      std::vector<std::string> got = entries(sig.out);
      ASSERT_EQ(lines.size(), got.size());
      for (size_t i = 0; i < lines.size(); i += 1 + lines.size() / 150)
        ASSERT_EQ(referenceline(lines[i], old, now), got[i]) << i;
    }
    EXPECT_TRUE(one == sig.out);
  }
}

// The 4 bytes that the search's hash of an anchor, a multiplication by 0x9E3779B1, takes to h:
// its inverse times h.
std::string keyofhash(uint32_t h) {
  uint32_t key = h * 0x0E8B2F51u;
  return std::string(reinterpret_cast<const char *>(&key), 4);
}

// A pair of 262,200 stretches of 6 bytes, more anchors than the search keeps in a table: the old
// bytes of the first 4000 begin with the key of hash 0x12340000, of the next with the key of
// filler, which then fills the 16 MiB after them, the same in both files.
std::pair<std::string, std::string> runpair(uint32_t filler) {
  const size_t count = 262200, step = 40, fill = 16 << 20;
  std::mt19937 rng(99);
  std::string old(count * step + 4096, '\0');
  for (char &c : old) c = (char)rng();
  std::string key = keyofhash(0x12340000), other = keyofhash(filler);
  for (size_t i = 0; i <= 4000; i++) old.replace(1024 + i * step, 4, i < 4000 ? key : other);
  old.reserve(old.size() + fill);
  while (old.size() < count * step + 4096 + fill) old += other;
  std::string now = old;
  for (size_t i = 0; i < count; i++)
    for (size_t j = 0; j < 6; j++) now[1024 + i * step + j] ^= 0x55;
  return {old, now};
}

// Many anchors are sorted by their hash, and a look-up goes to the run of the hash's top bits.
// The 4000 probes of one key fill their run: a file that is mostly another key whose hash falls
// in that run, and sorts after theirs, takes about as long as one that is mostly a key of
// another run, and does not walk past the 4000 at each of its millions of places.
TEST(DiffSignature, AnchorsOfOneKeyDoNotSlowTheLookUpsOfAnother) {
  using clock = std::chrono::steady_clock;
  double secs[2];
  for (int k = 0; k < 2; k++) {
    auto [old, now] = runpair(k ? 0x12347000 : 0x12380000);
    auto t0 = clock::now();
    runner::Result sig = runner::run(runner::Command(
        {"--diff", "--signature", "--threads", "1", "a", "b"}, {{"a", old}, {"b", now}}));
    secs[k] = std::chrono::duration<double>(clock::now() - t0).count();
    ASSERT_EQ(0, sig.status) << sig.err;
    ASSERT_EQ(3 + 262200, (size_t)std::count(sig.out.begin(), sig.out.end(), '\n'));
  }
  printf("another run %.2f s, the same run %.2f s\n", secs[0], secs[1]);
  EXPECT_LT(secs[1], 3 * secs[0]);
}

// A file of a few distinct bytes, changed every step bytes from step / 2 on (each changed byte
// moved to the next value of the alphabet), and stretches of len bytes now and then besides.
Pair fewbytes(std::mt19937 &rng, size_t size, int alphabet, size_t step, size_t len) {
  Pair p;
  for (size_t i = 0; i < size; i++) p.old += (char)(rng() % alphabet);
  p.now = p.old;
  for (size_t i = step / 2; i < size; i += step)
    for (size_t j = i; j < std::min(size, i + (i / step % 5 == 0 ? len : 1)); j++)
      p.now[j] = (char)((p.now[j] + 1) % alphabet);
  return p;
}

// Where few distinct bytes make each short signature stand at a large share of the file's
// places, most signatures are settled by longer runs of their bytes, from the length at which an
// occurrence elsewhere is likely down to 5 bytes, and the rest by their short signatures alone
// where no longer run occurs elsewhere: every one is still the fewest context that is unique, at
// the ends of the files, for long stretches, for files of different sizes and on threads.
TEST(DiffSignature, FewDistinctBytesChangedDensely) {
  struct Case {
    size_t size;
    int alphabet;
    size_t step, len, cut; // cut: bytes the new file lacks at its end
  };
  const Case cases[] = {{4096, 2, 16, 1, 0},  {6000, 2, 9, 3, 0},    {24000, 4, 7, 1, 0},
                        {30000, 4, 9, 3, 0},  {9000, 3, 11, 2, 100}, {16000, 2, 64, 70, 0},
                        {8000, 2, 40, 30, 1}, {12000, 4, 50, 20, 0}, {60000, 8, 7, 1, 0},
                        {50000, 6, 7, 2, 9}};
  std::mt19937 rng(515);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes of " + std::to_string(c.alphabet));
    Pair p = fewbytes(rng, c.size, c.alphabet, c.step, c.len);
    p.now.resize(p.now.size() - c.cut);
    runner::Result plain =
        runner::run(runner::Command({"--diff", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    std::string want = referencesignatures(plain.out, p.old, p.now);
    for (const char *threads : {"1", "3"}) {
      runner::Result sig = runner::run(runner::Command(
          {"--diff", "--signature", "--threads", threads, "a", "b"}, {{"a", p.old}, {"b", p.now}}));
      ASSERT_EQ(plain.status, sig.status) << sig.err;
      ASSERT_EQ(want, body(sig.out)) << threads;
    }
  }
}

// The same on files of a MiB or two, whose stretches would each be compared at a large share of
// the file's places: they end in a few seconds at most, and sampled stretches carry the
// signature worked out the plain way.
TEST(DiffSignature, FewDistinctBytesInLargeFiles) {
  struct Case {
    size_t size;
    int alphabet;
    size_t step;
  };
  std::mt19937 rng(1618);
  for (const Case &c : {Case{1 << 20, 2, 64}, Case{2 << 20, 4, 7}, Case{1 << 20, 2, 9},
                        Case{2 << 20, 8, 7}, Case{2 << 20, 16, 7}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes of " + std::to_string(c.alphabet));
    Pair p = fewbytes(rng, c.size, c.alphabet, c.step, 2);
    runner::Result plain =
        runner::run(runner::Command({"--diff", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    std::vector<std::string> lines = entries(plain.out);
    lines.erase(lines.begin()); // the sha256 line
    auto t0 = std::chrono::steady_clock::now();
    runner::Result sig = runner::run(
        runner::Command({"--diff", "--signature", "a", "b"}, {{"a", p.old}, {"b", p.now}}));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(0, sig.status) << sig.err;
    EXPECT_LT(took, 20.0);
    std::vector<std::string> got = entries(sig.out);
    ASSERT_EQ(lines.size(), got.size());
    for (size_t i = 0; i < lines.size(); i += 1 + lines.size() / 60)
      ASSERT_EQ(referenceline(lines[i], p.old, p.now), got[i]) << i;
  }
}

} // namespace

namespace {

// With many stretches, what the scan found is turned into signatures on the threads too, a
// range of stretches each: the patch is the one a single thread makes.
TEST(DiffSignature, ManyStretchesOnAnyNumberOfThreads) {
  std::mt19937 rng(31);
  std::string old(1 << 20, '\0');
  for (char &c : old) c = (char)(rng() % 16);
  std::string now = old;
  for (size_t i = 5; i < now.size(); i += 12) now[i] = (char)~now[i];
  std::string one;
  for (const char *threads : {"1", "3", "4"}) {
    SCOPED_TRACE(threads);
    runner::Result sig = runner::run(runner::Command(
        {"--diff", "--signature", "--threads", threads, "a", "b"}, {{"a", old}, {"b", now}}));
    ASSERT_EQ(0, sig.status) << sig.err;
    ASSERT_EQ(3 + (now.size() - 5 + 11) / 12,
              (size_t)std::count(sig.out.begin(), sig.out.end(), '\n'));
    if (one.empty()) one = sig.out;
    EXPECT_TRUE(one == sig.out);
  }
}

// Files of the same size that differ in a few places are scanned once for both (with many
// stretches, through one filter of both files' signatures; with few, each by its own): the new
// file's signatures are looked for in the old file's bytes away from its stretches, and in its own
// bytes around them. Copies of each stretch's old and new bytes with their context stand far from
// the stretches and at distances around the reach of their context, in both files alike.
TEST(DiffSignature, OneScanOfTwoFilesOfTheSameSize) {
  std::mt19937 rng(777);
  std::string base(2 << 20, '\0');
  for (char &c : base) c = (char)rng();
  for (size_t count : {40, 10}) {
    SCOPED_TRACE(count);
    std::string old = base;
    std::vector<size_t> at;
    for (size_t k = 0; k < count; k++) at.push_back(30000 + k * (2000000 / count));
    std::string now = old;
    auto flip = [&](std::string &s, size_t k) {
      for (size_t i = 0; i < 1 + k % 3; i++) s[at[k] + i] = (char)~old[at[k] + i];
    };
    for (size_t k = 0; k < at.size(); k++) flip(now, k);
    // Copies of stretch k's bytes and 8 + k % 4 bytes of context a side, new or old, put into
    // both files: far off, just before or after the next stretch, or over it, where the new file's
    // stretch then breaks the copy there and the old file's bytes still hold it whole.
    for (size_t k = 0; k + 1 < at.size(); k++) {
      size_t ctx = 8 + k % 4, n = 2 * ctx + 1 + k % 3;
      std::string copy = (k % 4 == 3 || k % 2 ? now : old).substr(at[k] - ctx, n);
      size_t next = at[k + 1], after = next + 1 + (k + 1) % 3;
      size_t to = k % 4 == 0   ? at[k] + 20000
                  : k % 4 == 1 ? after + 20 + k
                  : k % 4 == 2 ? next - n - 20 - k
                               : next - n + 1 + k % 7;
      old.replace(to, n, copy);
      now.replace(to, n, copy);
    }
    for (size_t k = 0; k < at.size(); k++) flip(now, k);
    runner::Result plain =
        runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
    std::string want = referencesignatures(plain.out, old, now);
    for (const char *threads : {"1", "3"}) {
      SCOPED_TRACE(threads);
      runner::Result sig = runner::run(runner::Command(
          {"--diff", "--signature", "--threads", threads, "a", "b"}, {{"a", old}, {"b", now}}));
      ASSERT_EQ(0, sig.status) << sig.err;
      EXPECT_EQ(want, body(sig.out));
    }
  }
}

} // namespace

namespace {

// A pair of files as the tests of the comparison's threads make it: the options of the run, and
// the two files' bytes.
struct ThreadedCase {
  const char *name;
  std::vector<std::string> args;
  std::string old, now;
};

void PrintTo(const ThreadedCase &c, std::ostream *os) {
  *os << c.name;
}

constexpr size_t kBlock = 1 << 18; // the block the files are compared in

// old with the bytes of each range [from, to) inverted.
std::string inverted(std::string s, const std::vector<std::pair<size_t, size_t>> &ranges) {
  for (const auto &[from, to] : ranges)
    for (size_t i = from; i < to; i++) s[i] = (char)~s[i];
  return s;
}

std::vector<ThreadedCase> threadedcases() {
  const std::string old = randombytes(4 * kBlock, 5);
  const size_t k = kBlock;
  std::string dense = old;
  for (size_t i = k - 1000; i < 2 * k + 1000; i += 3) dense[i] = (char)~dense[i];
  return {
      {"stretch_across_a_block_edge", {}, old, inverted(old, {{k - 2, k + 2}})},
      {"merged_across_an_edge", {}, old, inverted(old, {{k - 1, k}, {k + 2, k + 3}})},
      {"gap_0_across_an_edge", {"--gap", "0"}, old, inverted(old, {{k - 1, k}, {k + 2, k + 3}})},
      {"apart_across_an_edge", {}, old, inverted(old, {{k - 5, k - 4}, {k + 1, k + 2}})},
      {"gap_reaching_the_edge", {}, old, inverted(old, {{k - 5, k - 4}, {k, k + 1}})},
      {"cut_at_its_longest_on_an_edge", {}, old, inverted(old, {{k - 65536, k + 100}})},
      {"cut_one_past_an_edge", {}, old, inverted(old, {{k - 65535, k + 100}})},
      {"widest_gap_across_edges",
       {"--gap", "9223372036854775807"},
       old,
       inverted(old, {{k - 10, k - 9}, {k + 60000, k + 60001}, {2 * k + 10, 2 * k + 11}})},
      {"every_third_byte_over_two_edges", {}, old, dense},
      {"first_and_last_bytes", {}, old, inverted(old, {{0, 1}, {old.size() - 1, old.size()}})},
      {"new_ends_inside_a_block",
       {},
       old,
       inverted(old, {{2 * k + 700, 2 * k + 777}}).substr(0, 2 * k + 777)},
      {"new_goes_on", {}, old, inverted(old, {{3 * k - 1, 3 * k + 1}}) + "tail"},
      {"shorter_than_a_block", {}, old.substr(0, 1000), inverted(old.substr(0, 1000), {{9, 12}})},
      {"identical", {}, old, old},
  };
}

class Threaded : public testing::TestWithParam<ThreadedCase> {};

// The comparison on several threads makes what one thread makes: the same patch, the same words,
// the same status, for stretches across the edges of the blocks the threads take; with
// --signature too, whose contexts reach into the blocks before and after.
TEST_P(Threaded, SameAsOneThread) {
  const ThreadedCase &c = GetParam();
  for (const char *mode : {"--no-hash", "--signature"}) {
    SCOPED_TRACE(mode);
    auto run = [&c, mode](const char *threads) {
      std::vector<std::string> args = {"--diff", mode, "--threads", threads};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"a", "b"});
      return runner::run(runner::Command(args, {{"a", c.old}, {"b", c.now}}));
    };
    runner::Result one = run("1");
    ASSERT_TRUE(one.status == 0 || one.status == 2) << one.err;
    for (const char *threads : {"2", "4"}) {
      SCOPED_TRACE(threads);
      runner::Result r = run(threads);
      EXPECT_TRUE(one.out == r.out);
      EXPECT_EQ(one.err, r.err);
      EXPECT_EQ(one.status, r.status);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Threaded, testing::ValuesIn(threadedcases()),
                         [](const testing::TestParamInfo<ThreadedCase> &info) {
                           return info.param.name;
                         });

// Stretches thrown near the edges of blocks, and gaps of every size: the threads' patch is the
// one thread's, with its sha256 line too.
TEST(Threaded, RandomStretchesNearTheEdges) {
  std::mt19937 rng(2718);
  const std::string base = randombytes(5 * kBlock + 333, 6);
  const char *gaps[] = {"0", "1", "4", "300", "9223372036854775807"};
  for (int round = 0; round < 8; round++) {
    std::string now = base;
    for (int s = 0; s < 40; s++) {
      size_t edge = (1 + rng() % 5) * kBlock, len = 1 + rng() % (rng() % 4 ? 8 : 70000);
      size_t at = std::min(edge - std::min(edge, (size_t)(rng() % 80)), now.size() - 1);
      for (size_t i = at; i < std::min(now.size(), at + len); i++) now[i] = (char)~base[i];
    }
    const char *gap = gaps[round % 5];
    SCOPED_TRACE(std::string("gap ") + gap);
    std::vector<std::string> out;
    for (const char *threads : {"1", "3"}) {
      runner::Result r = runner::run(runner::Command(
          {"--diff", "--gap", gap, "--threads", threads, "a", "b"}, {{"a", base}, {"b", now}}));
      ASSERT_EQ(0, r.status) << r.err;
      out.push_back(r.out);
    }
    EXPECT_TRUE(out[0] == out[1]);
  }
}

} // namespace

namespace {

// Everything a child that runs fn says on each stream, and its status.
struct Said {
  std::string out, err;
  int status = -1;
};
Said inchild(const std::function<int()> &fn) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    quit(fn());
  }
  close(out[1]);
  close(err[1]);
  Said s;
  char buf[4096];
  for (int fd : {out[0], err[0]}) {
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
      (fd == out[0] ? s.out : s.err).append(buf, (size_t)n);
    close(fd);
  }
  int ws;
  waitpid(pid, &ws, 0);
  s.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return s;
}

// A fault armed for the tests still meets the comparison's reads where threads are asked for:
// a read of the new file that fails in its middle is said once, ends the run with 1, and leaves
// nothing on standard output.
TEST(Threaded, ArmedSeamMeetsTheReadsOfTheComparison) {
  std::string old = randombytes(6 * kBlock, 9);
  Folder f({{"a", old}, {"b", inverted(old, {{10, 11}, {5 * kBlock, 5 * kBlock + 1}})}});
  for (const char *hash : {"no", "yes"}) {
    SCOPED_TRACE(hash);
    Said s = inchild([&] {
      if (chdir(f.dir.c_str()) != 0) return 126;
      resetstate();
      writeopts().threads = 4;
      writeopts().nohash = hash[0] == 'n';
      xio.seams = {failing(xcall::read).in("b").covering(3 * kBlock + 5)};
      return makediff("a", "b");
    });
    EXPECT_EQ("b: Input/output error\n", s.err);
    EXPECT_EQ("", s.out);
    EXPECT_EQ(1, s.status);
  }
}

// On files of few distinct bytes the signature search first samples each file and reads it once
// for each length of the longer anchors: a read that fails in any of them, once or from then on,
// at the first sampled block or in the middle, is said once as any failed read of the search is,
// and the run ends with 1 and nothing on standard output.
TEST(Threaded, ReadErrorWhileLongerAnchorsAreLookedFor) {
  std::mt19937 rng(99);
  Pair p = fewbytes(rng, 1 << 18, 2, 9, 1);
  Folder f({{"a", p.old}, {"b", p.now}});
  for (const char *file : {"a", "b"})
    for (int64_t at : {0, 100000})
      for (bool once : {true, false}) {
        SCOPED_TRACE(std::string(file) + " at " + std::to_string(at) + (once ? " once" : ""));
        Said s = inchild([&] {
          if (chdir(f.dir.c_str()) != 0) return 126;
          resetstate();
          writeopts().diffsignature = 1;
          xseam seam = failing(xcall::pread).in(file).covering(at);
          xio.seams = {once ? seam.justonce() : seam};
          return makediff("a", "b");
        });
        EXPECT_EQ(std::string(file) + ": Input/output error\n", s.err);
        EXPECT_EQ("", s.out);
        EXPECT_EQ(1, s.status);
      }
}

} // namespace
