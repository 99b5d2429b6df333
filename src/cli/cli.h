// The command line: the options read in order, the usage texts and the version stamps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/config.h"
#include "report.h"

struct jsonglobals {
  std::vector<char> out; // JSON Lines not yet written to standard output, ...
  size_t len = 0;        // ... in its first len bytes
  bool holding = false;  // a batch may still take back what was noted since mark
  size_t mark = 0;       // where the held lines begin
  int failed = 0;        // errno of a write of them that failed; 0 while every one went out
};
extern jsonglobals js;

// The text reporter (text.cc): what the run says on standard error. The run's reporter until
// --json chooses the text and the JSON Lines together.
reporter *textreport();

// Reads the options in command-line order, each acting at once (a patch text is parsed where its
// option stands); returns the index of the first positional argument.
int readoptions(int argc, char **argv);
// Parses the positional patch text.
void parsepositional(const char *text);

// Turns the JSON Lines output on beside the text (json.cc); jsonfromargs() does so before the
// options are read when an argument before any "--" is "--json", so that their errors are
// reported too.
void jsonstart();
void jsonfromargs(int argc, char **argv);

// Prints the banner and the usage text, then ends the process with status 1.
[[noreturn]] void usage();
// --help: the usage text and every option on standard output, status 0.
[[noreturn]] void help();
// --version: "octamend VERSION DATE" on standard output, status 0.
[[noreturn]] void version();

// Cuts the revision and date stamps into the version and date words, once.
void getversion();
extern const char *versionword; // "0.41" after getversion()
extern const char *dateword;    // "2016/10/18" after getversion()

// What an option's argument is, for --help and for the shell completions.
enum optargkind {
  OA_NONE,   // no argument
  OA_TEXT,   // free text: a patch text, an arrow word, a separator
  OA_FILE,   // a file name
  OA_NUMBER, // a decimal count
  OA_MASK,   // optional, and only in the option's own word: a hexadecimal mask
};

// One option: its names, its argument, what it does and its line in --help.
struct optrow {
  int letter;       // the short letter; above 255 for an option that has only its long name
  const char *name; // the long name; null for a short option alone
  optargkind kind;  // the argument, if any
  const char *word; // the argument as --help names it ("FILE"); null without one
  void (*apply)(const char *arg);
  const char *help; // the --help line; null for an exact alias that --help does not list
};

// The option table, in the order --help lists it.
struct optiontable {
  const optrow *rows;
  size_t count;
};
optiontable optionrows();
