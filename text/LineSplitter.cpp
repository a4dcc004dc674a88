// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/LineSplitter.h"

namespace pembrix {

std::string withCutMark(std::string_view text, std::size_t bound) {
  return std::string(text) + " [line cut at " + std::to_string(bound) + " bytes]";
}

}  // namespace pembrix
