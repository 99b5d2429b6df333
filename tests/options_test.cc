// The shell completions and the documents against the option table: bash, zsh and fish, each in
// its own shell, offer every option the table lists and complete each option's argument as its
// kind asks; the README and the manual page describe every option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "runner.h"

namespace {

using Words = std::set<std::string>;

// The rows --help and the completions offer: all but the exact aliases kept for old spellings.
std::vector<optrow> listedrows() {
  std::vector<optrow> v;
  optiontable t = optionrows();
  for (size_t i = 0; i < t.count; i++)
    if (t.rows[i].help) v.push_back(t.rows[i]);
  return v;
}

// Each way of writing the option: "-r" and "--patch-file".
std::vector<std::string> spellings(const optrow &o) {
  std::vector<std::string> v;
  if (o.letter <= 255) v.push_back(std::string("-") + (char)o.letter);
  if (o.name) v.push_back(std::string("--") + o.name);
  return v;
}

bool installed(const std::string &program) {
  return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

std::vector<std::string> blanksplit(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// A fresh folder holding one file, sample.bin, for the file name completions; removed at the end.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/octamend-complete-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
    std::ofstream(path + "/sample.bin") << "MZ";
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

// One shell's completion of octamend: the words it offers for a command line typed up to the
// cursor.
class Completer {
public:
  virtual ~Completer() = default;
  virtual Words offered(const std::string &line) = 0;
};

runner::Result runin(const std::string &dir, std::vector<std::string> argv) {
  runner::Command c;
  c.program = argv[0];
  c.argv = std::move(argv);
  c.dir = dir;
  c.alarm = 30;
  return runner::run(c);
}

// bash: the completion file sourced, COMP_WORDS set from the line's words and _octamend called.
class Bash : public Completer {
  std::string dir;

public:
  explicit Bash(const std::string &d) : dir(d) {}
  Words offered(const std::string &line) override {
    const char *script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                         "_octamend; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> argv = {
        "bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION_DIR "/octamend.bash"};
    for (const std::string &w : blanksplit(line)) argv.push_back(w);
    if (line.back() == ' ') argv.push_back("");
    runner::Result r = runin(dir, argv);
    EXPECT_EQ(0, r.status) << line << ": " << r.err;
    Words w;
    for (const std::string &l : lines(r.out))
      if (!l.empty()) w.insert(l);
    return w;
  }
};

// fish: its own completion query, without any configuration.
class Fish : public Completer {
  std::string dir;

public:
  explicit Fish(const std::string &d) : dir(d) {}
  Words offered(const std::string &line) override {
    runner::Result r =
        runin(dir, {"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                    COMPLETION_DIR "/octamend.fish", line});
    EXPECT_EQ(0, r.status) << line << ": " << r.err;
    Words w;
    for (const std::string &l : lines(r.out)) w.insert(l.substr(0, l.find('\t')));
    return w;
  }
};

// zsh: an interactive zsh in a tmux pane. The line is typed with a Tab after it and then a marker
// word; once the marker shows, the completion has run, and the pane holds the completed line and,
// below it, any listing of the matches.
class Zsh : public Completer {
  std::string socket = "octamend-zsh-" + std::to_string(getpid());
  int queries = 0;

  runner::Result tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-L", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return runin("", argv);
  }
  // Polls the pane for up to ten seconds until one of its lines satisfies done.
  template <class F>
  std::vector<std::string> waitfor(F done) {
    std::vector<std::string> pane;
    for (int i = 0; i < 200; i++) {
      pane = lines(tmux({"capture-pane", "-p", "-t", "z"}).out);
      for (const std::string &l : pane)
        if (done(l)) return pane;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "zsh pane never showed what was awaited";
    return pane;
  }

public:
  explicit Zsh(const std::string &dir) {
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    runner::Result r = tmux({"new-session", "-d", "-s", "z", "-c", dir, "-x", "200", "-y", "100",
                             "env -i HOME=" + dir + " TERM=screen PATH=" + path + " zsh -f"});
    EXPECT_EQ(0, r.status) << r.err;
    tmux({"send-keys", "-t", "z",
          "PS1='> '; LISTMAX=10000; fpath=(" COMPLETION_DIR
          " $fpath); autoload -U compinit; compinit -u -D; clear",
          "Enter"});
    // The pane drops the prompt's trailing blank.
    waitfor([](const std::string &l) { return l == ">"; });
  }
  ~Zsh() override { tmux({"kill-server"}); }

  Words offered(const std::string &line) override {
    std::string marker = "#q" + std::to_string(++queries);
    tmux({"send-keys", "-t", "z", "C-l", "C-u", line, "Tab", " " + marker});
    std::vector<std::string> pane = waitfor([&](const std::string &l) {
      return l.rfind("> ", 0) == 0 && l.size() >= marker.size() &&
             l.compare(l.size() - marker.size(), marker.size(), marker) == 0;
    });
    Words w;
    size_t at = 0;
    while (at < pane.size() && pane[at].rfind("> ", 0) != 0) at++;
    if (at == pane.size()) return w;
    // The word before the cursor, when the completion changed it; then the matches listed, each
    // line's names standing before its " -- " description.
    std::vector<std::string> typed = blanksplit(line), now = blanksplit(pane[at].substr(2));
    now.pop_back();
    if (now.size() > 1 && now != typed) w.insert(now.back());
    for (size_t i = at + 1; i < pane.size(); i++)
      for (const std::string &name : blanksplit(pane[i].substr(0, pane[i].find(" -- "))))
        w.insert(name);
    return w;
  }
};

std::string readfile(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names the README's options table gives in the first cell of its rows: `-e TEXT`,
// `--debug[=MASK]`.
Words readmenames() {
  std::string text = readfile(README_PATH);
  size_t from = text.find("\n## Options\n"), to = text.find("\n## ", from + 1);
  Words w;
  for (const std::string &l : lines(text.substr(from, to - from))) {
    if (l.rfind("| `", 0) != 0) continue;
    std::string cell = l.substr(0, l.find(" | "));
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      size_t end = cell.find('`', at + 1);
      std::string code = cell.substr(at + 1, end - at - 1);
      w.insert(code.substr(0, code.find_first_of(" [")));
      at = end;
    }
  }
  return w;
}

// The names the manual page's tagged list items give: each word after "Fl", as in
// ".It Fl e Ar patchtext , Fl \\-expr Ns = Ns Ar patchtext".
Words manualnames() {
  std::string path = std::filesystem::path(README_PATH).parent_path() / "doc" / "octamend.1";
  Words w;
  for (const std::string &l : lines(readfile(path))) {
    if (l.rfind(".It ", 0) != 0) continue;
    std::vector<std::string> words = blanksplit(l);
    for (size_t i = 1; i + 1 < words.size(); i++) {
      if (words[i] != "Fl") continue;
      std::string name = words[i + 1];
      for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.erase(at, 1);
      w.insert("-" + name);
    }
  }
  return w;
}

// The README's options table and the manual page describe every option of the table.
TEST(Docs, ReadmeAndManualDescribeEveryOption) {
  Words readme = readmenames(), manual = manualnames();
  ASSERT_FALSE(readme.empty());
  ASSERT_FALSE(manual.empty());
  for (const optrow &o : listedrows())
    for (const std::string &s : spellings(o)) {
      EXPECT_EQ(1u, readme.count(s)) << s << " is not in the README's options table";
      EXPECT_EQ(1u, manual.count(s)) << s << " is not in the manual page's option list";
    }
}

class Completion : public testing::TestWithParam<const char *> {
protected:
  Folder folder;
  std::unique_ptr<Completer> shell;

  void SetUp() override {
    std::string name = GetParam();
    if (!installed(name)) GTEST_SKIP() << name << " is not installed";
    if (name == "zsh" && !installed("tmux"))
      GTEST_SKIP() << "zsh is completed in tmux: not installed";
    ASSERT_FALSE(folder.path.empty());
    if (name == "bash") shell = std::make_unique<Bash>(folder.path);
    if (name == "fish") shell = std::make_unique<Fish>(folder.path);
    if (name == "zsh") shell = std::make_unique<Zsh>(folder.path);
  }
};

// After "-" and "--" the completion offers every short letter and every long name of the table.
TEST_P(Completion, OffersEveryOptionOfTheTable) {
  Words all = shell->offered("octamend -"), longs = shell->offered("octamend --");
  all.insert(longs.begin(), longs.end());
  for (const optrow &o : listedrows())
    for (const std::string &s : spellings(o)) EXPECT_EQ(1u, all.count(s)) << s;
}

// After an option that takes a word, a file name where it is a file and nothing where it is a
// free text or a count; also for "--name=" in the same word.
TEST_P(Completion, CompletesEachOptionArgumentByItsKind) {
  for (const optrow &o : listedrows()) {
    if (o.kind != OA_TEXT && o.kind != OA_FILE && o.kind != OA_NUMBER) continue;
    bool file = o.kind == OA_FILE;
    for (const std::string &s : spellings(o)) {
      EXPECT_EQ(file ? Words{"sample.bin"} : Words{}, shell->offered("octamend " + s + " sa")) << s;
      if (s[1] != '-') continue;
      EXPECT_EQ(file ? Words{s + "=sample.bin"} : Words{}, shell->offered("octamend " + s + "=sa"))
          << s;
    }
  }
}

// --diff takes the names of its two files.
TEST_P(Completion, DiffCompletesItsFiles) {
  EXPECT_EQ(Words{"sample.bin"}, shell->offered("octamend --diff sa"));
  EXPECT_EQ(Words{"sample.bin"}, shell->offered("octamend --diff --gap 8 sample.bin sa"));
}

// --import takes the names of its two files, --format one of its formats.
TEST_P(Completion, ImportAndFormatComplete) {
  EXPECT_EQ(Words{"sample.bin"}, shell->offered("octamend --import sa"));
  EXPECT_EQ(Words{"sample.bin"}, shell->offered("octamend --import p.ips sa"));
  EXPECT_EQ((Words{"text", "ips", "bps"}), shell->offered("octamend --diff --format "));
  EXPECT_EQ(Words{"bps"}, shell->offered("octamend --diff --format b"));
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, testing::Values("bash", "zsh", "fish"),
                         [](const testing::TestParamInfo<const char *> &i) { return i.param; });

} // namespace
