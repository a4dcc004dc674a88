// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/ScanLogLine.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "text/SafeText.h"

namespace pembrix {

std::string scanLogStamp() { return localTimeStamp("%Y-%m-%d %H:%M:%S"); }

std::string scanLogLine(std::string_view stamp, std::string_view path, std::string_view words) {
  std::string line(stamp);
  line += ' ';
  line += safeText(path);
  line += ": ";
  line += words;
  line += '\n';
  return line;
}

std::string scanLogText(std::string_view stamp, std::string_view text) {
  std::string line(stamp);
  line += ' ';
  line += safeText(text);
  line += '\n';
  return line;
}

void printScanLine(Log& log, std::string_view stamp, std::string_view path, std::string_view words, LineKind kind) {
  log.printLine(scanLogLine(stamp, path, words), {kind, std::string(path), std::string(words), {}});
}

void printScanText(Log& log, std::string_view stamp, std::string_view text) {
  log.printLine(scanLogText(stamp, text), {LineKind::agent, {}, std::string(text), {}});
}

void printScanText(Log& log, std::string_view stamp, std::string_view text, const LineFacts& facts) {
  log.printLine(scanLogText(stamp, text), facts);
}

}  // namespace pembrix
