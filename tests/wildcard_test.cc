// End-to-end tests of wildcards in byte sequences.
#include <gtest/gtest.h>
