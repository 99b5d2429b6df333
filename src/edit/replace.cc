// The replace and restore pass.
#include "edit/edit.h"
#include "msg.h"

// Replacing is not built yet; a replace run says so and fails rather than pretend to succeed.
int replacefile(const char *path) {
  say("Replace and restore are not available in this version: %s was not changed\n", path);
  return 1;
}
