// Gathered standard-error output, perror-style reports and the process exit.
#include "msg.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

msgglobals msgs;

// Writes all of s to fd 2; errors are dropped, since there is nowhere left to report them.
static void writeall(const char *s, size_t n) {
  while (n > 0) {
    ssize_t w = write(2, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= (size_t)w;
  }
}

bool writeout(const char *s, size_t n) {
  eraseprogress();
  while (n > 0) {
    ssize_t w = write(1, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    s += w;
    n -= (size_t)w;
  }
  return true;
}

static void emit(const char *s, size_t n) {
  eraseprogress();
  if (msgs.capture)
    msgs.capture->append(s, n);
  else
    writeall(s, n);
}

// The faults a signal can report: a handler that returned would run into them again, so they are
// never deferred nor held, and abort() must end the process whatever the handler does.
static bool isfault(int sig) {
  switch (sig) {
  case SIGSEGV:
  case SIGBUS:
  case SIGILL:
  case SIGFPE:
  case SIGTRAP:
  case SIGSYS:
  case SIGABRT:
    return true;
  }
  return false;
}

// Every signal whose default action ends the process, except SIGPIPE and SIGXFSZ, which the tool
// ignores so that a failed write is handled like any other, and SIGKILL, which cannot be caught.
static const int classicsigs[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

static bool isterminating(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return true;
  for (int s : classicsigs)
    if (s == sig) return true;
  return false;
}

// The asynchronous terminating signals: blocked while the buffer is written, so a signal never
// writes the same bytes a second time, and while names move or a rollback runs.
static sigset_t asyncsigs() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; sig++)
    if (isterminating(sig) && !isfault(sig)) sigaddset(&set, sig);
  return set;
}

void flushsay() {
  if (msgs.outlen == 0 && msgs.heldback.empty()) return;
  sigset_t set = asyncsigs(), old;
  sigprocmask(SIG_BLOCK, &set, &old);
  if (!msgs.heldback.empty()) emit(msgs.heldback.data(), msgs.heldback.size());
  msgs.heldback.clear();
  emit(msgs.outbuf, (size_t)msgs.outlen);
  msgs.outlen = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Makes room in msgs.outbuf: writes it out, or keeps it back while output is held.
static void spill() {
  if (!msgs.holding) return flushsay();
  msgs.heldback.append(msgs.outbuf, (size_t)msgs.outlen);
  msgs.outlen = 0;
}

// Released, what was held back goes out at once; what still fits the buffer waits there.
void sayhold(bool on) {
  msgs.holding = on;
  if (!on && !msgs.heldback.empty()) flushsay();
}

size_t saymark() {
  return msgs.heldback.size() + (size_t)msgs.outlen;
}

void sayrewind(size_t mark) {
  if (mark >= msgs.heldback.size()) {
    if (mark - msgs.heldback.size() < (size_t)msgs.outlen)
      msgs.outlen = (int)(mark - msgs.heldback.size());
    return;
  }
  msgs.heldback.resize(mark);
  msgs.outlen = 0;
}

// Every report line shows a few of these, so the digits are written in place, last first, with
// the zeros of the padding falling out of the shifts.
char *puthex(char *p, uint64_t v, int digits, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int n = v ? (64 - __builtin_clzll(v) + 3) / 4 : 1;
  if (n < digits) n = digits;
  for (int i = n - 1; i >= 0; i--, v >>= 4) p[i] = set[v & 15];
  return p + n;
}

char *putdec(char *p, int64_t v, int width) {
  char tmp[24];
  int n = 0;
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  do tmp[n++] = (char)('0' + u % 10);
  while ((u /= 10) != 0);
  if (v < 0) tmp[n++] = '-';
  for (int pad = width - n; pad > 0; pad--) *p++ = ' ';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

void sayraw(const char *s, size_t n) {
  if (n > sizeof msgs.outbuf - (size_t)msgs.outlen) {
    spill();
    if (n > sizeof msgs.outbuf) {
      if (msgs.holding)
        msgs.heldback.append(s, n);
      else
        emit(s, n);
      return;
    }
  }
  memcpy(msgs.outbuf + msgs.outlen, s, n);
  msgs.outlen = msgs.outlen + (int)n;
}

static void vsay(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  size_t room = sizeof msgs.outbuf - (size_t)msgs.outlen;
  // Formatting writes past the committed bytes only, so a signal meanwhile sees none of it.
  int n = vsnprintf(msgs.outbuf + msgs.outlen, room, fmt, ap);
  if (n >= 0 && (size_t)n < room) {
    msgs.outlen = msgs.outlen + n;
  } else if (n >= 0) {
    spill();
    if ((size_t)n < sizeof msgs.outbuf) {
      vsnprintf(msgs.outbuf, sizeof msgs.outbuf, fmt, again);
      msgs.outlen = n;
    } else {
      std::string big((size_t)n + 1, '\0');
      vsnprintf(&big[0], big.size(), fmt, again);
      sayraw(big.data(), (size_t)n);
    }
  }
  va_end(again);
}

void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(fmt, ap);
  va_end(ap);
}

void sayerrno(const char *name) {
  const char *text = strerror(errno);
  if (name && *name)
    say("%s: %s\n", name, text);
  else
    say("%s\n", text);
}

void eraseprogress() {
  if (!msgs.progressshown) return;
  msgs.progressshown = false;
  writeall("\r\033[K", 4);
}

static int64_t monotonicms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A size in the unit that keeps it below 1024, with one decimal.
static void putsize(char *b, size_t n, int64_t v) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double d = (double)v;
  int u = 0;
  for (; d >= 1024 && u < 6; u++) d /= 1024;
  snprintf(b, n, u ? "%.1f %s" : "%.0f %s", d, units[u]);
}

void sayprogress(const char *what, int64_t done, int64_t total) {
  if (!msgs.progress) return;
  int64_t now = monotonicms();
  if (msgs.progressnext == 0) msgs.progressnext = now + 250;
  if (now < msgs.progressnext) return;
  msgs.progressnext = now + 250;
  char d[32], t[32], line[160];
  putsize(d, sizeof d, done);
  if (total >= 0) {
    putsize(t, sizeof t, total);
    int pct = total > 0 ? (int)(done * 100 / total) : 100;
    snprintf(line, sizeof line, "\r%s: %s of %s (%d%%)\033[K", what, d, t, pct);
  } else {
    snprintf(line, sizeof line, "\r%s: %s\033[K", what, d);
  }
  writeall(line, strlen(line));
  msgs.progressshown = true;
}

void quit(int status) {
  status = reportsummary(status);
  flushsay();
  eraseprogress();
  if (msgs.onquit) msgs.onquit(status);
  exit(status);
}

// The message formatted whole, however long.
static std::string vformat(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[1024];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  if (n >= (int)sizeof small) {
    text.assign((size_t)n + 1, '\0');
    vsnprintf(&text[0], text.size(), fmt, again);
    text.resize((size_t)n);
  } else if (n > 0) {
    text.assign(small, (size_t)n);
  }
  va_end(again);
  return text;
}

[[noreturn]] static void vfatal(failure f, const char *fmt, va_list ap) {
  std::string text = vformat(fmt, ap);
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  f.text = text.c_str();
  f.line = line.c_str();
  reportfatal(f);
  quit(ST_FAIL);
}

void fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfatal(failure{}, fmt, ap);
}

