// SPDX-License-Identifier: GPL-2.0-or-later
// The one writer of a scan-log line: a time stamp, then what the line is about, escaped. Every
// result-style line (a verdict, a move, why a file was not scanned, the client's own words) is
// written here, so that each has the same stamp and no name can break its line.
#pragma once

#include "platform/Log.h"

#include <string>
#include <string_view>

namespace pembrix {

// The stamp every scan-log line starts with: the local time, to the second.
std::string scanLogStamp();

// "STAMP PATH: WORDS" and a line feed. PATH is escaped here; WORDS are the agent's own text,
// with any outside part in them escaped by the caller.
std::string scanLogLine(std::string_view stamp, std::string_view path, std::string_view words);
// "STAMP TEXT" and a line feed, TEXT escaped whole: a line of another program (the client's).
std::string scanLogText(std::string_view stamp, std::string_view text);

// Writes the line to the scan log. Lines of one chunk of output share a stamp. `kind` says what
// the line is, for the journal: its facts are `path` and `words`.
void printScanLine(Log& log, std::string_view stamp, std::string_view path, std::string_view words, LineKind kind);
// A line about no one file: the agent's own account, or the client's other words.
void printScanText(Log& log, std::string_view stamp, std::string_view text);
// A line of another program's (the client's "PATH: SIGNATURE FOUND") with what it says.
void printScanText(Log& log, std::string_view stamp, std::string_view text, const LineFacts& facts);

// A line of what the user did with a file ("moved to the Trash by the user"), not a result:
// "STAMP [action] PATH: WORDS". The mark takes the place where a result line has its path, so a
// reader of results, which finds a file's lines by the path after the stamp, never takes an
// action for a verdict; the log's writer can tell them apart by isScanLogAction.
inline constexpr std::string_view kScanLogActionMark = "[action] ";
std::string scanLogAction(std::string_view stamp, std::string_view path, std::string_view words);
// Stamped now.
void printScanAction(Log& log, std::string_view path, std::string_view words);
// The line (stamp included) is an action line.
bool isScanLogAction(std::string_view line);

}  // namespace pembrix
