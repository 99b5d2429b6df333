// Messages to standard error, gathered into few writes, and the one way the process ends.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

struct msgglobals {
  std::string *capture = nullptr; // tests: flushed bytes land here instead of on fd 2
  void (*onquit)(int) = nullptr;  // tests and fuzzers: called by quit() in place of exit()
  void (*atsignal)() = nullptr;   // async-signal-safe clean-up a fatal signal runs after flushing
  char outbuf[1 << 16];           // what was said and not yet written
  volatile std::sig_atomic_t outlen = 0;  // bytes of outbuf committed; a signal writes these
  volatile std::sig_atomic_t holding = 0; // a full buffer spills into heldback, not onto fd 2
  std::string heldback;                   // spilled bytes that come before outbuf's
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

// While held, a full buffer keeps its bytes back instead of writing them, so that what was said
// since a mark can be taken back; flushsay() and quit() still write everything.
void sayhold(bool on);
size_t saymark();
void sayrewind(size_t mark);

// Prints what perror(name) would print: the name, ": " and the system's text for errno.
void sayerrno(const char *name);

// Exit statuses; a check ends with its mismatch count instead, at most ST_MAXCOUNT.
enum : int { ST_OK = 0, ST_FAIL = 1, ST_MAXCOUNT = 255 };

// Flushes and ends the process with status; the only exit of the tool.
[[noreturn]] void quit(int status);
// Says the message, or what perror(name) would, and ends with ST_FAIL.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalerrno(const char *name);

// Makes SIGINT, SIGTERM and SIGHUP write what is gathered, and run msgs.atsignal, before they end
// the process.
void flushonsignals();
// Holds those signals back (on) until released (off); one that came meanwhile then takes effect.
void holdsignals(bool on);
