// End-to-end runs of the command-line conventions: long options, --help and --version, and the
// options for scripts, each run of the built tool in a fresh folder with both streams captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "runner.h"

namespace {

using namespace std::string_literals;

// 20 bytes: 00..0d, fe ff, then 4d 5a 90 00 at offset 0x10.
const std::string kMz = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe\xff"
                        "\x4d\x5a\x90\x00"s;

using Ran = runner::Result;

// Runs the tool with args in a fresh folder holding files; env entries join the environment.
Ran tool(const std::vector<std::string> &args, const Files &files = {{"t.bin", kMz}},
         const std::vector<std::string> &env = {}, const std::string *input = nullptr) {
  runner::Command c(args, files);
  c.env = env;
  if (input) c.input = *input;
  return runner::run(c);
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
    EXPECT_EQ(s.files, l.files) << what;
    EXPECT_EQ("", l.out) << what;
  }
}

// With POSIXLY_CORRECT the options end at the first word that is not one, long ones too.
TEST(LongOptions, PosixlyCorrectEndsOptionsAtTheFirstOperand) {
  Ran r = tool({"10 4d -> 4e", "t.bin", "--force"}, {{"t.bin", kMz}}, {"POSIXLY_CORRECT=1"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("    usage: octamend"));
  EXPECT_EQ(kMz, r.files["t.bin"]);
}

// The names of an option line of --help: "-r, --patch-file FILE" gives -r and --patch-file.
std::vector<std::string> helpnames(const std::string &line) {
  std::vector<std::string> names;
  std::istringstream in(line);
  for (std::string w; in >> w && w[0] == '-';) {
    if (w.back() == ',') w.pop_back();
    names.push_back(w.substr(0, w.find('[')));
  }
  return names;
}

// --help is the banner of -h, then one line for every row of the option table that holds both
// of its names, the descriptions aligned; an alias left out is an exact copy of a listed row.
TEST(Help, LongHelpPrintsUsageAndEveryOptionOnStandardOutput) {
  Ran h = tool({"-h"}), help = tool({"--help"});
  EXPECT_EQ(1, h.status);
  EXPECT_EQ("", h.out);
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  ASSERT_EQ(0u, help.out.find(h.err + "options:\n"));
  std::istringstream in(help.out.substr(h.err.size() + 9));
  std::vector<std::vector<std::string>> listed;
  size_t column = 0;
  for (std::string line; std::getline(in, line);) {
    listed.push_back(helpnames(line));
    size_t at = line.find("  ", 2 + line.find_first_not_of(' '));
    at = line.find_first_not_of(' ', at);
    if (!column) column = at;
    EXPECT_EQ(column, at) << line;
    EXPECT_GE(80u, line.size()) << line;
  }
  optiontable t = optionrows();
  for (size_t i = 0; i < t.count; i++) {
    const optrow &o = t.rows[i];
    std::vector<std::string> names;
    if (o.letter <= 255) names.push_back(std::string("-") + (char)o.letter);
    if (o.name) names.push_back(std::string("--") + o.name);
    if (!o.help) {
      bool copied = false;
      for (size_t j = 0; j < t.count; j++)
        copied |= t.rows[j].help && t.rows[j].letter == o.letter && t.rows[j].kind == o.kind &&
                  t.rows[j].apply == o.apply;
      EXPECT_TRUE(copied) << names.back();
      continue;
    }
    EXPECT_EQ(1, std::count(listed.begin(), listed.end(), names)) << names.back();
  }
  EXPECT_EQ(listed.size(), (size_t)std::count_if(t.rows, t.rows + t.count,
                                                 [](const optrow &o) { return o.help; }));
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
  runner::Command c({"--help"});
  c.out = runner::Sink::Unread;
  runner::Result r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("standard output: Broken pipe\n", r.err);
}

// ---- Dry run ----------------------------------------------------------------------------------

struct DryCase {
  const char *name;
  std::vector<std::string> args;
  std::string err;
  int status;
};

const std::string kSummary = "Dry run, nothing written: ";

// Each run checks every group as -f (or -f -a) would edit it, asks nothing (its input holds a
// "y" it must not read), and leaves the folder exactly as it was, a stale work copy included.
TEST(DryRun, ChecksEveryGroupAndChangesNothing) {
  const DryCase cases[] = {
      {"applies: one to write, one already there",
       {"-n", "-e", "10 4d 5a -> 4e 5a", "t.bin"},
       "=[ 1]=====\n00000010: 4d 5a\n      --> 4e 5a\n00000010 4D ==> 4E\n"
       "00000011 5A (already replaced)\n" +
           kSummary +
           "1 to replace (byte count 1), 1 already replaced, 0 mismatched, 0 unreadable, "
           "0 not found\n",
       0},
      {"already applied",
       {"--dry-run", "-R", "-e", "10 4d -> 4e", "t.bin"},
       "=[ 1]=====\n00000010: 4d\n      --> 4e\n00000010 4D (already restored)\n" + kSummary +
           "0 to restore (byte count 0), 1 already restored, 0 mismatched, 0 unreadable, "
           "0 not found\n",
       2},
      {"a mismatch does not end the checks",
       {"-n", "-e", "10 4c -> 4e", "-e", "11 5a -> 5b", "t.bin"},
       "=[ 1]=====\n00000010: 4c\n      --> 4e\n00000010 4D **NG** ( != 4c)\n"
       "=[ 2]=====\n00000011: 5a\n      --> 5b\n00000011 5A ==> 5B\n" +
           kSummary +
           "1 to replace (byte count 1), 0 already replaced, 1 mismatched, 0 unreadable, "
           "0 not found\n",
       3},
      {"a search found nowhere is listed",
       {"-n", "-e", "ffffffff 11 22 -> 33 44", "-e", "0 00 -> 01", "t.bin"},
       "=[ 1]===== **Search&Edit**\nFFFFFFFF: 11 22\n      --> 33 44\nnot found\n"
       "=[ 2]=====\n00000000: 00\n      --> 01\n00000000 00 ==> 01\n" +
           kSummary +
           "1 to replace (byte count 1), 0 already replaced, 0 mismatched, 0 unreadable, "
           "1 not found\n",
       3},
      {"without -a only the first occurrence, as -f edits it",
       {"-n", "-e", "ffffffff 90 00 -> 91 00", "t.bin"},
       "=[ 1]===== **Search&Edit**\n00000012: 90 00\n      --> 91 00\n00000012 90 ==> 91\n"
       "00000013 00 (already replaced)\n" +
           kSummary +
           "1 to replace (byte count 1), 1 already replaced, 0 mismatched, 0 unreadable, "
           "0 not found\n",
       0},
      {"with -a every occurrence",
       {"-n", "-a", "-e", "ffffffff 0d -> 0e", "-e", "ffffffff 4d -> 4e", "t.bin"},
       "=[ 1]===== **Search&Edit**\n0000000D: 0d\n      --> 0e\n0000000D 0D ==> 0E\n"
       "=[ 2]===== **Search&Edit**\n00000010: 4d\n      --> 4e\n00000010 4D ==> 4E\n" +
           kSummary +
           "2 to replace (byte count 2), 0 already replaced, 0 mismatched, 0 unreadable, "
           "0 not found\n",
       0},
      // In place a later place sees what an earlier one would have written; -B reads the file as
      // it was, as the edit itself does.
      {"in place, places see earlier writes",
       {"-n", "-e", "10 4d -> 4e; 10 4e -> 4f", "t.bin"},
       "=[ 1]=====\n00000010: 4d\n      --> 4e\n00000010 4D ==> 4E\n"
       "=[ 2]=====\n00000010: 4e\n      --> 4f\n00000010 4E ==> 4F\n" +
           kSummary +
           "2 to replace (byte count 2), 0 already replaced, 0 mismatched, 0 unreadable, "
           "0 not found\n",
       0},
      {"with -B, places see the file as it was",
       {"-n", "-B", "-e", "10 4d -> 4e; 10 4e -> 4f", "t.bin"},
       "=[ 1]=====\n00000010: 4d\n      --> 4e\n00000010 4D ==> 4E\n"
       "=[ 2]=====\n00000010: 4e\n      --> 4f\n00000010 4D **NG** ( != 4e)\n" +
           kSummary +
           "1 to replace (byte count 1), 0 already replaced, 1 mismatched, 0 unreadable, "
           "0 not found\n",
       3},
      {"a place past the end is an error",
       {"-n", "-e", "13 00 -> 01; 14 00 -> 01", "t.bin"},
       "=[ 1]=====\n00000013: 00\n      --> 01\n00000013 00 ==> 01\n"
       "=[ 2]=====\n00000014: 00\n      --> 01\nread error\n" +
           kSummary +
           "1 to replace (byte count 1), 0 already replaced, 0 mismatched, 1 unreadable, "
           "0 not found\n",
       1},
      {"a missing file is an error",
       {"-n", "-e", "10 4d -> 4e", "no.bin"},
       "no.bin: No such file or directory\n",
       1},
      {"-B on a device, refused as the edit refuses it",
       {"-n", "-B", "-e", "0 00 -> 01", "/dev/null"},
       "/dev/null: not a regular file\n",
       1},
  };
  const std::string yes = "y\n";
  for (const DryCase &c : cases) {
    Files files{{"t.bin", kMz}, {"t.bin.new", "stale"}};
    Ran r = tool(c.args, files, {}, &yes);
    EXPECT_EQ(c.err, r.err) << c.name;
    EXPECT_EQ(c.status, r.status) << c.name;
    EXPECT_EQ(files, r.files) << c.name;
  }
}

// The dry run's verdict holds: where it says the patch applies, the edit succeeds, and the dry
// run after it says it is applied. A search patch is the exception: once applied, its sequence
// occurs nowhere, and the dry run says it does not apply.
TEST(DryRun, VerdictMatchesTheEditThatFollows) {
  Files files{{"t.bin", kMz}};
  std::vector<std::string> patch = {"-e", "10 4d 5a -> 4e 5b", "-e", "ffffffff 90 -> 91", "t.bin"};
  std::vector<std::string> again = {"-n", "-e", "10 4d 5a -> 4e 5b", "t.bin"};
  auto with = [&](std::vector<std::string> lead) {
    lead.insert(lead.end(), patch.begin(), patch.end());
    return lead;
  };
  EXPECT_EQ(0, tool(with({"-n"}), files).status);
  Ran edit = tool(with({"-f"}), files);
  ASSERT_EQ(0, edit.status);
  EXPECT_EQ(2, tool(again, edit.files).status);
  EXPECT_EQ(3, tool(with({"-n"}), edit.files).status);
}

// A check with -n runs exactly as without it.
TEST(DryRun, CheckRunsAsWithout) {
  for (const char *text : {"10 4d 5a ->", "10 4c ->", "ffffffff 5a 90 ->", "ffffffff 77 ->"}) {
    Ran plain = tool({"-e", text, "t.bin"}), dry = tool({"-n", "-e", text, "t.bin"});
    EXPECT_EQ(plain.err, dry.err) << text;
    EXPECT_EQ(plain.status, dry.status) << text;
  }
}

// ---- Quiet ------------------------------------------------------------------------------------

// --quiet leaves only the errors, the prompt and the final count line, and changes nothing else:
// the status and the files are those of the same run without it.
TEST(Quiet, LeavesErrorsPromptAndCount) {
  struct QuietCase {
    const char *name;
    std::vector<std::string> args;
    std::string input, err;
  } cases[] = {
      {"a check that passes, a search among it",
       {"-e", "10 4d 5a ->; ffffffff 00 ->", "t.bin"},
       "",
       ""},
      {"a check that fails", {"-e", "10 4d 5b ->", "t.bin"}, "", "00000011 5A **NG** ( != 5B)\n"},
      {"a place past the end", {"-e", "20 00 ->", "t.bin"}, "", "00000020 read error\n"},
      {"prompts, one group written, one skipped",
       {"-e", "10 4d -> 4e", "-e", "11 5a -> 5b", "t.bin"},
       "y\nn\n",
       "Replace OK (y/n/a) ? Replace OK (y/n/a) ? Replaced byte count : 1\n"},
      {"already in place",
       {"-f", "-R", "-e", "10 4d 5a -> 4e 5b", "t.bin"},
       "",
       "No restored data\n"},
      {"with -B",
       {"-B", "-f", "-e", "ffffffff 90 -> 91", "t.bin"},
       "",
       "Replaced byte count : 1\n"},
      {"a mismatch rolls back",
       {"-f", "-e", "10 4d -> 4e", "-e", "11 5b -> 5c", "t.bin"},
       "",
       "00000011 5A **NG** ( != 5b) No change\nBack to original ...\n"},
      {"a dry run",
       {"-n", "-e", "10 4d 5a -> 4e 5a; 0 01 -> 02", "t.bin"},
       "",
       "00000000 00 **NG** ( != 01)\n"
       "Dry run, nothing written: 1 to replace (byte count 1), 1 already replaced, 1 mismatched, "
       "0 unreadable, 0 not found\n"},
  };
  for (const QuietCase &c : cases) {
    std::vector<std::string> quiet = c.args;
    quiet.insert(quiet.begin(), "--quiet");
    Ran plain = tool(c.args, {{"t.bin", kMz}}, {}, &c.input);
    Ran q = tool(quiet, {{"t.bin", kMz}}, {}, &c.input);
    EXPECT_EQ(c.err, q.err) << c.name;
    EXPECT_EQ(plain.status, q.status) << c.name;
    EXPECT_EQ(plain.files, q.files) << c.name;
  }
}

// A write that fails still says where, although the line was not said before the write.
TEST(Quiet, FailedWriteSaysItsPlace) {
  runner::Command c({"--quiet", "-e", "10 4d -> 4e", "t.bin"}, {{"t.bin", kMz}});
  c.input = "y\n";
  c.fsizelimit = 16; // the write at offset 0x10 lies past the limit
  runner::Result r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.find("Replace OK (y/n/a) ? 00000010 4D ==> 4Ewrite error. file (t.bin)\n"))
      << r.err;
}

