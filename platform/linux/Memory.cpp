// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Memory.h"

#include <malloc.h>

namespace pembrix {

void giveBackFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace pembrix
