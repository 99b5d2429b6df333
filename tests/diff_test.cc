// End-to-end tests of patch files that people keep: comment lines and a patch on standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolrun.h"

namespace {

using toolrun::Files;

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
  toolrun::Ran r = toolrun::run(c.args, {{"t.bin", kBin}, {"t.pat", c.patch}}, c.patch);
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

} // namespace