// ---- JSON Lines -------------------------------------------------------------------------------

const std::string kNoCounts = "\"ok\":0,\"mismatch\":0,\"written\":0,\"already\":0,\"skipped\":0,"
                              "\"read-failure\":0,\"seek-failure\":0,\"not-found\":0";

// The objects of each kind, byte for byte; standard error stays as without --json.
TEST(Json, ObjectsOfEachKind) {
  struct JsonCase {
    const char *name;
    std::vector<std::string> args;
    std::string input, out;
  } cases[] = {
      {"a check with a search",
       {"-e", "ffffffff 5a 90 ->", "-e", "10 5b4d ->", "t.bin"},
       "",
       "{\"type\":\"hit\",\"search\":1,\"offset\":17}\n"
       "{\"type\":\"entry\",\"group\":2,\"search\":0,\"offset\":16,\"width\":2,\"expected\":"
       "\"5b4d\","
       "\"found\":\"5a4d\",\"new\":null,\"outcome\":\"mismatch\"}\n"
       "{\"type\":\"summary\",\"mode\":\"check\",\"dry_run\":false,\"counts\":{\"ok\":0,"
       "\"mismatch\":1,\"written\":0,\"already\":0,\"skipped\":0,\"read-failure\":0,"
       "\"seek-failure\":0,\"not-found\":0},\"hits\":1,\"bytes\":0,\"status\":1}\n"},
      {"an edit: written, already, skipped, read failure",
       {"-e", "10 4d 5a -> 4e 5a", "-e", "0 00 -> 01", "-e", "30 00 -> 01", "t.bin"},
       "y\nn\ny\n",
       "{\"type\":\"entry\",\"group\":1,\"search\":0,\"offset\":16,\"width\":1,\"expected\":\"4d\","
       "\"found\":\"4d\",\"new\":\"4e\",\"outcome\":\"written\"}\n"
       "{\"type\":\"entry\",\"group\":1,\"search\":0,\"offset\":17,\"width\":1,\"expected\":\"5a\","
       "\"found\":\"5a\",\"new\":\"5a\",\"outcome\":\"already\"}\n"
       "{\"type\":\"entry\",\"group\":2,\"search\":0,\"offset\":0,\"width\":1,\"expected\":\"00\","
       "\"found\":null,\"new\":\"01\",\"outcome\":\"skipped\"}\n"
       "{\"type\":\"entry\",\"group\":3,\"search\":0,\"offset\":48,\"width\":1,\"expected\":\"00\","
       "\"found\":null,\"new\":\"01\",\"outcome\":\"read-failure\"}\n"
       "{\"type\":\"summary\",\"mode\":\"replace\",\"dry_run\":false,\"counts\":{\"ok\":0,"
       "\"mismatch\":0,\"written\":1,\"already\":1,\"skipped\":1,\"read-failure\":1,"
       "\"seek-failure\":0,\"not-found\":0},\"hits\":0,\"bytes\":1,\"status\":1}\n"},
      {"a dry run restore of a search found nowhere",
       {"-n", "-R", "-e", "ffffffff 01 0203 -> 11 1213", "t.bin"},
       "",
       "{\"type\":\"entry\",\"group\":1,\"search\":1,\"offset\":null,\"width\":3,\"expected\":"
       "\"111312\",\"found\":null,\"new\":\"010302\",\"outcome\":\"not-found\"}\n"
       "{\"type\":\"summary\",\"mode\":\"restore\",\"dry_run\":true,\"counts\":{\"ok\":0,"
       "\"mismatch\":0,\"would-write\":0,\"already\":0,\"skipped\":0,\"read-failure\":0,"
       "\"seek-failure\":0,\"not-found\":1},\"hits\":0,\"bytes\":0,\"status\":3}\n"},
      {"a place past 2^63, which no file holds",
       {"-e", "fffffffffffffff0 00 ->", "t.bin"},
       "",
       "{\"type\":\"entry\",\"group\":1,\"search\":0,\"offset\":18446744073709551600,"
       "\"width\":1,\"expected\":\"00\",\"found\":null,\"new\":null,\"outcome\":"
       "\"seek-failure\"}\n"
       "{\"type\":\"summary\",\"mode\":\"check\",\"dry_run\":false,\"counts\":{\"ok\":0,"
       "\"mismatch\":0,\"written\":0,\"already\":0,\"skipped\":0,\"read-failure\":0,"
       "\"seek-failure\":1,\"not-found\":0},\"hits\":0,\"bytes\":0,\"status\":1}\n"},
      {"a format error, --json given after it",
       {"-e", "10 4d -> \"x", "t.bin", "--json"},
       "",
       "{\"type\":\"error\",\"what\":\"format\",\"word\":\"10 4d -> \\\"x\",\"message\":"
       "\"String format error (10 4d -> \\\"x)\"}\n"
       "{\"type\":\"summary\",\"mode\":\"none\",\"dry_run\":false,\"counts\":{" +
           kNoCounts + "},\"hits\":0,\"bytes\":0,\"status\":1}\n"},
      {"a usage error",
       {"-x"},
       "",
       "{\"type\":\"error\",\"what\":\"usage\",\"message\":\"usage shown\"}\n"
       "{\"type\":\"summary\",\"mode\":\"none\",\"dry_run\":false,\"counts\":{" +
           kNoCounts + "},\"hits\":0,\"bytes\":0,\"status\":1}\n"},
  };
  for (const JsonCase &c : cases) {
    std::vector<std::string> json = c.args;
    if (json.back() != "--json") json.insert(json.begin(), "--json");
    Ran plain = tool(c.args, {{"t.bin", kMz}}, {}, &c.input);
    Ran j = tool(json, {{"t.bin", kMz}}, {}, &c.input);
    EXPECT_EQ(c.out, j.out) << c.name;
    if (json.back() != "--json") {
      EXPECT_EQ(plain.err, j.err) << c.name;
    }
    EXPECT_EQ(plain.status, j.status) << c.name;
    EXPECT_EQ(plain.files, j.files) << c.name;
  }
}

