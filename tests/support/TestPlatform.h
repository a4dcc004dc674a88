// SPDX-License-Identifier: GPL-2.0-or-later
// Fakes of every platform service, for unit tests of the core. Each records what it was asked;
// a service that a test did not script fails loudly.
#pragma once

#include "platform/Application.h"
#include "platform/Authorization.h"
#include "platform/Clock.h"
#include "platform/DesktopBus.h"
#include "platform/Dialogs.h"
#include "platform/FirstStart.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/Notifications.h"
#include "platform/Panels.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Scripting.h"
#include "platform/Strings.h"
#include "platform/Threads.h"
#include "platform/UiThread.h"
#include "platform/Workspace.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace pembrix::test {

class FakeLog final : public Log {
 public:
  void log(const std::string& message) override;
  void printOut(const std::string& text) override;
  void printLine(const std::string& text, const LineFacts& facts) override;
  void configure(const LogSettings& settings) override;
  std::optional<LogSettings> settings() const;  // the last configure
  std::vector<std::string> lines() const;       // log lines, in order
  std::vector<std::string> printed() const;     // scan-log text, in order
  std::vector<LineFacts> facts() const;         // what each printed line says, in order
  bool contains(const std::string& fragment) const;
  int count(const std::string& line) const;  // exact log lines equal to `line`
  void clear();
  bool echo = false;  // also write to stderr

 private:
  mutable Mutex mutex_;
  std::vector<std::string> lines_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> printed_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<LineFacts> facts_ PEMBRIX_GUARDED_BY(mutex_);
  std::optional<LogSettings> settings_ PEMBRIX_GUARDED_BY(mutex_);
};

// Sleeps for nothing; runs `onSleep` with the duration instead. A sleep the test did not
// script fails it. Its time passes only by the durations slept (and `advance`).
class FakeSleeper final : public Sleeper {
 public:
  void sleepFor(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point now() override;
  // Woken at once when `woken()` holds already; otherwise sleeps as sleepFor does.
  bool sleepUnlessWoken(std::chrono::milliseconds duration, MutexLock& lock, CondVar& condition,
                        const std::function<bool()>& woken) override;
  void advance(std::chrono::milliseconds duration) { elapsed_.fetch_add(duration.count()); }
  // Every sleep returns at once, for code whose waits take no time in the test.
  void returnAtOnce() {
    onSleep = [](std::chrono::milliseconds) {};
  }
  std::function<void(std::chrono::milliseconds)> onSleep;

 private:
  std::atomic<std::int64_t> elapsed_{0};  // milliseconds
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> create() override;
  bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments) override;
  std::function<std::unique_ptr<ChildProcess>()> onCreate;
  std::function<bool(const std::string&, const std::vector<std::string>&)> onSpawnDetached;
};

// The machine's processes as the test lists them; asking before the test listed any fails it.
// Any thread.
class FakeProcessList final : public ProcessList {
 public:
  std::vector<ProcessInfo> processes() override;
  unsigned ownRealUid() override;
  // A process has ended when the list set last does not hold it.
  bool hasEnded(long pid) override;
  void set(std::vector<ProcessInfo> processes);
  // From now on, the machine's own processes (realProcessList).
  void listTheMachine();
  static constexpr unsigned kAgentUid = 4000;
  std::atomic<unsigned> ownUid{kAgentUid};

 private:
  Mutex mutex_;
  std::optional<std::vector<ProcessInfo>> processes_ PEMBRIX_GUARDED_BY(mutex_);
  bool machine_ PEMBRIX_GUARDED_BY(mutex_) = false;
};

// A listed process running `arguments`, whose file is `executable` (argv[0] when empty).
ProcessInfo listedProcess(long pid, std::vector<std::string> arguments, std::optional<unsigned> realUid,
                          std::string executable = "");

// Runs posted work when the test asks (`runPending`), or at once with `immediate`.
class FakeUiThread final : public UiThread {
 public:
  void post(std::function<void()> work) override;
  void postAndWait(std::function<void()> work) override;
  int runPending();
  bool immediate = true;

 private:
  Mutex mutex_;
  std::vector<std::function<void()>> pending_ PEMBRIX_GUARDED_BY(mutex_);
};

