// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/ScanLogLine.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "text/SafeText.h"

namespace pembrix {
namespace {

// A result's subject never starts as an action's mark does: a leading "[" is escaped like any
// other byte the log writes as an escape.
std::string resultSubject(std::string_view text) {
  std::string subject = safeText(text);
  if (subject.starts_with('[')) subject.replace(0, 1, "\\x5b");
  return subject;
}

}  // namespace

std::string scanLogStamp() { return localTimeStamp("%Y-%m-%d %H:%M:%S"); }

std::string scanLogLine(std::string_view stamp, std::string_view path, std::string_view words) {
  std::string line(stamp);
  line += ' ';
  line += resultSubject(path);
  line += ": ";
  line += words;
  line += '\n';
  return line;
}

std::string scanLogText(std::string_view stamp, std::string_view text) {
  std::string line(stamp);
  line += ' ';
  line += resultSubject(text);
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

std::string scanLogAction(std::string_view stamp, std::string_view path, std::string_view words) {
  std::string line(stamp);
  line += ' ';
  line += kScanLogActionMark;
  line += safeText(path);
  line += ": ";
  line += words;
  line += '\n';
  return line;
}

void printScanAction(Log& log, std::string_view path, std::string_view words) {
  log.printLine(scanLogAction(scanLogStamp(), path, words),
                {LineKind::action, std::string(path), std::string(words), {}});
}

bool isScanLogAction(std::string_view line) {
  size_t space = line.find(' ');                                           // after the date
  if (space != std::string_view::npos) space = line.find(' ', space + 1);  // after the time
  return space != std::string_view::npos && line.substr(space + 1).starts_with(kScanLogActionMark);
}

}  // namespace pembrix
