// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-logger-repair: run as root through the polkit action org.pembrix.Vaktor.repair-logger,
// it gives the installed gfslogger its rights. It takes no argument and nothing from its caller's
// environment: the logger's path is fixed when it is built.
#include "gfslogger/LoggerRepair.h"
#include "gfslogger/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifndef PEMBRIX_INSTALLED_LOGGER
#error "PEMBRIX_INSTALLED_LOGGER must name the installed logger"
#endif

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitFailure = 4;

}  // namespace

int main(int argc, char**) {
  ::clearenv();
  ::umask(022);
  if (!pembrix::gfs::openStandardDescriptors()) return kExitFailure;
  if (argc != 1) {
    std::fputs("pembrix-logger-repair: takes no arguments\n", stderr);
    return kExitUsage;
  }
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::fputs("pembrix-logger-repair: must be run as root (through pkexec)\n", stderr);
    return kExitFailure;
  }
  const std::string logger = PEMBRIX_INSTALLED_LOGGER;
  const pembrix::gfs::RepairOutcome outcome = pembrix::gfs::repairLogger(logger, logger + ".sha256");
  std::FILE* to = outcome.result == pembrix::gfs::RepairResult::repaired ? stdout : stderr;
  std::fprintf(to, "pembrix-logger-repair: %s\n", outcome.message.c_str());
  switch (outcome.result) {
    case pembrix::gfs::RepairResult::repaired: return 0;
    case pembrix::gfs::RepairResult::refused: return kExitRefused;
    case pembrix::gfs::RepairResult::failed: break;
  }
  return kExitFailure;
}
