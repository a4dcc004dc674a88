// Stand-in until freedesktop notifications are built: no server, so callers fall back to windows.
#include "platform/Notifications.h"

#include "platform/linux/LinuxServices.h"

namespace pembrix {
namespace {

class NoNotificationService final : public NotificationService {
 public:
  bool isRunning() override { return false; }
  bool post(const Notification&) override { return false; }
};

}  // namespace

std::unique_ptr<NotificationService> makeNotificationService(Log&) {
  return std::make_unique<NoNotificationService>();
}

}  // namespace pembrix
