// End-to-end tests of wildcards in byte sequences, and the masked scan they rest on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runner.h"
#include "search/search.h"

namespace {

// Two builds' worth of one instruction pattern: mov eax,[ebp+X]; cmp eax,Y; je Z.
const std::string kCode = "\x8b\x45\x10\x83\xf8\x01\x74\x05"
                          "AAAA"
                          "\x8b\x45\x20\x83\xf8\x02\x74\x09"
                          "\x8b\x45";
// Eight bytes, three of them wild. It fits kCode at 0 and at 12; the 8b 45 that ends kCode at 20
// starts like a third occurrence but has no bytes left for the rest.
const std::string kSig = "ffffffff 8b 45 ?? 83 f8 ?? 74 ??";
// Both sides fix the same bytes except the seventh, so 74 to EB is the one change per occurrence.
// The other seven places are reported as already holding their new value.
const std::string kEdit = kSig + " -> 8b 45 ?? 83 f8 ?? eb ??";

// Takes s by value, so the caller's string stays as it was. As many bytes are overwritten as are
// put in, so the length and the later offsets hold as long as the patch ends inside s; one running
// past the end would lengthen it.
std::string patched(std::string s, size_t at, const std::string &bytes) {
  return s.replace(at, bytes.size(), bytes);
}
// The jump opcode is the seventh byte of each occurrence: 0 + 6 and 12 + 6. Strings at namespace
// scope are initialised in order of definition, so this has to stay below kCode.
const std::string kJumps = patched(patched(kCode, 6, "\xeb"), 18, "\xeb");

// The report lines of one occurrence of kEdit: every element as found, the jump written.
std::string jumpgroup(int group, unsigned at, const char *x, const char *y, const char *z,
                      const char *jump) {
  // One group takes about 330 characters. snprintf would cut a longer text short, and the
  // comparison would then fail on a truncated expectation.
  char b[512];
  // x, y and z are the bytes the wildcards stood for, at offsets 2, 5 and 7 of the occurrence. For
  // the second one, at 12, they are 20 at 0000000E, 02 at 00000011 and 09 at 00000013, with the
  // jump at 00000012.
  snprintf(b, sizeof b,
           "=[%2d]===== **Search&Edit**\n%08X: 8b 45 ?? 83 f8 ?? 74 ??\n"
           "      --> 8b 45 ?? 83 f8 ?? eb ??\n"
           "%08X 8B (already %s)\n%08X 45 (already %s)\n%08X %s (already %s)\n"
           "%08X 83 (already %s)\n%08X F8 (already %s)\n%08X %s (already %s)\n%08X %s\n"
           "%08X %s (already %s)\n",
           group, at, at, "replaced", at + 1, "replaced", at + 2, x, "replaced", at + 3, "replaced",
           at + 4, "replaced", at + 5, y, "replaced", at + 6, jump, at + 7, z, "replaced");
  return b;
}

// The cases fill this by position, so a field added or moved here means changing their
// initialisers too.
struct WildCase {
  const char *name;
  std::vector<std::string> args; // the file is t.bin
  std::string bytes;             // t.bin before
  std::string err;
  int status;
  // Compared as a whole, so a backup left behind fails a case that does not list it.
  Files after; // t.bin and whatever else the folder holds afterwards
};

// gtest finds this by the argument's type, so it must stay in the namespace of WildCase. Without
// it a failure would print the struct as raw bytes.
void PrintTo(const WildCase &c, std::ostream *os) {
  *os << c.name;
}

class Wild : public testing::TestWithParam<WildCase> {};

TEST_P(Wild, Run) {
  const WildCase &c = GetParam();
  std::vector<std::string> args = c.args;
  // The file name goes last, after the options, which is why the cases leave it out of args.
  args.push_back("t.bin");
  runner::Result r = runner::run(runner::Command(args, {{"t.bin", c.bytes}}));
  // EXPECT rather than ASSERT, so one bad run shows its messages, status and files together.
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after, r.files);
  // The listings and errors are all expected on stderr; any text on stdout is a failure.
  EXPECT_EQ("", r.out);
}

