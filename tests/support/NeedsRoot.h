// SPDX-License-Identifier: GPL-2.0-or-later
// Tests that need root. Header-only, so that every test program can use it (gfslogger's too).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace pembrix::test {

// CI says so with CI=true (any value but "false"); there every test that needs root has it.
inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}

inline bool isRoot() { return geteuid() == 0; }

}  // namespace pembrix::test

// For a test that needs root: a developer's run without root skips it with one line saying why;
// in CI, where root is always there, the test fails instead.
#define PEMBRIX_NEEDS_ROOT(why)                                                            \
  do {                                                                                     \
    if (!::pembrix::test::isRoot()) {                                                      \
      if (::pembrix::test::inCi()) FAIL() << "needs root, and CI runs as root: " << (why); \
      GTEST_SKIP() << "needs root: " << (why);                                             \
    }                                                                                      \
  } while (false)
