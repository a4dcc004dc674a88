// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop notification service (freedesktop Notifications on the session bus).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pembrix {

// A button of a notification: its key (the server's action key; "default" is a click on the
// notification itself) and its label.
struct NotificationAction {
  std::string key, label;
};

// The buttons of one notification and what pressing one does (on the service's own thread).
struct NotificationButtons {
  std::vector<NotificationAction> actions;
  std::function<void(const std::string& key)> onAction;
};

struct Notification {
  std::string title;
  // The body, already escaped for the markup that servers may render.
  std::string description;
  std::string name;      // the agent's fixed name for the kind of news, the same in every language
  std::string category;  // the kind's vendor category ("x-pembrix.…")
  int priority = 0;      // -2 … 2; below 0 is low urgency, above 0 critical
  bool sticky = true;    // stays until the user dismisses it; otherwise the server's expiry
  // Non-empty: takes the place of the last notification posted with the same tag (the server's
  // replaces_id), so that news that keeps changing stays one notification.
  std::string replaceTag;
  // Sent only to a server that lists "actions" among its capabilities. `onAction` runs on the
  // service's own thread with the key of the action invoked on this very notification.
  std::vector<NotificationAction> actions;
  std::function<void(const std::string& key)> onAction;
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
  // The server draws actions (its capabilities list "actions"), as the bus last told.
  virtual bool showsActions() { return false; }
};

}  // namespace pembrix
