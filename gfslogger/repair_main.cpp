// pembrix-logger-repair: run as root through the polkit action org.pembrix.Vaktor.repair-logger,
// it gives the installed gfslogger its rights. It takes no argument and nothing from its caller's
// environment: the logger's path is fixed when it is built.
#include "gfslogger/LoggerRepair.h"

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

// A descriptor 0, 1 or 2 left closed by the caller would be taken by the first open.
bool openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char**)
{
    ::clearenv();
    ::umask(022);
    if (!openStandardDescriptors())
        return kExitFailure;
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
    case pembrix::gfs::RepairResult::repaired:
        return 0;
    case pembrix::gfs::RepairResult::refused:
        return kExitRefused;
    case pembrix::gfs::RepairResult::failed:
        break;
    }
    return kExitFailure;
}
