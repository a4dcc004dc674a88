// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/Threads.h"

#include <pthread.h>

#include <thread>

namespace pembrix {

void startDetachedThread(const std::string& name, std::function<void()> body) {
  std::thread thread([name, body = std::move(body)] {
    // The kernel keeps at most 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    body();
  });
  thread.detach();
}

}  // namespace pembrix
