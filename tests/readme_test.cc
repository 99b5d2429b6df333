// Keeps the README honest: every command it shows after a "$ " prompt is run with the built tool,
// in order, and must print exactly the lines shown under it on standard error and nothing on
// standard output. Each section (a heading of any level) starts in a fresh folder holding copies
// of the files of examples/. What is typed at the prompt stands after its "? " and is fed to
// standard input; "$ echo $?" states the exit status of the command before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runner.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string prompt = "Replace OK (y/n/a) ? ";

struct Command {
  int line;          // in README.md, for the failure report
  std::string text;  // the shell command
  std::string input; // the answers, a line each
  std::string err;   // standard error as the tool writes it (no echoed answers)
  int status = -1;   // stated by a following "$ echo $?", or -1
};

struct Section {
  std::string title;
  std::vector<Command> commands;
};

// The commands of each section. Outside code fences only headings matter; inside, a "$ " line
// starts a command and the lines up to the next one or the fence's end are its output.
std::vector<Section> readsections(const std::string &path) {
  std::istringstream in(slurp(path));
  std::vector<Section> sections(1);
  std::string line;
  bool fenced = false;
  Command *cmd = nullptr;
  for (int n = 1; std::getline(in, line); n++) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      cmd = nullptr;
    } else if (!fenced) {
      if (line.rfind("#", 0) == 0) sections.push_back({line, {}});
    } else if (line == "$ echo $?") {
      if (!cmd) {
        ADD_FAILURE() << "README.md:" << n << ": the status of no command";
        continue;
      }
      if (!std::getline(in, line)) break;
      n++;
      cmd->status = std::atoi(line.c_str());
      cmd = nullptr;
    } else if (line.rfind("$ ", 0) == 0) {
      sections.back().commands.push_back({n, line.substr(2), "", ""});
      cmd = &sections.back().commands.back();
    } else if (cmd) {
      size_t at = line.find(prompt);
      if (at == std::string::npos) {
        cmd->err += line + "\n";
      } else {
        // The answer's echo ends the prompt's line on a terminal; the tool writes no line end.
        cmd->err += line.substr(0, at + prompt.size());
        cmd->input += line.substr(at + prompt.size()) + "\n";
      }
    }
  }
  return sections;
}

// Runs the command through /bin/sh in the folder, with the built tool first on PATH.
runner::Result run(const Command &c, const fs::path &dir) {
  runner::Command cmd;
  cmd.program = "/bin/sh";
  cmd.argv = {"sh", "-c", c.text};
  cmd.dir = dir.string();
  cmd.env = {"PATH=" + fs::path(OCTAMEND_BIN).parent_path().string() + ":/usr/bin:/bin"};
  // The answers are a few bytes; a tool that has ended without reading them must not end the test.
  cmd.input = c.input;
  cmd.idlesecs = 20; // a command that hangs fails instead of stopping the suite
  return runner::run(cmd);
}

// The files of examples/, which every section starts with.
Files examples() {
  Files files;
  for (const fs::directory_entry &e : fs::directory_iterator(EXAMPLES_DIR))
    if (e.is_regular_file()) files[e.path().filename()] = slurp(e.path());
  return files;
}

TEST(Readme, CommandsPrintWhatTheReadmeShows) {
  std::vector<Section> sections = readsections(README_PATH);
  const Files copies = examples();
  int answered = 0, stated = 0, tour = 0, cookbook = 0;
  bool incookbook = false;
  for (const Section &s : sections) {
    if (s.title.rfind("## ", 0) == 0) incookbook = s.title == "## Cookbook";
    if (s.title == "## A short tour") tour += (int)s.commands.size();
    if (incookbook) cookbook += (int)s.commands.size();
    if (s.commands.empty()) continue;
    Folder folder(copies);
    for (const Command &c : s.commands) {
      SCOPED_TRACE("README.md:" + std::to_string(c.line) + ": $ " + c.text);
      answered += !c.input.empty();
      stated += c.status >= 0;
      runner::Result got = run(c, folder.dir);
      if (got.hung) ADD_FAILURE() << "no output for 20 s: killed";
      const std::string &shown = c.err;
      EXPECT_EQ(got.err, shown);
      EXPECT_EQ(got.out, "") << "standard output stays empty";
      if (c.status >= 0) {
        EXPECT_EQ(got.status, c.status);
      }
    }
  }
  // The guide's examples are there and the reading above found their answers and statuses.
  EXPECT_GT(tour, 0);
  EXPECT_GT(cookbook, 0);
  EXPECT_GT(answered, 0);
  EXPECT_GT(stated, 0);
}

// The JSON gate of the README's Makefile rule: what stands after the edit's pipe.
std::string makefilegate() {
  std::istringstream in(slurp(README_PATH));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\toctamend --json -f", 0) != 0) continue;
    size_t at = line.find("| jq");
    if (at != std::string::npos) return line.substr(at + 2);
  }
  return "";
}

// The gate passes a finished edit, and fails one killed before its summary: the stand-ins run the
// tool and keep everything but the summary, or say nothing, and die by SIGKILL as an edit killed
// then would.
TEST(Readme, MakefileGateNeedsTheSummary) {
  std::string gate = makefilegate();
  ASSERT_NE("", gate) << "no jq gate in the README's Makefile rule";
  Folder folder(examples());
  ASSERT_FALSE(folder.dir.empty());
  spit(folder.dir + "/killed", "octamend \"$@\" | grep -v '\"type\":\"summary\"'\nkill -9 $$\n");
  spit(folder.dir + "/killedfirst", "kill -9 $$\n");
  struct {
    std::string edit;
    int status;
  } cases[] = {
      {"sh ./killed --json -f -r fix.pat sample.bin", 1},
      // Killed before it said anything: jq -e on no input at all exits 0 on some versions.
      {"sh ./killedfirst --json -f -r fix.pat sample.bin", 1},
      {"octamend --json -f -r fix.pat sample.bin", 0},
      {"octamend --json -f -e '0 ff -> 00' sample.bin", 1},
  };
  for (const auto &c : cases) {
    Command cmd{0, c.edit + " 2>/dev/null | " + gate, "", "", -1};
    runner::Result got = run(cmd, folder.dir);
    EXPECT_EQ(c.status, got.status) << cmd.text;
  }
}

} // namespace
