// Gathered standard-error output, perror-style reports and the process exit.
#include "msg.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

msgglobals msgs;

static char outbuf[1 << 16];
static volatile std::sig_atomic_t outlen; // bytes of outbuf committed; a signal writes these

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

static void emit(const char *s, size_t n) {
  if (msgs.capture)
    msgs.capture->append(s, n);
  else
    writeall(s, n);
}

// The signals that flush are blocked while the buffer is written, so a signal never writes the
// same bytes a second time.
static sigset_t flushsigs() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void flushsay() {
  if (outlen == 0) return;
  sigset_t set = flushsigs(), old;
  sigprocmask(SIG_BLOCK, &set, &old);
  emit(outbuf, (size_t)outlen);
  outlen = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void sayraw(const char *s, size_t n) {
  if (n > sizeof outbuf - (size_t)outlen) {
    flushsay();
    if (n > sizeof outbuf) {
      emit(s, n);
      return;
    }
  }
  memcpy(outbuf + outlen, s, n);
  outlen = outlen + (int)n;
}

static void vsay(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  size_t room = sizeof outbuf - (size_t)outlen;
  // Formatting writes past the committed bytes only, so a signal meanwhile sees none of it.
  int n = vsnprintf(outbuf + outlen, room, fmt, ap);
  if (n >= 0 && (size_t)n < room) {
    outlen = outlen + n;
  } else if (n >= 0) {
    flushsay();
    if ((size_t)n < sizeof outbuf) {
      vsnprintf(outbuf, sizeof outbuf, fmt, again);
      outlen = n;
    } else {
      std::string big((size_t)n + 1, '\0');
      vsnprintf(&big[0], big.size(), fmt, again);
      emit(big.data(), (size_t)n);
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

void quit(int status) {
  flushsay();
  if (msgs.onquit) msgs.onquit(status);
  exit(status);
}

void fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(fmt, ap);
  va_end(ap);
  quit(1);
}

static void onsignal(int sig) {
  writeall(outbuf, (size_t)outlen);
  outlen = 0;
  if (msgs.atsignal) msgs.atsignal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void holdsignals(bool on) {
  sigset_t set = flushsigs();
  sigprocmask(on ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void flushonsignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onsignal;
  sa.sa_mask = flushsigs();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal that the caller ignores stays ignored, as a shell's nohup expects.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}