void fatalas(errkind kind, const char *name, const char *why, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  failure f;
  f.kind = kind;
  f.name = name;
  f.why = why;
  vfatal(f, fmt, ap);
}

void fatalfile(const char *name, const char *why) {
  fatalas(ERR_FILE, name, why, "%s: %s\n", name, why);
}

void fatalerrno(const char *name) {
  int err = errno;
  const char *text = strerror(err);
  if (name && *name) fatalas(ERR_FILE, name, text, "%s: %s\n", name, text);
  fatalas(ERR_FILE, name, text, "%s\n", text);
}

// Several threads may run out of memory at once, and saying so takes memory too. The first
// thread to get here says it and ends the run; any other waits for that end, so the message
// comes once. Running out again while the message is made (the new-handler calls this again)
// would recurse until the stack ran out: the message is then written as it stands.
void outofmemory() {
  static std::atomic<bool> taken{false}; // a thread is saying it and ending the run
  thread_local bool mine = false;        // this thread is that one
  thread_local bool saying = false;      // its message is being made
  static const char text[] = "Can't alloc memory\n";
  if (saying) {
    (void)!write(2, text, sizeof text - 1);
    _exit(ST_FAIL);
  }
  if (!mine && taken.exchange(true))
    for (;;) pause();
  mine = true;
  void (*undo)(const char *) = msgs.atfailure;
  // The undo may itself run out of memory; it then ends the run without a second try.
  msgs.atfailure = nullptr;
  if (undo) undo(text);
  saying = true;
  fatalas(ERR_MEMORY, nullptr, nullptr, "%s", text);
}

// Output held back belongs to work not yet done; a signal drops it with that work. While
// deferring, an asynchronous signal is only noted; normal code acts on it.
static void onsignal(int sig) {
  if (msgs.deferring && !isfault(sig)) {
    msgs.caught = sig;
    return;
  }
  if (!msgs.holding) writeall(msgs.outbuf, (size_t)msgs.outlen);
  msgs.outlen = 0;
  if (msgs.atsignal) msgs.atsignal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void holdsignals(bool on) {
  sigset_t set = asyncsigs();
  sigprocmask(on ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void flushonsignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onsignal;
  sa.sa_mask = asyncsigs();
  // Calls that a deferred signal interrupts go on where they stood.
  sa.sa_flags = SA_RESTART;
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old;
    if (!isterminating(sig)) continue;
    // A signal that the caller ignores stays ignored, as a shell's nohup expects.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

int defersignals(bool on) {
  if (on) {
    msgs.caught = 0;
    msgs.deferring = 1;
    return 0;
  }
  holdsignals(true);
  msgs.deferring = 0;
  int sig = msgs.caught;
  msgs.caught = 0;
  if (!sig) holdsignals(false);
  return sig;
}

void endbysignal(int sig) {
  holdsignals(true);
  flushsay();
  if (msgs.atsignal) msgs.atsignal();
  signal(sig, SIG_DFL);
  raise(sig);
  holdsignals(false);
  // Only a signal held back by the caller's mask gets here; the run must still not pass for done.
  quit(ST_FAIL);
}

int64_t readorsignal(int fd, void *buf, size_t n) {
  sigset_t set = asyncsigs(), old, during;
  sigprocmask(SIG_BLOCK, &set, &old);
  during = old;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(&set, sig)) sigdelset(&during, sig);
  pollfd p = {fd, POLLIN, 0};
  int64_t r = -1;
  int err = EINTR;
  // The signals come in only inside ppoll, so none can slip in between the look and the wait.
  while (!msgs.caught) {
    int ready = ppoll(&p, 1, nullptr, &during);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      err = errno;
      break;
    }
    do r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    err = errno;
    break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}
