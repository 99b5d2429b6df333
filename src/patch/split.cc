// Patch texts cut at separators, trailing blanks, and patch files read line by line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/config.h"
#include "msg.h"
#include "patch/patch.h"

// The length of the separator that stands at p, or 0 when none does.
static size_t sepat(const char *p) {
  const std::string &sep = opts.sepstr;
  if (!sep.empty()) return strncmp(p, sep.c_str(), sep.size()) == 0 ? sep.size() : 0;
  for (const char *s : septbl)
    if (*p == *s) return 1;
  return 0;
}

void setpatchline(char *text) {
  if (!*text) return;
  char *piece = text;
  for (char *p = text; *p;) {
    size_t n = sepat(p);
    if (n == 0) {
      p++;
      continue;
    }
    *p = '\0';
    setpatch(piece);
    p += n;
    piece = p;
  }
  setpatch(piece);
}

void cutspc(char *text) {
  size_t n = strlen(text);
  while (n > 0 && isspc((unsigned char)text[n - 1])) text[--n] = '\0';
}

void patchfileline(char *line) {
  cutspc(line);
  const char *p = line;
  while (*p && isspc((unsigned char)*p)) p++;
  if (*p == '#') return;
  setpatchline(line);
}

// Lines are read whole, whatever their length. A read error, or a line too long for the memory
// there is, ends the run: a patch file that could not be read in full must not pass for a shorter
// one. getline() does not always mark a failed allocation as a stream error, so its errno tells.
void readpatchfile(const char *name) {
  errno = 0;
  bool fromstdin = strcmp(name, "-") == 0;
  if (fromstdin) pd.patchstdin = true;
  FILE *f = fromstdin ? stdin : fopen(name, "r");
  if (!f && errno == ENOMEM) outofmemory();
  if (!f) fatalas(ERR_PATCHFILE, name, "cannot be read", "file %s is none\n", name);
  char *line = nullptr;
  size_t cap = 0;
  for (errno = 0; getline(&line, &cap, f) >= 0; errno = 0) {
    patchfileline(line);
  }
  int err = errno == ENOMEM || ferror(f) || !feof(f) ? (errno ? errno : EIO) : 0;
  free(line);
  if (!fromstdin) fclose(f);
  if (err == ENOMEM) outofmemory();
  if (err) {
    errno = err;
    sayerrno(name);
    quit(1);
  }
  if (pd.datacnt == 0) say("No valid data in file (%s)\n", name);
}
