// End-to-end tests of searches that must find exactly one place: the address word of "?" only,
// and --unique.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "runner.h"

namespace {

using namespace std::string_literals;

// A jump to patch at 6, and one at 0 that already has the new opcode: after the patch the new
// bytes occur twice, so a restore by them cannot know its place.
const std::string kHz = "\xeb\x05"
                        "AAAA\x75\x05"
                        "BBBB";
// kHz with only byte 6 changed from 75 to eb. Now eb stands at 0 and 6 and 75 nowhere, which is
// what the restore and already-applied cases need. The four B at 8 to 11 also hold 42 42 three
// times, at 8, 9 and 10, since overlapping places are counted.
const std::string kHzPatched = "\xeb\x05"
                               "AAAA\xeb\x05"
                               "BBBB";
// The letter u is byte 75, so 75 05 occurs at 0, 6 and 8. The literal is split before AAAA because
// A is a hex digit: written in one piece, \x05 would go on into the letters and give another byte.
const std::string kThrice = "u\x05"
                            "AAAAu\x05u\x05";
const std::string kJump = "???????? 75 ?? -> eb ??";

// One run of the tool on a single file. Standard output has no field here, because runcase() does
// not look at it.
struct UniqueCase {
  // Shown through PrintTo() in test listings and failures. The test names themselves end in the
  // index of the case, as the INSTANTIATE_TEST_SUITE_P calls pass no name generator.
  const char *name;
  std::vector<std::string> args; // the file is t.bin
  std::string bytes;             // t.bin before
  // The whole of standard error, compared exactly, so a changed word or an additional line fails
  // the case.
  std::string err;
  // In these tables 0 is a success, including a dry run that still has bytes to write; 1 is a
  // refused patch, a failed check or a format error; 2 is a dry run that finds everything applied;
  // 3 is a dry run in which some search has no usable place.
  int status;
  Files after; // t.bin and whatever else the folder holds afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UniqueCase. Without it a failing parameter would be printed as a dump of the object's raw bytes.
void PrintTo(const UniqueCase &c, std::ostream *os) {
  *os << c.name;
}

// Runs one case of either table. The checks are EXPECTs, so a wrong message does not hide a wrong
// status or a changed file. The file comparison covers the whole map: a backup that should not be
// there fails the case just as a missing one does.
void runcase(const UniqueCase &c) {
  // Copied because the parameter is const and the file name still has to go behind the options.
  std::vector<std::string> args = c.args;
  args.push_back("t.bin");
  runner::Result r = runner::run(runner::Command(args, {{"t.bin", c.bytes}}));
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after, r.files);
}

// Holds no state of its own. The table's tests run as Cases/Unique, while the plain TEST(Unique,
// ...) tests further down form a separate suite named Unique and do not use this class, so a
// filter of Unique.* leaves the table out.
class Unique : public testing::TestWithParam<UniqueCase> {};

TEST_P(Unique, Run) {
  runcase(GetParam());
}

// A plain array, as are the texts below, so what is added to it must be a std::string: that is why
// the cases end their literals in the s suffix, which then covers all the adjacent pieces.
const char kJumpAt6[] = "=[ 1]===== **Search&Edit**\n00000006: 75 ??\n      --> eb ??\n";
// The backslash in ?\? keeps a compiler that honours trigraphs from reading the two question marks
// and the closing parenthesis as a single bracket. The text itself has two plain question marks.
const char kManyEb[] = "search 1 (eb ?\?): found at least 2 times, at 00000000 and 00000006: the "
                       "place is not unique\n";
// Also expected for kThrice, which holds 75 05 a third time at 8: outside a dry run the number is
// only a lower bound, and the first two places are named. The dry runs below give the full count
// of 3 but still name two places.
const char kMany75[] = "search 1 (75 05): found at least 2 times, at 00000000 and 00000006: the "
                       "place is not unique\n";
// The listing for a patch of 76 05 to 75 05 on kHz, where 6 already holds 75 05. The place comes
// from the new bytes, as the old ones occur nowhere, and both bytes are reported as already there.
const char kApplied[] = "=[ 1]===== **Search&Edit**\n00000006: 76 05\n      --> 75 05\n"
                        "00000006 75 (already replaced)\n00000007 05 (already replaced)\n";

// Most cases come in pairs, a writing run and its dry run on the same bytes, so a change to one
// message usually touches both. The totals count bytes, not groups. In partly_applied, for
// example, only the eb at 0 is left to replace, while 75 and 05 at 6 and 7 and the 05 at 1 make
// the 3 already replaced. Where a place is not unique, t.bin must come back unchanged, and with -B
// no t.bin.org may appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unique,
    testing::Values(
        UniqueCase{"found_once_is_edited",
                   {"-f", "-e", kJump},
                   kHz,
                   kJumpAt6 + "00000006 75 ==> EB\n00000007 05 (already replaced)\n"
                              "Replaced byte count : 1\n"s,
                   0,
                   {{"t.bin", kHzPatched}}},
        // The restore searches the new bytes, which now occur twice: the first of them is not the
        // place that was patched.
        UniqueCase{"restore_where_the_new_bytes_occur_twice_writes_nothing",
                   {"-R", "-f", "-e", kJump},
                   kHzPatched,
                   kManyEb,
                   1,
                   {{"t.bin", kHzPatched}}},
        UniqueCase{"its_dry_run_counts_them_all_and_does_not_apply",
                   {"-R", "-n", "-e", kJump},
                   kHzPatched,
                   "search 1 (eb ?\?): found 2 times, at 00000000 and 00000006: the place is not "
                   "unique\nDry run, nothing written: 0 to restore (byte count 0), 0 already "
                   "restored, 0 mismatched, 0 unreadable, 0 not found\n",
                   3,
                   {{"t.bin", kHzPatched}}},
        UniqueCase{"all_does_not_lift_the_rule",
                   {"-f", "-a", "-e", "? 75 05 -> 76 06"},
                   kThrice,
                   kMany75,
                   1,
                   {{"t.bin", kThrice}}},
        UniqueCase{"unique_option_reads_every_search_so",
                   {"-f", "-a", "--unique", "-e", "ffffffff 75 05 -> 76 06"},
                   kThrice,
                   kMany75,
                   1,
                   {{"t.bin", kThrice}}},
        UniqueCase{"a_check_lists_both_places_and_fails",
                   {"-e", "? 75 05 ->"},
                   kThrice,
                   "00000000: 75 05\n00000006: 75 05\n"s + kMany75,
                   1,
                   {{"t.bin", kThrice}}},
        UniqueCase{"a_check_found_once_succeeds",
                   {"-e", "?? eb ?? ->"},
                   kHz,
                   "00000000: eb ??\n",
                   0,
                   {{"t.bin", kHz}}},
        UniqueCase{"a_check_found_nowhere_fails",
                   {"-e", "? 77 ->"},
                   kHz,
                   "search 1 (77): found nowhere\n",
                   1,
                   {{"t.bin", kHz}}},
        // No group is written while one unique search has no place, however sure the others are.
        UniqueCase{"an_unknown_place_stops_every_other_group",
                   {"-f", "-e", "1 05 -> 06", "-e", "? 75 05 -> 76 06"},
                   kThrice,
                   kMany75,
                   1,
                   {{"t.bin", kThrice}}},
        UniqueCase{"its_dry_run_checks_the_others",
                   {"-n", "-e", "1 05 -> 06", "-e", "? 75 05 -> 76 06"},
                   kThrice,
                   "search 1 (75 05): found 3 times, at 00000000 and 00000006: the place is not "
                   "unique\n=[ 1]=====\n00000001: 05\n      --> 06\n00000001 05 ==> 06\n"
                   "Dry run, nothing written: 1 to replace (byte count 1), 0 already replaced, 0 "
                   "mismatched, 0 unreadable, 0 not found\n",
                   3,
                   {{"t.bin", kThrice}}},
        UniqueCase{"backup_of_an_unknown_place_makes_no_copy",
                   {"-B", "-f", "-e", "? 75 05 -> 76 06"},
                   kThrice,
                   kMany75,
                   1,
                   {{"t.bin", kThrice}}},
        UniqueCase{"backup_found_once",
                   {"-B", "-f", "-e", kJump},
                   kHz,
                   kJumpAt6 + "Copy backup file ...\n00000006 75 ==> EB\n"
                              "00000007 05 (already replaced)\nReplaced byte count : 1\n"s,
                   0,
                   {{"t.bin", kHzPatched}, {"t.bin.org", kHz}}},
        UniqueCase{"new_bytes_found_once_are_applied_already",
                   {"-f", "-e", "? 76 05 -> 75 05"},
                   kHz,
                   kApplied + "No replaced data\n"s,
                   0,
                   {{"t.bin", kHz}}},
        UniqueCase{"its_dry_run_ends_2",
                   {"-n", "-e", "? 76 05 -> 75 05"},
                   kHz,
                   "search 1 (76 05): found 0 times, its new bytes once, at 00000006\n"s +
                       kApplied +
                       "Dry run, nothing written: 0 to replace (byte count 0), 2 already "
                       "replaced, 0 mismatched, 0 unreadable, 0 not found\n",
                   2,
                   {{"t.bin", kHz}}},
        UniqueCase{"restored_already_where_only_the_old_bytes_occur",
                   {"-R", "-n", "-e", kJump},
                   kHz,
                   "search 1 (eb ?\?): found 1 time\n=[ 1]===== **Search&Edit**\n"
                   "00000000: 75 ??\n      --> eb ??\n00000000 EB ==> 75\n"
                   "00000001 05 (already restored)\nDry run, nothing written: 1 to restore (byte "
                   "count 1), 1 already restored, 0 mismatched, 0 unreadable, 0 not found\n",
                   0,
                   {{"t.bin", kHz}}},
        UniqueCase{"found_nowhere_nor_its_new_bytes",
                   {"-f", "-e", "? 77 -> 78"},
                   kHz,
                   "search 1 (77): found nowhere, nor what it writes: the patch does not apply\n",
                   1,
                   {{"t.bin", kHz}}},
        UniqueCase{"found_nowhere_and_its_new_bytes_twice",
                   {"-f", "-e", kJump},
                   kHzPatched,
                   "search 1 (75 ?\?): found nowhere, and what it writes more than once: the "
                   "patch does not apply\n",
                   1,
                   {{"t.bin", kHzPatched}}},
        UniqueCase{"its_dry_run_ends_3",
                   {"-n", "-e", "? 77 -> 78"},
                   kHz,
                   "search 1 (77): found 0 times\n=[ 1]===== **Search&Edit**\nFFFFFFFF: 77\n"
                   "      --> 78\nnot found\nDry run, nothing written: 0 to replace (byte count "
                   "0), 0 already replaced, 0 mismatched, 0 unreadable, 1 not found\n",
                   3,
                   {{"t.bin", kHz}}},
        // One signature applied, one not: the dry run lists which group remains.
        UniqueCase{"partly_applied",
                   {"-n", "-e", "? 76 05 -> 75 05", "-e", "? eb 05 -> 90 05"},
                   kHz,
                   "search 1 (76 05): found 0 times, its new bytes once, at 00000006\n"
                   "search 2 (eb 05): found 1 time\n"s +
                       kApplied +
                       "=[ 2]===== **Search&Edit**\n00000000: eb 05\n      --> 90 05\n"
                       "00000000 EB ==> 90\n00000001 05 (already replaced)\nDry run, nothing "
                       "written: 1 to replace (byte count 1), 3 already replaced, 0 mismatched, "
                       "0 unreadable, 0 not found\n",
                   0,
                   {{"t.bin", kHz}}},
        UniqueCase{"a_wildcard_address_with_more_after_it_is_no_address",
                   {"-e", "??x 75 -> 76"},
                   kHz,
                   "String format error (??x 75 -> 76)\n",
                   1,
                   {{"t.bin", kHz}}}));

