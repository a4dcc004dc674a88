// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/engine/EngineTestSupport.h"

#include <algorithm>

namespace pembrix::test {

std::vector<std::string> onlyLines(const std::vector<std::string>& lines, const std::vector<std::string>& known) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (std::find(known.begin(), known.end(), line) != known.end()) kept.push_back(line);
  }
  return kept;
}

}  // namespace pembrix::test
