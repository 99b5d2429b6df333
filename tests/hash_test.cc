// Patches bound to one file by their sha256 line: the digests themselves, the line --diff writes,
// and what a run makes of the file it is given, told by its SHA-256 before anything is read or
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hash.h"
#include "runner.h"
#include "testutil.h"

namespace {

// The digests of known texts, whole and through a file read in several blocks and in ranges.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            sha256hex(sha256of("", 0)));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            sha256hex(sha256of("abc", 3)));
  // A million "a", past several blocks of the file's reads, and the same text taken in ranges.
  std::string million(1000000, 'a');
  ScratchFile f("xx" + million + "yy");
  int fd = open(f.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  sha256 whole, parts;
  EXPECT_EQ(1000000, whole.addfile(fd, 2, 1000002));
  EXPECT_EQ(300000, parts.addfile(fd, 2, 300002));
  EXPECT_EQ(700002, parts.addfile(fd, 300002, -1)); // to the end, "yy" included
  close(fd);
  EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
            sha256hex(whole.end()));
  EXPECT_EQ(sha256of(&(million + "yy")[0], 1000002), parts.end());
  sha256digest d;
  EXPECT_TRUE(sha256parse("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", &d));
  EXPECT_EQ(sha256of("abc", 3), d);
  EXPECT_FALSE(sha256parse(std::string(63, 'a'), &d));
  EXPECT_FALSE(sha256parse(std::string(63, 'a') + "g", &d));
}

// The files: OLD, the file the patch makes of it, and a copy of OLD changed elsewhere.
const std::string kOld = "ABCDEFGH", kNew = "AbCDEFgH", kThird = "ABCDEFGX";
// Their digests, as sha256sum gives them.
const std::string kOldSha = "9ac2197d9258257b1ae8463e4214e4cd0a578bc1517f2415928b91be4283fc48";
const std::string kNewSha = "1b84da160445088a2d0bbb58cc385830569e54db55bbe0faf9951e39508f9514";
const std::string kThirdSha = "7667807016bc47fece2712272f89e6042d32d135af26c553ebcd9e49f8ebc33c";
const std::string kLine = "sha256 " + kOldSha + " -> " + kNewSha + "\n";
const std::string kBody = "00000001 42 43 44 45 46 47 -> 62 43 44 45 46 67\n";
const std::string kPatch = "# made by hand\n" + kLine + kBody;

const std::string kEdit = "=[ 1]=====\n00000001: 42 43 44 45 46 47\n      --> 62 43 44 45 46 67\n"
                          "00000001 42 ==> 62\n00000002 43 (already replaced)\n"
                          "00000003 44 (already replaced)\n00000004 45 (already replaced)\n"
                          "00000005 46 (already replaced)\n00000006 47 ==> 67\n"
                          "Replaced byte count : 2\n";
const std::string kAlready =
    "t.bin: already replaced: its SHA-256 is the one after the patch, so nothing is written\n";
const std::string kOther = "t.bin: not the file this patch is for: its SHA-256 is neither the one "
                           "before the patch nor the one after, so nothing is written (--no-hash "
                           "applies it regardless)\n";

struct BoundCase {
  const char *name;
  std::vector<std::string> args; // run in a folder of t.bin and p.pat
  std::string file;              // t.bin before the run
  std::string patch;             // p.pat
  std::string err, out;
  int status;
  std::string after; // t.bin after the run
};

void PrintTo(const BoundCase &c, std::ostream *os) {
  *os << c.name;
}

class Binding : public testing::TestWithParam<BoundCase> {};

TEST_P(Binding, Run) {
  const BoundCase &c = GetParam();
  runner::Result r = runner::run(runner::Command(c.args, {{"t.bin", c.file}, {"p.pat", c.patch}}));
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.out, r.out);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after, r.files["t.bin"]);
  EXPECT_EQ(2u, r.files.size()); // no work copy, backup or new file left
}