class FakePanels final : public Panels {
 public:
  void displayDialog(const std::string& panelName) override { shown.push_back(panelName); }
  void setPanelText(const std::string& panelName, const std::string& field, const std::string& text) override {
    texts[panelName + "." + field] = text;
  }
  void onButton(const std::string& panelName, const std::string& button, std::function<void()> action) override {
    buttons[panelName + "." + button] = std::move(action);
  }
  // Presses a button as the user would; throws when nothing was connected to it.
  void press(const std::string& panelName, const std::string& button) {
    auto it = buttons.find(panelName + "." + button);
    if (it == buttons.end()) throw std::logic_error("FakePanels: no action for " + panelName + "." + button);
    it->second();
  }
  std::vector<std::string> shown;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::function<void()>> buttons;
};

class FakeDesktopBus final : public DesktopBus {
 public:
  void observeControlSignals(std::function<void()> onRestart, std::function<void()> onQuit) override;
  void stopObservingControlSignals() override { observingControl = false; }
  void postSignal(const std::string& name, const std::string& object) override {
    posted.push_back(name + ":" + object);
  }
  void observeSleepAndWake(std::function<void()> onSleep, std::function<void()> onWake) override;
  std::function<void()> restart, quit, sleep, wake;
  bool observingControl = false;
  std::vector<std::string> posted;
};

struct ExitCalled {
  int status;
};

class FakeApplication final : public Application {
 public:
  // Throws ExitCalled, so a test sees the exit and the process goes on.
  [[noreturn]] void exitNow(int status) override { throw ExitCalled{status}; }
  void requestTermination() override { ++terminationRequests; }
  bool terminationRequested() const override { return terminationRequests > 0; }
  void beep() override { ++beeps; }
  std::string resourcesFolder() override { return resources; }
  std::string executablePath() override { return "/proc/self/exe"; }
  int showDockIcon() override {
    ++dockIconRequests;
    return dockIconResult;
  }
  int terminationRequests = 0, beeps = 0, dockIconRequests = 0, dockIconResult = 0;
  std::string resources = "/nonexistent/resources";
};

class FakeStrings final : public StringCatalog {
 public:
  std::string text(const std::string& key, const std::string& fallback) const override {
    auto it = texts.find(key);
    return it == texts.end() ? fallback : it->second;
  }
  std::map<std::string, std::string> texts;
};

// An in-memory store: `agent` is searched before `companion` once that suite was added.
class FakePreferences final : public PreferenceStore {
 public:
  void addSuiteNamed(const std::string& domain) override;
  void synchronize() override { ++synchronizations; }
  std::optional<PrefValue> object(const std::string& key) const override;
  PrefValue agent = PrefValue::object();
  PrefValue companion = PrefValue::object();
  bool companionAdded = false;
  int synchronizations = 0;
};

class FakeNotifications final : public NotificationService {
 public:
  bool isRunning() override { return running; }
  // Records every post while `running`; a notification not accepted runs its failure at once,
  // as the service's thread would once the server answered.
  bool post(const Notification& notification, std::function<void()> onFailure = {}) override;
  std::vector<Notification> posted() const;
  bool running = true;
  bool accept = true;

 private:
  mutable Mutex mutex_;
  std::vector<Notification> posted_ PEMBRIX_GUARDED_BY(mutex_);
};

class FakeWorkspace final : public Workspace {
 public:
  bool openPath(const std::string& path) override {
    opened.push_back(path);
    return openResult;
  }
  void revealPaths(const std::vector<std::string>& paths) override {
    revealed.insert(revealed.end(), paths.begin(), paths.end());
    revealCalls.push_back(paths);
  }
  bool launchApplication(const std::string& id) override {
    launched.push_back(id);
    return launchResult;
  }
  bool isApplicationActive(const std::string&) override { return active; }
  std::vector<std::string> opened, revealed, launched;
  std::vector<std::vector<std::string>> revealCalls;  // one per revealPaths
  bool openResult = true, launchResult = true, active = false;
};

class FakeMounts final : public MountMonitor {
 public:
  void observe(std::function<void(const std::string&)> onMount) override {
    handler = std::move(onMount);
    observing = true;
  }
  void stop() override {
    observing = false;
    handler = nullptr;
  }
  std::function<void(const std::string&)> handler;
  bool observing = false;
};

class FakeAuthorizer final : public Authorizer {
 public:
  bool runPrivileged(const std::string& path, const std::vector<std::string>& arguments) override;
  std::vector<std::vector<std::string>> steps;
  bool allow = false;
};

