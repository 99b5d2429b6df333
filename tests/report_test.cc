// The reporters: what a failure's kind makes of it in JSON, whatever its message says, and the
// runs made for standard output when it cannot take them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "runner.h"
#include "testutil.h"

namespace {

// The JSON lines the reporter has gathered and not yet written.
std::string gathered() {
  return std::string(js.out.data(), js.len);
}

// A message reworded, or in another language, keeps its kind: the kind is a field of the failure.
TEST(Report, JsonErrorKindComesFromTheFailureNotItsWords) {
  struct KindCase {
    errkind kind;
    const char *name, *why, *text, *json;
  };
  const KindCase cases[] = {
      {ERR_FILE, "x.bin", "wird schon benutzt", "x.bin: wird schon benutzt\n",
       R"j({"type":"error","what":"file","file":"x.bin","why":"wird schon benutzt","message":"x.bin: wird schon benutzt"})j"},
      {ERR_FORMAT, "0 zz ->", nullptr, "Bad patch (0 zz ->)\n",
       R"j({"type":"error","what":"format","word":"0 zz ->","message":"Bad patch (0 zz ->)"})j"},
      {ERR_MEMORY, nullptr, nullptr, "Out of memory\n",
       R"j({"type":"error","what":"memory","message":"Out of memory"})j"},
      {ERR_PATCHFILE, "p.pat", "cannot be read", "no such patch file p.pat\n",
       R"j({"type":"error","what":"patch-file","file":"p.pat","why":"cannot be read","message":"no such patch file p.pat"})j"},
      {ERR_RUN, nullptr, nullptr, "in use by another run\n",
       R"j({"type":"error","what":"run","message":"in use by another run"})j"},
  };
  for (const KindCase &c : cases) {
    resetstate();
    jsonstart();
    failure f;
    f.kind = c.kind;
    f.name = c.name;
    f.why = c.why;
    f.text = c.text;
    std::string line = c.text;
    line.pop_back();
    f.line = line.c_str();
    Captured said;
    rep.sink->fatal(f);
    EXPECT_EQ(std::string(c.json) + "\n", gathered()) << c.text;
    EXPECT_EQ(c.text, said.get());
  }
  resetstate();
}

// The edit's own I/O failures are objects of their kind; the work copy's and the rollback's own
// troubles are said on standard error only.
TEST(Report, JsonIoErrorsOfTheEditOnly) {
  resetstate();
  jsonstart();
  Captured said;
  for (errkind k : {ERR_SYNC, ERR_COPY, ERR_PUTBACK, ERR_RENAME}) {
    failure f;
    f.kind = k;
    f.name = "t.bin";
    f.text = "said\n";
    rep.sink->error(f);
  }
  EXPECT_EQ(R"j({"type":"error","what":"sync","file":"t.bin"})j"
            "\n"
            R"j({"type":"error","what":"rename","file":"t.bin"})j"
            "\n",
            gathered());
  EXPECT_EQ("said\nsaid\nsaid\nsaid\n", said.get());
  resetstate();
}

} // namespace

namespace {

// A run whose product is standard output fails, and says so, where standard output is closed or
// cannot take it: the caller would otherwise take an empty answer for a whole one.
TEST(Report, ClosedOrFailingStandardOutputFailsTheRunsMadeForIt) {
  char tmpl[] = "/tmp/octamend-report-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  spit(dir + "/j.bin", "MZ");
  const std::vector<std::vector<std::string>> runs = {
      {"--help"}, {"--version"}, {"--json", "-e", "0 4d ->", "j.bin"}};
  for (const auto &args : runs) {
    for (bool closed : {true, false}) {
      runner::Command c;
      c.dir = dir;
      std::string line = std::string(OCTAMEND_BIN);
      for (const std::string &a : args) line += " '" + a + "'";
      c.program = "sh";
      c.argv = {"sh", "-c", line + (closed ? " >&-" : " >/dev/full")};
      runner::Result r = runner::run(c);
      std::string why = closed ? "Bad file descriptor" : "No space left on device";
      EXPECT_EQ(1, r.status) << line << closed;
      EXPECT_NE(std::string::npos, r.err.find("standard output: " + why + "\n")) << r.err;
      // Said once, and a check with nowhere to report to checks nothing.
      EXPECT_EQ(r.err.find("standard output"), r.err.rfind("standard output")) << r.err;
      if (closed) {
        EXPECT_EQ(std::string::npos, r.err.find("[OK]")) << r.err;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

} // namespace