// Names of any bytes come out as valid JSON that gives the bytes back: Python's json module reads
// them, and "surrogateescape" turns them into the very bytes of the name.
// A new value wider than its place is written cut to its width; the dry run says so on the line
// of the place, and JSON gives the value asked for beside the one written, so a script sees it.
TEST(DryRun, MarksANewValueCutToItsWidth) {
  const Files field = {{"t.bin", "\xe8\x03\x00\x00"s}};
  Ran dry = tool({"-n", "-e", "0 3e8 -> 186a0", "t.bin"}, field);
  EXPECT_EQ(dry.err, "=[ 1]=====\n00000000: 03e8\n      --> 86a0\n"
                     "00000000 03E8 ==> 86A0 (cut from 186a0)\n"
                     "Dry run, nothing written: 1 to replace (byte count 2), 0 already replaced, "
                     "0 mismatched, 0 unreadable, 0 not found\n");
  EXPECT_EQ(dry.status, 0);
  Ran json = tool({"--json", "-f", "-e", "0 3e8 -> 186a0", "t.bin"}, field);
  EXPECT_EQ(json.out.substr(0, json.out.find('\n') + 1),
            "{\"type\":\"entry\",\"group\":1,\"search\":0,\"offset\":0,\"width\":2,\"expected\":"
            "\"03e8\",\"found\":\"03e8\",\"new\":\"86a0\",\"asked\":\"186a0\","
            "\"outcome\":\"written\"}\n");
  EXPECT_EQ(json.files.at("t.bin"), "\xa0\x86\x00\x00"s);
  // The width the field has: five characters make a 4-byte entry, which takes the value whole.
  Ran wide = tool({"-n", "-e", "0 003e8 -> 186a0", "t.bin"}, field);
  EXPECT_EQ(wide.err.find("cut from"), std::string::npos);
}

