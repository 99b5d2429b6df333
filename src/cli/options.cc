// The options: one row each, from which the short and the long option strings are made, read in
// command-line order with their effects on the run options and the parser.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The codes of the options that have only their long names: above every short letter.
enum longonly : int {
  OPT_LITTLEENDIAN = 256,
  OPT_VA,
  OPT_DIFF,
  OPT_SIGNATURE,
  OPT_GAP,
  OPT_THREADS,
  OPT_FORMAT,
  OPT_IMPORT,
  OPT_NOHASH,
  OPT_JSON,
  OPT_UNIQUE,
  OPT_COUNT,
  OPT_SHOWFOUND,
  OPT_PROGRESS,
  OPT_QUIET,
  OPT_HELP,
  OPT_VERSION,
};

void setdebug(const char *arg) {
  writeopts().dbgmask = 1;
  if (arg) sscanf(arg, "%x", &writeopts().dbgmask);
}

void setterm(const char *arg) {
  writeopts().termstr = arg;
}

void setseparator(const char *arg) {
  writeopts().sepstr = arg;
}

// -o FILE: an empty name would leave the run editing the file itself, which -o promises not to.
void setoutput(const char *arg) {
  if (!*arg) usage();
  writeopts().output = arg;
}

// --gap N: a decimal count of bytes.
void setgap(const char *arg) {
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(arg, &end, 10);
  if (errno || end == arg || *end || n < 0) usage();
  writeopts().diffgap = n;
}

// --threads N: a count of threads from 1 to 64.
void setthreads(const char *arg) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(arg, &end, 10);
  if (errno || end == arg || *end || n < 1 || n > 64) usage();
  writeopts().threads = (int)n;
}

void setforce(const char *) {
  writeopts().noconfirm = 1;
}

// --format WORD: the patch format --diff writes.
void setformat(const char *arg) {
  static const char *const names[] = {"text", "ips", "bps"};
  for (int f = FORMAT_TEXT; f <= FORMAT_BPS; f++)
    if (strcmp(arg, names[f]) == 0) {
      writeopts().diffformat = f;
      return;
    }
  say("--format %s: not one of text, ips, bps\n", arg);
  usage();
}

