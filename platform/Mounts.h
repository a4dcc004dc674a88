// Newly mounted file systems.
#pragma once

#include <functional>
#include <string>

namespace pembrix {

class MountMonitor {
 public:
  virtual ~MountMonitor() = default;
  // Calls `onMount` with the mount point of each file system mounted from now on, on the
  // user-interface thread, until `stop`.
  virtual void observe(std::function<void(const std::string& mountPoint)> onMount) = 0;
  virtual void stop() = 0;
};

}  // namespace pembrix