const std::string kBoth = jumpgroup(1, 0, "10", "01", "05", "74 ==> EB") +
                          jumpgroup(2, 12, "20", "02", "09", "74 ==> EB");

// The lambda at the end turns each case name into a test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wild,
    testing::Values(
        WildCase{"signature_lists_every_build",
                 {"-e", kSig + " ->"},
                 kCode,
                 "00000000: 8b 45 ?? 83 f8 ?? 74 ??\n0000000C: 8b 45 ?? 83 f8 ?? 74 ??\n",
                 0,
                 {{"t.bin", kCode}}},
        // Occurrences overlap as fixed ones do; a wildcard past the file's end matches nothing.
        WildCase{"overlapping_and_not_past_the_end",
                 {"-e", "ffffffff 61 ?? 61 ->"},
                 "aXaYaZa",
                 "00000000: 61 ?? 61\n00000002: 61 ?? 61\n00000004: 61 ?? 61\n",
                 0,
                 {{"t.bin", "aXaYaZa"}}},
        WildCase{"wide_wildcards_take_their_width",
                 {"-e", "ffffffff 61 ???? ????? 62 ->"},
                 "xa123456b",
                 "00000001: 61 ???? ???????? 62\n",
                 0,
                 {{"t.bin", "xa123456b"}}},
        WildCase{"f_a_writes_only_the_fixed_new_bytes",
                 {"-f", "-a", "-e", kEdit},
                 kCode,
                 kBoth + "Replaced byte count : 2\n",
                 0,
                 {{"t.bin", kJumps}}},
        WildCase{"f_edits_the_first_only",
                 {"-f", "-e", kEdit},
                 kCode,
                 jumpgroup(1, 0, "10", "01", "05", "74 ==> EB") + "Replaced byte count : 1\n",
                 0,
                 {{"t.bin", patched(kCode, 6, "\xeb")}}},
        WildCase{"restore_searches_the_new_side",
                 {"-R", "-f", "-a", "-e", kEdit},
                 kJumps,
                 [] {
                   // With -R the heading still shows the sequence as it was given, 74 before EB;
                   // only the line of the changed byte is turned round.
                   std::string s = jumpgroup(1, 0, "10", "01", "05", "EB ==> 74") +
                                   jumpgroup(2, 12, "20", "02", "09", "EB ==> 74");
                   // Both phrases are 16 characters long. Each pass removes one match, so the loop
                   // ends once the seven lines of each group are changed.
                   for (size_t i; (i = s.find("already replaced")) != std::string::npos;)
                     s.replace(i, 16, "already restored");
                   return s + "Restored byte count : 2\n";
                 }(),
                 0,
                 {{"t.bin", kCode}}},
        WildCase{"backup_keeps_the_original",
                 {"-B", "-f", "-a", "-e", kEdit},
                 kCode,
                 [] {
                   std::string s = kBoth;
                   // The backup is announced once, just before the first byte that really changes.
                   // The lines for offsets 0 to 5 come earlier because those bytes already match.
                   s.insert(s.find("00000006 74"), "Copy backup file ...\n");
                   return s + "Replaced byte count : 2\n";
                 }(),
                 0,
                 {{"t.bin", kJumps}, {"t.bin.org", kCode}}},
        WildCase{"any_old_value_at_an_offset_is_reported_as_found",
                 {"-e", "2 ?? ????  ->"},
                 kCode,
                 "00000002 10 [OK]\n00000003 F883 [OK]\n",
                 0,
                 {{"t.bin", kCode}}},
        WildCase{"any_old_value_at_an_offset_is_written",
                 {"-f", "-e", "2 ?? -> 99; 6 ?? -> 74"},
                 kCode,
                 "=[ 1]=====\n00000002: ??\n      --> 99\n00000002 10 ==> 99\n"
                 "=[ 2]=====\n00000006: ??\n      --> 74\n00000006 74 (already replaced)\n"
                 "Replaced byte count : 1\n",
                 0,
                 {{"t.bin", patched(kCode, 2, "\x99")}}},
        // After the arrow a wildcard keeps the location, whatever it holds: nothing to write.
        WildCase{"kept_values_are_never_written",
                 {"-f", "-e", "0 8b ?? -> ?? ??"},
                 kCode,
                 "=[ 1]=====\n00000000: 8b ??\n      --> ?? ??\n00000000 8B (already replaced)\n"
                 "00000001 45 (already replaced)\nNo replaced data\n",
                 0,
                 {{"t.bin", kCode}}},
        // The rollback puts back the bytes the wildcards stood for, in the further occurrence too.
        WildCase{"rollback_puts_back_what_wildcards_found",
                 {"-f", "-a", "-e", "ffffffff 8b 45 ?? -> 8b 45 77", "-e", "9 ?? -> 42", "-e",
                  "8 00 -> 01"},
                 kCode,
                 "=[ 1]===== **Search&Edit**\n00000000: 8b 45 ??\n      --> 8b 45 77\n"
                 "00000000 8B (already replaced)\n00000001 45 (already replaced)\n"
                 "00000002 10 ==> 77\n"
                 "=[ 4]===== **Search&Edit**\n0000000C: 8b 45 ??\n      --> 8b 45 77\n"
                 "0000000C 8B (already replaced)\n0000000D 45 (already replaced)\n"
                 "0000000E 20 ==> 77\n"
                 "=[ 2]=====\n00000009: ??\n      --> 42\n00000009 41 ==> 42\n"
                 "=[ 3]=====\n00000008: 00\n      --> 01\n00000008 41 **NG** ( != 00) No change\n"
                 "Back to original ...\n",
                 1,
                 {{"t.bin", kCode}}},
        WildCase{"rollback_with_backup_leaves_the_file",
                 {"-B", "-f", "-e", "2 ?? -> 77; 8 00 -> 01"},
                 kCode,
                 "=[ 1]=====\n00000002: ??\n      --> 77\nCopy backup file ...\n"
                 "00000002 10 ==> 77\n=[ 2]=====\n00000008: 00\n      --> 01\n"
                 "00000008 41 **NG** ( != 00) No change\n",
                 1,
                 {{"t.bin", kCode}}},
        WildCase{"all_wildcard_search_is_a_format_error",
                 {"-e", "ffffffff ?? ???? ->"},
                 kCode,
                 "String format error (ffffffff ?? ???? ->)\n",
                 1,
                 {{"t.bin", kCode}}},
        WildCase{"all_wildcard_new_side_of_a_search_is_a_format_error",
                 {"-e", "ffffffff 8b ?? -> ?? ??"},
                 kCode,
                 "String format error (ffffffff 8b ?? -> ?? ?\?)\n",
                 1,
                 {{"t.bin", kCode}}},
        WildCase{"question_mark_then_digits_is_a_format_error",
                 {"-e", "ffffffff 8b ?5 ->"},
                 kCode,
                 "String format error (ffffffff 8b ?5 ->)\n",
                 1,
                 {{"t.bin", kCode}}},
        // An address of "?" only asks for the one place of the sequence; 8b has three.
        WildCase{"wildcard_offset_asks_for_the_one_place",
                 {"-e", "?? 8b ->"},
                 kCode,
                 "00000000: 8b\n0000000C: 8b\nsearch 1 (8b): found at least 2 times, at 00000000 "
                 "and 0000000C: the place is not unique\n",
                 1,
                 {{"t.bin", kCode}}}),
    [](const testing::TestParamInfo<WildCase> &info) { return info.param.name; });

