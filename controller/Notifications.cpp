// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications by kind, and the report that the scan client cannot be run.
#include "controller/PembrixVaktor.h"

#include "platform/Notifications.h"
#include "platform/Strings.h"

namespace pembrix {
namespace {

constexpr const char* kAgentTitle = "PembrixVaktor";

// Notification servers may render a subset of markup in the body; ours is plain text.
std::string escapeMarkup(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

}  // namespace

// The fixed names of the kinds, as servers and their settings know them.
std::map<std::string, std::vector<std::string>> PembrixVaktor::registrationDictionaryForGrowl() const {
  std::vector<std::string> names;
  for (int kind : {kFoundKind, kTrashedKind, kQuarantinedKind, kUpdatedKind, kUpToDateKind, kNotScannedWholeKind,
                   kNotScannedKind, kOnDemandKind, kStatusKind, kErrorKind}) {
    names.push_back(notificationKindInfo(kind).name);
  }
  return {{"AllNotifications", names}, {"DefaultNotifications", names}};
}

// Reads only the texts fixed at launch, so any thread may post.
bool PembrixVaktor::displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description,
                                                              const std::string& replaceTag,
                                                              std::function<void()> onFailure,
                                                              NotificationButtons buttons) {
  NotificationService& service = platform_.notifications;
  if (!service.isRunning()) return false;
  Notification notification;
  switch (kind) {
    case kFoundKind: notification.title = texts_.growlFound; break;
    case kQuarantinedKind: notification.title = texts_.growlQuarantined; break;
    case kTrashedKind: notification.title = texts_.growlRemoved; break;
    case kNotScannedWholeKind: notification.title = texts_.notScannedWhole; break;
    case kNotScannedKind: notification.title = texts_.notScanned; break;
    default: notification.title = kAgentTitle; break;
  }
  if (notification.title.empty()) notification.title = kAgentTitle;
  NotificationKindInfo info = notificationKindInfo(kind);
  notification.name = info.name;
  notification.category = info.category;
  notification.sticky = info.sticky;
  notification.description = escapeMarkup(description);
  notification.priority = 0;
  notification.replaceTag = replaceTag;
  notification.actions = std::move(buttons.actions);
  notification.onAction = std::move(buttons.onAction);
  return service.post(notification, std::move(onFailure));
}

void PembrixVaktor::noEnginePanic() {
  displayGrowlDialogWithTitleAndDescription(kErrorKind, platform_.strings.text("CLAMDSCAN_ERROR", ""));
  displayDialog("noEngineWindow");
}

}  // namespace pembrix
