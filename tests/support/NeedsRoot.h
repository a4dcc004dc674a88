// SPDX-License-Identifier: GPL-2.0-or-later
// Tests that need root. Header-only, so that every test program can use it (gfslogger's too).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pembrix::test {

// CI says so with CI=true (any value but "false"); there every test that needs root has it.
inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}

inline bool isRoot() { return geteuid() == 0; }

// The first folder from "/" to `path` whose real owner this process cannot see. In a user
// namespace that maps only some users (the seal a user without root gets: tests/support/
// sealed-run.sh), a file of an unmapped user, root's above all, shows as the overflow user.
// nullopt when every owner on the way is what it shows, or the overflow user is a mapped one.
inline std::optional<std::string> folderOfAnUnseenOwner(const std::string& path) {
  unsigned long overflow = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  std::ifstream map("/proc/self/uid_map");
  std::string line;
  while (std::getline(map, line)) {
    unsigned long inside = 0, outside = 0, count = 0;
    if (std::istringstream(line) >> inside >> outside >> count && overflow >= inside && overflow - inside < count) {
      return std::nullopt;
    }
  }
  std::vector<std::string> road{"/"};
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    road.push_back(path.substr(0, at));
    if (at == std::string::npos) break;
  }
  for (const std::string& folder : road) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) break;  // not made yet: judged when it is
    if (st.st_uid == overflow) return folder;
  }
  return std::nullopt;
}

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

// For a test whose agent must trust every folder from "/" to `path` (its clamd's socket and
// configuration): owned by the user, root or clamav. In the seal a user without root gets, root's
// folders show as the overflow user, whom the agent rightly does not trust; the test skips there
// with the folder that shows so. CI runs as root, unnamespaced: there the test fails instead.
#define PEMBRIX_NEEDS_SEEN_OWNERS(path, what)                                                                      \
  do {                                                                                                             \
    if (const auto unseen = ::pembrix::test::folderOfAnUnseenOwner(path)) {                                        \
      const std::string why = "in this user namespace (the seal a user without root gets) the folder " + *unseen + \
                              " shows as the overflow user, and the agent trusts no " + (what) +                   \
                              " behind a folder of an unknown owner";                                              \
      if (::pembrix::test::inCi()) FAIL() << "needs root, and CI runs as root: " << why;                           \
      GTEST_SKIP() << "needs root: " << why;                                                                       \
    }                                                                                                              \
  } while (false)
