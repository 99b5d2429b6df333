// End-to-end runs of the built tool: each case runs octamend in a fresh folder holding its fixture
// files and pins the exact standard-error bytes, the exit status and the files afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using namespace std::string_literals;

// A file put into the run's folder. With a hole of `at` bytes, the file is sparse: only its bytes
// from `at` on are written (and compared afterwards), so offsets of several GiB cost no space.
struct Fixture {
  std::string name;
  std::string bytes;
  uint64_t at = 0;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<Fixture> files;
  std::string err;
  int status;
  std::vector<std::string> env;     // NAME=value added to the environment
  std::optional<std::string> input; // standard input through a pipe; /dev/null otherwise
  std::string argv0 = "octamend";

  Case(std::string n, std::vector<std::string> a, std::vector<Fixture> f, std::string e, int s)
      : name(std::move(n)), args(std::move(a)), files(std::move(f)), err(std::move(e)), status(s) {}
  Case &withenv(std::string kv) {
    env.push_back(std::move(kv));
    return *this;
  }
  Case &withinput(std::string in) {
    input = std::move(in);
    return *this;
  }
  Case &as(std::string prog) {
    argv0 = std::move(prog);
    return *this;
  }
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

struct Outcome {
  bool exited = false; // a normal exit, not a signal
  int status = -1;
  std::string out, err;
  std::map<std::string, std::string> files; // every fixture's bytes (from its `at`) afterwards
  std::set<std::string> names;              // everything the folder holds afterwards
};

std::string hexdump(const std::string &s) {
  if (s.empty()) return "    (no bytes)\n";
  std::string r;
  char buf[32];
  for (size_t i = 0; i < s.size(); i += 16) {
    snprintf(buf, sizeof buf, "    %06zx ", i);
    r += buf;
    for (size_t j = i; j < i + 16; j++) {
      if (j < s.size()) {
        snprintf(buf, sizeof buf, " %02x", (unsigned char)s[j]);
        r += buf;
      } else {
        r += "   ";
      }
    }
    r += "  |";
    for (size_t j = i; j < i + 16 && j < s.size(); j++) {
      unsigned char c = (unsigned char)s[j];
      r += (c >= 0x20 && c < 0x7f) ? (char)c : '.';
    }
    r += "|\n";
  }
  return r;
}

void expectbytes(const std::string &what, const std::string &want, const std::string &got) {
  if (want == got) return;
  ADD_FAILURE() << what << " differs\n  expected (" << want.size() << " bytes):\n"
                << hexdump(want) << "  actual (" << got.size() << " bytes):\n"
                << hexdump(got);
}

bool writefixture(const std::string &dir, const Fixture &f) {
  std::string path = dir + "/" + f.name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (f.bytes.empty())
    ok = ftruncate(fd, (off_t)f.at) == 0;
  else
    ok = pwrite(fd, f.bytes.data(), f.bytes.size(), (off_t)f.at) == (ssize_t)f.bytes.size();
  close(fd);
  return ok;
}

// The bytes from `at` to the end of the file; a file shorter than `at` reads as "<short>".
std::string readback(const std::string &dir, const Fixture &f) {
  std::string path = dir + "/" + f.name;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  struct stat st;
  std::string r;
  if (fstat(fd, &st) != 0 || (uint64_t)st.st_size < f.at) {
    r = "<short>";
  } else {
    r.resize((size_t)((uint64_t)st.st_size - f.at));
    if (pread(fd, &r[0], r.size(), (off_t)f.at) != (ssize_t)r.size()) r = "<unreadable>";
  }
  close(fd);
  return r;
}

void drain(int fd, std::string &into, bool &open) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0)
    into.append(buf, (size_t)n);
  else if (n == 0 || errno != EINTR)
    open = false;
}

