// The run options, the version stamps and the usage banner.
#include "cli/cli.h"

#include <libgen.h>

#include "msg.h"

cliglobals opts;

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

void usage() {
  getversion();
  std::string copy = opts.progword;
  const char *prog = basename(&copy[0]);
  say("%s  ver %s date %s\n", prog, versionword, dateword);
  say("    usage: %s  [-R] [-B] [-t <termstring>]\n", prog);
  say("         [ -r <patchfile> ] [-e] <patchstring> [[-e] <patchstring> ...]\n");
  say("         file1 [file2 ...]\n");
  say("      -R ... restore.\n");
  say("      -B ... backup. (.org)\n");
  say("      -c <string> ... set seperator string, def:';'\n");
  say("      -f ... No confirmation replace mode\n");
  say("      -a ... All search at search & replace mode\n");
  quit(1);
}