// A failed exchange is an error object too, though the run goes on to its count: here the backup
// name is taken by a folder.
TEST(Json, FailedExchangeIsAnError) {
  runner::Command c({"--json", "-B", "-f", "-e", "0 61 -> 41", "t.bin"}, {{"t.bin", "abcd"}});
  c.prepare = [](const std::string &dir) {
    return std::filesystem::create_directories(dir + "/t.bin.org/kept");
  };
  runner::Result r = runner::run(c);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("{\"type\":\"error\",\"what\":\"rename\",\"file\":\"t.bin.new\","
                       "\"why\":\"Is a directory\"}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"status\":1}\n"), std::string::npos);
  EXPECT_EQ(r.files["t.bin"], "abcd");
}

TEST(Json, AnyNameComesBackByteForByte) {
  const std::string name = "n\xff\x01o\xc3\xa9\"\\\xed\xa0\x80.bin";
  Ran r = tool({"--json", "-e", "0 00 ->", name}, {});
  ASSERT_EQ(1, r.status);
  EXPECT_EQ(0u,
            r.out.find("{\"type\":\"error\",\"what\":\"file\",\"file\":\"n\\udcff\\u0001o\xc3\xa9"
                       "\\\"\\\\\\udced\\udca0\\udc80.bin\",\"why\":\"No such file or directory\""))
      << r.out;
  runner::Command py;
  py.program = "python3";
  py.argv = {"python3", "-c",
             "import json, sys\n"
             "o = json.loads(sys.stdin.buffer.readline())\n"
             "sys.stdout.buffer.write(o['file'].encode('utf-8', 'surrogateescape'))\n"};
  py.input = r.out;
  runner::Result back = runner::run(py);
  EXPECT_EQ(name, back.out) << back.err;
}

