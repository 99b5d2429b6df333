// Keeps the README honest: every command it shows after a "$ " prompt is run with the built tool,
// in order, and must print exactly the lines shown under it on standard error and nothing on
// standard output. Each section (a heading of any level) starts in a fresh folder holding copies
// of the files of examples/. What is typed at the prompt stands after its "? " and is fed to
// standard input; "$ echo $?" states the exit status of the command before it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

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
  std::ifstream in(path);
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

struct Outcome {
  int status = -1; // the exit status, or -1 for a run that did not exit normally
  std::string out, err;
};

// Runs the command through /bin/sh in the folder, with the built tool first on PATH.
Outcome run(const Command &c, const fs::path &dir) {
  Outcome o;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return o;
  std::string path = "PATH=" + fs::path(OCTAMEND_BIN).parent_path().string() + ":/usr/bin:/bin";
  std::vector<char *> envp;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "PATH=", 5) != 0 && strncmp(*e, "POSIXLY_CORRECT=", 16) != 0)
      envp.push_back(*e);
  envp.push_back(&path[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execle("/bin/sh", "sh", "-c", c.text.c_str(), (char *)nullptr, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The answers are a few bytes: the pipe takes them at once, and the tool reads what it asks for.
  // A tool that has ended without reading them must not end the test.
  if (!c.input.empty()) {
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(in[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
    signal(SIGPIPE, old);
  }
  close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    int ready = poll(fds, 2, 20000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) { // a command that hangs fails instead of stopping the suite
      ADD_FAILURE() << "no output for 20 s: killed";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (pollfd &f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  if (waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  return o;
}

// A fresh folder with copies of the example files, removed when the object goes.
struct Folder {
  fs::path dir;
  Folder() {
    std::string name = (fs::temp_directory_path() / "octamend-readme-XXXXXX").string();
    if (mkdtemp(&name[0])) dir = name;
    for (const fs::directory_entry &e : fs::directory_iterator(EXAMPLES_DIR))
      if (e.is_regular_file()) fs::copy_file(e.path(), dir / e.path().filename());
  }
  ~Folder() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

TEST(Readme, CommandsPrintWhatTheReadmeShows) {
  std::vector<Section> sections = readsections(README_PATH);
  int answered = 0, stated = 0, tour = 0, cookbook = 0;
  bool incookbook = false;
  for (const Section &s : sections) {
    if (s.title.rfind("## ", 0) == 0) incookbook = s.title == "## Cookbook";
    if (s.title == "## A short tour") tour += (int)s.commands.size();
    if (incookbook) cookbook += (int)s.commands.size();
    if (s.commands.empty()) continue;
    Folder folder;
    ASSERT_FALSE(folder.dir.empty());
    for (const Command &c : s.commands) {
      SCOPED_TRACE("README.md:" + std::to_string(c.line) + ": $ " + c.text);
      answered += !c.input.empty();
      stated += c.status >= 0;
      Outcome got = run(c, folder.dir);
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

} // namespace
