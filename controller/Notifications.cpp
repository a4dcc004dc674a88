// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications by kind, and the report that the scan client cannot be run.
#include "controller/PembrixVaktor.h"

#include "platform/Notifications.h"
#include "platform/Strings.h"

namespace pembrix {
namespace {

constexpr const char* kAgentTitle = "Pembrix Vaktor";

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

std::map<std::string, std::vector<std::string>> PembrixVaktor::registrationDictionaryForGrowl() const {
  std::vector<std::string> names = {texts_.growlFound,       texts_.growlRemoved,    texts_.growlQuarantined,
                                    texts_.updateSuccessful, texts_.alreadyUpToDate, texts_.notScannedWhole,
                                    texts_.notScanned,       texts_.onDemand,        "Error"};
  return {{"AllNotifications", names}, {"DefaultNotifications", names}};
}

// Reads only the texts fixed at launch, so any thread may post.
bool PembrixVaktor::displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description,
                                                              const std::string& replaceTag,
                                                              std::function<void()> onFailure) {
  NotificationService& service = platform_.notifications;
  if (!service.isRunning()) return false;
  Notification notification;
  switch (kind) {
    case kFoundKind: notification.title = notification.name = texts_.growlFound; break;
    case kQuarantinedKind: notification.title = notification.name = texts_.growlQuarantined; break;
    case kTrashedKind: notification.title = notification.name = texts_.growlRemoved; break;
    case kUpdatedKind:
      notification.title = kAgentTitle;
      notification.name = texts_.updateSuccessful;
      break;
    case kUpToDateKind:
      notification.title = kAgentTitle;
      notification.name = texts_.alreadyUpToDate;
      break;
    case kNotScannedWholeKind: notification.title = notification.name = texts_.notScannedWhole; break;
    case kNotScannedKind: notification.title = notification.name = texts_.notScanned; break;
    case kOnDemandKind:
      notification.title = kAgentTitle;
      notification.name = texts_.onDemand;
      break;
    case kStatusKind:
      notification.title = kAgentTitle;
      notification.name = "Status";
      break;
    default:
      notification.title = kAgentTitle;
      notification.name = "Error";
      break;
  }
  notification.description = escapeMarkup(description);
  notification.priority = 0;
  notification.sticky = true;
  notification.replaceTag = replaceTag;
  return service.post(notification, std::move(onFailure));
}

void PembrixVaktor::noEnginePanic() {
  displayGrowlDialogWithTitleAndDescription(kErrorKind, platform_.strings.text("CLAMDSCAN_ERROR", ""));
  displayDialog("noEngineWindow");
}

}  // namespace pembrix
