// The run configuration's one instance, the version stamps and the usage banner.
#include "cli/cli.h"

#include <algorithm>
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

// The left column of an option's --help line: "-r, --patch-file FILE", "    --gap N",
// "-d, --debug[=MASK]".
static std::string optionnames(const optrow &o) {
  std::string s = o.letter <= 255 ? std::string("-") + (char)o.letter : "  ";
  if (o.name) s += std::string(o.letter <= 255 ? ", --" : "  --") + o.name;
  if (o.kind == OA_MASK) return s + "[=" + o.word + "]";
  return o.word ? s + " " + o.word : s;
}

// Every option that the table lists, one line each, the descriptions aligned in one column.
static std::string optionlist() {
  optiontable t = optionrows();
  size_t width = 0;
  for (size_t i = 0; i < t.count; i++)
    if (t.rows[i].help) width = std::max(width, optionnames(t.rows[i]).size());
  std::string s = "options:\n";
  for (size_t i = 0; i < t.count; i++) {
    if (!t.rows[i].help) continue;
    std::string names = optionnames(t.rows[i]);
    s += "  " + names + std::string(width + 2 - names.size(), ' ') + t.rows[i].help + "\n";
  }
  return s;
}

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
  // The text is what was asked for: standard output closed by the caller is no place for it.
  if (msgs.stdclosed & 2) errno = EBADF;
  if ((msgs.stdclosed & 2) || !writeout(text.data(), text.size())) fatalerrno("standard output");
  quit(ST_OK);
}

void help() {
  printandquit(usagetext() + optionlist());
}

void version() {
  getversion();
  printandquit(std::string("octamend ") + versionword + " " + dateword + "\n");
}
