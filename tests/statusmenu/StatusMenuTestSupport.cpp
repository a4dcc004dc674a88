// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/statusmenu/StatusMenuTestSupport.h"

#include <algorithm>
#include <cstdlib>

namespace pembrix::test {

// ---- SteppedSleeper

void SteppedSleeper::sleepFor(milliseconds duration) {
  MutexLock lock(mutex_);
  // Checked before anything is recorded, so a sleep begun after stop() changes neither the clock
  // nor the list of durations.
  if (stopping_) throw LoopStopped{};
  // The clock moves on before the hold, not at its release: from 0, a held sleep of 1000 ms makes
  // now() read 1000 while the thread still waits.
  now_ += duration;
  durations_.push_back(duration);
  if (held_.count(duration) == 0) return;
  // The first hold gets ticket 1 while released_ is 0, so waitUntilHeld() sees 1 > 0. release()
  // copies the 1 into released_, which ends this wait, and the next hold gets ticket 2, which that
  // earlier release does not let through.
  long ticket = ++nextTicket_;
  waiting_ = ticket;
  changed_.broadcast();
  changed_.wait(lock, [&]() PEMBRIX_REQUIRES(mutex_) { return released_ >= ticket || stopping_; });
  // A stop wins over a release that came just before it: the woken thread still throws.
  if (stopping_) throw LoopStopped{};
}

void SteppedSleeper::holdSleepsOf(std::set<milliseconds> lengths) {
  MutexLock lock(mutex_);
  // Applies to sleeps that start later; one already waiting keeps waiting for its ticket, even
  // when its length is no longer in the set.
  held_ = std::move(lengths);
}

bool SteppedSleeper::waitUntilHeld(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  MutexLock lock(mutex_);
  return changed_.waitUntil(lock, deadline, [&]() PEMBRIX_REQUIRES(mutex_) { return waiting_ > released_; });
}

milliseconds SteppedSleeper::heldLength() const {
  MutexLock lock(mutex_);
  // The last duration is the held one only while a single thread uses this sleeper, because a
  // sleep of another length would append its own.
  return waiting_ > released_ && !durations_.empty() ? durations_.back() : milliseconds{0};
}

void SteppedSleeper::release() {
  MutexLock lock(mutex_);
  // With nothing held the two are already equal, so a release is not saved up for a later hold.
  released_ = waiting_;
  changed_.broadcast();
}

void SteppedSleeper::stop() {
  MutexLock lock(mutex_);
  stopping_ = true;
  changed_.broadcast();
}

milliseconds SteppedSleeper::now() const {
  MutexLock lock(mutex_);
  return now_;
}

std::vector<milliseconds> SteppedSleeper::durations() const {
  MutexLock lock(mutex_);
  return durations_;
}

int SteppedSleeper::count(milliseconds length) const {
  MutexLock lock(mutex_);
  return static_cast<int>(std::count(durations_.begin(), durations_.end(), length));
}

// ---- QueueUiThread

namespace {
// Set by body() before each piece of work, so it has a meaning only on a queue thread and stays 0
// on other threads.
thread_local milliseconds currentIssue{0};
}

// The thread starts in the initializer list; thread_ is the last member declared, so the mutex,
// the condition and the queue exist before body() uses them.
QueueUiThread::QueueUiThread(std::function<milliseconds()> clock)
    : clock_(std::move(clock)), thread_([this] { body(); }) {}

QueueUiThread::~QueueUiThread() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
    changed_.broadcast();
  }
  thread_.join();
}

