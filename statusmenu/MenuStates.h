// SPDX-License-Identifier: GPL-2.0-or-later
// The status menu's states, each with its table of enabled items (StatusMenu::enableMenuItems).
#pragma once

namespace pembrix {

enum MenuState : int {
  kMenuPreparing = 0,  // before the first reading, or after one that found no engine
  kMenuStopped = 1,
  kMenuWatching = 2,
  kMenuBusy = 3,  // a scan or an update runs
};

}  // namespace pembrix