// A pipe is searched once, to its end, by the same masked scan.
TEST(Wild, PipeIsSearchedWithTheMask) {
  runner::Command cmd({"-e", kSig + " ->", "/dev/stdin"}, Files{});
  // No file is set up here: the bytes arrive on standard input, and the listing must equal the one
  // signature_lists_every_build gets from a file.
  cmd.input = kCode;
  runner::Result r = runner::run(cmd);
  EXPECT_EQ("00000000: 8b 45 ?? 83 f8 ?? 74 ??\n0000000C: 8b 45 ?? 83 f8 ?? 74 ??\n", r.err);
  EXPECT_EQ(0, r.status);
}

// The per-offset comparison of the scan trace finds what the fast scan finds.
TEST(Wild, TracedScanFindsTheSameOccurrences) {
  // The first sequence has overlapping hits at 0, 2 and 4. The second hits at 7 but not at 10,
  // where 8b is the last byte and the wildcard has nothing to stand for. The third begins with a
  // wildcard and hits at 7.
  for (const char *seq : {"ffffffff 61 ?? 61 ->", "ffffffff 8b ?? ->", "ffffffff ?? 45 ?? ->"}) {
    std::string file = "aXaYaZa\x8b\x45\x10\x8b";
    runner::Result fast = runner::run(runner::Command({"-e", seq, "t.bin"}, {{"t.bin", file}}));
    runner::Result traced =
        runner::run(runner::Command({"-d8", "-e", seq, "t.bin"}, {{"t.bin", file}}));
    std::string hits; // the traced run's listing lines, its "\rOFFSET " marks taken out
    for (size_t i = 0; i < traced.err.size(); i++) {
      // A mark is ten characters: the return, eight digits and a space. Nine are skipped here and
      // the loop's own i++ takes the tenth.
      if (traced.err[i] == '\r')
        i += 9;
      else
        hits += traced.err[i];
    }
    EXPECT_EQ(fast.err, hits) << seq;
  }
}

