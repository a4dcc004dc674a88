// SPDX-License-Identifier: GPL-2.0-or-later
// The kinds of the agent's notifications, as every room posts them: each kind has its title
// and name (see PembrixVaktor::displayGrowlDialogWithTitleAndDescription).
#pragma once

namespace pembrix {

enum NotificationKind : int {
  kFoundKind = 1,        // an infected file, left where it is
  kQuarantinedKind = 2,  // an infected file moved into the quarantine folder
  kTrashedKind = 3,      // an infected file moved into the Trash
  kUpdatedKind = 4,      // the definitions were updated
  kUpToDateKind = 5,     // the definitions were up to date already
  kErrorKind = 6,        // anything that went wrong
  // Neither clean nor infected: a file over the engine's limits, files the client never scanned.
  kNotScannedWholeKind = 7,
  kNotScannedKind = 8,
  kOnDemandKind = 10,  // a scan on request ended: its summary
  kStatusKind = 20,    // the agent's own state, not an error
};

// What a server and its settings see of a kind: a fixed name (the same in every language), the
// vendor category (the desktop's notification categories have none for a virus scanner's news), and
// whether it stays until dismissed. Any other value is an error.
struct NotificationKindInfo {
  const char* name;
  const char* category;
  bool sticky;
};

constexpr NotificationKindInfo notificationKindInfo(int kind) {
  switch (kind) {
    case kFoundKind: return {"infection-found", "x-pembrix.infection.found", true};
    case kQuarantinedKind: return {"infection-quarantined", "x-pembrix.infection.quarantined", true};
    case kTrashedKind: return {"infection-trashed", "x-pembrix.infection.trashed", true};
    case kUpdatedKind: return {"definitions-updated", "x-pembrix.status", false};
    case kUpToDateKind: return {"definitions-up-to-date", "x-pembrix.status", false};
    case kNotScannedWholeKind: return {"not-scanned-whole", "x-pembrix.status", true};
    case kNotScannedKind: return {"not-scanned", "x-pembrix.status", true};
    case kOnDemandKind: return {"scan-on-request", "x-pembrix.status", false};
    case kStatusKind: return {"status", "x-pembrix.status", false};
    default: return {"error", "x-pembrix.status", true};
  }
}

}  // namespace pembrix
