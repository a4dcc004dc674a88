#pragma once

#include <string_view>

namespace pembrix::gfs {

// Writes "gfslogger: MESSAGE" as one line to standard error with a single write, so that it
// never splits a path line when standard error and standard output share one pipe. The line
// never begins with "/" or "NL:", so a reader of paths drops it.
void diagnose(std::string_view message);

// As diagnose, with ": CALL: strerror(err)" appended.
void diagnoseErrno(std::string_view message, std::string_view call, int err);

} // namespace pembrix::gfs
