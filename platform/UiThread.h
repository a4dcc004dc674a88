// SPDX-License-Identifier: GPL-2.0-or-later
// The one way other threads hand user-interface work to the user-interface thread, in order.
#pragma once

#include <functional>

namespace pembrix {

class UiThread {
 public:
  virtual ~UiThread() = default;
  // Runs `work` on the user-interface thread, after everything posted before it. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // As `post`, and waits until it has run; runs it at once when called on that thread.
  // The caller must hold no lock that the user-interface thread may take.
  virtual void postAndWait(std::function<void()> work) = 0;
};

}  // namespace pembrix
