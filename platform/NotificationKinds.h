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

}  // namespace pembrix
