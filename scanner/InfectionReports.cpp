// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/InfectionReports.h"

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "platform/Workspace.h"
#include "scanner/DetectionMover.h"
#include "text/SafeText.h"
#include "text/ScanLogLine.h"
#include "scanner/ScanHost.h"

#include <algorithm>
#include <utility>

namespace pembrix {
namespace {

// The file manager is asked to show at most this many files for one press.
constexpr size_t kMaxShown = 20;
// The window tells why at most this many files of one press were not moved; the rest are counted.
constexpr size_t kMaxNotMovedShown = 5;

// The summary's text key per kind (1 to 3).
const char* summaryKey(int kind) {
  switch (kind) {
    case kFoundKind: return "BURST_FOUND";
    case kQuarantinedKind: return "BURST_QUARANTINED";
    default: return "BURST_REMOVED";
  }
}

// The file an infection line names: the text before its last colon; empty when it has none.
std::string pathOf(const std::string& line) {
  int colon = getLastColon(line);
  return colon < 0 ? std::string() : line.substr(0, static_cast<size_t>(colon));
}

}  // namespace

InfectionReports::InfectionReports(Platform& platform, Notify notify)
    : platform_(platform), notify_(std::move(notify)) {}

void InfectionReports::found(const std::string& rawLine, const std::string& displayLine, MoveSource taken) {
  queueRow(kFoundKind, Row{rawLine, displayLine, std::move(taken)}, {});
  announce(kFoundKind, displayLine);
}

void InfectionReports::quarantined(const std::string& displayLine, const std::string& quarantineLocation) {
  queueRow(kQuarantinedKind, Row{displayLine, displayLine, {}}, quarantineLocation);
  announce(kQuarantinedKind, displayLine);
}

void InfectionReports::trashed(const std::string& displayPath) { announce(kTrashedKind, displayPath); }

void InfectionReports::aborted(std::int64_t files) {
  auto now = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  std::uint64_t serial = 0;
  {
    MutexLock lock(lock_);
    // The batches one abort ends finish within moments of each other; a later abort is news.
    if (aborts_.count > 0 && now - aborts_.last > kBurstWindow) aborts_.count = 0;
    if (aborts_.count == 0) ++aborts_.serial;
    aborts_.last = now;
    count = aborts_.count += files;
    serial = aborts_.serial;
  }
  notify_(kNotScannedKind, text("ABORTED_FILES", count), "aborted-" + std::to_string(serial));
}

void InfectionReports::announce(int kind, const std::string& description) {
  auto now = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  std::uint64_t serial = 0;
  {
    MutexLock lock(lock_);
    Burst& burst = bursts_[kind - 1];
    if (burst.count > 0 && now - burst.last > kBurstWindow) burst.count = 0;
    std::erase_if(burst.recent, [&](auto at) { return now - at > kBurstWindow; });
    burst.last = now;
    if (burst.count > 0) {
      count = ++burst.count;
    } else if (burst.recent.size() < static_cast<size_t>(kSingly)) {
      burst.recent.push_back(now);
    } else {
      burst.count = count = static_cast<std::int64_t>(burst.recent.size()) + 1;
      burst.recent.clear();
      ++burst.serial;
    }
    serial = burst.serial;
  }
  if (count == 0) {
    notify_(kind, description, {});
    return;
  }
  // One notification per burst, its count kept up to date in place; each burst has its own, so
  // that the count of an earlier one stays readable.
  notify_(kind, text(summaryKey(kind), count), "burst-" + std::to_string(kind) + "-" + std::to_string(serial));
}

void InfectionReports::queueRow(int kind, Row row, const std::string& quarantineLocation) {
  bool post = false;
  {
    MutexLock lock(lock_);
    Outbox& outbox = outbox_[kind - 1];
    // Rows beyond what a window lists are only counted, so that a burst cannot make the outbox
    // grow while the user-interface thread is busy.
    if (outbox.rows.size() < kMaxRows) {
      outbox.rows.push_back(std::move(row));
    } else {
      ++outbox.unlisted;
    }
    if (!quarantineLocation.empty()) outbox.quarantineLocation = quarantineLocation;
    post = !outbox.posted;
    outbox.posted = true;
  }
  if (post) platform_.ui.post([this, kind] { flush(kind); });
}

void InfectionReports::flush(int kind) {
  Outbox arrived;
  {
    MutexLock lock(lock_);
    std::swap(arrived, outbox_[kind - 1]);
  }
  Window& window = windows_[kind - 1];
  Dialogs& dialogs = platform_.dialogs;
  if (window.id >= 0 && !dialogs.isOpen(window.id)) {
    window.id = -1;
  }
  if (window.id < 0) {
    window.rows.clear();
    window.unlisted = 0;
    window.notMoved.clear();
  }
  if (!arrived.quarantineLocation.empty()) window.quarantineLocation = arrived.quarantineLocation;
  std::vector<std::string> appended;
  for (Row& row : arrived.rows) {
    if (window.rows.size() < kMaxRows) {
      appended.push_back(row.display);
      window.rows.push_back(std::move(row));
    } else {
      ++window.unlisted;
    }
  }
  window.unlisted += arrived.unlisted;
  if (window.id >= 0) {
    dialogs.updateList(window.id, messageOf(window), {}, appended);
    return;
  }
  window.id = dialogs.showList(
      window.dialogName, messageOf(window), appended,
      [this, &window](const std::string& button, bool optionHeld, int, const std::vector<int>& selected) {
        pressed(window, button, optionHeld, selected);
      });
  if (window.id < 0) {
    platform_.log.log("Error loading Nib for document!");
    window.rows.clear();
    window.unlisted = 0;
  }
}

void InfectionReports::pressed(Window& window, const std::string& button, bool optionHeld,
                               const std::vector<int>& selected) {
  Dialogs& dialogs = platform_.dialogs;
  if (&window == &windows_[kQuarantinedKind - 1]) {
    if (button == "openQuarantineFolderButton") {
      openQuarantineFolder(platform_, window.id, window.quarantineLocation);
    } else {
      dialogs.closeDialog(window.id);
      window.id = -1;
    }
    return;
  }
  // Without a selection a button acts on every listed file.
  std::vector<int> targets = selected;
  if (targets.empty()) {
    for (size_t i = 0; i < window.rows.size(); ++i) targets.push_back(static_cast<int>(i));
  }
  std::vector<int> removed;
  // Each press tells only its own files that were not moved.
  bool told = !window.notMoved.empty();
  window.notMoved.clear();
  if (button == "deleteButton") {
    bool failed = false;
    for (int index : targets) {
      const Row& row = window.rows[static_cast<size_t>(index)];
      std::string path = pathOf(row.raw);
      // Without a colon the line names no file; it stays, to be left with the other button.
      if (path.empty()) {
        failed = true;
        continue;
      }
      // The file the worker took, by the handles it recorded: a folder swapped for a link since
      // then must not bring another file, of anyone, into the Trash.
      MovedFile moved = moveIntoUsersTrash(row.taken);
      if (moved.moved) {
        printScanAction(platform_.log, path, "moved to the Trash by the user");
        removed.push_back(index);
        continue;
      }
      failed = true;
      printScanAction(platform_.log, path, "move to the Trash failed: " + safeText(moved.error));
      std::string why = safeText(path) + ": not moved: " + safeText(moved.error);
      // A file that could not be moved is still there: its row stays with it, and the reason.
      if (fileExists(path)) {
        window.notMoved.push_back(std::move(why));
      } else {
        removed.push_back(index);
      }
    }
    if (failed) platform_.app.beep();
  } else if (button == "showButton" || button == "keepButton") {
    bool show = button == "showButton" || optionHeld;
    size_t shown = 0;
    for (int index : targets) {
      std::string path = pathOf(window.rows[static_cast<size_t>(index)].raw);
      if (path.empty()) continue;
      if (button == "keepButton") printScanAction(platform_.log, path, "left in place by the user");
      if (show && shown++ < kMaxShown) {
        platform_.workspace.revealPath(path);
        printScanAction(platform_.log, path, "shown in the file manager by the user");
      }
    }
    if (button == "keepButton") removed = targets;
  } else {
    return;
  }
  std::sort(removed.begin(), removed.end());
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    window.rows.erase(window.rows.begin() + *it);
  }
  if (window.rows.empty()) {
    dialogs.closeDialog(window.id);
    window.id = -1;
    window.unlisted = 0;
    window.notMoved.clear();
  } else if (!removed.empty() || told || !window.notMoved.empty()) {
    dialogs.updateList(window.id, messageOf(window), removed, {});
  }
}

