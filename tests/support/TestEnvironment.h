// What a test changes around itself, put back at its end: environment variables and mounts.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pembrix::test {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  // An empty value unsets the variable.
  void set(const std::string& name, const std::string& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// CI says so with CI=true (any value but "false"); there every test that needs root has it.
bool inCi();
bool isRoot();

// For a test that needs root: a developer's run skips it with one line saying why; in CI,
// where root is always there, the test fails instead.
#define PEMBRIX_NEEDS_ROOT(why)                                                     \
  do {                                                                              \
    if (!::pembrix::test::isRoot()) {                                               \
      if (::pembrix::test::inCi()) FAIL() << "needs root, and CI runs as root: " << (why); \
      GTEST_SKIP() << "needs root: " << (why);                                      \
    }                                                                               \
  } while (false)

// A mount for one test (root only), detached at its end; the mount point is created.
class TestMount {
 public:
  // A fresh tmpfs at `point`.
  explicit TestMount(std::string point);
  // `source` bound at `point`: a mount whose content is there the moment it appears.
  TestMount(const std::string& source, std::string point);
  ~TestMount();
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& point() const { return point_; }

 private:
  std::string point_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace pembrix::test
