// The desktop notification service (freedesktop Notifications on the session bus).
#pragma once

#include <string>

namespace pembrix {

struct Notification {
  std::string title;
  std::string description;
  std::string name;  // the agent's name for the kind of news
  int priority = 0;
  bool sticky = true;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // A server owns the name or can be started by the bus.
  virtual bool isRunning() = 0;
  // Answers whether the server took the notification. Any thread.
  virtual bool post(const Notification& notification) = 0;
};

}  // namespace pembrix