std::string InfectionReports::messageOf(const Window& window) const {
  std::int64_t all = static_cast<std::int64_t>(window.rows.size()) + window.unlisted;
  std::string message;
  bool warning = &window == &windows_[kFoundKind - 1];
  if (warning && all == 1 && !window.rows.empty()) {
    message = window.rows.front().display;
  } else if (warning) {
    message = text("WINDOW_FOUND", all);
  } else {
    message = text("WINDOW_QUARANTINED", all);
  }
  if (window.unlisted > 0) message += "\n" + text("WINDOW_UNLISTED", window.unlisted);
  for (size_t i = 0; i < window.notMoved.size() && i < kMaxNotMovedShown; ++i) message += "\n" + window.notMoved[i];
  if (window.notMoved.size() > kMaxNotMovedShown) {
    message += "\n" + std::to_string(window.notMoved.size() - kMaxNotMovedShown) + " more files were not moved";
  }
  return message;
}

// A count of one has its own text ("KEY_ONE") where the catalog gives one.
std::string InfectionReports::text(const std::string& key, std::int64_t count) const {
  std::string format = platform_.strings.text(key, "%d");
  if (count == 1) format = platform_.strings.text(key + "_ONE", format);
  size_t at = format.find("%d");
  if (at != std::string::npos) format.replace(at, 2, std::to_string(count));
  return format;
}

void reportFound(ScanHost& host, const std::string& rawLine, const std::string& displayLine, const MoveSource& taken) {
  host.infectionReports().found(rawLine, displayLine, taken);
}

void reportQuarantined(ScanHost& host, const std::string& displayLine, const std::string& quarantineLocation) {
  host.infectionReports().quarantined(displayLine, quarantineLocation);
}

void reportTrashed(ScanHost& host, const std::string& displayPath) { host.infectionReports().trashed(displayPath); }

void reportNotScannedWhole(ScanHost& host, const std::string& displayPath, const std::string& limit) {
  host.displayGrowlDialogWithTitleAndDescription(kNotScannedWholeKind, displayPath + ": over the engine's " + limit);
}

void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation) {
  platform.dialogs.hideDialog(dialogId);
  platform.workspace.openPath(quarantineLocation);
  printScanAction(platform.log, quarantineLocation, "opened in the file manager by the user");
}

}  // namespace pembrix
