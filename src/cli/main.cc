// The program's entry: streams, options in command-line order, positional arguments, exit status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <string>
#include <unistd.h>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"

// Patch texts are cut in place, so each is parsed from a copy of its argument.
static void parsetext(const char *arg) {
  std::string text = arg;
  setpatchline(&text[0]);
}

// A standard stream closed by the caller would lend its number to the first file opened, and the
// report would be written into the file being patched, or the answer read from it. Each closed one
// is opened on /dev/null first; a run that cannot do that never opens the file.
static void openstdstreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) _exit(ST_FAIL);
  }
}

int main(int argc, char **argv) {
  openstdstreams();
  if (argc > 0 && argv[0]) opts.progword = argv[0];
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // A closed pipe or a file size limit must not stop an edit halfway; the failed write is
  // handled like any other.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  flushonsignals();
  std::set_new_handler(outofmemory);

  for (;;) {
    // getopt prints its own diagnostics; what was gathered before must come out first.
    flushsay();
    int c = getopt(argc, argv, "he:r:bwlt:c:d::RBaf");
    if (c == -1) break;
    switch (c) {
    case 'e':
      parsetext(optarg);
      break;
    case 'r':
      readpatchfile(optarg);
      break;
    case 'b':
      pd.defsize = 1;
      break;
    case 'w':
      pd.defsize = 2;
      break;
    case 'l':
      pd.defsize = 4;
      break;
    case 't':
      opts.termstr = optarg;
      break;
    case 'c':
      opts.sepstr = optarg;
      break;
    case 'd':
      opts.dbgmask = 1;
      if (optarg) sscanf(optarg, "%x", &opts.dbgmask);
      break;
    case 'R':
      opts.restoremode = 1;
      break;
    case 'B':
      opts.backupmode = 1;
      break;
    case 'a':
      opts.allsearch = 1;
      break;
    case 'f':
      opts.noconfirm = 1;
      break;
    default:
      usage();
    }
  }

  const char *path = nullptr;
  for (int i = optind; i < argc; i++) {
    if (i == optind && pd.datacnt == 0)
      parsetext(argv[i]);
    else if (path)
      usage();
    else
      path = argv[i];
  }
  int status = editfile(path, edithooks);
  // Only the low 8 bits of a status survive; a count of 256 must not read as success.
  quit(status > ST_MAXCOUNT ? ST_MAXCOUNT : status);
}
