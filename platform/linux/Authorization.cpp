// SPDX-License-Identifier: GPL-2.0-or-later
// Authorisation through polkit's pkexec: one pkexec call per privileged step, with an argument
// vector, so a path reaches the step as one unaltered argument.
#include "platform/Authorization.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/linux/LinuxServices.h"

#include <sys/capability.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace pembrix {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

class PkexecAuthorizer final : public Authorizer {
 public:
  PkexecAuthorizer(Log& log, ProcessLauncher& launcher) : log_(log), launcher_(launcher) {}

  bool runPrivileged(const std::string& path, const std::vector<std::string>& arguments) override {
    // No text prompt on the agent's console (the console log): the desktop's polkit agent asks.
    std::vector<std::string> argv{"--disable-internal-agent", path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = launcher_.create();
    LaunchError error;
    if (!child->launch(kPkexec, argv, ChildOutput::consoleLines, &error)) {
      log_.log(std::string("Cannot run ") + kPkexec + ": " + error.words);
      return false;
    }
    int status = child->waitUntilExit();
    if (status != 0) log_.log(std::string(kPkexec) + " " + path + " ended with status " + std::to_string(status));
    return status == 0;
  }

 private:
  Log& log_;
  ProcessLauncher& launcher_;
};

}  // namespace

bool onlyRootCanChangeFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (!realpath(folder.c_str(), resolved)) return false;
  std::string current = resolved;
  for (;;) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // A sticky folder lets others add entries but not rename root's, and the folder below it
    // was checked to be root's.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    if (current == "/") return true;
    current = parentPath(current);
  }
}

bool isRootOwnedFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isRootSetuidProgram(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 || (st.st_mode & S_ISUID) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return onlyRootCanChangeFolder(parentPath(path));
}

bool hasLoggerRights(const std::string& path) {
  if (isRootSetuidProgram(path)) return true;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return false;
  cap_t caps = cap_get_file(path.c_str());
  if (!caps) return false;
  bool all = true;
  for (cap_value_t cap : {CAP_DAC_READ_SEARCH, CAP_SYS_ADMIN}) {
    for (cap_flag_t flag : {CAP_PERMITTED, CAP_EFFECTIVE}) {
      cap_flag_value_t value = CAP_CLEAR;
      all = all && cap_get_flag(caps, cap, flag, &value) == 0 && value == CAP_SET;
    }
  }
  cap_free(caps);
  return all;
}

std::unique_ptr<Authorizer> makeAuthorizer(Log& log) {
  return std::make_unique<PkexecAuthorizer>(log, realProcessLauncher());
}

}  // namespace pembrix
