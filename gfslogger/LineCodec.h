// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The line format of gfslogger's standard output, shared with the agent's event filter.
// An ordinary path is written as it is; it begins with "/". A path that holds a line feed is
// written as "NL:" followed by the path with "\" as "\\" and each line feed as "\n", so that
// every line of output is one path. Lines are passed without their terminating line feed.

#include <optional>
#include <string>
#include <string_view>

namespace pembrix {

inline std::string encodeLoggerLine(std::string_view path) {
  if (path.find('\n') == std::string_view::npos) return std::string(path);
  std::string line = "NL:";
  line.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line;
}

// Answers the path a line stands for, or nothing for a line that is not a path (a diagnostic,
// an empty line, a malformed "NL:" line).
inline std::optional<std::string> decodeLoggerLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  if (line.starts_with('/')) return std::string(line);
  if (!line.starts_with("NL:")) return std::nullopt;
  std::string path;
  path.reserve(line.size());
  for (std::size_t i = 3; i < line.size(); ++i) {
    char c = line[i];
    if (c != '\\') {
      path += c;
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    if (line[i] == '\\') {
      path += '\\';
    } else if (line[i] == 'n') {
      path += '\n';
    } else {
      return std::nullopt;
    }
  }
  if (!path.starts_with('/')) return std::nullopt;
  return path;
}

// The diagnostic line for a changed file whose path is too long to be opened by name (PATH_MAX):
// this prefix, then the deepest folder on its way that can be named, as a path line.
inline constexpr std::string_view kTooLongPrefix = "gfslogger: path too long, below ";

inline std::string encodeTooLongLine(std::string_view folder) {
  return std::string(kTooLongPrefix) + encodeLoggerLine(folder);
}

// The folder a too-long line names, or nothing for any other line.
inline std::optional<std::string> decodeTooLongLine(std::string_view line) {
  if (!line.starts_with(kTooLongPrefix)) return std::nullopt;
  return decodeLoggerLine(line.substr(kTooLongPrefix.size()));
}

}  // namespace pembrix
