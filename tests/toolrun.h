// Runs the built tool in a fresh folder of given files and gathers what it said and left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"

namespace toolrun {

using Files = std::map<std::string, std::string>; // name in the folder: its bytes

struct Ran {
  int status = -1;
  std::string out, err;
  Files files; // every file of the folder afterwards
};

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void spill(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
}

// One run: files written into a new folder, args after argv[0], input on standard input (or
// /dev/null); the folder is removed afterwards.
inline Ran run(const std::vector<std::string> &args, const Files &files,
               std::optional<std::string> input = std::nullopt) {
  char tmpl[] = "/tmp/octamend-tool-XXXXXX";
  Ran r;
  if (!mkdtemp(tmpl)) return r;
  std::string dir = tmpl;
  for (const auto &[name, bytes] : files) spill(dir + "/" + name, bytes);
  runner::Command c;
  c.program = OCTAMEND_BIN;
  c.argv = {"octamend"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  c.input = std::move(input);
  c.alarm = 60;
  runner::Result res = runner::run(c);
  r.status = res.exited ? res.status : -1;
  r.out = res.out;
  r.err = res.err;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n == "." || n == "..") continue;
      r.files[n] = slurp(dir + "/" + n);
      unlink((dir + "/" + n).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
  return r;
}

} // namespace toolrun
