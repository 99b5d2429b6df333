// Helpers shared by the unit tests: state reset, captured output, scratch files.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

inline void resetstate() {
  opts = {}, pd = {}, sg = {}, xio = {}, msgs = {}, ed = {};
}

// A whole file's bytes, or "<missing>"; and a file made of the given bytes.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void spit(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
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
      if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) abort();
      close(fd);
    }
  }
  ~ScratchFile() { unlink(path.c_str()); }
};
