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

// The summary's text key per kind (1 to 3, 7).
const char* summaryKey(int kind) {
  switch (kind) {
    case kFoundKind: return "BURST_FOUND";
    case kQuarantinedKind: return "BURST_QUARANTINED";
    case kNotScannedWholeKind: return "BURST_NOT_SCANNED_WHOLE";
    default: return "BURST_REMOVED";
  }
}

// The kinds told as bursts, each with its own record.
size_t burstSlot(int kind) { return kind == kNotScannedWholeKind ? 3 : static_cast<size_t>(kind - 1); }

// The file an infection line names: the text before its last colon; empty when it has none.
std::string pathOf(const std::string& line) {
  int colon = getLastColon(line);
  return colon < 0 ? std::string() : line.substr(0, static_cast<size_t>(colon));
}

// The threat an infection line names ("PATH: SIGNATURE FOUND").
std::string threatOf(const std::string& line) {
  int colon = getLastColon(line);
  std::string rest = colon < 0 ? line : line.substr(static_cast<size_t>(colon) + 1);
  if (rest.starts_with(' ')) rest.erase(0, 1);
  if (rest.ends_with(" FOUND")) rest.resize(rest.size() - 6);
  return rest;
}

std::string nameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "%1", "%2", … of a catalog text replaced by the values, in one pass (a value holding "%2"
// stays as it is).
std::string filled(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] >= '1' &&
        static_cast<size_t>(format[i + 1] - '1') < values.size()) {
      out += values[static_cast<size_t>(format[i + 1] - '1')];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

InfectionReports::InfectionReports(Platform& platform, Notify notify)
    : platform_(platform), notify_(std::move(notify)) {}

// Bodies a person reads: the file's name, its folder, the threat; never the client's raw line.
std::string InfectionReports::bodyOf(const std::string& displayLine) const {
  std::string path = pathOf(displayLine);
  if (path.empty()) return displayLine;
  return filled(platform_.strings.text("BODY_INFECTED", "%1 in %2\nThreat: %3"),
                {nameOf(path), parentPath(path), threatOf(displayLine)});
}

void InfectionReports::found(const std::string& rawLine, const std::string& displayLine, MoveSource taken) {
  Row row{rawLine, displayLine, std::move(taken)};
  NotificationButtons buttons = buttonsFor(kFoundKind, &row);
  queueRow(kFoundKind, std::move(row), {});
  announce(kFoundKind, bodyOf(displayLine), std::move(buttons));
}

void InfectionReports::quarantined(const std::string& displayLine, const std::string& quarantineLocation,
                                   const std::string& storedPath) {
  std::string shown = displayLine;
  if (!storedPath.empty()) shown += "  \u2192  " + safeText(storedPath);
  Row row{storedPath, shown, {}};
  NotificationButtons buttons = buttonsFor(kQuarantinedKind, &row);
  queueRow(kQuarantinedKind, std::move(row), quarantineLocation);
  // Where it went: the stored name may differ from the found one (NAME.001).
  std::string body = bodyOf(displayLine);
  if (!storedPath.empty()) {
    body += filled(platform_.strings.text("BODY_QUARANTINED_AS", "\nNow: %1"), {safeText(storedPath)});
  }
  announce(kQuarantinedKind, body, std::move(buttons));
}

void InfectionReports::trashed(const std::string& displayLine) { announce(kTrashedKind, bodyOf(displayLine), {}); }

void InfectionReports::notScannedWhole(const std::string& displayPath, const std::string& limit) {
  announce(kNotScannedWholeKind,
           filled(platform_.strings.text("BODY_NOT_SCANNED_WHOLE", "%1 in %2\nOver the engine's %3"),
                  {nameOf(displayPath), parentPath(displayPath), limit}),
           {});
}

NotificationButtons InfectionReports::buttonsFor(int kind, const Row* row) {
  NotificationButtons buttons;
  auto label = [this](const char* key, const char* fallback) { return platform_.strings.text(key, fallback); };
  buttons.actions.push_back({"default", label("ACTION_OPEN", "Open")});
  if (row && kind == kFoundKind) {
    buttons.actions.push_back({"trash", label("ACTION_TRASH", "Move to Trash")});
    buttons.actions.push_back({"show", label("ACTION_SHOW", "Show in Folder")});
  } else if (kind == kQuarantinedKind) {
    buttons.actions.push_back({"open-quarantine", label("ACTION_OPEN_QUARANTINE", "Open Quarantine")});
  }
  Row copy = row ? *row : Row{};
  // The press arrives on the notification service's thread; the windows live on this one.
  buttons.onAction = [this, kind, copy = std::move(copy)](const std::string& key) {
    platform_.ui.post([this, kind, key, copy] { actionInvoked(kind, key, copy); });
  };
  return buttons;
}

void InfectionReports::actionInvoked(int kind, const std::string& key, const Row& row) {
  Window& window = windows_[kind - 1];
  Dialogs& dialogs = platform_.dialogs;
  bool open = window.id >= 0 && dialogs.isOpen(window.id);
  if (key == "default") {
    if (open) dialogs.raiseDialog(window.id);
    return;
  }
  if (kind == kQuarantinedKind) {
    std::string folder = window.quarantineLocation.empty() ? parentPath(row.raw) : window.quarantineLocation;
    if (key != "open-quarantine" || folder.empty()) return;
    if (openQuarantineManager_ && openQuarantineManager_()) {
      printScanAction(platform_.log, folder, "opened in the quarantine manager by the user");
      return;
    }
    platform_.workspace.openPath(folder);
    printScanAction(platform_.log, folder, "opened in the file manager by the user");
    return;
  }
  if (key != "trash" && key != "show") return;
  // The file's row, when the window still lists it: the press is the window's press on it.
  if (open) {
    for (size_t i = 0; i < window.rows.size(); ++i) {
      if (window.rows[i].raw == row.raw) {
        pressed(window, key == "trash" ? "deleteButton" : "showButton", false, {static_cast<int>(i)});
        return;
      }
    }
  }
  std::string path = pathOf(row.raw);
  if (path.empty()) return;
  if (key == "show") {
    platform_.workspace.revealPath(path);
    printScanAction(platform_.log, path, "shown in the file manager by the user");
    return;
  }
  MovedFile moved = moveIntoUsersTrash(row.taken, {quarantineIndex_, threatOf(row.raw)});
  if (moved.moved) {
    printScanAction(platform_.log, path, "moved to the Trash by the user");
    return;
  }
  printScanAction(platform_.log, path, "move to the Trash failed: " + safeText(moved.error));
  platform_.app.beep();
}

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
  notify_(kNotScannedKind, text("ABORTED_FILES", count), "aborted-" + std::to_string(serial), {});
}

