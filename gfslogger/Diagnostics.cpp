// SPDX-License-Identifier: GPL-2.0-or-later
#include "gfslogger/Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pembrix::gfs {
namespace {

// Held diagnostics beyond this are dropped, and that is said once they go out.
constexpr std::size_t kMaxHeld = 64 * 1024;

// One thread per process uses these (see holdDiagnostics).
bool gHeld = false;
bool gDroppedWhileHeld = false;
std::string gWaiting;

void writeAll(const std::string& text) {
  const int saved = errno;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  errno = saved;
}

void emit(std::string line) {
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line += '\n';
  if (!gHeld) {
    writeAll(line);
    return;
  }
  // A burst of one diagnostic (an overflow in each batch) waits as one line.
  for (std::size_t at = gWaiting.find(line); at != std::string::npos; at = gWaiting.find(line, at + 1)) {
    if (at == 0 || gWaiting[at - 1] == '\n') return;
  }
  if (gWaiting.size() + line.size() > kMaxHeld) {
    gDroppedWhileHeld = true;
  } else {
    gWaiting += line;
  }
}

}  // namespace

void diagnose(std::string_view message) {
  std::string line = "gfslogger: ";
  line += message;
  emit(std::move(line));
}

void diagnoseErrno(std::string_view message, std::string_view call, int err) {
  std::string text(message);
  text += ": ";
  text += call;
  text += ": ";
  text += std::strerror(err);
  diagnose(text);
}

void passDiagnostic(std::string_view line) { emit(std::string(line)); }

void holdDiagnostics(bool held) {
  gHeld = held;
  if (held) return;
  if (gDroppedWhileHeld) {
    gWaiting += "gfslogger: more diagnostics came while a long path was written; dropped\n";
    gDroppedWhileHeld = false;
  }
  if (!gWaiting.empty()) {
    writeAll(gWaiting);
    gWaiting.clear();
  }
}

}  // namespace pembrix::gfs
