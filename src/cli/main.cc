// The program's entry: streams, options in command-line order, positional arguments, exit status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "patch/vaddr.h"
#include "search/ipsbps.h"
#include "search/search.h"

// A standard stream closed by the caller would lend its number to the first file opened, and the
// report would be written into the file being patched, or the answer read from it. Each closed one
// is opened on /dev/null first; a run that cannot do that never opens the file.
static void openstdstreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) _exit(ST_FAIL);
    msgs.stdclosed |= 1 << fd;
  }
}

// The runs that make something of two named files and edit nothing: --diff and --import. Each
// ends the process when it is asked for; their options mean nothing without them.
static void twofileruns(int argc, char **argv, int first) {
  bool two = argc - first == 2 && pd.datacnt == 0;
  // Both write what they make to standard output, so the new file of -o would never be made.
  if ((opts.diffmode || opts.importmode) && opts.output) usage();
  // --diff's product is the patch on standard output, which the JSON summary would spoil.
  if (opts.diffmode && (!two || opts.json || opts.importmode)) usage();
  // An IPS or BPS patch has neither signatures nor stretches to merge.
  if (opts.diffformat > FORMAT_TEXT && (opts.diffsignature || opts.diffgap >= 0)) usage();
  if (opts.diffmode) quit(makediff(argv[first], argv[first + 1]));
  if (opts.diffsignature || opts.diffgap >= 0 || opts.diffformat >= 0) usage();
  // --import reads the patch and the file it names and writes the patch strings.
  if (opts.importmode && (!two || opts.json)) usage();
  if (opts.importmode) quit(makeimport(argv[first], argv[first + 1]));
}

// The file to edit: the one positional argument left once the first one was taken as the patch
// text where no option gave any.
static const char *filearg(int argc, char **argv, int first) {
  const char *path = nullptr;
  for (int i = first; i < argc; i++) {
    if (i == first && pd.datacnt == 0)
      parsepositional(argv[i]);
    else if (path)
      usage();
    else
      path = argv[i];
  }
  if (!path) usage();
  return path;
}

int main(int argc, char **argv) {
  openstdstreams();
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // A closed pipe or a file size limit must not stop an edit halfway; the failed write is
  // handled like any other.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  flushonsignals();
  std::set_new_handler(outofmemory);

  rep.sink = textreport();
  jsonfromargs(argc, argv);
  int first = readoptions(argc, argv);
  twofileruns(argc, argv, first);
  const char *path = filearg(argc, argv, first);
  // -o writes a new file and -B exchanges the file itself: one run does one or the other. Nor may
  // the new file be the file itself.
  if (opts.output && (opts.backupmode || strcmp(opts.output, path) == 0)) usage();
  // A patch read from standard input leaves nothing there to answer the prompts with; a dry run
  // asks none.
  if (pd.patchstdin && pd.mode == MODE_REPLACE && !opts.noconfirm && !opts.dryrun)
    fatal("-r -: the patch comes from standard input, so the answers cannot: use -f\n");
  // A new file that cannot be made is refused before the file is hashed: only names are looked
  // at, and the run never says first that the new file will be made.
  if (opts.output && pd.datacnt > 0) checkoutput(path);
  // A patch bound to one file by a sha256 line is checked against the file before anything of it
  // is read.
  if (pd.datacnt > 0) {
    int bound = checkbinding(path);
    if (bound >= 0) quit(bound);
  }
  if (opts.vamode && pd.datacnt > 0) mapaddresses(path);
  int status = editfile(path);
  // Only the low 8 bits of a status survive; a count of 256 must not read as success.
  quit(status > ST_MAXCOUNT ? ST_MAXCOUNT : status);
}
