// End-to-end runs at the edges of what offsets, headers and patch lines can hold: places next to
// 2^63 and 2^64, executable headers whose fields do not describe the file, values cut by another
// process, and patch file lines too long to hold whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace {

// One run of the tool on t.bin in a fresh folder: its words, the file before and after.
struct Case {
  const char *name;
  std::vector<std::string> args; // before the file name t.bin
  std::string file;
  std::string err;
  int status;
  std::string after = "\x01"; // the file's bytes afterwards; "\x01" for unchanged
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

class Bounds : public testing::TestWithParam<Case> {};

TEST_P(Bounds, Run) {
  const Case &c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("t.bin");
  runner::Result r = runner::run(runner::Command(args, {{"t.bin", c.file}}));
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after == "\x01" ? c.file : c.after, r.files["t.bin"]);
}

std::string listing(int group, const char *at, const char *from, const char *to) {
  char head[32];
  snprintf(head, sizeof head, "=[%2d]=====\n", group);
  return head + std::string(at) + ": " + from + "\n      --> " + to + "\n";
}

// ---- Places next to the top of the file positions ----------------------------------------------

// A file holds at most 2^63 - 1 bytes: a place whose bytes reach 2^63 or pass it is a seek error
// like one from 2^63 on, never a read through a window whose end wrapped round.
std::vector<Case> topcases() {
  const std::string zeros(256, '\0');
  const std::string first = listing(1, "00000000", "00", "11") + "00000000 00 ==> 11\n";
  const std::string wrote = "\x11" + zeros.substr(1);
  auto edit = [&](const char *at) {
    return first + listing(2, at, "0000", "1111") + "seek error\nReplaced byte count : 1\n";
  };
  return {
      {"two_bytes_ending_at_2_63",
       {"-f", "-e", "0 00 -> 11; 7ffffffffffffffe 0000 -> 1111"},
       zeros,
       edit("7FFFFFFFFFFFFFFE"),
       1,
       wrote},
      {"two_bytes_passing_2_63",
       {"-f", "-e", "0 00 -> 11; 7fffffffffffffff 0000 -> 1111"},
       zeros,
       edit("7FFFFFFFFFFFFFFF"),
       1,
       wrote},
      {"from_2_63_as_before",
       {"-f", "-e", "0 00 -> 11; 8000000000000000 0000 -> 1111"},
       zeros,
       edit("8000000000000000"),
       1,
       wrote},
      {"two_bytes_ending_at_2_64",
       {"-f", "-e", "0 00 -> 11; fffffffffffffffe 0000 -> 1111"},
       zeros,
       edit("FFFFFFFFFFFFFFFE"),
       1,
       wrote},
      {"check_ending_at_2_63",
       {"-e", "0 00 ->; 7ffffffffffffffe 0000 ->"},
       zeros,
       "00000000 00 [OK]\n7FFFFFFFFFFFFFFE seek error\n",
       1},
      {"wide_check_ending_at_2_63",
       {"-q", "-e", "0 00 ->; 7ffffffffffffff8 0000000000000000 ->"},
       zeros,
       "00000000 00 [OK]\n7FFFFFFFFFFFFFF8 seek error\n",
       1},
      {"backup_ending_at_2_63",
       {"-B", "-f", "-e", "0 00 -> 11; 7ffffffffffffffe 0000 -> 1111"},
       zeros,
       listing(1, "00000000", "00", "11") + "Copy backup file ...\n00000000 00 ==> 11\n" +
           listing(2, "7FFFFFFFFFFFFFFE", "0000", "1111") + "seek error\nReplaced byte count : 1\n",
       1,
       wrote},
  };
}

