// Skips the test on a machine without FUSE (no /dev/fuse the user can open).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define QM_NEEDS_FUSE()                                       \
  do {                                                        \
    if (::access("/dev/fuse", R_OK | W_OK) != 0)              \
      GTEST_SKIP() << "this machine has no FUSE (/dev/fuse)"; \
  } while (0)
