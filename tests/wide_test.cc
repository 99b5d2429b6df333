// End-to-end runs of offsets past 4 GiB, 8-byte and big-endian values and virtual addresses: each
// case runs the built tool in a fresh folder on one sparse file and pins standard error, the exit
// status and the file's bytes afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace {

// A file t.bin of `at` zero bytes (a hole, costing no space) followed by `bytes`.
// Built by a constructor, not as an aggregate: g++ 12 warns falsely of a string "maybe used
// uninitialized" in the brace-initialized tables of aggregates that hold one.
struct Sparse {
  Sparse(std::string b, uint64_t a = 0) : bytes(std::move(b)), at(a) {}
  std::string bytes;
  uint64_t at = 0;
};

struct Case {
  const char *name;
  std::vector<std::string> args; // before the file name t.bin
  Sparse file;
  std::string err;
  int status;
  std::string after = ""; // the bytes from `at` on afterwards; the fixture's own when empty
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

bool writesparse(const std::string &path, const Sparse &f) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, f.bytes.data(), f.bytes.size(), (off_t)f.at) == (ssize_t)f.bytes.size();
  return close(fd) == 0 && ok;
}

std::string readfrom(const std::string &path, uint64_t at) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return "<missing>";
  std::string b((size_t)((uint64_t)st.st_size - at), '\0');
  bool ok = pread(fd, &b[0], b.size(), (off_t)at) == (ssize_t)b.size();
  close(fd);
  return ok ? b : "<unreadable>";
}

class Wide : public testing::TestWithParam<Case> {};

TEST_P(Wide, Run) {
  const Case &c = GetParam();
  std::vector<std::string> args = c.args;
  args.push_back("t.bin");
  // t.bin is sparse and may reach past 4 GiB: it is made and read back from `at` on only.
  runner::Command cmd(args, {});
  cmd.alarm = 0; // the searches through gigabytes of holes may take more than a minute
  cmd.prepare = [&](const std::string &dir) {
    if (!writesparse(dir + "/t.bin", c.file)) ADD_FAILURE() << "cannot make the fixture";
    return true;
  };
  std::string after;
  cmd.inspect = [&](const std::string &dir) { after = readfrom(dir + "/t.bin", c.file.at); };
  runner::Result r = runner::run(cmd);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(c.err, r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.after.empty() ? c.file.bytes : c.after, after);
}

const uint64_t G4 = 0x100000000;

std::vector<Case> offsetcases() {
  return {
      // An offset the search prints can be given back.
      {"search_hit_past_4g_is_given_back",
       {"-e", "ffffffff ca fe ->"},
       {"\xca\xfe", G4 + 0x10},
       "100000010: ca fe\n",
       0},
      {"offset_past_4g_verifies",
       {"-e", "100000010 ca fe ->"},
       {"\xca\xfe", G4 + 0x10},
       "100000010 CA [OK]\n100000011 FE [OK]\n",
       0},
      {"offset_past_4g_edits_in_place",
       {"-f", "-e", "100000010 cafe -> beba"},
       {"\xfe\xca", G4 + 0x10},
       "=[ 1]=====\n100000010: cafe\n      --> beba\n100000010 CAFE ==> BEBA\nReplaced byte "
       "count : 2\n",
       0,
       "\xba\xbe"},
      // Elements cross ffffffff like any other position: only the address word asks for a search.
      {"elements_cross_ffffffff",
       {"-e", "fffffffe 01 02 03 ->"},
       {"\x01\x02\x03", 0xfffffffe},
       "FFFFFFFE 01 [OK]\nFFFFFFFF 02 [OK]\n100000000 03 [OK]\n",
       0},
      {"element_at_ffffffff_is_edited_and_rolled_back",
       {"-f", "-e", "fffffffe 01 02 03 -> 11 12 13"},
       {"\x01\x02\x04", 0xfffffffe},
       "=[ 1]=====\nFFFFFFFE: 01 02 03\n      --> 11 12 13\nFFFFFFFE 01 ==> 11\nFFFFFFFF 02 ==> "
       "12\n100000000 04 **NG** ( != 03) No change\nBack to original ...\n",
       1},
      {"offset_past_the_file_is_a_read_error",
       {"-e", "123456789a 01 ->"},
       {"\x01", 0x10},
       "123456789A read error\n",
       1},
      {"offset_past_int64_is_a_seek_error",
       {"-e", "fffffffffffffff0 01 ->"},
       {"\x01", 0x10},
       "FFFFFFFFFFFFFFF0 seek error\n",
       1},
      {"offset_word_keeps_its_sign_within_32_bits",
       {"-e", "-2 01 ->"},
       {"\x01", 0x10},
       "FFFFFFFE read error\n",
       1},
  };
}