INSTANTIATE_TEST_SUITE_P(Top, Bounds, testing::ValuesIn(topcases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// ---- Executable headers that do not describe the file ------------------------------------------

// Little- or big-endian fields written into a byte image.
void put(std::string &b, size_t at, uint64_t v, int n, bool bigend = false) {
  if (b.size() < at + (size_t)n) b.resize(at + (size_t)n);
  for (int i = 0; i < n; i++) b[at + (size_t)(bigend ? n - 1 - i : i)] = (char)(v >> (8 * i));
}

// The fields of one PT_LOAD, and where the program header table lies.
struct Load {
  uint64_t off = 0, vaddr = 0x400000, filesz = 0x100, memsz = 0x100;
  uint64_t phoff = 0, phnum = 1, phentsize = 0; // 0: right after the ELF header, its own size
};

// An ELF file of 0x100 bytes of either class and byte order with one PT_LOAD.
std::string elf(bool wide, bool bigend, const Load &l) {
  std::string b(0x100, '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = wide ? 2 : 1, b[5] = bigend ? 2 : 1, b[6] = 1;
  size_t ehsize = wide ? 64 : 52, phsize = wide ? 56 : 32;
  uint64_t phoff = l.phoff ? l.phoff : ehsize;
  put(b, 16, 2, 2, bigend); // ET_EXEC
  if (wide) {
    put(b, 32, phoff, 8, bigend);
    put(b, 54, l.phentsize ? l.phentsize : phsize, 2, bigend);
    put(b, 56, l.phnum, 2, bigend);
  } else {
    put(b, 28, phoff, 4, bigend);
    put(b, 42, l.phentsize ? l.phentsize : phsize, 2, bigend);
    put(b, 44, l.phnum, 2, bigend);
  }
  size_t p = ehsize;       // the header the test writes stays here, wherever phoff points
  put(b, p, 1, 4, bigend); // PT_LOAD
  if (wide) {
    put(b, p + 8, l.off, 8, bigend);
    put(b, p + 16, l.vaddr, 8, bigend);
    put(b, p + 32, l.filesz, 8, bigend);
    put(b, p + 40, l.memsz, 8, bigend);
  } else {
    put(b, p + 4, l.off, 4, bigend);
    put(b, p + 8, l.vaddr, 4, bigend);
    put(b, p + 16, l.filesz, 4, bigend);
    put(b, p + 20, l.memsz, 4, bigend);
  }
  return b;
}

// The fields of a PE file's one section and image.
struct Section {
  uint64_t base = 0x140000000, headers = 0x200;
  uint64_t vsize = 0x10, rva = 0x1000, raw = 0x200, ptr = 0x200;
  uint64_t count = 1;
  bool plus = true; // PE32+, else PE32
};

// A PE file of 0x400 bytes with one section.
std::string pe(const Section &s) {
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  put(b, 0x3c, 0x40, 4);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put(b, 0x46, s.count, 2);
  size_t optsize = s.plus ? 0xf0 : 0xe0;
  put(b, 0x54, optsize, 2);
  put(b, 0x58, s.plus ? 0x20b : 0x10b, 2);
  if (s.plus)
    put(b, 0x58 + 24, s.base, 8);
  else
    put(b, 0x58 + 28, s.base, 4);
  put(b, 0x58 + 60, s.headers, 4);
  size_t sh = 0x58 + optsize;
  put(b, sh + 8, s.vsize, 4);
  put(b, sh + 12, s.rva, 4);
  put(b, sh + 16, s.raw, 4);
  put(b, sh + 20, s.ptr, 4);
  return b;
}

Load load(uint64_t off, uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
  Load l;
  l.off = off, l.vaddr = vaddr, l.filesz = filesz, l.memsz = memsz;
  return l;
}

// Every header whose fields add up past 2^64 or past the file is refused before anything is read
// for the run, whatever the class and byte order; the file stays as it was.
// A case name made at run time, kept for as long as the tests run.
const char *kept(const std::string &name) {
  static std::deque<std::string> names;
  return names.emplace_back(name).c_str();
}

std::vector<Case> headercases() {
  const std::string segpast =
      "t.bin: malformed ELF header: a segment lies past the end of the file\n";
  const std::string segtop =
      "t.bin: malformed ELF header: a segment runs past the top of the address space\n";
  const std::vector<std::string> magic = {"--va", "-f", "-e", "401000 ?? ?? ?? ?? -> 00 00 00 00"};
  std::vector<Case> v;
  for (bool wide : {true, false})
    for (bool bigend : {false, true}) {
      std::string kind = std::string(wide ? "elf64" : "elf32") + (bigend ? "be" : "le");
      auto add = [&](const char *what, const Load &l, const std::vector<std::string> &args,
                     const std::string &err) {
        v.push_back({kept(kind + "_" + what), args, elf(wide, bigend, l), err, 1});
      };
      // The offset wraps round to the file's start: address 401000 would be its magic.
      uint64_t wrap = wide ? 0xfffffffffffff000 : 0xfffff000;
      add("offset_wraps_round", load(wrap, 0x400000, 0x2000, 0x2000), magic, segpast);
      add("file_bytes_past_the_end", load(0x80, 0x400000, 0x100, 0x100), magic, segpast);
      uint64_t top = wide ? 0xfffffffffffff000 : 0xfffff000;
      add("addresses_pass_the_top", load(0, top, 0x100, 0x2000), {"--va", "-e", "0 00 ->"}, segtop);
      Load table = load(0, 0x400000, 0x100, 0x100);
      table.phoff = wide ? 0xffffffffffffffc0 : 0xffffffc0;
      add("header_table_wraps_round", table, magic,
          "t.bin: malformed ELF header: a program header lies past the end of the file\n");
      Load many = load(0, 0x400000, 0x100, 0x100);
      many.phnum = 8;
      add("header_table_past_the_end", many, magic,
          "t.bin: malformed ELF header: a program header lies past the end of the file\n");
    }
  // A sound ELF file still maps; so does a segment without file bytes, wherever its offset points.
  v.push_back({"elf64le_sound_segment_maps",
               {"--va", "-e", "400000 7f 45 ->"},
               elf(true, false, load(0, 0x400000, 0x100, 0x100)),
               "00400000 7F [OK]\n00400001 45 [OK]\n",
               0});
  v.push_back({"elf64le_bss_offset_does_not_matter",
               {"--va", "-e", "400000 00 ->"},
               elf(true, false, load(0xfffffffffffff000, 0x400000, 0, 0x100)),
               "t.bin: address 00400000: the file holds no bytes for it (such as .bss)\n",
               1});
  const std::string secpast =
      "t.bin: malformed PE header: a section lies past the end of the file\n";
  const std::string sectop =
      "t.bin: malformed PE header: a section runs past the top of the address space\n";
  auto sec = [](auto change) {
    Section s;
    change(s);
    return s;
  };
  const std::vector<std::string> text = {"--va", "-f", "-e", "140001000 ?? -> 00"};
  v.push_back({"pe_section_wraps_round", text, pe(sec([](Section &s) { s.ptr = 0xfffffe00; })),
               secpast, 1});
  v.push_back(
      {"pe_section_past_the_end", text, pe(sec([](Section &s) { s.ptr = 0x300; })), secpast, 1});
  v.push_back({"pe_image_base_plus_rva_passes_2_64",
               {"--va", "-e", "0 00 ->"},
               pe(sec([](Section &s) { s.base = 0xfffffffffffff000, s.headers = 0; })),
               sectop,
               1});
  v.push_back(
      {"pe_section_end_passes_2_64",
       {"--va", "-e", "0 00 ->"},
       pe(sec([](Section &s) { s.base = 0xffffffffffffe000, s.vsize = 0x2000, s.headers = 0; })),
       sectop,
       1});
  v.push_back({"pe32_section_end_passes_2_32",
               {"--va", "-e", "0 00 ->"},
               pe(sec([](Section &s) {
                 s.plus = false, s.base = 0xffff0000, s.rva = 0xf000, s.vsize = 0x2000;
                 s.headers = 0;
               })),
               sectop,
               1});
  v.push_back({"pe_headers_past_the_end",
               {"--va", "-e", "0 00 ->"},
               pe(sec([](Section &s) { s.headers = 0x401; })),
               "t.bin: malformed PE header: the headers lie past the end of the file\n",
               1});
  v.push_back({"pe_section_table_past_the_end",
               {"--va", "-e", "0 00 ->"},
               pe(sec([](Section &s) { s.count = 40; })),
               "t.bin: malformed PE header: a section header lies past the end of the file\n",
               1});
  v.push_back({"pe_sound_section_maps",
               {"--va", "-f", "-e", "140001000 00 -> 5a"},
               pe(Section{}),
               listing(1, "140001000 [file 00000200]", "00", "5a") +
                   "140001000 00 ==> 5A\nReplaced byte count : 1\n",
               0,
               pe(Section{}).replace(0x200, 1, "\x5a")});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Headers, Bounds, testing::ValuesIn(headercases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// ---- A value cut by another process -------------------------------------------------------------

// The file of -B is read through a view of it, which shows zeros past a new end within the last
// page. A place that the file, cut while the run waits at a prompt, holds only in part is a read
// error like one it does not hold at all; one that it still holds whole, zeros included, reads.
struct Cut {
  const char *name;
  const char *place; // the second patch string
  off_t size;        // the file's size after the cut
  std::string tail;  // what the run says after the second prompt
  int status;
};

void PrintTo(const Cut &c, std::ostream *os) {
  *os << c.name;
}

class CutValue : public testing::TestWithParam<Cut> {};

TEST_P(CutValue, ReadsOnlyWhatTheFileHolds) {
  const Cut &c = GetParam();
  char tmpl[] = "/tmp/octamend-bounds-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl, path = dir + "/t.bin";
  std::string bytes(8192, 'a');
  bytes.replace(0x30, 4, std::string("\x44\x33\x00\x00", 4));
  spit(path, bytes);
  runner::Command cmd;
  cmd.program = OCTAMEND_BIN;
  cmd.argv = {"octamend", "-B", "-e", std::string("0 61 -> 62; ") + c.place, "t.bin"};
  cmd.dir = dir;
  cmd.input = "y\n";
  cmd.alarm = 20;
  runner::Child a(cmd);
  const std::string prompt = "Replace OK (y/n/a) ? ";
  const std::string first = listing(1, "00000000", "61", "62") + prompt;
  ASSERT_EQ(a.readerr(first.size()), first);
  ASSERT_TRUE(a.send("y\n"));
  const std::string second = first + "Copy backup file ...\n00000000 61 ==> 62\n" +
                             listing(2, "00000030", "00003344", "00005566") + prompt;
  ASSERT_EQ(a.readerr(second.size()), second);
  ASSERT_EQ(truncate(path.c_str(), c.size), 0);
  runner::Result r = a.finish();
  EXPECT_TRUE(r.exited) << "ended by signal " << r.signal;
  EXPECT_EQ(r.err, second + c.tail);
  EXPECT_EQ(r.status, c.status);
  std::string rm = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CutValue,
    testing::Values(Cut{"within_the_place", "30 00003344 -> 00005566", 0x32,
                        "read error\nReplaced byte count : 1\n", 1},
                    Cut{"right_after_the_place", "30 00003344 -> 00005566", 0x34,
                        "00000030 00003344 ==> 00005566\nReplaced byte count : 5\n", 0}),
    [](const testing::TestParamInfo<Cut> &i) { return i.param.name; });

// ---- Patch file lines too long to hold ----------------------------------------------------------

namespace lines {

// A shell command run in a fresh folder holding s.bin ("ab"), with the tool as $T under an
// address space of kib KiB (none under the sanitizer, whose shadow memory needs no limit).
runner::Result sh(const std::string &cmd, rlim_t kib) {
  char tmpl[] = "/tmp/octamend-lines-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  const std::string dir = tmpl;
  spit(dir + "/s.bin", "ab");
  runner::Command c;
  c.program = "sh";
  c.argv = {"sh", "-c", cmd};
  c.dir = dir;
  c.env = {std::string("T=") + OCTAMEND_BIN};
  c.alarm = 60;
  if (!kSanitized) c.rlimits = {{RLIMIT_AS, kib << 10}};
  runner::Result r = runner::run(c);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  return r;
}

// NULs without end as the patch file: the line they make is dropped as it is read, and the run
// ends once it has gone on for 16 MiB, in a small address space.
TEST(PatchLines, EndlessNulsEndTheRun) {
  runner::Result r = sh("\"$T\" -f -r - s.bin < /dev/zero", 100000);
  EXPECT_EQ(r.err, "-: line 1: more than 16777216 bytes after a NUL byte\n");
  EXPECT_TRUE(r.exited && r.status == 1) << r.status << " " << r.signal;
}

// A line of 64 MiB, most of it blanks between two patch strings, is taken string by string in an
// address space smaller than the line.
TEST(PatchLines, LongLineIsNotHeldWhole) {
  runner::Result r = sh("{ printf '0 61 ->'; head -c 67108864 /dev/zero | tr '\\0' ' ';"
                        "  printf ';1 62 ->\\n'; } | \"$T\" -r - s.bin",
                        60000);
  EXPECT_EQ(r.err, "00000000 61 [OK]\n00000001 62 [OK]\n");
  EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.signal;
}

} // namespace lines

// A patch string over 1 MiB is parsed word by word: its trace and its format errors show its
// first 1 MiB and "..."; one of up to 1 MiB shows whole as ever, wherever the reads cut it. The
// strings of megabytes are made when their case runs, not for every test the binary lists.
struct Line {
  const char *name;
  std::vector<std::string> args; // before -r p.txt t.bin
  std::string (*patch)();        // the patch file
  std::string (*err)();          // what the run says
  int status;
};

void PrintTo(const Line &c, std::ostream *os) {
  *os << c.name;
}

class PatchLine : public testing::TestWithParam<Line> {};

TEST_P(PatchLine, Run) {
  const Line &c = GetParam();
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"-r", "p.txt", "t.bin"});
  runner::Result r = runner::run(runner::Command(args, {{"t.bin", "ab"}, {"p.txt", c.patch()}}));
  EXPECT_EQ(c.err(), r.err);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ("ab", r.files["t.bin"]);
}

constexpr size_t MIB = 1 << 20;

std::string pad() {
  return std::string(MIB, ' ');
}
std::string huge() {
  return "0 61" + pad() + "->";
}
std::string shown() {
  return huge().substr(0, MIB) + "...";
}
std::string word() {
  return std::string(256, '1');
}
std::string bothok() {
  return "00000000 61 [OK]\n00000001 62 [OK]\n";
}

std::vector<Line> linecases() {
  return {
      {"huge_string_is_parsed",
       {},
       [] { return huge() + "\n"; },
       [] { return std::string("00000000 61 [OK]\n"); },
       0},
      {"huge_string_trace_shows_its_head",
       {"-d1"},
       [] { return huge() + ";1 62 ->\n"; },
       [] { return "cnt: 3 |" + shown() + "|  exi: 2\ncnt: 3 |1 62 ->|  exi: 2\n" + bothok(); },
       0},
      {"long_word_in_a_huge_string_ends_at_once",
       {},
       [] { return "0 61" + pad() + word() + std::string(4 * MIB, '1') + "\n"; },
       [] { return "String format error (" + shown().substr(0, MIB) + "...)\n"; },
       1},
      {"long_word_in_a_held_string_shows_the_whole",
       {},
       [] { return "0 " + word() + " ->  \n"; },
       [] { return "String format error (0 " + word() + " ->)\n"; },
       1},
      {"huge_string_shape_error_shows_its_head",
       {},
       [] { return "0" + pad() + "61\n"; },
       [] { return "String format error (" + ("0" + pad()).substr(0, MIB) + "...)\n"; },
       1},
      // A separator "::" across the reads' 64 KiB.
      {"separator_across_reads",
       {"-c", "::"},
       [] { return std::string(65536 - 3, ' ') + "0 61 ->::1 62 ->\n"; },
       bothok,
       0},
      {"nul_drops_the_rest_of_its_line",
       {"-d1"},
       [] { return "0 61 ->  " + std::string(1, '\0') + ";zz\n  # 1 62 ->\n\t\n1 62 ->"; },
       [] { return "cnt: 3 |0 61 ->|  exi: 2\ncnt: 3 |1 62 ->|  exi: 2\n" + bothok(); },
       0},
  };
}

INSTANTIATE_TEST_SUITE_P(Lines, PatchLine, testing::ValuesIn(linecases()),
                         [](const testing::TestParamInfo<Line> &i) { return i.param.name; });

} // namespace
