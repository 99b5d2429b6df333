// The one way the tests run a program in a child process: the built tool for the end-to-end and
// crash-safety tests, in a folder of their own or in a fresh one made for the run, and the shell,
// Python and system tools they need besides.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "testutil.h"

extern char **environ;

namespace runner {

// Where an output stream of the child goes.
enum class Sink {
  Capture, // a pipe, read into the result
  Null,    // /dev/null
  Unread,  // a pipe whose reading end is closed before the program starts
};

struct Command {
  Command() = default;
  // The built tool with these words after its name, ended by SIGALRM should it hang for a minute;
  // in a fresh folder of the given files when there are any.
  explicit Command(const std::vector<std::string> &args) : alarm(60) {
    argv.insert(argv.end(), args.begin(), args.end());
  }
  Command(const std::vector<std::string> &args, const Files &files) : Command(args) {
    fresh = files;
  }

  std::string program = OCTAMEND_BIN; // run as execvpe does: a name without a slash is on PATH
  std::vector<std::string> argv = {"octamend"}; // argv[0] included
  std::string dir;                              // the working folder; empty for the tests' own
  // A fresh folder holding these files, made by run() as the working folder in place of `dir`
  // and removed after the run, which gives back in Result::files all it then holds.
  std::optional<Files> fresh;
  // Further setup of the fresh folder before the program starts; false leaves it unstarted.
  std::function<bool(const std::string &dir)> prepare;
  // A look at the fresh folder after the run in place of Result::files, for what bytes alone do
  // not show (modes, links) or what is too large to read whole (sparse files of gigabytes).
  std::function<void(const std::string &dir)> inspect;
  // NAME=value entries that replace or join the tests' environment; POSIXLY_CORRECT is always
  // left out, since the tests expect GNU option parsing.
  std::vector<std::string> env;
  std::optional<std::string> input; // standard input through a pipe; /dev/null otherwise
  Sink out = Sink::Capture, err = Sink::Capture;
  std::optional<mode_t> umask;
  std::optional<rlim_t> fsizelimit; // RLIMIT_FSIZE
  bool xfszignored = true;          // with a size limit: SIGXFSZ ignored before the program starts
  std::optional<uid_t> user;        // when the tests are root: run as this user, and its group
  unsigned alarm = 0;               // seconds until SIGALRM ends a hanging program; 0 for never
  int idlesecs = 0;         // seconds without output after which the child is killed; 0 for never
  std::vector<int> closed;  // descriptors closed just before the program starts, such as 0 or 2
  std::vector<int> ignored; // signals the program starts with ignored, as under nohup
  std::vector<std::pair<int, rlim_t>> rlimits; // setrlimit(resource, value), soft and hard
};

// What the child said and how it ended.
struct Result {
  bool exited = false; // a normal exit
  int status = -1;     // its status, or -1
  int signal = 0;      // the signal that ended it, or 0
  std::string out, err;
  Files files;              // the fresh folder's files after the run
  bool hung = false;        // killed after idlesecs without output
  bool userrefused = false; // the switch to Command::user failed: the program never ran
};

// Said by a child that cannot become the requested user, which then exits with status 125.
inline const char kCannotDrop[] = "runner: cannot become an ordinary user\n";

// A started child. Its standard input, when a pipe, stays open until finish() feeds it; finish()
// then gathers the output until both streams close and reaps the child. A child that is not
// finished is killed when the object goes.
class Child {
public:
  pid_t pid = -1;

