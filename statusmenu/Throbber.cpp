// SPDX-License-Identifier: GPL-2.0-or-later
#include "statusmenu/Throbber.h"

#include "statusmenu/ToolTip.h"

#include "statusmenu/MenuHost.h"
#include "statusmenu/MenuStates.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Preferences.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "platform/Workspace.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace pembrix {

namespace {

const std::vector<std::string>& stateImages() {
  static const std::vector<std::string> names = {"default",   "alt",       "watching",  "scanning1",
                                                 "scanning2", "scanning3", "scanning4", "scanning5",
                                                 "scanning6", "scanning7", "scanning8"};
  return names;
}

// The passes must stay within 1 to 8, the numbered images that stateImages has loaded.
std::string frame(int number) { return "scanning" + std::to_string(number); }

std::string lowerCase(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

Throbber::Throbber(StatusItem& statusItem, Platform& platform) : statusItem_(statusItem), platform_(platform) {
  buildMenu();
}

void Throbber::buildMenu() {
  MutexLock lock(menuLock_);
  startWatchingMenuItemText_ = text("MENU_START");
  startMenuItem_ = MyMenuItem(kStartMenuItem, startWatchingMenuItemText_);
  stopMenuItem_ = MyMenuItem(kStopMenuItem, text("MENU_STOP"));
  restartMenuItem_ = MyMenuItem(kRestartMenuItem, text("MENU_RESTART"));
  foldersWatchedMenuItem_ = MyMenuItem(kFoldersWatchedMenuItem, text("MENU_FOLDERS"));
  // The abort item opens its confirmation; both start disabled (the set-up's state).
  abortMenuItem_ = MyMenuItem(kAbortMenuItem, text("MENU_ABORT"), false);
  abortConfirmMenuItem_ = MyMenuItem(kAbortConfirmMenuItem, text("MENU_ABORT_CONFIRM"), false);
  updateDefsMenuItem_ = MyMenuItem(kUpdateDefsMenuItem, text("MENU_UPDATE"));
  quitMenuItem_ = MyMenuItem(kQuitMenuItem, text("MENU_QUIT"));
  definitionsAgeMenuItem_ = MyMenuItem(kDefinitionsAgeMenuItem, text("DEFS_AGE_UNKNOWN"), false);
  toolTip_ = text("TIP_NOT_WATCHING");

  struct Entry {
    StatusItem::ItemId id, parent;
    std::string title;
    bool enabled;
    std::function<void()> action;  // none for a separator
  };
  auto call = [this](void (*action)(MenuHost&)) { return [this, action] { withController(action); }; };
  auto log = [this](StatusItem::ItemId sender) { return [this, sender] { openLog(sender); }; };
  constexpr StatusItem::ItemId top = StatusItem::kMainMenu;
  std::vector<Entry> entries = {
      {kStartMenuItem, top, startMenuItem_.title(), true, call([](MenuHost& c) { c.startWatcher(); })},
      {kStopMenuItem, top, stopMenuItem_.title(), true, call([](MenuHost& c) { c.stopWatcher(); })},
      {kRestartMenuItem, top, restartMenuItem_.title(), true, call([](MenuHost& c) { c.restartWatcher(); })},
      {kFoldersWatchedMenuItem, top, foldersWatchedMenuItem_.title(), true, [] {}},
      {0, top, {}, true, nullptr},
      {kAbortMenuItem, top, abortMenuItem_.title(), false, [] {}},
      {kAbortConfirmMenuItem, kAbortMenuItem, abortConfirmMenuItem_.title(), false,
       call([](MenuHost& c) { c.abortScans(); })},
      {kDefinitionsAgeMenuItem, top, definitionsAgeMenuItem_.title(), false, [] {}},
      {kUpdateDefsMenuItem, top, updateDefsMenuItem_.title(), true, call([](MenuHost& c) { c.updateVirusDefs(); })},
      {0, top, {}, true, nullptr},
      {kOpenScanLogMenuItem, top, text("MENU_SCAN_LOG"), true, log(kOpenScanLogMenuItem)},
      {kOpenVaktorConsoleLogMenuItem, top, text("MENU_CONSOLE_LOG"), true, log(kOpenVaktorConsoleLogMenuItem)},
      {kOpenUpdateLogMenuItem, top, text("MENU_UPDATE_LOG"), true, log(kOpenUpdateLogMenuItem)},
      {0, top, {}, true, nullptr},
      {kOpenAppMenuItem, top, text("MENU_OPEN_APP"), true, call([](MenuHost& c) { c.openApp(); })},
      {kOpenQuarantineMenuItem, top, text("MENU_QUARANTINE"), true, call([](MenuHost& c) { c.openQuarantine(); })},
      {kOpenPrefsMenuItem, top, text("MENU_PREFS"), true, call([](MenuHost& c) { c.openPrefs(); })},
      {0, top, {}, true, nullptr},
      {kQuitMenuItem, top, quitMenuItem_.title(), true, call([](MenuHost& c) { c.quitFromMenu(); })},
  };
  platform_.ui.post([&item = statusItem_, entries = std::move(entries)] {
    for (const auto& entry : entries) {
      if (!entry.action) {
        item.addSeparator(entry.parent);
        continue;
      }
      item.addItem(entry.id, entry.parent, -1, entry.title, entry.action);
      if (!entry.enabled) item.setItemEnabled(entry.id, false);
      if (entry.id == kFoldersWatchedMenuItem || entry.id == kAbortMenuItem) item.addSubmenu(entry.id);
    }
  });
}

std::string Throbber::text(const std::string& key) const { return platform_.strings.text(key, key); }

void Throbber::withController(void (*action)(MenuHost&)) {
  if (MenuHost* controller = controller_.load()) {
    action(*controller);
  } else {
    platform_.app.beep();
  }
}

// ---- the animation thread

void Throbber::mainLoop(MenuHost& controller) {
  controller_.store(&controller);
  setUp();
  for (;;) {
    // Not watching: poll once a second. Also the least pause after each busy period.
    do {
      platform_.sleeper.sleepFor(kIdlePoll);
    } while (!currentlyWatching_.load());
    if (!waitForActivity(controller)) continue;
    enterBusyState(updating_.load());
    // Chosen once per busy period; tested only between whole passes.
    if (updating_.load()) {
      do {
        animateMenuForUpdate();
        refreshBusyToolTip();
      } while (updating_.load());
    } else {
      do {
        animateMenuForScan();
        refreshBusyToolTip();
      } while (controller.scannerCount() >= 1);
    }
    leaveBusyState();
  }
}

// Waits for the posted work to finish, so the loop shows no frame before the images are loaded.
void Throbber::setUp() {
  // On the user-interface thread, after the launch that started this thread has finished: the
  // preferences are then read as the controller reads them, with the companion's suite added.
  platform_.ui.postAndWait([this] {
    std::optional<std::string> dock = platform_.prefs.stringValue("ShowDockIcon");
    MutexLock lock(menuLock_);
    // In lower case, so that "True" counts as "true" below. Without a stored preference the field
    // keeps the value it had.
    if (dock) showDockPref_ = lowerCase(*dock);
    statusItem_.loadImages(stateImages());
    bool takesNoRoom = showDockPref_ == "true";
    if (takesNoRoom && !quitRemoved_) {
      statusItem_.removeItem(kQuitMenuItem);
      // Keeps applyStateCode from enabling an item that is no longer in the menu.
      quitRemoved_ = true;
    }
    // Shown from the field, because a state change may have chosen an image before any was loaded.
    statusItem_.showImage(currentImage_);
    statusItem_.setAlternateImage("alt");
    // buildMenu only stored the first text, and showToolTip skips a text equal to the stored one.
    // Without this call the widget would get none until the text changed.
    statusItem_.setToolTip(toolTip_);
    abortMenuItem_.setEnabled(false);
    abortConfirmMenuItem_.setEnabled(false);
    statusItem_.setItemEnabled(kAbortMenuItem, false);
    statusItem_.setItemEnabled(kAbortConfirmMenuItem, false);
    statusItem_.setTrayVisible(!takesNoRoom);
  });
}

bool Throbber::waitForActivity(MenuHost& controller) {
  ConditionLock& lock = controller.throbberLock();
  MutexLock held(lock.mutex);
  // A stop while idle also wakes the loop: not watching, it goes back to its poll and animates
  // nothing, not even a later update.
  lock.condition.wait(held,
                      [this, &controller] { return controller.scannerCount() > 0 || !currentlyWatching_.load(); });
  return currentlyWatching_.load();
}

void Throbber::wakeAnimationLoop() {
  MenuHost* controller = controller_.load();
  if (!controller) return;
  ConditionLock& lock = controller->throbberLock();
  MutexLock held(lock.mutex);
  lock.condition.broadcast();
}

void Throbber::enterBusyState(bool forUpdate) {
  MutexLock lock(menuLock_);
  applyStateCode(kMenuBusy);
  busy_ = true;
  refreshToolTip();
}

void Throbber::setCheckingFolders(bool checking, std::size_t queued) {
  MutexLock lock(menuLock_);
  toolTipStates_.checkingFolders = checking;
  toolTipStates_.checkedFilesQueued = queued;
  refreshToolTip();
}

void Throbber::refreshToolTip() {
  // Scans are the activity count less a running update.
  const bool updating = updating_.load();
  MenuHost* controller = controller_.load();
  const int count = controller ? controller->scannerCount() : 0;
  toolTipStates_.updating = busy_ && updating;
  toolTipStates_.scans = busy_ ? std::max(0, count - (updating ? 1 : 0)) : 0;
  showToolTip(composeToolTip(toolTipStates_, [this](const std::string& key) { return text(key); }));
}

// Called once per pass of frames, so the number of scans in the tooltip follows the count while
// the icon moves. An unchanged text posts nothing.
void Throbber::refreshBusyToolTip() {
  MutexLock lock(menuLock_);
  refreshToolTip();
}

void Throbber::leaveBusyState() {
  MutexLock lock(menuLock_);
  applyStateCode(kMenuWatching);
  busy_ = false;
  if (currentlyWatching_.load()) {
    showImage("watching");
  } else {
    // Watching stopped during the busy period: back to the stopped state, not the watching one.
    applyStateCode(kMenuStopped);
    showImage("default");
  }
  refreshToolTip();
}

void Throbber::animateMenuForScan() {
  for (int number = 1; number <= 8; ++number) {
    setMenuAndDockTile(frame(number));
    // The pass's opening frame has a pause of its own; in an update pass, which runs backwards,
    // that is frame 8.
    platform_.sleeper.sleepFor(number == 1 ? kFirstFramePause : kFramePause);
  }
}

void Throbber::animateMenuForUpdate() {
  for (int number = 8; number >= 1; --number) {
    setMenuAndDockTile(frame(number));
    platform_.sleeper.sleepFor(number == 8 ? kFirstFramePause : kFramePause);
  }
}

void Throbber::startUpdate() {
  MutexLock region(updateRegion_);
  // Announced before the count rises, so that the woken loop finds the update.
  updating_.store(true);
  if (MenuHost* controller = controller_.load()) controller->modifyScannerCountBy(1);
}

void Throbber::stopUpdate() {
  MutexLock region(updateRegion_);
  updating_.store(false);
  if (MenuHost* controller = controller_.load()) controller->modifyScannerCountBy(-1);
}

// ---- the menu

void Throbber::setMenuAndDockTile(const std::string& image) {
  MutexLock lock(menuLock_);
  showImage(image);
}

void Throbber::clearMenu() {
  clearMenuItems();
  // After the menu's lock is given back: that lock is never held while the loop's is taken.
  wakeAnimationLoop();
}

void Throbber::clearMenuItems() {
  MutexLock lock(menuLock_);
  std::vector<StatusItem::ItemId> removed;
  for (const auto& item : folderItems_) removed.push_back(item.id());
  folderItems_.clear();
  platform_.ui.post([&item = statusItem_, removed] {
    for (auto id : removed) item.removeItem(id);
  });
  numReadyToWatch_ = 0;
  setItemEnabled(foldersWatchedMenuItem_, false);
  currentlyWatching_.store(false);
  applyStateCode(kMenuStopped);
  showImage("default");
  toolTipStates_.watching = false;
  refreshToolTip();
}

void Throbber::setNumItemsToWatch(int count) {
  MutexLock lock(menuLock_);
  numItemsToWatch_ = count;
}

void Throbber::addToMenuWithObjectToWatch(const std::string& path, const std::string&) {
  MutexLock lock(menuLock_);
  const auto volumes = volumesFolders();
  if (std::find(volumes.begin(), volumes.end(), path) == volumes.end()) {
    MyMenuItem folder(nextFolderItem_++, abbreviateWithTilde(path), true, path);
    folderItems_.insert(folderItems_.begin(), folder);
    platform_.ui.post([this, id = folder.id(), title = folder.title()] {
      statusItem_.addItem(id, kFoldersWatchedMenuItem, 0, title, [this, id] { openFolder(id); });
    });
  }
  applyStateCode(kMenuPreparing);
  setItemTitle(startMenuItem_, text("WAIT"));
  setItemEnabled(foldersWatchedMenuItem_, true);
}

void Throbber::setReady() {
  MutexLock lock(menuLock_);
  ++numReadyToWatch_;
  if (numReadyToWatch_ >= numItemsToWatch_) {
    currentlyWatching_.store(true);
    toolTipStates_.notWatchingReason.clear();
    setItemTitle(startMenuItem_, startWatchingMenuItemText_);
    applyStateCode(kMenuWatching);
    showImage("watching");
    toolTipStates_.watching = true;
    toolTipStates_.foldersWatched = numItemsToWatch_;
    refreshToolTip();
  }
}

void Throbber::enableMenuItems(int stateCode) {
  MutexLock lock(menuLock_);
  applyStateCode(stateCode);
}

void Throbber::applyStateCode(int stateCode) {
  if (stateCode < kMenuPreparing || stateCode > kMenuBusy) return;
  enum Set : char { off, on, keep };
  struct Row {
    MyMenuItem Throbber::*item;
    Set byCode[4];
  };
  static const Row table[] = {
      {&Throbber::startMenuItem_, {off, on, off, off}},
      {&Throbber::stopMenuItem_, {off, off, on, off}},
      {&Throbber::restartMenuItem_, {off, off, on, off}},
      {&Throbber::abortMenuItem_, {off, keep, off, on}},
      {&Throbber::abortConfirmMenuItem_, {off, keep, off, on}},
      {&Throbber::updateDefsMenuItem_, {off, keep, on, off}},
      {&Throbber::foldersWatchedMenuItem_, {off, keep, keep, keep}},
  };
  std::vector<ItemState> changes;
  auto set = [&](MyMenuItem& item, Set value) {
    if (value == keep) return;
    item.setEnabled(value == on);
    changes.push_back({item.id(), value == on});
  };
  for (const Row& row : table) set(this->*row.item, row.byCode[stateCode]);
  // Quit is there in every state: while a scan runs it asks for confirmation first.
  if (!quitRemoved_) set(quitMenuItem_, on);
  platform_.ui.post([&item = statusItem_, changes = std::move(changes)] {
    for (const auto& change : changes) item.setItemEnabled(change.id, change.enabled);
  });
}

// This helper and the three after it need menuLock_ held. They hand the posted work copies of the
// id and the new value, so that it never reads the guarded fields without the lock.
void Throbber::setItemEnabled(MyMenuItem& item, bool enabled) {
  item.setEnabled(enabled);
  platform_.ui.post([&status = statusItem_, id = item.id(), enabled] { status.setItemEnabled(id, enabled); });
}

void Throbber::setItemTitle(MyMenuItem& item, const std::string& title) {
  item.setTitle(title);
  platform_.ui.post([&status = statusItem_, id = item.id(), title] { status.setItemTitle(id, title); });
}

void Throbber::showImage(const std::string& image) {
  currentImage_ = image;
  platform_.ui.post([&status = statusItem_, image] { status.showImage(image); });
}

void Throbber::showToolTip(const std::string& text) {
  if (text == toolTip_) return;
  toolTip_ = text;
  platform_.ui.post([&status = statusItem_, text] { status.setToolTip(text); });
}

void Throbber::setPreferenceWarning(const std::string& words) {
  MutexLock lock(menuLock_);
  toolTipStates_.preferenceWarning = words;
  refreshToolTip();
}

void Throbber::setWalkWarning(const std::string& words) {
  MutexLock lock(menuLock_);
  toolTipStates_.walkWarning = words;
  refreshToolTip();
}

void Throbber::setOnDemand(bool running, std::uint32_t done, std::uint32_t total) {
  MutexLock lock(menuLock_);
  toolTipStates_.onDemand = running;
  toolTipStates_.onDemandDone = done;
  toolTipStates_.onDemandTotal = total;
  refreshToolTip();
}

void Throbber::setEngineWarning(const std::string& words) {
  MutexLock lock(menuLock_);
  toolTipStates_.engineWarning = words;
  refreshToolTip();
}

void Throbber::setUpdateProgress(const std::string& words) {
  MutexLock lock(menuLock_);
  toolTipStates_.updateProgress = words;
  refreshToolTip();
}

void Throbber::setDefinitionsAge(const std::string& words) {
  MutexLock lock(menuLock_);
  toolTipStates_.definitionsAge = words;
  setItemTitle(definitionsAgeMenuItem_, words.empty() ? text("DEFS_AGE_UNKNOWN") : words);
  refreshToolTip();
}

void Throbber::setNotWatchingReason(const std::string& reason) {
  MutexLock lock(menuLock_);
  toolTipStates_.notWatchingReason = reason;
  refreshToolTip();
}

bool Throbber::canRestartFromAS() {
  bool restartEnabled;
  {
    MutexLock lock(menuLock_);
    restartEnabled = restartMenuItem_.isEnabled();
  }
  // A request while restarting is not possible (scans running, or not watching) is not kept.
  if (!restartEnabled) return false;
  MenuHost* controller = controller_.load();
  if (!controller) return false;
  controller->restartWatcher();
  return true;
}

void Throbber::openFolder(StatusItem::ItemId folderItem) {
  std::string path;
  {
    MutexLock lock(menuLock_);
    // Looked up by id when the item is chosen: if the folder has been cleared from the list since,
    // the path stays empty and nothing is opened.
    for (const auto& item : folderItems_) {
      if (item.id() == folderItem) path = item.folderPath();
    }
  }
  // A folder that has gone, or cannot be opened, is ignored.
  if (!path.empty()) platform_.workspace.openPath(path);
}

void Throbber::openLog(StatusItem::ItemId sender) {
  if (sender == kOpenScanLogMenuItem) {
    platform_.workspace.openPath(logFolder() + "/pembrix-scan.log");
    return;
  }
  if (sender == kOpenVaktorConsoleLogMenuItem) {
    platform_.workspace.openPath(logFolder() + "/PembrixVaktorConsole.log");
    return;
  }
  // The definitions-update log, as the preferences name it.
  MenuHost* controller = controller_.load();
  std::optional<std::string> updateLog = controller ? controller->updateLog() : std::nullopt;
  if (!updateLog || updateLog->empty()) {
    platform_.app.beep();
    return;
  }
  const std::string& path = *updateLog;
  if (!fileExists(path) || !platform_.workspace.openPath(path)) platform_.app.beep();
}

}  // namespace pembrix
