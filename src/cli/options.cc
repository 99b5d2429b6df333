// The options: one row each, from which the short and the long option strings are made, read in
// command-line order with their effects on the run options and the parser.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "msg.h"
#include "patch/patch.h"

namespace {

// Patch texts are cut in place, so each is parsed from a copy of its argument.
void parsetext(const char *arg) {
  std::string text = arg;
  setpatchline(&text[0]);
}

// The numbers of options that have only their long names.
constexpr int LITTLEENDIAN = 0x4c45, VIRTUALADDR = 0x5641;
void setdebug(const char *arg) {
  writeopts().dbgmask = 1;
  if (arg) sscanf(arg, "%x", &writeopts().dbgmask);
}

void setseparator(const char *arg) {
  writeopts().sepstr = arg;
}

// --gap N: a decimal count of bytes.
void setgap(const char *arg) {
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(arg, &end, 10);
  if (errno || end == arg || *end || n < 0) usage();
  writeopts().diffgap = n;
}

struct optrow {
  const char *name; // the long name; null for a short option alone
  int arg;          // no_argument, required_argument or optional_argument
  int letter;       // the short letter; above 255 for an option that has only its long name
  void (*apply)(const char *arg);
};

// -h has no long name: --help is an option of its own, which prints to standard output.

const optrow optrows[] = {
    {nullptr, no_argument, 'h', [](const char *) { usage(); }},
    {"expr", required_argument, 'e', parsetext},
    {"patch-file", required_argument, 'r', readpatchfile},
    {"byte", no_argument, 'b', [](const char *) { pd.defsize = 1; }},
    {"word", no_argument, 'w', [](const char *) { pd.defsize = 2; }},
    {"long", no_argument, 'l', [](const char *) { pd.defsize = 4; }},
    {"term", required_argument, 't', [](const char *a) { writeopts().termstr = a; }},
    {"separator", required_argument, 'c', setseparator},
    {"debug", optional_argument, 'd', setdebug},
    {"restore", no_argument, 'R', [](const char *) { writeopts().restoremode = 1; }},
    {"backup", no_argument, 'B', [](const char *) { writeopts().backupmode = 1; }},
    {"all", no_argument, 'a', [](const char *) { writeopts().allsearch = 1; }},
    {"force", no_argument, 'f', [](const char *) { writeopts().noconfirm = 1; }},
    {"quad", no_argument, 'q', [](const char *) { pd.quad = true; }},
    {"big-endian", no_argument, 'E', [](const char *) { pd.bigend = true; }},
    {"little-endian", no_argument, LITTLEENDIAN, [](const char *) { pd.bigend = false; }},
    {"va", no_argument, VIRTUALADDR, [](const char *) { writeopts().vamode = 1; }},
    {"diff", no_argument, 256, [](const char *) { writeopts().diffmode = 1; }},
    {"signature", no_argument, 257, [](const char *) { writeopts().diffsignature = 1; }},
    {"gap", required_argument, 258, setgap},
    // "--d" and "--s" were whole abbreviations of --debug and --separator before --diff and
    // --signature came; as exact names they keep meaning what they meant.
    {"d", optional_argument, 'd', setdebug},
    {"s", required_argument, 'c', setseparator},
    {"help", no_argument, 0x6865, [](const char *) { help(); }},
    {"version", no_argument, 0x7665, [](const char *) { version(); }},
    {"dry-run", no_argument, 'n', [](const char *) { writeopts().dryrun = 1; }},
    {"quiet", no_argument, 0x7175, [](const char *) { writeopts().quiet = 1; }},
    {"json", no_argument, 0x6a73, [](const char *) { jsonstart(); }},
    {"progress", no_argument, 0x7072, [](const char *) { msgs.progress = isatty(2); }},
};

// "he:r:...": each short letter with one colon for an argument, two for an optional one; a letter
// that a long name shares with an earlier row is given once.
std::string shortoptions() {
  std::string s;
  for (const optrow &o : optrows) {
    if (o.letter > 255 || s.find((char)o.letter) != std::string::npos) continue;
    s += (char)o.letter;
    if (o.arg != no_argument) s += ':';
    if (o.arg == optional_argument) s += ':';
  }
  return s;
}

std::vector<option> longoptions() {
  std::vector<option> v;
  for (const optrow &o : optrows)
    if (o.name) v.push_back({o.name, o.arg, nullptr, o.letter});
  v.push_back({nullptr, 0, nullptr, 0});
  return v;
}

} // namespace

int readoptions(int argc, char **argv) {
  if (argc > 0 && argv[0]) writeopts().progword = argv[0];
  const std::string shorts = shortoptions();
  const std::vector<option> longs = longoptions();
  for (;;) {
    // getopt prints its own diagnostics; what was gathered before must come out first.
    flushsay();
    int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) return optind;
    const optrow *row = nullptr;
    for (const optrow &o : optrows)
      if (o.letter == c) row = &o;
    if (!row) usage();
    row->apply(optarg);
  }
}

void parsepositional(const char *text) {
  parsetext(text);
}