// A batch that fails to write is gone over again one write at a time: its places are reported
// once, the summary counts them once, and the write that fails is an error object.
TEST(Json, FailedBatchReportsItsPlacesOnce) {
  runner::Command c({"--json", "-f", "-e", "0 00 -> 01", "-e", "10 4d -> 4e", "t.bin"},
                    {{"t.bin", kMz}});
  c.fsizelimit = 16; // the second write, at 0x10, fails
  runner::Result r = runner::run(c);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(kMz, r.files["t.bin"]);
  EXPECT_EQ(
      "{\"type\":\"entry\",\"group\":1,\"search\":0,\"offset\":0,\"width\":1,\"expected\":"
      "\"00\",\"found\":\"00\",\"new\":\"01\",\"outcome\":\"written\"}\n"
      "{\"type\":\"error\",\"what\":\"write\",\"file\":\"t.bin\",\"why\":\"File too large\"}\n"
      "{\"type\":\"summary\",\"mode\":\"replace\",\"dry_run\":false,\"counts\":{\"ok\":0,"
      "\"mismatch\":0,\"written\":1,\"already\":0,\"skipped\":0,\"read-failure\":0,"
      "\"seek-failure\":0,\"not-found\":0},\"hits\":0,\"bytes\":0,\"status\":1}\n",
      r.out);
}

