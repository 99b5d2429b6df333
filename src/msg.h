// Messages to standard error, gathered into few writes, and the one way the process ends.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "report.h"

struct msgglobals {
  std::string *capture = nullptr; // tests: flushed bytes land here instead of on fd 2
  void (*onquit)(int) = nullptr;  // tests and fuzzers: called by quit() in place of exit()
  void (*atsignal)() = nullptr;   // async-signal-safe clean-up a fatal signal runs after flushing
  void (*atfailure)(const char *) = nullptr; // the edit's abort, for a failure found outside it
  volatile std::sig_atomic_t deferring = 0;  // a terminating signal is only noted, not acted on
  volatile std::sig_atomic_t caught = 0;     // the signal noted while deferring, or 0
  char outbuf[1 << 16];                      // what was said and not yet written
  volatile std::sig_atomic_t outlen = 0;     // bytes of outbuf committed; a signal writes these
  volatile std::sig_atomic_t holding = 0;    // a full buffer spills into heldback, not onto fd 2
  std::string heldback;                      // spilled bytes that come before outbuf's
  bool progress = false;                     // --progress, and standard error is a terminal
  bool progressshown = false;                // a progress line stands on the terminal
  int64_t progressnext = 0;                  // ms (monotonic) before which none is drawn
  int stdclosed = 0; // bit 1 << fd: standard stream fd was closed at start, now on /dev/null
};
extern msgglobals msgs;

// Every report, trace and error goes through say(); the bytes keep their order and reach fd 2 at
// the latest when the buffer fills, at flushsay(), at quit() and when a fatal signal arrives.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void sayraw(const char *s, size_t n);
void flushsay();

// Appends v in hex, zero-padded to at least digits digits, at p; returns the end. Hot listings
// format with these instead of printf.
char *puthex(char *p, uint64_t v, int digits, bool upper);
// Appends v in decimal, blank-padded to at least width characters.
char *putdec(char *p, int64_t v, int width);

// The value of each byte as a hexadecimal digit, 16 for any other byte: hot parsers read digits
// by it.
struct hextable {
  unsigned char v[256];
  constexpr hextable() : v() {
    for (int c = 0; c < 256; c++)
      v[c] = c >= '0' && c <= '9'   ? (unsigned char)(c - '0')
             : c >= 'a' && c <= 'f' ? (unsigned char)(c - 'a' + 10)
             : c >= 'A' && c <= 'F' ? (unsigned char)(c - 'A' + 10)
                                    : 16;
  }
};
inline constexpr hextable hexdigits;

// While held, a full buffer keeps its bytes back instead of writing them, so that what was said
// since a mark can be taken back; flushsay() and quit() still write everything.
void sayhold(bool on);
size_t saymark();
void sayrewind(size_t mark);

// Writes all of s to standard output; false with errno when that failed.
bool writeout(const char *s, size_t n);

// With --progress on a terminal, draws "WHAT: DONE of TOTAL (P%)" (total < 0: unknown) in place
// on standard error, at most four times a second and only once the work has taken a quarter of a
// second; the line is erased before anything else is written.
void sayprogress(const char *what, int64_t done, int64_t total);
void eraseprogress();

// Prints what perror(name) would print: the name, ": " and the system's text for errno.
void sayerrno(const char *name);

// Exit statuses; a check ends with its mismatch count instead, at most ST_MAXCOUNT.
// A dry run ends with ST_OK when the patch applies (something would be written, nothing differs),
// ST_DONE when it is applied already (nothing would be written) and ST_NOAPPLY when a place holds
// neither value or a search sequence occurs nowhere; ST_FAIL on an error.
// --diff ends with ST_PARTIAL when its patch leaves part of the difference out.
enum : int {
  ST_OK = 0,
  ST_FAIL = 1,
  ST_DONE = 2,
  ST_PARTIAL = 2,
  ST_NOAPPLY = 3,
  ST_MAXCOUNT = 255
};

// Flushes and ends the process with status; the only exit of the tool.
[[noreturn]] void quit(int status);
// Reports the failure, which ends the run, and ends with ST_FAIL: the message of a failure of
// its own (ERR_RUN); of kind, naming name, and why where the message says so; "NAME: WHY" of the
// file name (ERR_FILE); what perror(name) would say of a file (ERR_FILE).
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalas(errkind kind, const char *name, const char *why, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatalfile(const char *name, const char *why);
[[noreturn]] void fatalerrno(const char *name);

// Says "Can't alloc memory", lets the edit under way undo itself through msgs.atfailure, and ends
// with ST_FAIL.
[[noreturn]] void outofmemory();

// Makes every signal whose default action ends the process write what is gathered, and run
// msgs.atsignal, before it ends the process; signals the caller ignores stay ignored.
void flushonsignals();
// Holds the asynchronous ones back (on) until released (off); one that came meanwhile then takes
// effect. The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT) are never held.
void holdsignals(bool on);

// While deferring, an asynchronous terminating signal is only noted in msgs.caught, for normal code
// to act on where it is safe to. Turned off, deferring leaves those signals blocked and returns the
// one noted, or unblocks them and returns 0 when none came.
int defersignals(bool on);
// Ends the process by sig from normal code: flushes, runs msgs.atsignal, and lets sig's default
// action take effect.
[[noreturn]] void endbysignal(int sig);
// read(2) of fd that waits with the terminating signals let in, so that a noted one ends the wait
// at once: -1 with EINTR then. EINTR from anything else is retried.
int64_t readorsignal(int fd, void *buf, size_t n);