// -h has no long name: --help is an option of its own, which prints to standard output.
const optrow optrows[] = {
    {'e', "expr", OA_TEXT, "TEXT", parsetext, "patch strings"},
    {'r', "patch-file", OA_FILE, "FILE", readpatchfile,
     "read patch strings from FILE, - for standard input"},
    {'t', "term", OA_TEXT, "WORD", setterm, "WORD is the only arrow"},
    {'c', "separator", OA_TEXT, "STRING", setseparator, "STRING is the only separator"},
    {'d', "debug", OA_MASK, "MASK", setdebug, "traces: 1 parser, 2 run, 4 entries, 8 scan"},
    {'b', "byte", OA_NONE, nullptr, [](const char *) { pd.defsize = 1; },
     "accepted, without effect"},
    {'w', "word", OA_NONE, nullptr, [](const char *) { pd.defsize = 2; },
     "accepted, without effect"},
    {'l', "long", OA_NONE, nullptr, [](const char *) { pd.defsize = 4; },
     "accepted, without effect"},
    {'q', "quad", OA_NONE, nullptr, [](const char *) { pd.quad = true; },
     "value words of 9 or more characters are 8 bytes wide"},
    {'E', "big-endian", OA_NONE, nullptr, [](const char *) { pd.bigend = true; },
     "values are stored most significant byte first"},
    {OPT_LITTLEENDIAN, "little-endian", OA_NONE, nullptr, [](const char *) { pd.bigend = false; },
     "least significant byte first, as without -E"},
    {OPT_VA, "va", OA_NONE, nullptr, [](const char *) { writeopts().vamode = 1; },
     "explicit offsets are virtual addresses (ELF, PE)"},
    {'R', "restore", OA_NONE, nullptr, [](const char *) { writeopts().restoremode = 1; },
     "restore: old and new values change roles"},
    {'B', "backup", OA_NONE, nullptr, [](const char *) { writeopts().backupmode = 1; },
     "edit a work copy, keep the file as .org"},
    {'o', "output", OA_FILE, "FILE", setoutput, "edit into the new file FILE, only read the file"},
    {'f', "force", OA_NONE, nullptr, setforce, "replace without asking"},
    {'a', "all", OA_NONE, nullptr, [](const char *) { writeopts().allsearch = 1; },
     "with -f, edit every occurrence found"},
    {'n', "dry-run", OA_NONE, nullptr, [](const char *) { writeopts().dryrun = 1; },
     "check an edit, write nothing"},
    {OPT_UNIQUE, "unique", OA_NONE, nullptr, [](const char *) { writeopts().unique = 1; },
     "every search must find exactly one place"},
    {OPT_COUNT, "count", OA_NONE, nullptr, [](const char *) { writeopts().countall = 1; },
     "count every search's occurrences and report them"},
    {OPT_SHOWFOUND, "show-found", OA_NONE, nullptr, [](const char *) { writeopts().showfound = 1; },
     "search hits show the bytes found where wildcards stand"},
    {OPT_DIFF, "diff", OA_NONE, nullptr, [](const char *) { writeopts().diffmode = 1; },
     "OLD NEW: print the patch that turns file OLD into NEW"},
    {OPT_SIGNATURE, "signature", OA_NONE, nullptr,
     [](const char *) { writeopts().diffsignature = 1; },
     "with --diff, find each place by its bytes"},
    {OPT_GAP, "gap", OA_NUMBER, "N", setgap, "with --diff, merge stretches at most N bytes apart"},
    {OPT_THREADS, "threads", OA_NUMBER, "N", setthreads,
     "search a large file on N threads (1 to 64)"},
    {OPT_FORMAT, "format", OA_TEXT, "FORMAT", setformat,
     "with --diff, write text (patch strings), ips or bps"},
    {OPT_IMPORT, "import", OA_NONE, nullptr, [](const char *) { writeopts().importmode = 1; },
     "PATCH FILE: the patch strings of an IPS or BPS patch"},
    {OPT_NOHASH, "no-hash", OA_NONE, nullptr, [](const char *) { writeopts().nohash = 1; },
     "ignore sha256 lines; with --diff, write none"},
    {OPT_JSON, "json", OA_NONE, nullptr, [](const char *) { jsonstart(); },
     "JSON Lines of every outcome on standard output"},
    {OPT_PROGRESS, "progress", OA_NONE, nullptr, [](const char *) { msgs.progress = isatty(2); },
     "a progress line on a terminal during long work"},
    {OPT_QUIET, "quiet", OA_NONE, nullptr, [](const char *) { writeopts().quiet = 1; },
     "only errors, the prompt and the count"},
    {'h', nullptr, OA_NONE, nullptr, [](const char *) { usage(); },
     "the usage above on standard error, status 1"},
    {OPT_HELP, "help", OA_NONE, nullptr, [](const char *) { help(); },
     "this text on standard output, status 0"},
    {OPT_VERSION, "version", OA_NONE, nullptr, [](const char *) { version(); },
     "the version and date"},
    // "--d", "--s" and "--t" were whole abbreviations of --debug, --separator and --term before
    // --diff, --signature and --threads came; as exact names they keep meaning what they meant.
    {'d', "d", OA_MASK, "MASK", setdebug, nullptr},
    {'c', "s", OA_TEXT, "STRING", setseparator, nullptr},
    {'t', "t", OA_TEXT, "WORD", setterm, nullptr},
    // "--f", "--fo" and "--for" were abbreviations of --force alone before --format came.
    {'f', "f", OA_NONE, nullptr, setforce, nullptr},
    {'f', "fo", OA_NONE, nullptr, setforce, nullptr},
    {'f', "for", OA_NONE, nullptr, setforce, nullptr},
};

int hasarg(const optrow &o) {
  if (o.kind == OA_NONE) return no_argument;
  return o.kind == OA_MASK ? optional_argument : required_argument;
}

// "e:r:t:...": each short letter with one colon for an argument, two for an optional one; a letter
// that a long name shares with an earlier row is given once.
std::string shortoptions() {
  std::string s;
  for (const optrow &o : optrows) {
    if (o.letter > 255 || s.find((char)o.letter) != std::string::npos) continue;
    s += (char)o.letter;
    if (hasarg(o) != no_argument) s += ':';
    if (hasarg(o) == optional_argument) s += ':';
  }
  return s;
}

std::vector<option> longoptions() {
  std::vector<option> v;
  for (const optrow &o : optrows)
    if (o.name) v.push_back({o.name, hasarg(o), nullptr, o.letter});
  v.push_back({nullptr, 0, nullptr, 0});
  return v;
}

} // namespace

optiontable optionrows() {
  return {optrows, sizeof optrows / sizeof optrows[0]};
}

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
