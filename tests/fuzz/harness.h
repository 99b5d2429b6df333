// What both fuzz targets share: fatal exits turned into exceptions, the gathered output, the
// invariant check and the state reset between inputs.
#pragma once

#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "edit/edit.h"
#include "msg.h"
#include "patch/patch.h"
#include "search/search.h"
#include "xio.h"

#include "../testutil.h"

namespace {

struct Quit {
  int status;
};

[[noreturn]] void throwquit(int status) {
  throw Quit{status};
}

std::string out; // everything said during one input

// A failed invariant shows what the tool said, then stops the fuzzer.
void check(bool ok) {
  if (ok) return;
  fprintf(stderr, "---- what the tool said ----\n%s---- end ----\n", out.c_str());
  __builtin_trap();
}

// Every process-wide setting back to its start; output gathered into out, exits thrown.
void reset() {
  flushsay();
  sayhold(false);
  resetstate();
  out.clear();
  msgs.capture = &out;
  msgs.onquit = throwquit;
}

} // namespace