// Shown from whichever thread the fake user-interface thread runs on; tests read `shown` once
// the thread that posted is done.
class FakeDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string dialogName, message;
    ButtonHandler onButton;
    bool visible = true;
    bool closed = false;
    std::vector<std::string> rows;  // a list window's
    ListHandler onListButton;
    int raised = 0;
  };
  // A name in `unloadable` fails to load, as a missing interface file does.
  int showDialog(const std::string& dialogName, const std::string& message, ButtonHandler onButton) override {
    if (unloadable.count(dialogName)) return -1;
    shown.push_back({dialogName, message, std::move(onButton), true, false, {}, nullptr});
    return static_cast<int>(shown.size()) - 1;
  }
  void hideDialog(int id) override { shown.at(static_cast<size_t>(id)).visible = false; }
  void raiseDialog(int id) override {
    auto& dialog = shown.at(static_cast<size_t>(id));
    if (dialog.closed) return;
    dialog.visible = true;
    ++dialog.raised;
  }
  void closeDialog(int id) override {
    auto& dialog = shown.at(static_cast<size_t>(id));
    dialog.visible = false;
    dialog.closed = true;
  }
  int showList(const std::string& dialogName, const std::string& message, const std::vector<std::string>& rows,
               ListHandler onButton) override {
    if (unloadable.count(dialogName)) return -1;
    shown.push_back({dialogName, message, nullptr, true, false, rows, std::move(onButton)});
    return static_cast<int>(shown.size()) - 1;
  }
  void updateList(int id, const std::string& message, const std::vector<int>& removed,
                  const std::vector<std::string>& appended) override {
    auto& dialog = shown.at(static_cast<size_t>(id));
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
      dialog.rows.erase(dialog.rows.begin() + *it);
    }
    dialog.rows.insert(dialog.rows.end(), appended.begin(), appended.end());
    dialog.message = message;
  }
  bool isOpen(int id) override { return !shown.at(static_cast<size_t>(id)).closed; }
  // Presses `button` of list window `id` with the rows `selected` chosen.
  void pressList(int id, const std::string& button, const std::vector<int>& selected, bool optionHeld = false) {
    auto handler = shown.at(static_cast<size_t>(id)).onListButton;
    if (handler) handler(button, optionHeld, id, selected);
  }
  // Presses `button` of dialog `id` as the user would.
  void press(int id, const std::string& button, bool optionHeld = false) {
    auto handler = shown.at(static_cast<size_t>(id)).onButton;
    if (handler) handler(button, optionHeld, id);
  }
  std::vector<Shown> shown;
  std::set<std::string> unloadable;
};

class FakeScripting final : public ScriptingService {
 public:
  bool publish(std::function<std::string()> restartWatchingViaAS) override {
    handler = std::move(restartWatchingViaAS);
    return publishResult;
  }
  // A script's call of the published method; throws when nothing was published.
  std::string call() {
    if (!handler) throw std::logic_error("FakeScripting: nothing published");
    return handler();
  }
  std::function<std::string()> handler;
  bool publishResult = true;
};

// The first start without a ClamAV folder: writes nothing; a preparation fails unless scripted.
class FakeFirstStart final : public FirstStart {
 public:
  std::string ownClamavFolder() override { return folder; }
  std::string defaultUpdateLog() override { return updateLog; }
  std::string downloadsFolder() override { return downloads; }
  ClamavFolderPreparation prepareClamavFolder(const std::string& f, const std::string&,
                                              const std::string& testSignatures) override {
    prepared.push_back(f + " " + testSignatures);
    return preparation;
  }
  bool writeDefaultPreferences(const std::optional<std::string>& clamavFolder, const std::string&,
                               std::string*) override {
    written.push_back(clamavFolder.value_or("(no ClamAV folder)"));
    return writeResult;
  }
  std::string folder = "/nonexistent/own-clamav", updateLog = "/nonexistent/freshclam.log",
              downloads = "/nonexistent/Downloads";
  ClamavFolderPreparation preparation{false, "FakeFirstStart: no preparation scripted", false};
  bool writeResult = false;
  std::vector<std::string> prepared, written;
};

// All fakes together, and the Platform that hands them out.
struct TestPlatform {
  FakeLog log;
  FakeSleeper sleeper;
  FakeProcessLauncher processes;
  FakeUiThread ui;
  FakePanels panels;
  FakeDesktopBus bus;
  FakeApplication app;
  FakeStrings strings;
  FakePreferences prefs;
  FakeNotifications notifications;
  FakeWorkspace workspace;
  FakeMounts mounts;
  FakeAuthorizer authorizer;
  FakeDialogs dialogs;
  FakeScripting scripting;
  FakeProcessList processList;
  FakeFirstStart firstStart;
  Platform platform{log,           sleeper,   processes, ui,         panels,  bus,       app,         strings,   prefs,
                    notifications, workspace, mounts,    authorizer, dialogs, scripting, processList, firstStart};
};

}  // namespace pembrix::test
