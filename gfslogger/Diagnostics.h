// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string_view>

namespace pembrix::gfs {

// Writes "gfslogger: MESSAGE" as one line to standard error with a single write, so that it
// never splits a path line when standard error and standard output share one pipe. The line
// never begins with "/" or "NL:", so a reader of paths drops it.
void diagnose(std::string_view message);

// As diagnose, with ": CALL: strerror(err)" appended.
void diagnoseErrno(std::string_view message, std::string_view call, int err);

// Writes a line that is already a whole diagnostic (the marker's, passed on by the reader);
// a line feed is added.
void passDiagnostic(std::string_view line);

// While held, diagnostics wait in memory (a line already waiting is not queued again); on
// release they are written. The reader holds them while a path line longer than PIPE_BUF is
// out in part, which one of them would split on a shared pipe. Each process that uses these
// has one thread.
void holdDiagnostics(bool held);

}  // namespace pembrix::gfs
