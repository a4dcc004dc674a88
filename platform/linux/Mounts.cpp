// Stand-in until the mount monitor is built: no mount is reported.
#include "platform/Mounts.h"

#include "platform/linux/LinuxServices.h"

namespace pembrix {
namespace {

class NoMountMonitor final : public MountMonitor {
 public:
  void observe(std::function<void(const std::string&)>) override {}
  void stop() override {}
};

}  // namespace

std::unique_ptr<MountMonitor> makeMountMonitor(Log&, UiThread&) { return std::make_unique<NoMountMonitor>(); }

}  // namespace pembrix