  explicit Child(const Command &c) : input(c.input ? *c.input : "") {
    // An input the program never reads must not end the tests.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++)
      if (strncmp(*e, "POSIXLY_CORRECT=", 16) != 0 && !replaced(c.env, *e)) envs.push_back(*e);
    envs.insert(envs.end(), c.env.begin(), c.env.end());
    std::vector<std::string> words = c.argv;
    std::vector<char *> envp, argv;
    for (std::string &kv : envs) envp.push_back(&kv[0]);
    envp.push_back(nullptr);
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (c.input) {
      if (pipe(in) != 0) abort();
      fcntl(in[1], F_SETFL, O_NONBLOCK);
    } else {
      in[0] = open("/dev/null", O_RDONLY);
    }
    openstream(c.out, out);
    openstream(c.err, err);

    pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
        if (fd > 2) close(fd);
      if (!c.dir.empty() && chdir(c.dir.c_str()) != 0) _exit(126);
      if (c.umask) ::umask(*c.umask);
      signal(SIGPIPE, SIG_DFL); // whether a closed pipe ends the run is the program's own business
      if (c.fsizelimit) {
        rlimit lim{*c.fsizelimit, *c.fsizelimit};
        signal(SIGXFSZ, c.xfszignored ? SIG_IGN : SIG_DFL);
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
      }
      if (c.user && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(*c.user) != 0 || setuid(*c.user) != 0)) {
        if (write(2, kCannotDrop, sizeof kCannotDrop - 1) < 0) _exit(125);
        _exit(125);
      }
      if (c.alarm) ::alarm(c.alarm);
      for (int sig : c.ignored) signal(sig, SIG_IGN);
      for (auto [resource, value] : c.rlimits) {
        rlimit lim{value, value};
        if (setrlimit(resource, &lim) != 0) _exit(126);
      }
      for (int fd : c.closed) close(fd);
      execvpe(c.program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    for (int fd : {in[0], out[1], err[1]})
      if (fd >= 0) close(fd);
    infd = in[1];
    outfd = out[0];
    errfd = err[0];
    idlesecs = c.idlesecs;
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    for (int fd : {infd, outfd, errfd})
      if (fd >= 0) close(fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      reap();
    }
  }

  // Writes bytes to a standard input that is a pipe (Command::input set), before finish().
  bool send(const std::string &bytes) {
    size_t done = 0;
    while (infd >= 0 && done < bytes.size()) {
      ssize_t w = write(infd, bytes.data() + done, bytes.size() - done);
      if (w > 0) done += (size_t)w;
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    return done == bytes.size();
  }

  // Reads standard error until it holds at least n bytes or closes; what was read so far.
  const std::string &readerr(size_t n) {
    while (r.err.size() < n && errfd >= 0) drain(errfd, r.err);
    return r.err;
  }

  Result finish() {
    size_t fed = 0;
    if (infd >= 0 && input.empty()) closefd(infd);
    while (outfd >= 0 || errfd >= 0) {
      pollfd p[3] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}, {infd, POLLOUT, 0}};
      int ready = poll(p, 3, idlesecs ? idlesecs * 1000 : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) { // a program that hangs fails instead of stopping the suite
        r.hung = true;
        kill(pid, SIGKILL);
        break;
      }
      if (ready < 0) break;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) drain(outfd, r.out);
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) drain(errfd, r.err);
      if (p[2].revents & (POLLOUT | POLLHUP | POLLERR)) {
        ssize_t w = write(infd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += (size_t)w;
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) closefd(infd);
      }
    }
    for (int *fd : {&infd, &outfd, &errfd})
      if (*fd >= 0) closefd(*fd);
    int ws = reap();
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : -1;
    r.signal = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    r.userrefused = r.status == 125 && r.err == kCannotDrop;
    return r;
  }

private:
  std::string input;
  int infd = -1, outfd = -1, errfd = -1;
  int idlesecs = 0;
  Result r;

  static bool replaced(const std::vector<std::string> &env, const char *kv) {
    const char *eq = strchr(kv, '=');
    size_t len = eq ? (size_t)(eq - kv) + 1 : strlen(kv);
    for (const std::string &e : env)
      if (e.compare(0, len, kv, len) == 0) return true;
    return false;
  }
  static void openstream(Sink s, int fds[2]) {
    if (s == Sink::Null) {
      fds[1] = open("/dev/null", O_WRONLY);
      return;
    }
    if (pipe(fds) != 0) abort();
    if (s == Sink::Unread) {
      close(fds[0]);
      fds[0] = -1;
    }
  }
  static void closefd(int &fd) {
    close(fd);
    fd = -1;
  }
  // One read into the string; the descriptor is closed at its end or on an error.
  static void drain(int &fd, std::string &into) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
      into.append(buf, (size_t)n);
    else if (n == 0 || errno != EINTR)
      closefd(fd);
  }
  int reap() {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return ws;
  }
};

// Runs the command to its end, in a fresh folder when it asks for one. A program left unstarted
// by Command::prepare gives a result that did not exit.
inline Result run(const Command &c) {
  if (!c.fresh) return Child(c).finish();
  Folder folder(*c.fresh);
  if (c.prepare && !c.prepare(folder.dir)) return Result{};
  Command in = c;
  in.dir = folder.dir;
  Result r = Child(in).finish();
  if (c.inspect)
    c.inspect(folder.dir);
  else
    r.files = folder.files();
  return r;
}

} // namespace runner
