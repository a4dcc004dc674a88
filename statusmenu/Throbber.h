// SPDX-License-Identifier: GPL-2.0-or-later
// The status item, its animation loop and the status menu.
//
// Threads: the animation thread runs mainLoop; the user-interface thread fills and clears the
// menu and runs the menu's actions; the definitions-update thread calls stopUpdate. The Throbber
// keeps the menu's state itself (under menuLock_) and hands every change of the status item to
// the user-interface thread in the order it is made, so no other thread touches a widget.
//
// Lock order: updateRegion_, then the controller's throbberLock, then its scannerCountLock.
// menuLock_ is taken alone; nothing is called on the controller while it is held (its atomic
// scannerCount is read, for the tooltip).
#pragma once

#include "statusmenu/MyMenuItem.h"
#include "statusmenu/StatusMenu.h"
#include "statusmenu/ToolTip.h"

#include "platform/Platform.h"
#include "platform/StatusItem.h"
#include "platform/Threads.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class Throbber final : public StatusMenu {
 public:
  // Builds the menu (titles from the string catalog). Call on the user-interface thread, before
  // its event loop or on it. `statusItem` and `platform` outlive the Throbber.
  Throbber(StatusItem& statusItem, Platform& platform);

  // The animation thread's body: the set-up, then the loop; never returns.
  void mainLoop(MenuHost& controller) override;

  void clearMenu() override PEMBRIX_EXCLUDES(menuLock_);
  void setNumItemsToWatch(int count) override PEMBRIX_EXCLUDES(menuLock_);
  void addToMenuWithObjectToWatch(const std::string& path, const std::string& object) override
      PEMBRIX_EXCLUDES(menuLock_);
  void setReady() override PEMBRIX_EXCLUDES(menuLock_);
  void enableMenuItems(int stateCode) override PEMBRIX_EXCLUDES(menuLock_);
  // Each runs inside the update region; the caller holds no lock.
  void startUpdate() override PEMBRIX_EXCLUDES(updateRegion_);
  void stopUpdate() override PEMBRIX_EXCLUDES(updateRegion_);
  bool canRestartFromAS() override PEMBRIX_EXCLUDES(menuLock_);
  void setCheckingFolders(bool checking, std::size_t queued) override PEMBRIX_EXCLUDES(menuLock_);
  void setNotWatchingReason(const std::string& reason) override PEMBRIX_EXCLUDES(menuLock_);
  void setPreferenceWarning(const std::string& words) override PEMBRIX_EXCLUDES(menuLock_);
  void setWalkWarning(const std::string& words) override PEMBRIX_EXCLUDES(menuLock_);
  void setOnDemand(bool running, std::uint32_t done, std::uint32_t total) override PEMBRIX_EXCLUDES(menuLock_);
  void setEngineWarning(const std::string& words) override PEMBRIX_EXCLUDES(menuLock_);
  void setUpdateProgress(const std::string& words) override PEMBRIX_EXCLUDES(menuLock_);
  void setDefinitionsAge(const std::string& words) override PEMBRIX_EXCLUDES(menuLock_);

  // Shows one state image. Any thread.
  void setMenuAndDockTile(const std::string& image) PEMBRIX_EXCLUDES(menuLock_);
  // One pass over the frames, forward or backward, with the pauses between them. Animation thread.
  void animateMenuForScan() PEMBRIX_EXCLUDES(menuLock_);
  void animateMenuForUpdate() PEMBRIX_EXCLUDES(menuLock_);

  // The menu's own actions. User-interface thread.
  void openFolder(StatusItem::ItemId folderItem) PEMBRIX_EXCLUDES(menuLock_);
  void openLog(StatusItem::ItemId sender);

  // Read without a lock by the animation loop.
  bool isCurrentlyWatching() const { return currentlyWatching_.load(); }
  bool isUpdating() const { return updating_.load(); }

  // The fixed items, by their fields' names.
  enum FixedItem : StatusItem::ItemId {
    kStartMenuItem = 1,
    kStopMenuItem,
    kRestartMenuItem,
    kFoldersWatchedMenuItem,
    kAbortMenuItem,
    kAbortConfirmMenuItem,
    kUpdateDefsMenuItem,
    kOpenScanLogMenuItem,
    kOpenVaktorConsoleLogMenuItem,
    kOpenUpdateLogMenuItem,
    kOpenAppMenuItem,
    kOpenPrefsMenuItem,
    kQuitMenuItem,
    kDefinitionsAgeMenuItem,  // words only, never enabled
    kOpenQuarantineMenuItem,
    kFirstFolderItem = 100,
  };

  // The pauses of a pass: after its first frame, after each later one.
  static constexpr std::chrono::milliseconds kFirstFramePause{200};
  static constexpr std::chrono::milliseconds kFramePause{100};
  // The not-watching poll, and the least pause after each busy period.
  static constexpr std::chrono::milliseconds kIdlePoll{1000};

 private:
  struct ItemState {
    StatusItem::ItemId id;
    bool enabled;
  };

  void setUp() PEMBRIX_EXCLUDES(menuLock_);
  void buildMenu() PEMBRIX_EXCLUDES(menuLock_);
  // Until the count rises or watching stops; answers whether still watching.
  bool waitForActivity(MenuHost& controller);
  void wakeAnimationLoop() PEMBRIX_EXCLUDES(menuLock_);
  void clearMenuItems() PEMBRIX_EXCLUDES(menuLock_);
  void enterBusyState(bool forUpdate) PEMBRIX_EXCLUDES(menuLock_);
  void leaveBusyState() PEMBRIX_EXCLUDES(menuLock_);

  // Applies the enabling table for `stateCode` to the items and hands the changes over.
  void applyStateCode(int stateCode) PEMBRIX_REQUIRES(menuLock_);
  void setItemEnabled(MyMenuItem& item, bool enabled) PEMBRIX_REQUIRES(menuLock_);
  void setItemTitle(MyMenuItem& item, const std::string& title) PEMBRIX_REQUIRES(menuLock_);
  void showImage(const std::string& image) PEMBRIX_REQUIRES(menuLock_);
  void showToolTip(const std::string& text) PEMBRIX_REQUIRES(menuLock_);
  // The tooltip from toolTipStates_ and the activity now (ToolTip.h).
  void refreshToolTip() PEMBRIX_REQUIRES(menuLock_);
  void refreshBusyToolTip() PEMBRIX_EXCLUDES(menuLock_);
  std::string text(const std::string& key) const;
  // Runs a menu action on the host, or beeps before the animation thread has started.
  void withController(void (*action)(MenuHost&));

  StatusItem& statusItem_;
  Platform& platform_;
  // Set once, first thing on the animation thread; read by the menu's actions.
  std::atomic<MenuHost*> controller_{nullptr};

  // Around startUpdate and stopUpdate, so that the starts and ends of two updates never interleave.
  Mutex updateRegion_;
  // Written by startUpdate and stopUpdate; read by the loop between passes.
  std::atomic<bool> updating_{false};
  // Written under menuLock_ by setReady and clearMenu; read without it by the loop's poll.
  std::atomic<bool> currentlyWatching_{false};

  mutable Mutex menuLock_;
  MyMenuItem startMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem stopMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem restartMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem foldersWatchedMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem abortMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem abortConfirmMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem updateDefsMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem quitMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  MyMenuItem definitionsAgeMenuItem_ PEMBRIX_GUARDED_BY(menuLock_);
  // theSubMenu's folder items, top first.
  std::vector<MyMenuItem> folderItems_ PEMBRIX_GUARDED_BY(menuLock_);
  StatusItem::ItemId nextFolderItem_ PEMBRIX_GUARDED_BY(menuLock_) = kFirstFolderItem;
  std::int32_t numItemsToWatch_ PEMBRIX_GUARDED_BY(menuLock_) = 0;
  std::int32_t numReadyToWatch_ PEMBRIX_GUARDED_BY(menuLock_) = 0;
  // The start item's title as the menu was built.
  std::string startWatchingMenuItemText_;
  // "ShowDockIcon" in lower case, once the set-up has read it.
  std::optional<std::string> showDockPref_ PEMBRIX_GUARDED_BY(menuLock_);
  bool quitRemoved_ PEMBRIX_GUARDED_BY(menuLock_) = false;
  std::string currentImage_ PEMBRIX_GUARDED_BY(menuLock_) = "default";
  // The state's words; the tooltip shown adds the reason and the warning to them.
  std::string toolTip_ PEMBRIX_GUARDED_BY(menuLock_);
  ToolTipStates toolTipStates_ PEMBRIX_GUARDED_BY(menuLock_);
  bool busy_ PEMBRIX_GUARDED_BY(menuLock_) = false;  // between enterBusyState and leaveBusyState
};

}  // namespace pembrix
