// Helpers shared by the tests and the fuzz targets: state reset, whole files read and written,
// captured output, scratch files and folders.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "edit/edit.h"
#include "lock.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

// Whether the tests run under AddressSanitizer: address-space limits break its shadow memory, and
// it takes SIGBUS over even where the caller ignores it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The usage banner that -h and every usage error print, as the tool names itself.
inline std::string banner(const std::string &prog) {
  return prog + "  ver 0.41 date 2016/10/18\n" + "    usage: " + prog +
         "  [-R] [-B] [-t <termstring>]\n"
         "         [ -r <patchfile> ] [-e] <patchstring> [[-e] <patchstring> ...]\n"
         "         file1 [file2 ...]\n"
         "      -R ... restore.\n"
         "      -B ... backup. (.org)\n"
         "      -c <string> ... set seperator string, def:';'\n"
         "      -f ... No confirmation replace mode\n"
         "      -a ... All search at search & replace mode\n";
}

// Every process-wide setting back to its start. Each struct is assigned whole, so a field added
// to one is reset too.
// n pseudo-random bytes from seed, eight at a time (a tail short of eight stays zero).
inline std::string randombytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

inline void resetstate() {
  writeopts() = {}, js = {}, rep = {}, pd = {}, sg = {}, xio = {}, msgs = {}, ed = {}, lk = {};
  rep.sink = textreport();
}

// A whole file's bytes into `bytes`, whose storage is reused (the crash-safety test reads files
// of 64 MiB again and again); false when the file cannot be opened or read to its end.
inline bool slurp(const std::string &path, std::string &bytes) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  // One spare byte, so that the read which meets the end needs no more room.
  bytes.resize(fstat(fd, &st) == 0 ? (size_t)st.st_size + 1 : 4096);
  size_t got = 0;
  ssize_t n;
  while ((n = read(fd, &bytes[got], bytes.size() - got)) > 0)
    if ((got += (size_t)n) == bytes.size()) bytes.resize(2 * got);
  bytes.resize(got);
  close(fd);
  return n == 0;
}
// A whole file's bytes, or "<missing>".
inline std::string slurp(const std::string &path) {
  std::string bytes;
  return slurp(path, bytes) ? bytes : "<missing>";
}
// A file made of the given bytes; a test that cannot make its fixture stops at once.
inline void spit(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() || close(fd) != 0)
    abort();
}

// Collects everything said while it lives.
struct Captured {
  std::string text;
  Captured() {
    flushsay();
    msgs.capture = &text;
  }
  const std::string &get() {
    flushsay();
    return text;
  }
  ~Captured() {
    flushsay();
    msgs.capture = nullptr;
  }
};

// A scratch file with the given bytes, removed when the object goes.
struct ScratchFile {
  std::string path;
  explicit ScratchFile(const std::string &bytes) {
    char name[] = "/tmp/octamend-unit-XXXXXX";
    int fd = mkstemp(name);
    path = name;
    if (fd >= 0) {
      close(fd);
      spit(path, bytes);
    }
  }
  ~ScratchFile() { unlink(path.c_str()); }
};

using Files = std::map<std::string, std::string>; // a name in a folder: its bytes

// A fresh folder under `base` holding the given files, removed with all it holds when the object
// goes (made writable first, since a test may have taken that away). A test that cannot have its
// folder stops at once.
struct Folder {
  std::string dir;
  explicit Folder(const Files &files = {}, const std::string &base = "/tmp") {
    std::string tmpl = base + "/octamend-test-XXXXXX";
    if (!mkdtemp(&tmpl[0])) abort();
    dir = tmpl;
    for (const auto &[name, bytes] : files) spit(at(name), bytes);
  }
  Folder(const Folder &) = delete;
  Folder &operator=(const Folder &) = delete;
  ~Folder() {
    std::error_code ec;
    chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir, ec);
  }
  std::string at(const std::string &name) const { return dir + "/" + name; }
  // Every name the folder holds, sorted, so that a left-behind work copy shows.
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  // Every name the folder holds, with its bytes.
  Files files() const {
    Files f;
    for (const std::string &name : names()) f[name] = slurp(at(name));
    return f;
  }
};

// A -B -f run of patch on file in a child of this process, in folder dir (or here when empty),
// with the seams armed: its status and what it said.
inline std::pair<int, std::string> runseamed(const std::string &dir, const std::string &file,
                                             const std::vector<xseam> &seams, const char *patch,
                                             bool restore = false) {
  int errpipe[2];
  if (pipe(errpipe) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errpipe[1], 2);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    resetstate();
    writeopts().backupmode = writeopts().noconfirm = 1;
    writeopts().restoremode = restore;
    std::string text = patch;
    setpatchline(&text[0]);
    xio.seams = seams;
    quit(editfile(file.c_str()));
  }
  close(errpipe[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)n);
  close(errpipe[0]);
  int ws;
  waitpid(pid, &ws, 0);
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : -1, err};
}