const std::vector<std::string> kF = {"-f", "-r", "p.pat", "t.bin"};
const std::vector<std::string> kN = {"-n", "-r", "p.pat", "t.bin"};
std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string> &v) {
  front.insert(front.end(), v.begin(), v.end());
  return front;
}
std::string upper(std::string s) {
  for (char &c : s) c = (char)toupper((unsigned char)c);
  return s;
}
std::string formaterror(const std::string &line) {
  return "String format error (" + line + ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    testing::Values(
        BoundCase{"the_file_it_was_made_from_is_edited", kF, kOld, kPatch, kEdit, "", 0, kNew},
        BoundCase{"an_edit_of_the_made_file_writes_nothing", kF, kNew, kPatch, kAlready, "", 0,
                  kNew},
        BoundCase{"with_b_too", with({"-B"}, kF), kNew, kPatch, kAlready, "", 0, kNew},
        BoundCase{"a_dry_run_of_the_made_file_ends_2", kN, kNew, kPatch, kAlready, "", 2, kNew},
        BoundCase{"a_dry_run_of_its_file_says_so_and_goes_on", kN, kOld, kPatch,
                  "t.bin: its SHA-256 is the one the sha256 line expects\n" +
                      kEdit.substr(0, kEdit.find("Replaced")) +
                      "Dry run, nothing written: 2 to replace (byte count 2), 4 already replaced, "
                      "0 mismatched, 0 unreadable, 0 not found\n",
                  "", 0, kOld},
        // Its bytes at the patch's places are OLD's: without the line the edit would go on.
        BoundCase{"another_file_is_refused", kF, kThird, kPatch, kOther, "", 1, kThird},
        BoundCase{"and_its_dry_run_ends_3", kN, kThird, kPatch, kOther, "", 3, kThird},
        // Neither a work copy, a backup nor a new file is made of it.
        BoundCase{"and_b_makes_no_backup", with({"-B"}, kF), kThird, kPatch, kOther, "", 1, kThird},
        BoundCase{"and_o_makes_no_new_file", with({"-o", "out.bin"}, kF), kThird, kPatch, kOther,
                  "", 1, kThird},
        BoundCase{"a_check_of_its_file_runs",
                  {"-r", "p.pat", "t.bin"},
                  kOld,
                  kLine + "1 42 ->\n",
                  "00000001 42 [OK]\n",
                  "",
                  0,
                  kOld},
        BoundCase{"no_hash_edits_another_copy", with({"--no-hash"}, kF), kThird, kPatch, kEdit, "",
                  0, "AbCDEFgX"},
        BoundCase{"restore_expects_the_made_file", with({"-R"}, kF), kNew, kPatch,
                  "=[ 1]=====\n00000001: 42 43 44 45 46 47\n      --> 62 43 44 45 46 67\n"
                  "00000001 62 ==> 42\n00000002 43 (already restored)\n"
                  "00000003 44 (already restored)\n00000004 45 (already restored)\n"
                  "00000005 46 (already restored)\n00000006 67 ==> 47\nRestored byte count : 2\n",
                  "", 0, kOld},
        BoundCase{"and_finds_the_old_file_restored", with({"-R"}, kF), kOld, kPatch,
                  "t.bin: already restored: its SHA-256 is the one before the patch, so nothing is "
                  "written\n",
                  "", 0, kOld},
        BoundCase{"a_check_of_the_made_file_checks_nothing",
                  {"-r", "p.pat", "t.bin"},
                  kNew,
                  kLine + "1 42 ->\n",
                  "t.bin: already replaced: its SHA-256 is the one after the patch, so nothing is "
                  "checked\n",
                  "",
                  1,
                  kNew},
        BoundCase{"json_carries_the_outcome", with({"--json"}, kN), kThird, kPatch, kOther,
                  "{\"type\":\"binding\",\"file\":\"t.bin\",\"sha256\":\"" + kThirdSha +
                      "\",\"outcome\":\"other\"}\n"
                      "{\"type\":\"summary\",\"mode\":\"replace\",\"dry_run\":true,\"counts\":{"
                      "\"ok\":0,\"mismatch\":0,\"would-write\":0,\"already\":0,\"skipped\":0,"
                      "\"read-failure\":0,\"seek-failure\":0,\"not-found\":0},\"hits\":0,"
                      "\"bytes\":0,\"status\":3}\n",
                  3, kThird},
        // A signature patch binds as well, for one who adds the line to it.
        BoundCase{"a_search_patch_is_bound_too", kF, kThird,
                  "sha256 " + kOldSha + " -> " + kNewSha + "\n???????? 42 43 -> 62 43\n", kOther,
                  "", 1, kThird},
        BoundCase{"upper_case_digits_bind_the_same", kF, kNew,
                  "sha256 " + upper(kOldSha) + " -> " + upper(kNewSha) + "\n" + kBody, kAlready, "",
                  0, kNew},
        BoundCase{"a_short_digest_is_a_format_error", kF, kOld,
                  "sha256 " + kOldSha.substr(1) + " -> " + kNewSha + "\n" + kBody,
                  formaterror("sha256 " + kOldSha.substr(1) + " -> " + kNewSha), "", 1, kOld},
        BoundCase{"a_digit_that_is_not_hex_is_a_format_error", kF, kOld,
                  "sha256 " + kOldSha + " -> " + kNewSha.substr(1) + "g\n" + kBody,
                  formaterror("sha256 " + kOldSha + " -> " + kNewSha.substr(1) + "g"), "", 1, kOld},
        BoundCase{"a_second_line_is_an_error", kF, kOld, kLine + kLine + kBody,
                  "p.pat: a second sha256 line (" + kLine.substr(0, kLine.size() - 1) + ")\n", "",
                  1, kOld},
        BoundCase{"the_line_in_a_patch_text_is_a_format_error",
                  {"-f", "-e", kLine.substr(0, kLine.size() - 1), "t.bin"},
                  kOld,
                  "",
                  formaterror(kLine.substr(0, kLine.size() - 1)),
                  "",
                  1,
                  kOld},
        BoundCase{"a_patch_text_beside_a_bound_file_is_refused", with({"-e", "0 41 -> 61"}, kF),
                  kOld, kPatch,
                  "a patch text beside p.pat, which is bound to one file by its sha256 line "
                  "(--no-hash ignores sha256 lines)\n",
                  "", 1, kOld},
        BoundCase{"so_is_a_patch_file_without_the_line",
                  {"-f", "-r", "p.pat", "-r", "-", "t.bin"},
                  kOld,
                  kPatch,
                  "-: no sha256 line, beside p.pat, which is bound to one file by its own "
                  "(--no-hash ignores sha256 lines)\n",
                  "",
                  1,
                  kOld},
        BoundCase{"a_file_that_cannot_be_read_twice_is_refused",
                  {"-n", "-r", "p.pat", "/dev/null"},
                  kOld,
                  kPatch,
                  "/dev/null: not a regular file or a block device, so its SHA-256 cannot be "
                  "checked before the run (--no-hash runs without)\n",
                  "",
                  1,
                  kOld}),
    [](const testing::TestParamInfo<BoundCase> &info) { return info.param.name; });