// Runs the tool once for the case: a fresh folder as working directory, the fixtures in it, the
// given standard input, and both output streams captured. The folder is removed afterwards.
Outcome run(const Case &c) {
  Outcome o;
  char tmpl[] = "/tmp/octamend-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) return o;
  std::string dir = tmpl;
  for (const Fixture &f : c.files)
    if (!writefixture(dir, f)) {
      std::filesystem::remove_all(dir);
      return o;
    }

  std::vector<std::string> envs;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "POSIXLY_CORRECT=", 16) != 0) envs.push_back(*e);
  for (const std::string &kv : c.env) envs.push_back(kv);
  std::vector<char *> envp, argv;
  for (std::string &kv : envs) envp.push_back(&kv[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = c.args;
  words.insert(words.begin(), c.argv0);
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2];
  if (c.input) {
    // The inputs are a few bytes: they fit in the pipe before the child starts.
    if (pipe(in) != 0 || c.input->size() > 4096) return o;
    if (write(in[1], c.input->data(), c.input->size()) != (ssize_t)c.input->size()) return o;
    close(in[1]);
  } else {
    in[0] = open("/dev/null", O_RDONLY);
  }
  if (pipe(out) != 0 || pipe(err) != 0) return o;

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], out[0], out[1], err[0], err[1]}) close(fd);
    if (chdir(dir.c_str()) != 0) _exit(126);
    alarm(60); // a hanging run dies by signal, which fails the case
    execve(OCTAMEND_BIN, argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  bool outopen = true, erropen = true;
  while (outopen || erropen) {
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (outopen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out[0], o.out, outopen);
    if (erropen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err[0], o.err, erropen);
    if (!outopen) p[0].fd = -1;
    if (!erropen) p[1].fd = -1;
  }
  close(out[0]);
  close(err[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.exited = WIFEXITED(ws);
  o.status = o.exited ? WEXITSTATUS(ws) : -1;

  for (const Fixture &f : c.files) o.files[f.name] = readback(dir, f);
  for (const auto &e : std::filesystem::directory_iterator(dir))
    o.names.insert(e.path().filename().string());
  std::filesystem::remove_all(dir);
  return o;
}

// ---- Fixtures -------------------------------------------------------------------------------

// 20 bytes: 00..0d, fe ff, then 4d 5a 90 00 at offset 0x10.
const std::string kMzBytes = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\xfe\xff"
                             "\x4d\x5a\x90\x00"s;
const Fixture kMz{"t.bin", kMzBytes};
const Fixture kZeros{"z.bin", "\x00\x00\x00\x01"s};
const Fixture kEmpty{"e.bin", ""};
const Fixture kBlankLines{"b.txt", "\n \t\n;,;\r\n"};

Fixture patchfile(std::string bytes) {
  return {"p.txt", std::move(bytes)};
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

std::string banner(const std::string &prog) {
  return prog + "  ver 0.41 date 2016/10/18\n" + "    usage: " + prog +
         "  [-R] [-B] [-t <termstring>]\n"
         "         [ -r <patchfile> ] [-e] <patchstring> [[-e] <patchstring> ...]\n"
         "         file1 [file2 ...]\n"
         "      -R ... restore.\n"
         "      -B ... backup. (.org)\n"
         "      -c <string> ... set seperator string, def:';'\n"
         "      -f ... No confirmation replace mode\n"
         "      -a ... All search at search & replace mode\n";
}

std::string formaterror(const std::string &s) {
  return "String format error (" + s + ")\n";
}

const std::string kOk10 = "00000010 4D [OK]\n";
const std::string kOk11 = "00000011 5A [OK]\n";

// A patch string rejected by the parser: the whole run is the one message, status 1.
Case rejected(std::string name, std::string text) {
  return Case(std::move(name), {"-e", text, "t.bin"}, {kMz}, formaterror(text), 1);
}

std::vector<Case> cases() {
  std::vector<Case> v;

  // ---- Verify report -----------------------------------------------------------------------
  v.push_back(Case("worked_bytes_ok", {"-e", "10 4d 5a ->", "t.bin"}, {kMz}, kOk10 + kOk11, 0));
  v.push_back(
      Case("worked_word_ok", {"-e", "10 5a4d ->", "t.bin"}, {kMz}, "00000010 5A4D [OK]\n", 0));
  v.push_back(Case("worked_word_in_wrong_order_is_ng", {"-e", "10 4d5a ->", "t.bin"}, {kMz},
                   "00000010 5A4D **NG** ( != 4D5A)\n", 1));
  v.push_back(Case("worked_long_ok", {"-e", "10 00905a4d ->", "t.bin"}, {kMz},
                   "00000010 00905A4D [OK]\n", 0));
  v.push_back(Case(
      "ng_lines_of_each_size_and_their_count",
      {"-e", "10 ab ->", "-e", "10 4d5b ->", "-e", "10 12345678 ->", "-e", "11 5a ->", "t.bin"},
      {kMz},
      "00000010 4D **NG** ( != AB)\n"
      "00000010 5A4D **NG** ( != 4D5B)\n"
      "00000010 00905A4D **NG** ( != 12345678)\n" +
          kOk11,
      3));
  v.push_back(Case("status_is_capped_at_255", {"-e", repeat("0 ff ->;", 300), "t.bin"}, {kMz},
                   repeat("00000000 00 **NG** ( != FF)\n", 300), 255));
  v.push_back(Case("same_offset_twice_is_judged_twice",
                   {"-e", "10 4d ->", "-e", "10 4e ->", "t.bin"}, {kMz},
                   kOk10 + "00000010 4D **NG** ( != 4E)\n", 1));
  v.push_back(Case("restore_expects_zero", {"-R", "-e", "13 ff ->;10 4d5a ->", "t.bin"}, {kMz},
                   "00000013 00 [OK]\n00000010 5A4D **NG** ( != 0000)\n", 1));
  v.push_back(Case("negative_values_compare_by_low_bytes",
                   {"-e", "f -1 ->;e -2 ->;e -1 ->;e -0001 ->", "t.bin"}, {kMz},
                   "0000000F FF [OK]\n"
                   "0000000E FE [OK]\n"
                   "0000000E FE **NG** ( != FF)\n"
                   "0000000E 5A4DFFFE **NG** ( != FFFFFFFF)\n",
                   2));

  // ---- Read and seek failures --------------------------------------------------------------
  v.push_back(Case("read_error_at_end_of_file", {"-e", "14 00 ->", "t.bin"}, {kMz},
                   "00000014 read error\n", 1));
  v.push_back(Case("read_error_past_end_of_file", {"-e", "100 00 ->", "t.bin"}, {kMz},
                   "00000100 read error\n", 1));
  v.push_back(Case("read_error_word_across_end", {"-e", "13 0000 ->", "t.bin"}, {kMz},
                   "00000013 read error\n", 1));
  v.push_back(Case("read_error_long_across_end", {"-e", "12 00000000 ->", "t.bin"}, {kMz},
                   "00000012 read error\n", 1));
  v.push_back(Case("read_error_in_empty_file", {"-e", "0 00 ->", "e.bin"}, {kEmpty},
                   "00000000 read error\n", 1));
  v.push_back(Case("failure_stops_walk_and_counts_once",
                   {"-e", "10 4e ->;14 00 ->;11 5a ->;11 5b ->", "t.bin"}, {kMz},
                   "00000010 4D **NG** ( != 4E)\n00000014 read error\n", 2));
  v.push_back(Case("offset_80000000_is_a_read_error", {"-e", "80000000 00 ->", "t.bin"}, {kMz},
                   "80000000 read error\n", 1));
  v.push_back(Case("offset_fffffffe_is_a_read_error", {"-e", "fffffffe 01 ->", "t.bin"}, {kMz},
                   "FFFFFFFE read error\n", 1));
  v.push_back(Case("offsets_across_2g_are_reached",
                   {"-e", "7ffffffe 11 4342 44 ->", "-e", "80000002 00 ->", "big.bin"},
                   {{"big.bin", "\x11\x42\x43\x44", 0x7ffffffe}},
                   "7FFFFFFE 11 [OK]\n7FFFFFFF 4342 [OK]\n80000001 44 [OK]\n80000002 read error\n",
                   1));
  v.push_back(Case("offsets_below_4g_are_reached",
                   {"-e", "fffffffc 11 22 33 ->", "-e", "fffffffd 3322 ->", "big.bin"},
                   {{"big.bin", "\x11\x22\x33", 0xfffffffc}},
                   "FFFFFFFC 11 [OK]\nFFFFFFFD 22 [OK]\nFFFFFFFE 33 [OK]\nFFFFFFFD 3322 [OK]\n",
                   0));
  v.push_back(Case("seek_error_on_a_pipe", {"-e", "0 61 ->;1 62 ->", "/dev/stdin"}, {},
                   "00000000 seek error\n", 1)
                  .withinput("ab"));
  v.push_back(Case("missing_file_in_verify", {"-e", "0 00 ->", "none.bin"}, {},
                   "none.bin: No such file or directory\n", 1));
  v.push_back(Case("missing_file_in_search", {"-e", "ffffffff 00 ->", "none.bin"}, {},
                   "none.bin: No such file or directory\n", 1));

  // ---- Nothing to do -----------------------------------------------------------------------
  v.push_back(Case("empty_e_leaves_positional_as_text", {"-e", "", "t.bin"}, {kMz},
                   formaterror("t.bin"), 1));
  v.push_back(Case("blank_text_is_no_data", {" \t\r ", "t.bin"}, {kMz}, "No replace data\n", 0));
  v.push_back(Case("separators_only_is_no_data_and_file_is_not_opened", {";;,;", "none.bin"}, {},
                   "No replace data\n", 0));

  // ---- Usage banner ------------------------------------------------------------------------
  v.push_back(Case("help_shows_banner", {"-h"}, {}, banner("octamend"), 1));
  v.push_back(Case("bad_option_shows_banner", {"-x", "t.bin"}, {kMz},
                   "octamend: invalid option -- 'x'\n" + banner("octamend"), 1));
  v.push_back(Case("missing_argument_shows_banner", {"t.bin", "-e"}, {kMz},
                   "octamend: option requires an argument -- 'e'\n" + banner("octamend"), 1));
  v.push_back(Case("third_positional_shows_banner", {"10 4d ->", "t.bin", "z.bin"}, {kMz, kZeros},
                   banner("octamend"), 1));
  v.push_back(Case("wildcard_pair_of_file_names_shows_banner", {"-e", "10 4d ->", "t.bin", "z.bin"},
                   {kMz, kZeros}, banner("octamend"), 1));
  v.push_back(Case("no_file_name_shows_banner", {"-e", "10 4d ->"}, {kMz}, banner("octamend"), 1));
  v.push_back(Case("no_arguments_shows_banner", {}, {}, banner("octamend"), 1));
  v.push_back(Case("posixly_correct_makes_later_option_a_file_name",
                   {"-e", "10 4d ->", "t.bin", "-e", "11 5a ->"}, {kMz}, banner("octamend"), 1)
                  .withenv("POSIXLY_CORRECT=1"));
  v.push_back(Case("banner_uses_base_name", {"-x"}, {},
                   "/some/dir/octamend: invalid option -- 'x'\n" + banner("octamend"), 1)
                  .as("/some/dir/octamend"));
  v.push_back(Case("banner_keeps_extension", {"-h"}, {}, banner("octamend.exe"), 1)
                  .as("./bin/octamend.exe"));

  // ---- Positional arguments ----------------------------------------------------------------
  v.push_back(Case("e_after_file_name_is_honoured", {"-e", "10 4d ->", "t.bin", "-e", "11 5a ->"},
                   {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("positional_text_then_file", {"10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  v.push_back(Case("file_name_alone_is_a_patch_string", {"t.bin"}, {kMz}, formaterror("t.bin"), 1));
  v.push_back(Case("empty_patch_file_leaves_positional_as_text",
                   {"-r", "b.txt", "10 4d ->", "t.bin"}, {kMz, kBlankLines},
                   "No valid data in file (b.txt)\n" + kOk10, 0));
  v.push_back(
      Case("empty_first_positional_then_file", {"", "t.bin"}, {kMz}, "No replace data\n", 0));

  // ---- -d mask -----------------------------------------------------------------------------
  const std::string trace10 = "cnt: 3 |10 4d ->|  exi: 2\n";
  const std::string entry10 = "addstr0() mode:-1 str1:10 str2:4d str3:\n";
  v.push_back(Case("d_alone_is_parser_trace", {"-d", "-e", "10 4d ->", "t.bin"}, {kMz},
                   trace10 + kOk10, 0));
  v.push_back(Case("d_ff_is_every_trace", {"-dff", "-e", "10 4d ->", "t.bin"}, {kMz},
                   trace10 + entry10 + "mode:1\n" +
                       " 0 <1,0>00000010 size:1 rdata:0000004d wdata:00000000\n" + kOk10,
                   0));
  v.push_back(
      Case("d_reads_0x_prefix", {"-d0x14", "-e", "10 4d ->", "t.bin"}, {kMz}, entry10 + kOk10, 0));
  v.push_back(
      Case("d_not_hex_stays_1", {"-dzz", "-e", "10 4d ->", "t.bin"}, {kMz}, trace10 + kOk10, 0));
  v.push_back(Case("d_leaves_separate_word_positional", {"-d", "2", "t.bin"}, {kMz},
                   "cnt: 1 |2|  exi: -1\n" + formaterror("2"), 1));

  // ---- Parser traces and error order -------------------------------------------------------
  v.push_back(Case("parser_trace_keeps_blanks", {"-d", "-e", "  10\t4d  -> ", "t.bin"}, {kMz},
                   "cnt: 3 |  10\t4d  -> |  exi: 2\n" + kOk10, 0));
  v.push_back(Case("word_error_comes_before_trace", {"-d", "-e", "1000 xyz -> 91", "t.bin"}, {kMz},
                   formaterror("1000 xyz -> 91"), 1));
  v.push_back(Case("second_arrow_comes_before_trace", {"-d", "-e", "1000 90 -> 91 -> 92", "t.bin"},
                   {kMz}, formaterror("1000 90 -> 91 -> 92"), 1));
  v.push_back(Case("shape_error_comes_after_trace", {"-d", "-e", "1000 90 91", "t.bin"}, {kMz},
                   "cnt: 3 |1000 90 91|  exi: -1\n" + formaterror("1000 90 91"), 1));
  v.push_back(Case(
      "verify_then_replace_is_mismatched_2", {"-d4", "-e", "10 4d ->;10 4d -> 4e", "t.bin"}, {kMz},
      entry10 + "addstr0() mode: 1 str1:10 str2:4d str3:4e\n" + "String format mismatched (2)\n",
      1));
  v.push_back(Case("replace_then_verify_is_mismatched_3",
                   {"-e", "10 4d -> 4e", "-e", "10 4d ->", "t.bin"}, {kMz},
                   "String format mismatched (3)\n", 1));
  v.push_back(Case("mixed_widths_step_by_each_width",
                   {"-d4", "-e", "0A 0a 0C0B fe0d 905a4dff 00 ->", "t.bin"}, {kMz},
                   "addstr0() mode:-1 str1:a str2:0a str3:\n"
                   "addstr0() mode: 1 str1:b str2:0C0B str3:\n"
                   "addstr0() mode: 1 str1:d str2:fe0d str3:\n"
                   "addstr0() mode: 1 str1:f str2:905a4dff str3:\n"
                   "addstr0() mode: 1 str1:13 str2:00 str3:\n"
                   "0000000A 0A [OK]\n"
                   "0000000B 0C0B [OK]\n"
                   "0000000D FE0D [OK]\n"
                   "0000000F 905A4DFF [OK]\n"
                   "00000013 00 [OK]\n",
                   0));
  v.push_back(Case(
      "width_comes_from_word_length",
      {"-e", "10 d ->;10 04d ->;10 0x4d ->;10 4dzz ->;10 0005a4d ->;10 0x5a4d ->", "t.bin"}, {kMz},
      "00000010 4D **NG** ( != 0D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 5A4D **NG** ( != 004D)\n"
      "00000010 00905A4D **NG** ( != 00005A4D)\n"
      "00000010 00905A4D **NG** ( != 00005A4D)\n",
      6));
  v.push_back(Case("zero_x_alone_reads_zero", {"-e", "0x 00 ->;13 0x ->", "t.bin"}, {kMz},
                   "00000000 00 [OK]\n00000013 00 [OK]\n", 0));
  v.push_back(Case("word_of_255_bytes_is_accepted",
                   {"-e", "10 " + std::string(253, '0') + "4d ->", "t.bin"}, {kMz},
                   "00000010 00905A4D **NG** ( != 0000004D)\n", 1));

  // ---- Rejected patch strings --------------------------------------------------------------
  v.push_back(rejected("error_no_arrow", "1000 90 91"));
  v.push_back(rejected("error_arrow_second", "1000 -> 91"));
  v.push_back(rejected("error_arrow_first", "-> 90 91"));
  v.push_back(rejected("error_odd_word_count", "1000 90 -> 91 92"));
  v.push_back(rejected("error_value_counts_differ", "1000 90 90 -> 91"));
  v.push_back(rejected("error_second_arrow", "1000 90 -> 91 -> 92"));
  v.push_back(rejected("error_not_a_number", "1000 xyz -> 91"));
  v.push_back(rejected("error_glued_arrow", "1000 90->91"));
  v.push_back(rejected("error_utf8_arrow", "10 4d \xe2\x86\x92"));
  v.push_back(rejected("error_address_over_32_bits", "100000000 00 ->"));
  v.push_back(rejected("error_value_over_32_bits", "10 100000000 ->"));
  v.push_back(rejected("error_word_over_255_bytes", "10 " + std::string(254, '0') + "4d ->"));
  v.push_back(rejected("error_element_reaches_ffffffff", "fffffffe 01 02 ->"));
  v.push_back(rejected("error_element_wraps_past_top", "fffffffe 0102 03 ->"));
  v.push_back(rejected("error_message_keeps_blanks", "  1000 90 91 \t"));
  v.push_back(Case("error_drops_earlier_pieces", {"-e", "10 4d ->;1000 90 91", "t.bin"}, {kMz},
                   formaterror("1000 90 91"), 1));
  v.push_back(Case("error_comes_before_file_is_opened", {"-e", "1000 90 91", "none.bin"}, {},
                   formaterror("1000 90 91"), 1));

  // ---- Arrow tokens ------------------------------------------------------------------------
  v.push_back(
      Case("every_builtin_arrow",
           {"-e", "10 4d ->;10 4d =>;10 4d -->;10 4d ==>;10 4d \x81\xa8;10 4d \xa2\xaa", "t.bin"},
           {kMz}, repeat(kOk10, 6), 0));
  v.push_back(Case("t_makes_builtin_arrow_a_word", {"-t", "to", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->"), 1));
  v.push_back(Case("t_applies_to_later_texts",
                   {"-e", "10 4d ->", "-t", "to", "-e", "11 5a to", "t.bin"}, {kMz}, kOk10 + kOk11,
                   0));
  v.push_back(Case("t_ff_is_the_arrow", {"-d", "-t", "ff", "-e", "10 4d ff", "t.bin"}, {kMz},
                   "cnt: 3 |10 4d ff|  exi: 2\n" + kOk10, 0));
  v.push_back(Case("t_ff_value_is_second_arrow", {"-t", "ff", "-e", "10 ff 4d ff", "t.bin"}, {kMz},
                   formaterror("10 ff 4d ff"), 1));
  v.push_back(
      Case("t_empty_keeps_builtin_arrows", {"-t", "", "-e", "10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  v.push_back(Case("t_with_blank_never_matches", {"-t", "a b", "-e", "10 4d a b", "t.bin"}, {kMz},
                   formaterror("10 4d a b"), 1));

  // ---- Separators --------------------------------------------------------------------------
  v.push_back(Case("builtin_separators_and_empty_pieces",
                   {"-e", ";10 4d ->;;11 5a ->,12 90 ->,", "t.bin"}, {kMz},
                   kOk10 + kOk11 + "00000012 90 [OK]\n", 0));
  v.push_back(Case("c_two_byte_separator", {"-c", "::", "-e", "10 4d ->::11 5a ->", "t.bin"}, {kMz},
                   kOk10 + kOk11, 0));
  v.push_back(Case("c_two_byte_separator_ignores_one_colon",
                   {"-c", "::", "-e", "10 4d ->:11 5a ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->:11 5a ->"), 1));
  v.push_back(Case("c_replaces_builtin_separators",
                   {"-c", "::", "-e", "10 4d ->;11 5a ->", "t.bin"}, {kMz},
                   formaterror("10 4d ->;11 5a ->"), 1));
  v.push_back(Case("c_empty_keeps_builtin_separators",
                   {"-c", "", "-e", "10 4d ->;11 5a ->", "t.bin"}, {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("c_after_e_leaves_it_alone", {"-e", "10 4d ->;11 5a ->", "-c", "::", "t.bin"},
                   {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("c_applies_to_positional_text", {"10 4d ->::11 5a ->", "t.bin", "-c", "::"},
                   {kMz}, kOk10 + kOk11, 0));
  v.push_back(Case("c_dash_cuts_arrow", {"-c", "-", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10 4d "), 1));
  v.push_back(Case("c_blank_cuts_words", {"-c", " ", "-e", "10 4d ->", "t.bin"}, {kMz},
                   formaterror("10"), 1));

  // ---- Patch files -------------------------------------------------------------------------
  v.push_back(Case("patch_file_lines_and_pieces", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\n\n11 5a ->; 12 90 ->")},
                   kOk10 + kOk11 + "00000012 90 [OK]\n", 0));
  v.push_back(Case("patch_file_crlf_is_cut", {"-d", "-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\r\n11 5a ->\r\n")},
                   trace10 + "cnt: 3 |11 5a ->|  exi: 2\n" + kOk10 + kOk11, 0));
  v.push_back(Case("patch_file_error_line_is_cut", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\n1000 90 91 \t\r\n")}, formaterror("1000 90 91"), 1));
  v.push_back(Case("patch_file_blank_lines_only_goes_on",
                   {"-r", "b.txt", "-e", "10 4d ->", "t.bin"}, {kMz, kBlankLines},
                   "No valid data in file (b.txt)\n" + kOk10, 0));
  v.push_back(Case("patch_file_blank_after_e_is_silent", {"-e", "10 4d ->", "-r", "b.txt", "t.bin"},
                   {kMz, kBlankLines}, kOk10, 0));
  v.push_back(Case("patch_file_missing", {"-e", "10 4d ->", "-r", "nope.txt", "t.bin"}, {kMz},
                   "file nope.txt is none\n", 1));
  v.push_back(Case("patch_file_unreadable", {"-r", ".", "t.bin"}, {kMz}, ".: Is a directory\n", 1));
  v.push_back(Case("patch_file_long_line_is_whole", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10" + std::string(1100, ' ') + "4d ->\n11 5a ->\n")},
                   kOk10 + kOk11, 0));
  v.push_back(Case("patch_file_nul_ends_line", {"-r", "p.txt", "t.bin"},
                   {kMz, patchfile("10 4d ->\0 junk\n11 5a ->\n"s)}, kOk10 + kOk11, 0));

  // ---- Search in verify runs ---------------------------------------------------------------
  v.push_back(Case("search_address_forms",
                   {"-e", "FFFFFFFF 4d ->;0xffffffff 5a ->;-1 90 ->", "t.bin"}, {kMz},
                   "00000010: 4d\n00000011: 5a\n00000012: 90\n", 0));
  v.push_back(Case("search_lists_first_then_verifies_explicit",
                   {"-e", "ffffffff 5a ->", "-e", "0 01 ->", "-e", "ffffffff 00 ->", "t.bin"},
                   {kMz}, "00000011: 5a\n00000000: 00\n00000013: 00\n00000000 00 **NG** ( != 01)\n",
                   1));
  v.push_back(Case("search_hit_ending_at_last_byte",
                   {"-e", "ffffffff 00 01 ->;ffffffff 0100 ->", "z.bin"}, {kZeros},
                   "00000002: 00 01\n00000002: 0100\n", 0));
  v.push_back(Case("search_without_hit_prints_nothing",
                   {"-e", "ffffffff 4d 4d ->;10 4d ->", "t.bin"}, {kMz}, kOk10, 0));
  v.push_back(Case("search_f_does_not_stop_verify", {"-f", "-e", "ffffffff 00 ->", "z.bin"},
                   {kZeros}, "00000000: 00\n00000001: 00\n00000002: 00\n", 0));
  v.push_back(Case("search_restore_looks_for_new_values", {"-R", "-e", "ffffffff 4d ->", "t.bin"},
                   {kMz}, "00000000: 4d\n00000013: 4d\n", 0));
  v.push_back(Case("search_trace_overlapping_hits", {"-d2", "-e", "ffffffff 00 00 ->", "z.bin"},
                   {kZeros},
                   "filesize: 4 ($4)\n"
                   "  -- 1--\n"
                   "searched 00000000\n"
                   "00000000: 00 00\n"
                   "searched 00000001\n"
                   "00000001: 00 00\n"
                   "mode:1\n"
                   " 0 <1,1>00000000 size:1 rdata:00000000 wdata:00000000\n"
                   " 1 <1,1>00000001 size:1 rdata:00000000 wdata:00000000\n"
                   " 2 <2,10001>00000001 size:1 rdata:00000000 wdata:00000000\n"
                   " 3 <2,10001>00000002 size:1 rdata:00000000 wdata:00000000\n",
                   0));
  v.push_back(Case("search_trace_none", {"-d2", "-e", "ffffffff 4d 4d ->", "t.bin"}, {kMz},
                   "filesize: 20 ($14)\n"
                   "  -- 1--\n"
                   "none\n"
                   "mode:1\n"
                   " 0 <1,1>FFFFFFFF size:1 rdata:0000004d wdata:00000000\n"
                   " 1 <1,1>FFFFFFFF size:1 rdata:0000004d wdata:00000000\n",
                   0));
  v.push_back(Case("search_trace_empty_file", {"-d2", "-e", "ffffffff 00 ->", "e.bin"}, {kEmpty},
                   "filesize: 0 ($0)\n"
                   "  -- 1--\n"
                   "none\n"
                   "mode:1\n"
                   " 0 <1,1>FFFFFFFF size:1 rdata:00000000 wdata:00000000\n",
                   0));
  v.push_back(Case(
      "entry_trace_groups_and_search_numbers",
      {"-d2", "-e", "ffffffff 00 ->", "-e", "11 5b ->", "-e", "ffffffff 4d ->", "t.bin"}, {kMz},
      "filesize: 20 ($14)\n"
      "  -- 1--\n"
      "searched 00000000\n"
      "00000000: 00\n"
      "searched 00000013\n"
      "00000013: 00\n"
      "  -- 2--\n"
      "searched 00000010\n"
      "00000010: 4d\n"
      "mode:1\n"
      " 0 <1,1>00000000 size:1 rdata:00000000 wdata:00000000\n"
      " 1 <4,10001>00000013 size:1 rdata:00000000 wdata:00000000\n"
      " 2 <2,0>00000011 size:1 rdata:0000005b wdata:00000000\n"
      " 3 <3,2>00000010 size:1 rdata:0000004d wdata:00000000\n"
      "00000011 5A **NG** ( != 5B)\n",
      1));
  v.push_back(Case("scan_trace_per_offset", {"-d8", "-e", "ffffffff 01 ->", "z.bin"}, {kZeros},
                   "\r00000000 \r00000001 \r00000002 \r00000003 00000003: 01\n", 0));

  // ---- Replace runs --------------------------------------------------------------------------
  v.push_back(Case("replace_traces_then_declines_at_end_of_input",
                   {"-d7", "-e", "1000 90 90 -> 91 92", "-e", "ffffffff 4d 5a -> 4d 5b", "t.bin"},
                   {kMz},
                   "cnt: 6 |1000 90 90 -> 91 92|  exi: 3\n"
                   "addstr0() mode:-1 str1:1000 str2:90 str3:91\n"
                   "addstr0() mode: 2 str1:1001 str2:90 str3:92\n"
                   "cnt: 6 |ffffffff 4d 5a -> 4d 5b|  exi: 3\n"
                   "addstr0() mode: 2 str1:ffffffff str2:4d str3:4d\n"
                   "addstr0() mode: 2 str1:ffffffff str2:5a str3:5b\n"
                   "filesize: 20 ($14)\n"
                   "  -- 1--\n"
                   "searched 00000010\n"
                   "mode:2\n"
                   " 0 <1,0>00001000 size:1 rdata:00000090 wdata:00000091\n"
                   " 1 <1,0>00001001 size:1 rdata:00000090 wdata:00000092\n"
                   " 2 <2,1>00000010 size:1 rdata:0000004d wdata:0000004d\n"
                   " 3 <2,1>00000011 size:1 rdata:0000005a wdata:0000005b\n"
                   "=[ 1]=====\n00001000: 90 90\n      --> 91 92\n"
                   "Replace OK (y/n/a) ? ...(skipped)\n"
                   "=[ 2]===== **Search&Edit**\n00000010: 4d 5a\n      --> 4d 5b\n"
                   "Replace OK (y/n/a) ? ...(skipped)\n"
                   "No replaced data\n",
                   0));
  return v;
}

class E2e : public testing::TestWithParam<Case> {};

TEST_P(E2e, Run) {
  const Case &c = GetParam();
  Outcome o = run(c);
  ASSERT_TRUE(o.exited) << "the tool did not exit normally";
  expectbytes("standard error", c.err, o.err);
  expectbytes("standard output", "", o.out);
  EXPECT_EQ(c.status, o.status);
  // No run of this version may change a file: every fixture keeps its bytes, and nothing new
  // (a work copy, a backup) appears beside them.
  std::set<std::string> names;
  for (const Fixture &f : c.files) {
    names.insert(f.name);
    expectbytes("file " + f.name + " afterwards", f.bytes, o.files[f.name]);
  }
  EXPECT_EQ(names, o.names);
}

INSTANTIATE_TEST_SUITE_P(Cases, E2e, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