// The masked scan against a comparison at every position, on random bytes from a small alphabet
// so that candidates are many, with wildcards anywhere and probe bytes at either end.
TEST(Wild, MaskedFindfirstFindsEveryPosition) {
  // The fixed seed makes every run test the same data, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    std::vector<unsigned char> buf(1 + rng() % 300);
    for (unsigned char &b : buf) b = (unsigned char)("ab\0\xff"[rng() % 4]);
    // The pattern may be longer than the buffer; then want stays empty and the scan must find
    // nothing at all.
    size_t len = 1 + rng() % 9;
    std::vector<unsigned char> pat(len), mask(len);
    // One position is always compared, so the pattern is never made of wildcards alone.
    size_t fixed = rng() % len;
    for (size_t i = 0; i < len; i++) {
      mask[i] = i == fixed || rng() % 2 ? 0xff : 0;
      // Wild positions hold 0, which also occurs in the data, so a scan that ignored the mask
      // would miss matches and show up here.
      pat[i] = mask[i] ? (unsigned char)("ab\0\xff"[rng() % 4]) : 0;
    }
    const unsigned char *b = buf.data(), *e = b + buf.size();
    std::vector<size_t> want, got;
    // Written as a sum because buf.size() - len would wrap round to a huge value for a pattern
    // longer than the buffer.
    for (size_t p = 0; p + len <= buf.size(); p++) {
      bool eq = true;
      for (size_t i = 0; i < len; i++) eq = eq && (!mask[i] || buf[p + i] == pat[i]);
      if (eq) want.push_back(p);
    }
    // The search resumes one byte after each hit, not after the whole match, so overlapping
    // occurrences are found. After a hit on the last byte, p equals e and findfirst gets an empty
    // range.
    for (const unsigned char *p = b; (p = findfirst(p, e, pat.data(), len, mask.data())); p++)
      got.push_back((size_t)(p - b));
    // Both lists are in ascending order, so they compare directly. ASSERT stops at the first bad
    // round instead of repeating the failure.
    ASSERT_EQ(want, got) << "round " << round;
  }
}

} // namespace
