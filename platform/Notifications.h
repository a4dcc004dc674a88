// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop notification service (freedesktop Notifications on the session bus).
#pragma once

#include <functional>
#include <string>

namespace pembrix {

struct Notification {
  std::string title;
  // The body, already escaped for the markup that servers may render.
  std::string description;
  std::string name;    // the agent's name for the kind of news, registered in its own table
  int priority = 0;    // -2 … 2; below 0 is low urgency, above 0 critical
  bool sticky = true;  // stays until the user dismisses it
  // Non-empty: takes the place of the last notification posted with the same tag (the server's
  // replaces_id), so that news that keeps changing stays one notification.
  std::string replaceTag;
};

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // A server owns the name or can be started by the bus, as the bus last told. Any thread;
  // never waits for the bus.
  virtual bool isRunning() = 0;
  // Sends the notification without waiting for the server. False when no server runs (nothing
  // is sent). `onFailure`, when given, runs on the service's own thread once the server turned
  // the notification down or did not answer. Any thread.
  virtual bool post(const Notification& notification, std::function<void()> onFailure = {}) = 0;
};

}  // namespace pembrix