void QueueUiThread::body() {
  for (;;) {
    Work work;
    {
      MutexLock lock(mutex_);
      changed_.wait(lock, [&]() PEMBRIX_REQUIRES(mutex_) { return !queue_.empty() || ending_; });
      // The wait ends on an empty queue only when ending_ is set, so work still queued at
      // destruction runs before the thread returns.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    currentIssue = work.issuedAt;
    // Runs without mutex_, so the work may post more. Nothing here catches exceptions: one that
    // leaves the work, such as a logic_error from FakeStatusItem, ends the test program.
    work.run();
  }
}

void QueueUiThread::post(std::function<void()> work) {
  // Read on the posting thread and before mutex_ is taken, so the clock's own lock is not nested
  // inside this one.
  milliseconds at = clock_();
  MutexLock lock(mutex_);
  queue_.push_back({std::move(work), at});
  changed_.broadcast();
}

void QueueUiThread::postAndWait(std::function<void()> work) {
  // On the queue thread itself, waiting would block the only thread able to run the work, so it
  // runs at once, ahead of anything queued, and keeps the issue time of the work that called it.
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  Mutex doneMutex;
  CondVar doneChanged(doneMutex);
  bool done = false;
  post([&] {
    work();
    MutexLock lock(doneMutex);
    done = true;
    // Signalled with the lock held: otherwise the waiter could see done, return and destroy
    // doneChanged, which lives on its stack, before this call reached it.
    doneChanged.broadcast();
  });
  MutexLock lock(doneMutex);
  doneChanged.wait(lock, [&] { return done; });
}

milliseconds QueueUiThread::issuedAt() { return currentIssue; }

// ---- FakeStatusItem

void FakeStatusItem::touch() const {
  // Counts instead of throwing, so a test can check the total at its end. Until uiThread is stored
  // it equals no running thread, and every call counts.
  if (std::this_thread::get_id() != uiThread.load()) offThread_.fetch_add(1);
}

bool FakeStatusItem::loadImages(const std::vector<std::string>& names) {
  touch();
  MutexLock lock(mutex_);
  loaded_.insert(loaded_.end(), names.begin(), names.end());
  return true;
}

void FakeStatusItem::showImage(const std::string& name) {
  touch();
  MutexLock lock(mutex_);
  images_.push_back({name, QueueUiThread::issuedAt()});
}

void FakeStatusItem::setAlternateImage(const std::string& name) {
  touch();
  MutexLock lock(mutex_);
  alternate_ = name;
}

void FakeStatusItem::setToolTip(const std::string& text) {
  touch();
  MutexLock lock(mutex_);
  toolTips_.push_back(text);
}

void FakeStatusItem::setTrayVisible(bool visible) {
  touch();
  MutexLock lock(mutex_);
  trayVisible_ = visible;
}

void FakeStatusItem::addItem(ItemId id, ItemId parent, int index, const std::string& title,
                             std::function<void()> action) {
  touch();
  MutexLock lock(mutex_);
  if (items_.count(id)) throw std::logic_error("item " + std::to_string(id) + " added twice");
  // A parent other than the main menu must already exist and have been given its submenu by
  // addSubmenu().
  if (parent != kMainMenu && (!items_.count(parent) || !items_[parent].hasSubmenu)) {
    throw std::logic_error("item " + std::to_string(id) + " added under an item without a submenu");
  }
  items_[id] = Item{parent, title, true, false, std::move(action)};
  auto& menu = menus_[parent];
  // Separators count as positions. With three entries, index 1 puts the item second, while -1 or 3
  // appends it.
  if (index >= 0 && index < static_cast<int>(menu.size())) {
    menu.insert(menu.begin() + index, id);
  } else {
    menu.push_back(id);
  }
}

void FakeStatusItem::addSeparator(ItemId parent) {
  touch();
  MutexLock lock(mutex_);
  // Separators take the ids -1, -2 and so on and have no entry in items_. titles() knows them by
  // the sign, so an item's own id must not be negative.
  menus_[parent].push_back(nextSeparator_--);
}

void FakeStatusItem::addSubmenu(ItemId item) {
  touch();
  MutexLock lock(mutex_);
  items_.at(item).hasSubmenu = true;
}

void FakeStatusItem::removeItem(ItemId item) {
  touch();
  MutexLock lock(mutex_);
  auto it = items_.find(item);
  if (it == items_.end()) throw std::logic_error("removing unknown item " + std::to_string(item));
  auto& menu = menus_[it->second.parent];
  // The id must leave its parent's list too: titles() looks up each non-negative id with at() and
  // would throw on one left behind.
  menu.erase(std::remove(menu.begin(), menu.end(), item), menu.end());
  items_.erase(it);
}

void FakeStatusItem::setItemEnabled(ItemId item, bool enabled) {
  touch();
  MutexLock lock(mutex_);
  if (auto it = items_.find(item); it != items_.end()) {
    it->second.enabled = enabled;
  } else {
    throw std::logic_error("enabling unknown item " + std::to_string(item));
  }
}

void FakeStatusItem::setItemTitle(ItemId item, const std::string& title) {
  touch();
  MutexLock lock(mutex_);
  if (auto it = items_.find(item); it != items_.end()) {
    it->second.title = title;
  } else {
    throw std::logic_error("retitling unknown item " + std::to_string(item));
  }
}

std::optional<FakeStatusItem::Item> FakeStatusItem::item(ItemId id) const {
  MutexLock lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  // A copy, action included, so choose() can run the action without holding mutex_, which the
  // action needs free if it changes this menu.
  return it->second;
}

bool FakeStatusItem::isEnabled(ItemId id) const {
  auto found = item(id);
  if (!found) throw std::logic_error("no item " + std::to_string(id));
  return found->enabled;
}

std::string FakeStatusItem::title(ItemId id) const {
  auto found = item(id);
  // Unlike isEnabled(), an unknown id is no error here and gives an empty title.
  return found ? found->title : "";
}

std::vector<StatusItem::ItemId> FakeStatusItem::children(ItemId parent) const {
  MutexLock lock(mutex_);
  auto it = menus_.find(parent);
  return it == menus_.end() ? std::vector<ItemId>{} : it->second;
}

std::vector<std::string> FakeStatusItem::titles(ItemId parent) const {
  std::vector<std::string> out;
  MutexLock lock(mutex_);
  auto it = menus_.find(parent);
  if (it == menus_.end()) return out;
  for (ItemId id : it->second) out.push_back(id < 0 ? "-" : items_.at(id).title);
  return out;
}

std::vector<FakeStatusItem::Shown> FakeStatusItem::images() const {
  MutexLock lock(mutex_);
  return images_;
}

std::string FakeStatusItem::image() const {
  MutexLock lock(mutex_);
  return images_.empty() ? "" : images_.back().image;
}

std::vector<std::string> FakeStatusItem::toolTips() const {
  MutexLock lock(mutex_);
  return toolTips_;
}

std::string FakeStatusItem::toolTip() const {
  MutexLock lock(mutex_);
  return toolTips_.empty() ? "" : toolTips_.back();
}

std::optional<bool> FakeStatusItem::trayVisible() const {
  MutexLock lock(mutex_);
  return trayVisible_;
}

std::string FakeStatusItem::alternateImage() const {
  MutexLock lock(mutex_);
  return alternate_;
}

std::vector<std::string> FakeStatusItem::loaded() const {
  MutexLock lock(mutex_);
  return loaded_;
}

// ---- MenuHarness

StringCatalogFile& englishTexts() {
  // Loaded on the first call and then shared by each later harness, so its state outlives a single
  // test.
  static StringCatalogFile catalog(PEMBRIX_SOURCE_DIR "/resources/strings/en.po");
  return catalog;
}

MenuHarness::MenuHarness() {
  // Set before the throbber and the controller exist, so state they look up through this variable
  // lands in the temporary folder.
  setenv("XDG_STATE_HOME", temp.path().c_str(), 1);
  // No clamd runs for the menu's tests.
  tp.processList.set({});
  // Stored before the throbber is built, so the calls its construction makes on status are not
  // counted as off-thread.
  status.uiThread.store(ui.id());
  // The interface is built on the user-interface thread, as the agent builds it there.
  ui.postAndWait([this] { throbber = std::make_unique<Throbber>(status, platform); });
  // Takes a reference to the throbber, so it is built second; being declared after it, it is also
  // destroyed first.
  controller = std::make_unique<PembrixVaktor>(platform, rooms, *throbber);
}

MenuHarness::~MenuHarness() {
  // The loop uses the throbber and the controller, so it is joined before they go. The drain then
  // runs what is still queued while both exist.
  stopLoop();
  ui.drain();
}

void MenuHarness::startLoop(bool waitForPoll) {
  sleeper.holdSleepsOf({Throbber::kIdlePoll});
  loop_ = std::thread([this] {
    try {
      throbber->mainLoop(controller->menuHost());
    } catch (const LoopStopped&) {}
  });
  if (waitForPoll && !sleeper.waitUntilHeld()) throw std::runtime_error("the loop never reached its poll");
}

void MenuHarness::stopLoop() {
  // After a join the thread is no longer joinable, so the destructor's call does nothing when the
  // test has already stopped the loop.
  if (!loop_.joinable()) return;
  // Nothing resets the sleeper, so a loop started again on this harness would throw at its first
  // sleep.
  sleeper.stop();
  // A loop waiting for activity wakes on a rise of the count, and then sleeps.
  controller->modifyScannerCountBy(1);
  loop_.join();
}

void MenuHarness::choose(StatusItem::ItemId id) {
  // Lets posted menu changes run first, so the checks below see the menu they lead to.
  ui.drain();
  auto found = status.item(id);
  if (!found) throw std::logic_error("no item " + std::to_string(id) + " to choose");
  if (!found->enabled) throw std::logic_error("item " + std::to_string(id) + " is disabled");
  if (found->action) onUi(found->action);
}

void MenuHarness::fill(const std::vector<std::string>& folders) {
  throbber->clearMenu();
  throbber->setNumItemsToWatch(static_cast<int>(folders.size()));
  for (const auto& folder : folders) {
    throbber->addToMenuWithObjectToWatch(folder, folder);
    throbber->setReady();
  }
}

}  // namespace pembrix::test
