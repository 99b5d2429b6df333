// The run configuration: set by the option table while the options are read, read-only after.
#pragma once

#include <cstdint>
#include <string>

enum : uint32_t {
  DBG_PARSE = 1, // per patch string: word count, text, arrow position
  DBG_RUN = 2,   // file run: file size, mode, entry list, search progress
  DBG_ENTRY = 4, // per entry added: mode and the three texts
  DBG_SCAN = 8,  // search: every scan offset
};

// The patch formats --diff writes.
enum : int {
  FORMAT_TEXT = 0, // octamend patch strings
  FORMAT_IPS = 1,  // an IPS patch
  FORMAT_BPS = 2,  // a BPS patch
};

struct runconfig {
  uint32_t dbgmask = 0;              // -d: trace bits, DBG_*
  int restoremode = 0;               // -R: old and new values change roles
  int backupmode = 0;                // -B: edit a work copy, keep the file as a backup
  int noconfirm = 0;                 // -f: groups are not confirmed
  int allsearch = 0;                 // -a: with -f, a search goes on past its first hit
  int vamode = 0;                    // --va: explicit offsets are virtual addresses of the file
  int countall = 0;                  // --count: every search counts its occurrences to the end
  int showfound = 0;                 // --show-found: hits show the bytes found at their wildcards
  int unique = 0;                    // --unique: every search must find exactly one place
  int dryrun = 0;                    // -n: an edit checks every group and writes nothing
  const char *output = nullptr;      // -o: the edit goes into this new file; null edits the file
  int quiet = 0;                     // --quiet: only errors, the prompt and the final count line
  int json = 0;                      // --json: JSON Lines of every outcome on standard output
  std::string termstr;               // -t: the only arrow token; empty keeps the built-in ones
  std::string sepstr;                // -c: the only separator; empty keeps ";" and ","
  const char *progword = "octamend"; // argv[0] as received, for the banner
  int diffmode = 0;                  // --diff: make a patch from two files instead of editing
  int diffsignature = 0;             // --signature: the patch finds each place by its bytes
  int64_t diffgap = -1;              // --gap: equal bytes that still join two stretches; -1 unset
  int threads = 0;                   // --threads: threads a search of one file reads on; 0 chooses
  int diffformat = -1;               // --format: FORMAT_*; -1 unset, which writes text
  int importmode = 0;                // --import: turn an IPS or BPS patch into patch strings
  int nohash = 0;                    // --no-hash: the sha256 lines of patch files are ignored
};

// The run options as every stage reads them.
extern const runconfig &opts;
// The one writable instance: written by the option table, and by a test before it starts a run.
runconfig &writeopts();