// With -o the new file holds the result whatever the input holds: where the input is the made
// file already, the new file is made the same as it, and the input is left as it was.
TEST(Binding, OutputOfTheMadeFileIsACopyOfIt) {
  runner::Result r = runner::run(runner::Command({"-f", "-o", "out.bin", "-r", "p.pat", "t.bin"},
                                                 {{"t.bin", kNew}, {"p.pat", kPatch}}));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.err.find("t.bin: already replaced: its SHA-256 is the one after the patch, so "
                           "out.bin is made the same as it\n"))
      << r.err;
  EXPECT_EQ(kNew, r.files["t.bin"]);
  EXPECT_EQ(kNew, r.files["out.bin"]);
  EXPECT_EQ(3u, r.files.size());
}

// A named pipe cannot be hashed: a bound patch refuses it at once in every pass, and never waits
// for a writer that may never come, nor takes the bytes a writer sends.
TEST(Binding, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  const std::string unhashed = "f: not a regular file or a block device, so its SHA-256 cannot be "
                               "checked before the run (--no-hash runs without)\n";
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-n", "-r", "p.pat", "f"}, unhashed},
      {{"-r", "c.pat", "f"}, unhashed},
      {{"-f", "-o", "out", "-r", "p.pat", "f"}, "f: not a regular file\n"},
  };
  for (const auto &c : cases) {
    runner::Command cmd(c.args, {{"p.pat", kPatch}, {"c.pat", kLine + "1 42 ->\n"}});
    cmd.alarm = 10;
    cmd.prepare = [](const std::string &dir) { return mkfifo((dir + "/f").c_str(), 0600) == 0; };
    cmd.inspect = [](const std::string &dir) {
      EXPECT_NE(0, access((dir + "/out").c_str(), F_OK)); // no new file made
    };
    runner::Result r = runner::run(cmd);
    EXPECT_EQ(0, r.signal) << c.args[0];
    EXPECT_EQ(1, r.status) << c.args[0];
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ("", r.out);
  }
}

