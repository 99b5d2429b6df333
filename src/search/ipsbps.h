// IPS and BPS patches in and out: --import turns one into patch strings for a file, and
// --diff --format ips or bps writes one.
#pragma once

// --import: writes to standard output the patch file that makes of the file named filename what
// the IPS or BPS patch named patchname makes of it, each place's old bytes read from the file.
// Returns 0; 1, said, when the patch cannot be read or applied in place (nothing is written
// then), a file could not be read or the patch file not written.
int makeimport(const char *patchname, const char *filename);

// --diff --format ips or bps: writes to standard output the IPS or BPS patch that turns the old
// file into the new one, which must be of the same size. Returns 0; 1, said, when the sizes
// differ, a difference lies where IPS cannot reach (16 MiB and on), a file could not be read or
// the patch not written.
int makeformatdiff(const char *oldname, const char *newname);
