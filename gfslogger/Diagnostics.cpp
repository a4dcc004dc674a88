#include "gfslogger/Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pembrix::gfs {

void diagnose(std::string_view message)
{
    std::string line = "gfslogger: ";
    line += message;
    for (char& c : line)
        if (c == '\n')
            c = ' ';
    line += '\n';
    const int saved = errno;
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    errno = saved;
}

void diagnoseErrno(std::string_view message, std::string_view call, int err)
{
    std::string text(message);
    text += ": ";
    text += call;
    text += ": ";
    text += std::strerror(err);
    diagnose(text);
}

} // namespace pembrix::gfs
