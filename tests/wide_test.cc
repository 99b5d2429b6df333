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

namespace {

// A file t.bin of `at` zero bytes (a hole, costing no space) followed by `bytes`.
struct Sparse {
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

std::string makefolder() {
  char tmpl[] = "/tmp/octamend-wide-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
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

// Runs the tool with args and the file in a fresh folder; the folder goes afterwards.
runner::Result runon(const std::vector<std::string> &args, const Sparse &file, std::string &after,
                     const std::string &name = "t.bin") {
  std::string dir = makefolder();
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.argv.push_back(name);
  c.dir = dir;
  if (!writesparse(dir + "/t.bin", file)) ADD_FAILURE() << "cannot make the fixture";
  runner::Result r = runner::run(c);
  after = readfrom(dir + "/t.bin", file.at);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  return r;
}

class Wide : public testing::TestWithParam<Case> {};

TEST_P(Wide, Run) {
  const Case &c = GetParam();
  std::string after;
  runner::Result r = runon(c.args, c.file, after);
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

} // namespace