// --count: every search counted to the end, and in a dry run a search found nowhere looked for by
// its new bytes.
class Count : public testing::TestWithParam<UniqueCase> {};

// Same checks as for the other table; the separate fixture class gives these cases a suite name of
// their own.
TEST_P(Count, Run) {
  runcase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Count,
    testing::Values(
        UniqueCase{"f_edits_the_first_and_counts_them_all",
                   {"-f", "--count", "-e", "ffffffff 75 05 -> 76 06"},
                   kThrice,
                   "search 1 (75 05): found 3 times\n=[ 1]===== **Search&Edit**\n00000000: 75 "
                   "05\n      --> 76 06\n00000000 75 ==> 76\n00000001 05 ==> 06\nReplaced byte "
                   "count : 2\n",
                   0,
                   {{"t.bin", "v\x06"
                              "AAAAu\x05u\x05"}}},
        UniqueCase{
            "a_dry_run_lists_the_group_that_remains",
            {"-n", "--count", "-e", "ffffffff 75 ?? -> eb ??", "-e", "ffffffff 42 42 -> 43 42"},
            kHzPatched,
            "search 1 (75 ?\?): found 0 times, its new bytes at least 1 time, first at "
            "00000000\nsearch 2 (42 42): found 3 times\n=[ 1]===== **Search&Edit**\n"
            "00000000: 75 ??\n      --> eb ??\n00000000 EB (already replaced)\n00000001 05 "
            "(already replaced)\n=[ 2]===== **Search&Edit**\n00000008: 42 42\n      --> "
            "43 42\n00000008 42 ==> 43\n00000009 42 (already replaced)\nDry run, nothing "
            "written: 1 to replace (byte count 1), 3 already replaced, 0 mismatched, 0 "
            "unreadable, 0 not found\n",
            0,
            {{"t.bin", kHzPatched}}},
        UniqueCase{"an_applied_signature_patch_dry_runs_to_2",
                   {"-n", "-a", "--count", "-e", "ffffffff 75 ?? -> eb ??"},
                   kHzPatched,
                   "search 1 (75 ?\?): found 0 times, its new bytes 2 times, first at 00000000\n"
                   "=[ 1]===== **Search&Edit**\n00000000: 75 ??\n      --> eb ??\n00000000 EB "
                   "(already replaced)\n00000001 05 (already replaced)\n=[ 2]===== "
                   "**Search&Edit**\n00000006: 75 ??\n      --> eb ??\n00000006 EB (already "
                   "replaced)\n00000007 05 (already replaced)\nDry run, nothing written: 0 to "
                   "replace (byte count 0), 4 already replaced, 0 mismatched, 0 unreadable, 0 not "
                   "found\n",
                   2,
                   {{"t.bin", kHzPatched}}},
        // Without the option the dry run says what it always said.
        UniqueCase{"without_count_it_is_not_found",
                   {"-n", "-e", "ffffffff 75 ?? -> eb ??"},
                   kHzPatched,
                   "=[ 1]===== **Search&Edit**\nFFFFFFFF: 75 ??\n      --> eb ??\nnot found\nDry "
                   "run, nothing written: 0 to replace (byte count 0), 0 already replaced, 0 "
                   "mismatched, 0 unreadable, 1 not found\n",
                   3,
                   {{"t.bin", kHzPatched}}}));