// A new file that -o cannot make is refused before the hashing, so that the refusal is all the run
// says: never first that the new file is made.
TEST(Binding, OutputThatCannotBeMadeIsRefusedFirst) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-f", "-o", "out.bin", "-r", "p.pat", "t.bin"}, "out.bin: exists\n"},
      {{"-f", "-o", "./t.bin", "-r", "p.pat", "t.bin"}, "./t.bin: is the file to edit\n"},
  };
  for (const auto &c : cases) {
    runner::Result r = runner::run(
        runner::Command(c.args, {{"t.bin", kNew}, {"p.pat", kPatch}, {"out.bin", "kept"}}));
    EXPECT_EQ(c.err, r.err);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(kNew, r.files["t.bin"]);
    EXPECT_EQ("kept", r.files["out.bin"]);
  }
}

// Patch files given together are one patch, for one file: lines that differ end the run before
// the file is read, unless --no-hash ignores them.
TEST(Binding, PatchFilesOfDifferentFilesAreRefusedTogether) {
  std::string other = "sha256 " + kNewSha + " -> " + kOldSha + "\n00000007 48 -> 58\n";
  Files files = {{"t.bin", kOld}, {"p.pat", kPatch}, {"q.pat", other}};
  runner::Result r =
      runner::run(runner::Command({"-f", "-r", "p.pat", "-r", "q.pat", "t.bin"}, files));
  EXPECT_EQ("p.pat and q.pat: their sha256 lines differ, so they were not made for one file "
            "(--no-hash ignores sha256 lines)\n",
            r.err);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kOld, r.files["t.bin"]);
  r = runner::run(
      runner::Command({"--no-hash", "-f", "-r", "p.pat", "-r", "q.pat", "t.bin"}, files));
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("AbCDEFgX", r.files["t.bin"]);
}

// The patch --diff writes binds itself to its files: applied, it takes OLD to NEW, and finds NEW
// applied already.
TEST(Binding, DiffWritesTheLineBeforeItsPatchStrings) {
  runner::Result d = runner::run(runner::Command({"--diff", "a", "b"}, {{"a", kOld}, {"b", kNew}}));
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("# octamend --diff: the patch that turns a into b\n# a: 8 bytes; b: 8 bytes\n"
            "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n" +
                kLine + kBody,
            d.out);
  for (const std::string &file : {kOld, kNew}) {
    runner::Result r = runner::run(runner::Command(kF, {{"t.bin", file}, {"p.pat", d.out}}));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(kNew, r.files["t.bin"]);
  }
  // --no-hash makes the patch of before, bound to nothing.
  d = runner::run(runner::Command({"--diff", "--no-hash", "a", "b"}, {{"a", kOld}, {"b", kNew}}));
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("# octamend --diff: the patch that turns a into b\n# a: 8 bytes; b: 8 bytes\n"
            "# each line: OFFSET OLD BYTES -> NEW BYTES, in hexadecimal\n" +
                kBody,
            d.out);
}

// A patch longer than --diff holds while its files are hashed waits for the hashing, and still
// has the line before its patch strings.
TEST(Binding, LongPatchWaitsForTheLine) {
  std::string old(3 << 20, 'a'), now(3 << 20, 'b');
  runner::Result r = runner::run(runner::Command({"--diff", "a", "b"}, {{"a", old}, {"b", now}}));
  EXPECT_EQ(0, r.status);
  std::string line = "sha256 " + sha256hex(sha256of(old.data(), old.size())) + " -> " +
                     sha256hex(sha256of(now.data(), now.size())) + "\n";
  size_t at = r.out.find("\nsha256 ") + 1;
  EXPECT_EQ(line, r.out.substr(at, line.size()));
  EXPECT_EQ(3, std::count(r.out.begin(), r.out.begin() + (long)at, '\n'));
  EXPECT_EQ(3 + 1 + 48, std::count(r.out.begin(), r.out.end(), '\n')); // 48 strings of 64 KiB
  EXPECT_GT(r.out.size(), 8u << 20);
}

} // namespace