INSTANTIATE_TEST_SUITE_P(Offsets, Wide, testing::ValuesIn(offsetcases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

const std::string kValues = std::string("\x12\x34\x56\x78\x88\x77\x66\x55\x44\x33\x22\x11", 12);

std::vector<Case> valuecases() {
  return {
      // Without -q a word of 9 characters is a 4-byte entry, as always; with -q it is 8 bytes, and
      // the options act on the texts that follow them.
      {"quad_acts_on_the_texts_after_it",
       {"-e", "4 055667788 ->", "-q", "-e", "4 011223344556677 ->;0 1234 ->"},
       {kValues},
       "00000004 55667788 [OK]\n00000004 1122334455667788 **NG** ( != 0011223344556677)\n"
       "00000000 3412 **NG** ( != 1234)\n",
       2},
      {"quad_reads_eight_bytes_past_4g",
       {"-q", "-e", "100000004 1122334455667788 ->"},
       {kValues, G4},
       "100000004 1122334455667788 [OK]\n",
       0},
      {"quad_value_over_64_bits_is_rejected",
       {"-q", "-e", "4 11223344556677889 ->"},
       {kValues},
       "String format error (4 11223344556677889 ->)\n",
       1},
      {"quad_new_value_over_32_bits_for_a_short_entry_is_cut",
       {"-q", "-f", "-e", "0 12 -> 1ff"},
       {kValues},
       "=[ 1]=====\n00000000: 12\n      --> ff\n00000000 12 ==> FF\nReplaced byte count : 1\n",
       0,
       "\xff" + kValues.substr(1)},
      {"big_endian_and_back",
       {"-E", "-e", "0 12345678 ->;0 1234 ->", "--little-endian", "-e", "0 3412 ->"},
       {kValues},
       "00000000 12345678 [OK]\n00000000 1234 [OK]\n00000000 3412 [OK]\n",
       0},
      {"big_endian_quad_edit_in_place",
       {"-E", "-q", "-f", "-e", "4 8877665544332211 -> 0102030405060708"},
       {kValues},
       "=[ 1]=====\n00000004: 8877665544332211\n      --> 0102030405060708\n"
       "00000004 8877665544332211 ==> 0102030405060708\nReplaced byte count : 8\n",
       0,
       std::string("\x12\x34\x56\x78\x01\x02\x03\x04\x05\x06\x07\x08", 12)},
      {"big_endian_restore",
       {"-E", "-R", "-f", "-e", "0 abcd -> 1234"},
       {kValues},
       "=[ 1]=====\n00000000: abcd\n      --> 1234\n00000000 1234 ==> ABCD\n"
       "Restored byte count : 2\n",
       0,
       "\xab\xcd" + kValues.substr(2)},
      // The rollback puts each entry back in its own byte order.
      {"big_endian_mismatch_rolls_back",
       {"-E", "-q", "-f", "-e", "0 0000000012345678 1234 -> 00000000abcdef01 0000"},
       {kValues},
       "=[ 1]=====\n00000000: 0000000012345678 1234\n      --> 00000000abcdef01 0000\n"
       "00000000 1234567888776655 **NG** ( != 0000000012345678) No change\n",
       1},
      {"big_endian_rollback_after_a_write",
       {"-E", "-f", "-e", "0 1234 5678 8877 -> abcd ef01 0000"},
       {kValues},
       "=[ 1]=====\n00000000: 1234 5678 8877\n      --> abcd ef01 0000\n00000000 1234 ==> "
       "ABCD\n00000002 5678 ==> EF01\n00000004 8877 ==> 0000\nReplaced byte count : 6\n",
       0,
       std::string("\xab\xcd\xef\x01\x00\x00", 6) + kValues.substr(6)},
      {"big_endian_mixed_rollback",
       {"-f", "-e", "0 3412 -> cdab", "-E", "-e", "2 5678 9999 -> ef01 0000"},
       {kValues},
       "=[ 1]=====\n00000000: 3412\n      --> cdab\n00000000 3412 ==> CDAB\n=[ 2]=====\n"
       "00000002: 5678 9999\n      --> ef01 0000\n00000002 5678 ==> EF01\n00000004 8877 **NG** "
       "( != 9999) No change\nBack to original ...\n",
       1},
      // A search looks for the bytes in the entries' order and edits every occurrence.
      {"big_endian_quad_search_edits_every_occurrence",
       {"-E", "-q", "-f", "-a", "-e", "ffffffff 0000000000000001 -> 0000000000000002"},
       {std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01", 16)},
       "=[ 1]===== **Search&Edit**\n00000000: 0000000000000001\n      --> 0000000000000002\n"
       "00000000 0000000000000001 ==> 0000000000000002\n=[ 2]===== **Search&Edit**\n"
       "00000008: 0000000000000001\n      --> 0000000000000002\n"
       "00000008 0000000000000001 ==> 0000000000000002\nReplaced byte count : 16\n",
       0,
       std::string("\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x02", 16)},
      {"big_endian_search_lists_hits",
       {"-E", "-e", "ffffffff 5678 ->"},
       {kValues},
       "00000002: 5678\n",
       0},
      {"trace_shows_wide_and_big_endian_entries",
       {"-d2", "-q", "-E", "-e", "4 8877665544332211 ->", "--little-endian", "-e", "0 3412 ->"},
       {kValues},
       "mode:1\n 0 <1,0>00000004 size:8 rdata:8877665544332211 wdata:0000000000000000 be\n"
       " 1 <2,0>00000000 size:2 rdata:00003412 wdata:00000000\n"
       "00000004 8877665544332211 [OK]\n00000000 3412 [OK]\n",
       0},
  };
}

INSTANTIATE_TEST_SUITE_P(Values, Wide, testing::ValuesIn(valuecases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// Little- or big-endian fields written into a byte image.
void putfield(std::string &b, size_t at, uint64_t v, int n, bool bigend = false) {
  if (b.size() < at + (size_t)n) b.resize(at + (size_t)n);
  for (int i = 0; i < n; i++) b[at + (size_t)(bigend ? n - 1 - i : i)] = (char)(v >> (8 * i));
}

// A minimal PE32+ image: the headers (0x200 bytes at the image base 0x140000000), a .text section
// of 0x10 bytes in memory at RVA 0x1000 whose 0x200 file bytes start at 0x200 and begin with
// "74 05", and a .bss section of 0x100 bytes at RVA 0x2000 without file bytes.
std::string minimalpe() {
  std::string b(0x400, '\0');
  b[0] = 'M', b[1] = 'Z';
  putfield(b, 0x3c, 0x40, 4);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  putfield(b, 0x44, 0x8664, 2); // machine: x86-64
  putfield(b, 0x46, 2, 2);      // sections
  putfield(b, 0x54, 0xf0, 2);   // size of the optional header
  putfield(b, 0x58, 0x20b, 2);  // PE32+
  putfield(b, 0x58 + 24, 0x140000000, 8);
  putfield(b, 0x58 + 60, 0x200, 4);
  const size_t text = 0x58 + 0xf0, bss = text + 40;
  b.replace(text, 5, ".text");
  putfield(b, text + 8, 0x10, 4);
  putfield(b, text + 12, 0x1000, 4);
  putfield(b, text + 16, 0x200, 4);
  putfield(b, text + 20, 0x200, 4);
  b.replace(bss, 4, ".bss");
  putfield(b, bss + 8, 0x100, 4);
  putfield(b, bss + 12, 0x2000, 4);
  b[0x200] = 0x74, b[0x201] = 0x05;
  return b;
}

// A minimal 32-bit big-endian ELF file: one PT_LOAD of 0x80 file bytes from offset 0 at 0x10000,
// 0x100 bytes in memory; the bytes at 0x60 are "12 34".
std::string minimalelf32be() {
  std::string b(0x80, '\0');
  b.replace(0, 4,
            "\x7f"
            "ELF");
  b[4] = 1, b[5] = 2, b[6] = 1; // ELFCLASS32, ELFDATA2MSB, EV_CURRENT
  putfield(b, 16, 2, 2, true);  // ET_EXEC
  putfield(b, 28, 52, 4, true); // e_phoff
  putfield(b, 42, 32, 2, true); // e_phentsize
  putfield(b, 44, 1, 2, true);  // e_phnum
  putfield(b, 52, 1, 4, true);  // PT_LOAD
  putfield(b, 52 + 4, 0, 4, true);
  putfield(b, 52 + 8, 0x10000, 4, true);
  putfield(b, 52 + 16, 0x80, 4, true);
  putfield(b, 52 + 20, 0x100, 4, true);
  b[0x60] = 0x12, b[0x61] = 0x34;
  return b;
}

std::string patched(std::string b, size_t at, const std::string &bytes) {
  return b.replace(at, bytes.size(), bytes);
}

std::vector<Case> vacases() {
  const std::string pe = minimalpe(), elf = minimalelf32be();
  return {
      {"pe_address_is_checked_at_its_file_offset",
       {"--va", "-e", "140001000 74 05 ->"},
       {pe},
       "140001000 74 [OK]\n140001001 05 [OK]\n",
       0},
      {"pe_address_is_edited_and_listed_with_its_file_offset",
       {"--va", "-f", "-e", "140001000 74 -> eb"},
       {pe},
       "=[ 1]=====\n140001000 [file 00000200]: 74\n      --> eb\n140001000 74 ==> EB\nReplaced "
       "byte count : 1\n",
       0,
       patched(pe, 0x200, "\xeb")},
      {"pe_headers_lie_at_the_image_base",
       {"--va", "-e", "140000000 4d 5a ->"},
       {pe},
       "140000000 4D [OK]\n140000001 5A [OK]\n",
       0},
      // Nothing is written when any address cannot be mapped, even one after a good one.
      {"pe_bss_address_is_refused_before_any_write",
       {"--va", "-f", "-e", "140001000 74 -> eb", "-e", "140002000 00 -> 01"},
       {pe},
       "t.bin: address 140002000: the file holds no bytes for it (such as .bss)\n",
       1},
      // The file bytes of a section past its size in memory are padding the loader leaves out.
      {"pe_padding_past_a_sections_size_lies_in_no_section",
       {"--va", "-e", "140001010 00 ->"},
       {pe},
       "t.bin: address 140001010: no segment or section of the file holds it; the nearest below "
       "spans 140001000-14000100F; the nearest above spans 140002000-1400020FF; the image base is "
       "140000000: an RVA needs it added\n",
       1},
      {"pe_address_past_the_image_is_refused",
       {"--va", "-e", "150000000 00 ->"},
       {pe},
       "t.bin: address 150000000: no segment or section of the file holds it; the nearest below "
       "spans 140002000-1400020FF; the image base is 140000000: an RVA needs it added\n",
       1},
      {"pe_values_running_past_a_section_are_refused",
       {"--va", "-e", "14000100f 00 00 ->"},
       {pe},
       "t.bin: address 14000100F: its values run past the file bytes of the segment or section "
       "that holds it\n",
       1},
      {"pe_cut_short_is_malformed",
       {"--va", "-e", "140001000 74 ->"},
       {pe.substr(0, 0x150)},
       "t.bin: malformed PE header: a section header lies past the end of the file\n",
       1},
      {"pe_header_offset_past_the_file_is_malformed",
       {"--va", "-e", "140001000 74 ->"},
       {patched(pe, 0x3c, std::string("\xff\xff\xff\x7f", 4))},
       "t.bin: malformed PE header: no PE header at its offset\n",
       1},
      {"mz_without_pe_is_no_executable",
       {"--va", "-e", "0 4d ->"},
       {patched(pe, 0x40, "XX")},
       "t.bin: not an ELF or PE file, which --va needs\n",
       1},
      {"data_file_is_no_executable",
       {"--va", "-e", "0 12 ->"},
       {kValues},
       "t.bin: not an ELF or PE file, which --va needs\n",
       1},
      {"elf32_big_endian_address_is_mapped",
       {"--va", "-E", "-e", "10060 1234 ->"},
       {elf},
       "00010060 1234 [OK]\n",
       0},
      {"elf32_bss_address_is_refused",
       {"--va", "-e", "10080 00 ->"},
       {elf},
       "t.bin: address 00010080: the file holds no bytes for it (such as .bss)\n",
       1},
      {"elf_cut_short_is_malformed",
       {"--va", "-e", "10060 12 ->"},
       {elf.substr(0, 60)},
       "t.bin: malformed ELF header: a program header lies past the end of the file\n",
       1},
      // Searches look through the whole file; a hit is shown at its address, its offset beside.
      {"search_with_va_reports_addresses",
       {"--va", "-e", "ffffffff 12 34 ->"},
       {elf},
       "00010060 [file 00000060]: 12 34\n",
       0},
  };
}

INSTANTIATE_TEST_SUITE_P(Va, Wide, testing::ValuesIn(vacases()),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

// The output and status of a shell command run in dir.
runner::Result shell(const std::string &dir, const std::string &cmd) {
  runner::Command c;
  c.program = "sh";
  c.argv = {"sh", "-c", cmd};
  c.dir = dir;
  return runner::run(c);
}

// A branch of a program built by the machine's compiler, found by its address in the
// disassembly and inverted with --va, takes the program down its other path: as a position-
// dependent executable, where addresses and file offsets differ, and as a position-independent
// one.
TEST(WideVa, InvertedBranchOfACompiledProgramTakesTheOtherPath) {
  for (const char *flags : {"-no-pie", "-pie -fPIE"}) {
    SCOPED_TRACE(flags);
    Folder folder;
    const std::string &dir = folder.dir;
    const std::string source = "#include <stdio.h>\n"
                               "int main(int argc, char **argv) {\n"
                               "  (void)argv;\n"
                               "  if (argc == 1) {\n"
                               "    puts(\"one\");\n"
                               "    return 0;\n"
                               "  }\n"
                               "  puts(\"other\");\n"
                               "  return 3;\n"
                               "}\n";
    runner::Result r = shell(dir, "cat > p.c <<'EOF'\n" + source + "EOF\ncc -O0 " +
                                      std::string(flags) + " -o prog p.c && ./prog");
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ("one\n", r.out);
    // The first conditional jump of main: "  401139:\t75 16   \tjne ...".
    r = shell(dir, "objdump -d prog | sed -n '/<main>:/,/^$/p' | grep -m1 -P '\\tj(ne|e) '");
    ASSERT_EQ(0, r.status) << r.err;
    unsigned long long addr = 0;
    unsigned op = 0, rel = 0;
    ASSERT_EQ(3, sscanf(r.out.c_str(), " %llx: %x %x", &addr, &op, &rel)) << r.out;
    ASSERT_TRUE(op == 0x74 || op == 0x75) << r.out;
    char text[64];
    snprintf(text, sizeof text, "%llx %02x %02x -> %02x %02x", addr, op, rel, op ^ 1, rel);
    runner::Command c({"--va", "-f", "-e", text, "prog"});
    c.dir = dir;
    r = runner::run(c);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Replaced byte count : 1\n")) << r.err;
    r = shell(dir, "./prog");
    EXPECT_EQ("other\n", r.out);
    EXPECT_EQ(3, r.status);
  }
}

} // namespace
