// Run options: set from the command line, read by every stage of the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  DBG_PARSE = 1, // per patch string: word count, text, arrow position
  DBG_RUN = 2,   // file run: file size, mode, entry list, search progress
  DBG_ENTRY = 4, // per entry added: mode and the three texts
  DBG_SCAN = 8,  // search: every scan offset
};

struct cliglobals {
  uint32_t dbgmask = 0;              // -d: trace bits, DBG_*
  int restoremode = 0;               // -R: old and new values change roles
  int backupmode = 0;                // -B: edit a work copy, keep the file as a backup
  int noconfirm = 0;                 // -f, or the answer "a": groups are not confirmed
  int allsearch = 0;                 // -a: with -f, a search goes on past its first hit
  int vamode = 0;                    // --va: explicit offsets are virtual addresses of the file
  int patchstdin = 0;                // -r -: the patch came from standard input, not the answers
  int dryrun = 0;                    // -n: an edit checks every group and writes nothing
  int quiet = 0;                     // --quiet: only errors, the prompt and the final count line
  int json = 0;                      // --json: JSON Lines of every outcome on standard output
  std::vector<char> jsonout;         // JSON Lines not yet written to standard output, ...
  size_t jsonlen = 0;                // ... in its first jsonlen bytes
  int64_t jsonhits = 0;              // search occurrences reported
  std::string termstr;               // -t: the only arrow token; empty keeps the built-in ones
  std::string sepstr;                // -c: the only separator; empty keeps ";" and ","
  const char *progword = "octamend"; // argv[0] as received, for the banner
  int diffmode = 0;                  // --diff: make a patch from two files instead of editing
  int diffsignature = 0;             // --signature: the patch finds each place by its bytes
  int64_t diffgap = -1;              // --gap: equal bytes that still join two stretches; -1 unset
};
extern cliglobals opts;

// Reads the options in command-line order, each acting at once (a patch text is parsed where its
// option stands); returns the index of the first positional argument.
int readoptions(int argc, char **argv);
// Parses the positional patch text.
void parsepositional(const char *text);

// Turns the JSON Lines output on (json.cc); jsonfromargs() does so before the options are read
// when an argument before any "--" is "--json", so that their errors are reported too.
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
