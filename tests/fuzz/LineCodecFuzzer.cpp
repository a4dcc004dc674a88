// SPDX-License-Identifier: GPL-2.0-or-later
// gfslogger's line codec and its writer. Every path, line feeds and bytes that are no UTF-8
// included, goes out as exactly one line and comes back as the same path; a line the codec
// accepts stands for one path only.
#include "gfslogger/LineCodec.h"
#include "gfslogger/LineOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The input cut at its NUL bytes (no path holds one), each piece made absolute.
std::vector<std::string> pathsOf(std::string_view input) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    std::string_view piece = input.substr(start, nul - start);
    paths.push_back(piece.starts_with('/') ? std::string(piece) : "/" + std::string(piece));
    start = nul + 1;
  }
  return paths;
}

// What the agent reads when the writer puts `paths` on a pipe, split into lines.
std::vector<std::string> throughPipe(const std::vector<std::string>& paths) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  pembrix::gfs::LineOutput output(paths.size() + 1);
  for (const auto& path : paths) output.add(path);
  std::string received;
  char buffer[8192];
  while (output.hasPending()) {
    if (output.writeOnce(fds[1]) != pembrix::gfs::LineOutput::Status::progress) std::abort();
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  if (!received.empty() && received.back() != '\n') std::abort();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = received.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(received.substr(start, lf - start));
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any line: what it decodes to is encoded back to a line that decodes to the same path.
  if (auto path = pembrix::decodeLoggerLine(input)) {
    if (!path->starts_with('/')) std::abort();
    std::string again = pembrix::encodeLoggerLine(*path);
    if (again.find('\n') != std::string::npos || pembrix::decodeLoggerLine(again) != path) std::abort();
  }

  std::vector<std::string> paths = pathsOf(input);
  std::vector<std::string> unique;
  for (const auto& path : paths) {
    std::string line = pembrix::encodeLoggerLine(path);
    if (line.find('\n') != std::string::npos) std::abort();
    if (pembrix::decodeLoggerLine(line) != path) std::abort();
    // A path without a line feed goes out unchanged.
    if (path.find('\n') == std::string::npos && line != path) std::abort();
    bool seen = false;
    for (const auto& u : unique) seen = seen || u == path;
    if (!seen) unique.push_back(path);
  }

  // The writer folds repeats, keeps the order and cuts no line in two.
  std::vector<std::string> lines = throughPipe(paths);
  if (lines.size() != unique.size()) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (pembrix::decodeLoggerLine(lines[i]) != unique[i]) std::abort();
  }
  return 0;
}