// --show-found: a hit lists what its wildcards matched, in the byte order the listing writes
// values in, and its JSON object the bytes found.
TEST(ShowFound, HitsListTheBytesFound) {
  const std::string code = "\x8b\x45\x10\x83\xf8\x01\x74\x05"
                           "AAAA"
                           "\x8b\x45\x20\x83";
  struct {
    std::vector<std::string> args;
    // The listing of hits is expected on standard error, and the JSON objects on standard output.
    std::string err, out;
  } cases[] = {
      {{"--show-found", "-e", "ffffffff 8b 45 ?? 83 ->"},
       "00000000: 8b 45 10 83\n0000000C: 8b 45 20 83\n",
       ""},
      {{"--show-found", "-e", "ffffffff 8b ???? ->"}, "00000000: 8b 1045\n0000000C: 8b 2045\n", ""},
      {{"--show-found", "-E", "-e", "ffffffff 8b ???? ->"},
       "00000000: 8b 4510\n0000000C: 8b 4520\n",
       ""},
      {{"--show-found", "--json", "-e", "? 8b 45 ?? 83 f8 ->"},
       "00000000: 8b 45 10 83 f8\n",
       "{\"type\":\"hit\",\"search\":1,\"offset\":0,\"bytes\":\"8b451083f8\"}\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("t.bin");
    runner::Result r = runner::run(runner::Command(args, {{"t.bin", code}}));
    EXPECT_EQ(c.err, r.err) << args.back();
    // Compares only as many bytes as the case gives, so objects printed after the hit do not
    // matter, and an empty out puts no condition on standard output.
    EXPECT_EQ(c.out, r.out.substr(0, c.out.size()));
    EXPECT_EQ(0, r.status);
  }
}

// A value word with characters after its digits reads as its digits: a default run keeps it so
// without a word, a dry run and --json say what it was read as.
TEST(OddWords, DryRunAndJsonSayWhatTheWordReadsAs) {
  // Expected on standard error in the dry run only. With --json the same warning is an object on
  // standard output, and standard error holds just the mismatch.
  const std::string warn7 = "warning: value word 7? reads as 07: what follows its digits is "
                            "ignored\n";
  // All cases run on kHz, with eb at 0, 05 at 1 and 75 at 6. The word 7fz gives 7f and 7? gives
  // 07, not 7 with an open second digit. The signed word -15 is hexadecimal and wraps to a byte:
  // 100 - 15 = eb, which is what 0 already holds, so that dry run has nothing to replace and ends
  // in 2.
  struct {
    std::vector<std::string> args;
    std::string err, out;
    int status;
  } cases[] = {
      {{"-f", "-e", "0 eb -> 7fz"},
       "=[ 1]=====\n00000000: eb\n      --> 7f\n00000000 EB ==> 7F\nReplaced byte count : 1\n",
       "",
       0},
      {{"-n", "-e", "0 eb 05 -> 7? 05"},
       warn7 + "=[ 1]=====\n00000000: eb 05\n      --> 07 05\n00000000 EB ==> 07\n00000001 05 "
               "(already replaced)\nDry run, nothing written: 1 to replace (byte count 1), 1 "
               "already replaced, 0 mismatched, 0 unreadable, 0 not found\n",
       "",
       0},
      {{"--json", "-e", "6 7? ->"},
       "00000006 75 **NG** ( != 07)\n",
       "{\"type\":\"warning\",\"word\":\"7?\",\"value\":\"07\"}\n",
       1},
      // Neither a wildcard nor a sign is an ignored character.
      {{"-n", "-e", "0 ?? 05 -> -15 ??"},
       "=[ 1]=====\n00000000: ?? 05\n      --> eb ??\n00000000 EB (already replaced)\n00000001 "
       "05 (already replaced)\nDry run, nothing written: 0 to replace (byte count 0), 2 already "
       "replaced, 0 mismatched, 0 unreadable, 0 not found\n",
       "",
       2},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("t.bin");
    runner::Result r = runner::run(runner::Command(args, {{"t.bin", kHz}}));
    // With t.bin appended, the last argument but one is the patch string, which tells the cases
    // apart in a failure message.
    EXPECT_EQ(c.err, r.err) << args[args.size() - 2];
    EXPECT_EQ(c.out, r.out.substr(0, c.out.size()));
    EXPECT_EQ(c.status, r.status);
  }
}

// The three verdicts a search object can carry here: many when a search that must be unique is
// not, applied when only the new bytes are found, with their offset in applied_at, and any for a
// search that need not be unique. The offsets array holds just the first two places even where
// count is 3.
TEST(Unique, JsonCarriesTheCountAndTheVerdict) {
  struct {
    // Unlike in the other tables, the file name is included, since these go to the command
    // unchanged.
    std::vector<std::string> args;
    std::string bytes, out;
  } cases[] = {
      {{"--json", "-n", "-e", "? 75 05 -> 76 06", "t.bin"},
       kThrice,
       "{\"type\":\"hit\",\"search\":1,\"offset\":0}\n{\"type\":\"hit\",\"search\":1,\"offset\":6}"
       "\n"
       "{\"type\":\"search\",\"search\":1,\"count\":3,\"complete\":true,\"offsets\":[0,6],"
       "\"place\":\"many\"}\n"},
      {{"--json", "-f", "-e", "? 76 05 -> 75 05", "t.bin"},
       kHz,
       "{\"type\":\"search\",\"search\":1,\"count\":0,\"complete\":true,\"offsets\":[],"
       "\"place\":\"applied\",\"applied_at\":6}\n"},
      {{"--json", "--count", "-e", "ffffffff 75 05 ->", "t.bin"},
       kThrice,
       "{\"type\":\"hit\",\"search\":1,\"offset\":0}\n{\"type\":\"hit\",\"search\":1,\"offset\":6}"
       "\n"
       "{\"type\":\"hit\",\"search\":1,\"offset\":8}\n{\"type\":\"search\",\"search\":1,\"count\":"
       "3,"
       "\"complete\":true,\"offsets\":[0,6],\"place\":\"any\"}\n"},
  };
  for (const auto &c : cases) {
    // Only the start of standard output is checked, not the status or standard error. The failure
    // message takes c.args[3] as the patch string, so each case needs exactly two options before
    // -e.
    runner::Result r = runner::run(runner::Command(c.args, {{"t.bin", c.bytes}}));
    // The objects the search stage leaves before the walk's.
    EXPECT_EQ(c.out, r.out.substr(0, c.out.size())) << c.args[3];
  }
}

// For command lines given to shell(). The path is pasted in without quotes and used from another
// working directory, so it should be absolute and free of spaces and shell characters.
std::string octamendpath() {
  return OCTAMEND_BIN;
}

// The output and status of a shell command run in dir.
runner::Result shell(const std::string &dir, const std::string &cmd) {
  runner::Command c;
  c.program = "sh";
  c.argv = {"sh", "-c", cmd};
  c.dir = dir;
  // Lets the shell find cc, objdump, grep and rm by name; they have to be in one of these two
  // directories.
  c.env = {"PATH=/usr/bin:/bin"};
  return runner::run(c);
}

// A signature found in a program built by the machine's compiler is listed at the address the
// disassembly shows, its file offset beside it, and that address pasted back as a --va patch
// string edits the very bytes found.
TEST(Unique, VaHitPastesBackAsAnAddress) {
  // An array rather than a pointer to a literal, because mkdtemp() writes the final name over the
  // X characters.
  char tmpl[] = "/tmp/octamend-va-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  // The noinline attribute keeps the compare in a function that gets x in a register. On x86-64
  // that is edi, and comparing it with the constant encodes as 81 ff followed by 78 56 34 12, the
  // constant in little-endian order.
  spit(dir + "/p.c", "__attribute__((noinline)) int check(int x) {\n"
                     "  return x == 0x12345678;\n}\n"
                     "int main(int argc, char **argv) {\n"
                     "  (void)argv;\n  return check(argc);\n}\n");
  // With -O1 the argument stays in edi; unoptimized code would compare a stack slot and have other
  // bytes. With -no-pie the program is linked at fixed addresses such as 401126, which differ from
  // the file offsets.
  runner::Result cc = shell(dir, "cc -O1 -no-pie -o p p.c");
  ASSERT_EQ(0, cc.status) << cc.err;
  // objdump's line of the compare: "  401126:\t81 ff 78 56 34 12 \tcmp ...".
  runner::Result dis = shell(dir, "objdump -d p | grep '81 ff 78 56 34 12'");
  // The status of a pipeline is that of its last command, so this also fails when grep finds no
  // such compare.
  ASSERT_EQ(0, dis.status) << dis.err;
  // Brings objdump's address into the form the tool prints: leading blanks and everything from the
  // colon on are dropped, then it is padded to eight digits and put in upper case, so 401126
  // becomes 00401126.
  std::string addr = dis.out.substr(dis.out.find_first_not_of(' '));
  addr = addr.substr(0, addr.find(':'));
  while (addr.size() < 8) addr = "0" + addr;
  // The cast matters because toupper() is undefined for negative values other than EOF, and char
  // may be signed.
  for (char &c : addr) c = (char)toupper((unsigned char)c);
  std::string bin = octamendpath();
  // The single quotes keep the shell from expanding the question mark as a file pattern and from
  // taking the > of the arrow as a redirection.
  runner::Result hit = shell(dir, bin + " --va -e '? 81 ff 78 56 34 12 ->' p");
  EXPECT_EQ(0, hit.status);
  // An ASSERT, because the offset is cut out of this line by position just below.
  ASSERT_EQ(0u, hit.err.find(addr + " [file ")) << hit.err;
  // " [file " is 7 characters long, so the eight hex digits of the offset begin that far behind
  // the address: at index 15 for an address of eight digits.
  size_t off = std::stoul(hit.err.substr(addr.size() + 7, 8), nullptr, 16);
  // Puts the line together again around the digits just read. Equality shows that the signature
  // was listed once and that nothing else was printed.
  EXPECT_EQ(addr + " [file " + hit.err.substr(addr.size() + 7, 8) + "]: 81 ff 78 56 34 12\n",
            hit.err);
  std::string before = slurp(dir + "/p");
  runner::Result edit =
      shell(dir, bin + " --va -f -e '" + addr + " 81 ff 78 56 34 12 -> 81 ff 79 56 34 12' p");
  EXPECT_EQ(0, edit.status) << edit.err;
  std::string after = slurp(dir + "/p");
  // The patch changes only its third byte, 78 to 79, which lies 2 past the offset of the hit.
  // Making the same change in the copy read before the edit lets the next line compare whole
  // files, so a stray write anywhere would show.
  before[off + 2] = 0x79;
  EXPECT_EQ(before, after);
  shell(dir, "rm -rf " + dir);
}

} // namespace
