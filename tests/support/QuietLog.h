// SPDX-License-Identifier: GPL-2.0-or-later
// A log that keeps nothing: for fuzz targets and benchmarks, where what is logged is not the
// question and keeping it would cost memory and time. Tests that look at the log use FakeLog.
#pragma once

#include "platform/Log.h"

#include <string>

namespace pembrix::test {

class QuietLog final : public Log {
 public:
  void log(const std::string&) override {}
  void printOut(const std::string&) override {}
};

}  // namespace pembrix::test