// ---- Progress ---------------------------------------------------------------------------------

// A search of a stream that comes slowly: a first MiB, more after 0.4 s, then a stall of 1.5 s.
// The line is drawn when a read returns a quarter of a second or more after the work began.
std::string stalledsearch(const std::string &redirect) {
  return "(printf '\\253\\315'; head -c 1048576 /dev/zero; sleep 0.4; head -c 2097152 /dev/zero; "
         "sleep 1.5; head -c 1048576 /dev/zero) | " +
         std::string(OCTAMEND_BIN) + " --progress -e 'ffffffff ab cd ->' /dev/stdin" + redirect;
}

runner::Result tmux(std::vector<std::string> args) {
  runner::Command c;
  c.program = "tmux";
  c.argv = {"tmux", "-L", "octamend-test"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return runner::run(c);
}

std::string pane() {
  return tmux({"capture-pane", "-p", "-t", "progress"}).out;
}

// On a terminal the line shows while the search waits, and is gone once the run has ended, with
// the listing and the status intact.
TEST(Progress, DrawnOnATerminalAndErased) {
  if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  tmux({"kill-session", "-t", "progress"});
  runner::Result r = tmux({"new-session", "-d", "-s", "progress", "-x", "100", "-y", "10",
                           stalledsearch("; echo status=$?; sleep 60")});
  ASSERT_EQ(0, r.status) << r.err;
  usleep(1200 * 1000);
  std::string during = pane();
  std::string after;
  for (int i = 0; i < 100 && after.find("status=") == std::string::npos; i++) {
    usleep(100 * 1000);
    after = pane();
  }
  tmux({"kill-session", "-t", "progress"});
  EXPECT_EQ(0u, during.find("Searching: ")) << during;
  EXPECT_NE(std::string::npos, during.find(" MiB\n")) << during;
  EXPECT_EQ(0u, after.find("00000000: ab cd\nstatus=0\n")) << after;
  EXPECT_EQ(std::string::npos, after.find("Searching")) << after;
}

// Standard error that is no terminal gets no progress line: the run says exactly what it says
// without the option.
TEST(Progress, NeverWhenStandardErrorIsNoTerminal) {
  runner::Command c;
  c.program = "/bin/sh";
  c.argv = {"sh", "-c", stalledsearch("")};
  runner::Result r = runner::run(c);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("00000000: ab cd\n", r.err);
}

} // namespace
