// SPDX-License-Identifier: GPL-2.0-or-later
// Shared pieces of the engine tests: the controller over the fakes, the table of scripted
// programs, and the lines of a log that a test knows.
#pragma once

#include "controller/PembrixVaktor.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/ProgramTable.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestPlatform.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::test {

// The lines of `lines` that are also in `known`, in order.
std::vector<std::string> onlyLines(const std::vector<std::string>& lines, const std::vector<std::string>& known);

}  // namespace pembrix::test
