// The desktop notification service (freedesktop Notifications on the session bus).
#pragma once

#include <string>

namespace pembrix {

struct Notification {
  std::string title;
  // The body, already escaped for the markup that servers may render.
  std::string description;
  std::string name;  // the agent's name for the kind of news, registered in its own table
  int priority = 0;  // -2 … 2; below 0 is low urgency, above 0 critical
  bool sticky = true;  // stays until the user dismisses it
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // A server owns the name or can be started by the bus. Any thread.
  virtual bool isRunning() = 0;
  // Answers whether the server took the notification (gave it an id). Any thread.
  virtual bool post(const Notification& notification) = 0;
};

}  // namespace pembrix
