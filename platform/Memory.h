// SPDX-License-Identifier: GPL-2.0-or-later
// Giving freed memory back to the system. After a burst of work (a walk that queued many files)
// the allocator keeps what was freed for later use; this hands back the pages nothing uses.
#pragma once

namespace pembrix {

// Any thread; costs a pass over the allocator's free lists.
void giveBackFreeMemory();

}  // namespace pembrix
