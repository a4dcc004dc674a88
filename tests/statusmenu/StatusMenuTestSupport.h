// SPDX-License-Identifier: GPL-2.0-or-later
// Fakes for the status menu's unit tests: a status item that records what is shown and from
// which thread, a user-interface thread of its own, and a sleeper on a virtual clock that a
// test can hold at chosen pauses.
#pragma once

#include "controller/PembrixVaktor.h"
#include "platform/Clock.h"
#include "platform/StatusItem.h"
#include "platform/Threads.h"
#include "platform/UiThread.h"
#include "platform/linux/StringCatalogFile.h"
#include "statusmenu/Throbber.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace pembrix::test {

using std::chrono::milliseconds;

// Thrown out of a sleep once the test stops the loop: the loop itself never returns.
struct LoopStopped {};

// Time passes only by sleeping. Sleeps of the held lengths wait until the test releases them.
class SteppedSleeper final : public Sleeper {
 public:
  void sleepFor(milliseconds duration) override;

  void holdSleepsOf(std::set<milliseconds> lengths);
  // True once a sleep is held (and not yet released).
  bool waitUntilHeld(double seconds = 10.0);
  milliseconds heldLength() const;
  // Lets the held sleep return.
  void release();
  // Every sleep from now on (and a held one) throws LoopStopped.
  void stop();

  milliseconds now() const;
  std::vector<milliseconds> durations() const;
  int count(milliseconds length) const;

 private:
  mutable Mutex mutex_;
  CondVar changed_{mutex_};
  std::set<milliseconds> held_ PEMBRIX_GUARDED_BY(mutex_);
  milliseconds now_ PEMBRIX_GUARDED_BY(mutex_){0};
  std::vector<milliseconds> durations_ PEMBRIX_GUARDED_BY(mutex_);
  // Tickets of held sleeps: the one waiting, and the last one released.
  long waiting_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  long released_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  long nextTicket_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  bool stopping_ PEMBRIX_GUARDED_BY(mutex_) = false;
};

// A user-interface thread of its own: work runs there in the order posted. Each piece of work
// knows the virtual time at which it was posted (issuedAt), so a test reads the timeline as issued.
class QueueUiThread final : public UiThread {
 public:
  explicit QueueUiThread(std::function<milliseconds()> clock);
  ~QueueUiThread() override;
  void post(std::function<void()> work) override;
  void postAndWait(std::function<void()> work) override;
  // Waits until everything posted before has run.
  void drain() {
    postAndWait([] {});
  }
  std::thread::id id() const { return thread_.get_id(); }
  static milliseconds issuedAt();

 private:
  struct Work {
    std::function<void()> run;
    milliseconds issuedAt;
  };
  void body();

  std::function<milliseconds()> clock_;
  Mutex mutex_;
  CondVar changed_{mutex_};
  std::deque<Work> queue_ PEMBRIX_GUARDED_BY(mutex_);
  bool ending_ PEMBRIX_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// Records the menu tree, the images and tooltips. Counts every call made off `uiThread`.
class FakeStatusItem final : public StatusItem {
 public:
  struct Item {
    ItemId parent = kMainMenu;
    std::string title;
    bool enabled = true;
    bool hasSubmenu = false;
    std::function<void()> action;
  };
  struct Shown {
    std::string image;
    milliseconds issuedAt;
  };

  bool loadImages(const std::vector<std::string>& names) override;
  void showImage(const std::string& name) override;
  void setAlternateImage(const std::string& name) override;
  void setToolTip(const std::string& text) override;
  void setTrayVisible(bool visible) override;
  void addItem(ItemId id, ItemId parent, int index, const std::string& title, std::function<void()> action) override;
  void addSeparator(ItemId parent) override;
  void addSubmenu(ItemId item) override;
  void removeItem(ItemId item) override;
  void setItemEnabled(ItemId item, bool enabled) override;
  void setItemTitle(ItemId item, const std::string& title) override;

  std::atomic<std::thread::id> uiThread{};
  int offThreadCalls() const { return offThread_.load(); }

  std::optional<Item> item(ItemId id) const;
  bool has(ItemId id) const { return item(id).has_value(); }
  bool isEnabled(ItemId id) const;
  std::string title(ItemId id) const;
  // The titles under `parent` in menu order; separators are "-".
  std::vector<std::string> titles(ItemId parent) const;
  std::vector<ItemId> children(ItemId parent) const;
  std::vector<Shown> images() const;
  std::string image() const;
  std::vector<std::string> toolTips() const;
  std::string toolTip() const;
  std::optional<bool> trayVisible() const;
  std::string alternateImage() const;
  std::vector<std::string> loaded() const;

 private:
  void touch() const;

  mutable std::atomic<int> offThread_{0};
  mutable Mutex mutex_;
  std::map<ItemId, Item> items_ PEMBRIX_GUARDED_BY(mutex_);
  std::map<ItemId, std::vector<ItemId>> menus_ PEMBRIX_GUARDED_BY(mutex_);
  int nextSeparator_ PEMBRIX_GUARDED_BY(mutex_) = -1;
  std::vector<Shown> images_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> toolTips_ PEMBRIX_GUARDED_BY(mutex_);
  std::optional<bool> trayVisible_ PEMBRIX_GUARDED_BY(mutex_);
  std::string alternate_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> loaded_ PEMBRIX_GUARDED_BY(mutex_);
};

// The real catalog of the agent's texts.
StringCatalogFile& englishTexts();

// A Throbber on fakes, with the controller it calls, and its loop on a thread of its own.
class MenuHarness {
 public:
  MenuHarness();
  ~MenuHarness();

  // Starts the animation thread with its one-second sleeps held; with `waitForPoll` it waits
  // until the set-up is done and the loop is held in its first poll.
  void startLoop(bool waitForPoll = true);
  void stopLoop();
  // Runs `work` on the user-interface thread, after everything posted before it.
  void onUi(const std::function<void()>& work) { ui.postAndWait(work); }
  // Chooses the item as a user would.
  void choose(StatusItem::ItemId id);
  // clearMenu, setNumItemsToWatch and one addToMenu and setReady per folder, as the
  // controller fills the watch list.
  void fill(const std::vector<std::string>& folders);

  TempDir temp;
  TestPlatform tp;
  SteppedSleeper sleeper;
  FakeStatusItem status;
  QueueUiThread ui{[this] { return sleeper.now(); }};
  Platform platform{tp.log,         sleeper,      tp.processes,   ui,         tp.panels,
                    tp.bus,         tp.app,       englishTexts(), tp.prefs,   tp.notifications,
                    tp.workspace,   tp.mounts,    tp.authorizer,  tp.dialogs, tp.scripting,
                    tp.processList, tp.firstStart};
  FakeRoomFactory rooms;
  std::unique_ptr<Throbber> throbber;
  std::unique_ptr<PembrixVaktor> controller;

 private:
  std::thread loop_;
};

}  // namespace pembrix::test
