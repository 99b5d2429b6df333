// The run configuration's one instance, the version stamps and the usage banner.
#include "cli/cli.h"

#include <libgen.h>
#include <string>

#include "msg.h"

static runconfig optionstore;
const runconfig &opts = optionstore;

runconfig &writeopts() {
  return optionstore;
}

// Identification tools find the program by this line; the program itself never reads it.
__attribute__((used)) static const char ident[] = "@(#) octamend            $Revision: 0.41 $";
static char revstamp[] = "$Revision: 0.41 $";
static char datestamp[] = "$Date: 2016/10/18 02:40:22 $";

const char *versionword;
const char *dateword;

// Returns the stamp's second blank-separated field, cut out in place.
static const char *cutfield(char *stamp) {
  char *p = stamp;
  while (*p && *p != ' ') p++;
  if (!*p) return p;
  *p++ = '\0';
  char *word = p;
  while (*p && *p != ' ') p++;
  *p = '\0';
  return word;
}

void getversion() {
  if (versionword) return;
  versionword = cutfield(revstamp);
  dateword = cutfield(datestamp);
}

// The banner and the usage text that -h, a bad option and a bad argument list show.
static std::string usagetext() {
  getversion();
  std::string copy = opts.progword;
  std::string prog = basename(&copy[0]);
  return prog + "  ver " + versionword + " date " + dateword + "\n" + "    usage: " + prog +
         "  [-R] [-B] [-t <termstring>]\n"
         "         [ -r <patchfile> ] [-e] <patchstring> [[-e] <patchstring> ...]\n"
         "         file1 [file2 ...]\n"
         "      -R ... restore.\n"
         "      -B ... backup. (.org)\n"
         "      -c <string> ... set seperator string, def:';'\n"
         "      -f ... No confirmation replace mode\n"
         "      -a ... All search at search & replace mode\n";
}

// Every option with its long name, for --help.
static const char optionlist[] =
    "options:\n"
    "  -e, --expr TEXT         patch strings\n"
    "  -r, --patch-file FILE   read patch strings from FILE\n"
    "  -t, --term WORD         WORD is the only arrow\n"
    "  -c, --separator STRING  STRING is the only separator\n"
    "  -R, --restore           restore: old and new values change roles\n"
    "  -B, --backup            edit a work copy, keep the file as .org\n"
    "  -f, --force             replace without asking\n"
    "  -a, --all               with -f, edit every occurrence found\n"
    "  -d, --debug[=MASK]      traces: 1 parser, 2 run, 4 entries, 8 scan\n"
    "  -b, --byte, -w, --word, -l, --long  accepted, without effect\n"
    "  -n, --dry-run           check an edit, write nothing\n"
    "      --json              JSON Lines of every outcome on standard output\n"
    "      --progress          a progress line on a terminal during long work\n"
    "      --quiet             only errors, the prompt and the count\n"
    "  -h                      this usage on standard error, status 1\n"
    "      --help              this text on standard output, status 0\n"
    "      --version           the version and date\n";

void usage() {
  std::string text = usagetext();
  failure f;
  f.kind = ERR_USAGE;
  f.text = text.c_str();
  f.line = "usage shown";
  reportfatal(f);
  quit(ST_FAIL);
}

// Text asked for on standard output; a failed write is an error like any other.
[[noreturn]] static void printandquit(const std::string &text) {
  flushsay();
  if (!writeout(text.data(), text.size())) fatalerrno("standard output");
  quit(ST_OK);
}

void help() {
  printandquit(usagetext() + optionlist);
}

void version() {
  getversion();
  printandquit(std::string("octamend ") + versionword + " " + dateword + "\n");
}
