// How infections reach the user: dialogs, loaded and shown on the user-interface thread, and
// notifications, posted from the worker's own thread; neither is waited for.
#pragma once

#include <string>

namespace pembrix {

class ScanHost;
struct Platform;

// Report-only mode: a "WarningDialog" showing `displayLine`, whose buttons act on `rawLine`
// (the client's bytes, which name the file exactly), and a notification of kind 1. A dialog
// that cannot be loaded is logged; the notification still tells the user.
void reportFound(ScanHost& host, const std::string& rawLine, const std::string& displayLine);

// The client moved the file into the quarantine folder: a "QuarantinedDialog", whose button
// shows `quarantineLocation`, and a notification of kind 2 with the infection line.
void reportQuarantined(ScanHost& host, const std::string& displayLine,
                       const std::string& quarantineLocation);

// The client moved the file into the Trash: a notification of kind 3 with its path.
void reportTrashed(ScanHost& host, const std::string& displayPath);

// Notification kinds of files that are neither clean nor known to be infected.
constexpr int kNotScannedWholeKind = 7;
constexpr int kNotScannedKind = 8;

// The engine skipped part of the file (over its `limit`): a notification of its own kind; no
// dialog, since there is no infection to act on.
void reportNotScannedWhole(ScanHost& host, const std::string& displayPath, const std::string& limit);

// The quarantine dialog's button. User-interface thread: hides the dialog whose button was
// pressed and shows the folder in the file manager.
void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation);

}  // namespace pembrix