void InfectionReports::announce(int kind, const std::string& description, NotificationButtons buttons) {
  auto now = std::chrono::steady_clock::now();
  std::int64_t count = 0;
  std::uint64_t serial = 0;
  {
    MutexLock lock(lock_);
    Burst& burst = bursts_[burstSlot(kind)];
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
    notify_(kind, description, {}, std::move(buttons));
    return;
  }
  // One notification per burst, its count kept up to date in place; each burst has its own, so
  // that the count of an earlier one stays readable. Its button opens the list of them all.
  NotificationButtons summary;
  if (kind == kFoundKind || kind == kQuarantinedKind) summary = buttonsFor(kind, nullptr);
  notify_(kind, text(summaryKey(kind), count), "burst-" + std::to_string(kind) + "-" + std::to_string(serial),
          std::move(summary));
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
      std::vector<std::string> stored;
      for (size_t i = 0; i < window.rows.size(); ++i) {
        bool chosen =
            selected.empty() || std::find(selected.begin(), selected.end(), static_cast<int>(i)) != selected.end();
        if (chosen && !window.rows[i].raw.empty() && stored.size() < kMaxShown) stored.push_back(window.rows[i].raw);
      }
      openQuarantineFolder(platform_, window.id, window.quarantineLocation, stored);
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
      MovedFile moved = moveIntoUsersTrash(row.taken, {quarantineIndex_, threatOf(row.raw)});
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
    std::vector<std::string> shown;
    for (int index : targets) {
      std::string path = pathOf(window.rows[static_cast<size_t>(index)].raw);
      if (path.empty()) continue;
      if (button == "keepButton") printScanAction(platform_.log, path, "left in place by the user");
      if (show && shown.size() < kMaxShown) {
        shown.push_back(path);
        printScanAction(platform_.log, path, "shown in the file manager by the user");
      }
    }
    // One request for all of them, answered without holding this thread.
    if (!shown.empty()) platform_.workspace.revealPaths(shown);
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
    message +=
        "\n" + text("WINDOW_NOT_MOVED_MORE", static_cast<std::int64_t>(window.notMoved.size() - kMaxNotMovedShown));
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

void reportQuarantined(ScanHost& host, const std::string& displayLine, const std::string& quarantineLocation,
                       const std::string& storedPath) {
  host.infectionReports().quarantined(displayLine, quarantineLocation, storedPath);
}

void reportTrashed(ScanHost& host, const std::string& displayLine) { host.infectionReports().trashed(displayLine); }

void reportNotScannedWhole(ScanHost& host, const std::string& displayPath, const std::string& limit) {
  host.infectionReports().notScannedWhole(displayPath, limit);
}

void openQuarantineFolder(Platform& platform, int dialogId, const std::string& quarantineLocation,
                          const std::vector<std::string>& storedPaths) {
  platform.dialogs.hideDialog(dialogId);
  if (storedPaths.empty()) {
    platform.workspace.openPath(quarantineLocation);
    printScanAction(platform.log, quarantineLocation, "opened in the file manager by the user");
    return;
  }
  platform.workspace.revealPaths(storedPaths);
  for (const std::string& path : storedPaths) {
    printScanAction(platform.log, path, "shown in the file manager by the user");
  }
}

}  // namespace pembrix
