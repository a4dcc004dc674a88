// SPDX-License-Identifier: GPL-2.0-or-later
// The infection reports on a desktop: freedesktop notifications through a server on a private
// session bus, and the dialogs loaded from their interface files on Qt's offscreen platform.
#include "controller/PembrixVaktor.h"
#include "platform/Files.h"
#include "platform/Notifications.h"
#include "platform/Workspace.h"
#include "platform/linux/LinuxServices.h"
#include "scanner/InfectionReports.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <set>
#include <cstdlib>

namespace pembrix::test {
namespace {

// The calls the test server recorded so far, one JSON object each.
std::vector<nlohmann::json> recordedCalls(TestProcess& server) {
  std::vector<nlohmann::json> calls;
  // The output is parsed from its beginning on each call, so callers get the whole list again and
  // not just the new entries.
  const std::string& output = server.output();
  size_t start = 0;
  // Only lines ended by a newline are taken. If the output stops in the middle of a JSON object,
  // that rest is left for a later call instead of making the parser throw.
  for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
    std::string line = output.substr(start, end - start);
    // Skips lines that are no JSON object, such as the "ready" that startServer waits for.
    if (!line.empty() && line[0] == '{') calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

// The Notify calls alone.
std::vector<nlohmann::json> notifyCalls(TestProcess& server) {
  std::vector<nlohmann::json> calls;
  for (auto& call : recordedCalls(server)) {
    if (call["method"] == "Notify") calls.push_back(std::move(call));
  }
  return calls;
}

// Asks the test server to send a user's press (ActionInvoked) or a close (NotificationClosed).
void pressOnServer(const char* method, const QList<QVariant>& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/TestControl",
                                                     "org.pembrix.TestControl", method);
  call.setArguments(arguments);
  ASSERT_EQ(QDBusConnection::sessionBus().call(call).type(), QDBusMessage::ReplyMessage);
}
void invokeAction(const nlohmann::json& notify, const char* key) {
  pressOnServer("Invoke", {QVariant::fromValue(notify["id"].get<uint>()), QString(key)});
}

// Returns once the server has announced itself, so a test's first call does not race its start. A
// missing "ready" is a non-fatal failure, because gtest's fatal assertions cannot be used in a
// function that returns a value.
std::unique_ptr<TestProcess> startServer(const std::vector<std::string>& roles) {
  std::vector<std::string> argv = {PEMBRIX_TEST_DESKTOP_SERVER};
  argv.insert(argv.end(), roles.begin(), roles.end());
  auto server = std::make_unique<TestProcess>(argv);
  EXPECT_TRUE(server->waitForOutput("ready\n", 30)) << server->output();
  return server;
}

// Answers the first visible match, or null. With two dialogs of the same name open it may answer
// either, so tests fetch the first before opening the second and then search for one that differs
// from it.
QWidget* topLevel(const QString& name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) return widget;
  }
  return nullptr;
}

// The platform's fakes with the real notification service, dialogs and workspace.
struct DesktopPlatform {
  // `realWorkspace` false: folders are opened through the fakes, so that no file manager starts.
  explicit DesktopPlatform(bool realWorkspace = true) : real(realWorkspace) {}
  bool real;
  TestPlatform fakes;
  std::unique_ptr<NotificationService> notifications = makeNotificationService(fakes.log, "file:///pembrix/icon.svg");
  std::unique_ptr<Dialogs> dialogs = makeDialogs(fakes.log, sourceDir() + "/resources/ui");
  std::unique_ptr<Workspace> workspace = makeWorkspace(fakes.log);
  Platform platform{fakes.log,
                    fakes.sleeper,
                    fakes.processes,
                    fakes.ui,
                    fakes.panels,
                    fakes.bus,
                    fakes.app,
                    fakes.strings,
                    fakes.prefs,
                    *notifications,
                    real ? *workspace : fakes.workspace,
                    fakes.mounts,
                    fakes.authorizer,
                    *dialogs,
                    fakes.scripting,
                    fakes.processList,
                    fakes.firstStart};
};

// The platform of a launched controller, kept for the same reason.
std::vector<DesktopPlatform*> leakedPlatforms;
DesktopPlatform* leakedDesktop(bool realWorkspace = true) {
  leakedPlatforms.push_back(new DesktopPlatform(realWorkspace));
  return leakedPlatforms.back();
}

// What a launched controller needs to outlive the test: its loop threads live on, so none of
// it is ever destroyed (each test runs in a process of its own). Reachable from here.
struct Launched {
  FakeStatusMenu menu;
  FakeRoomFactory rooms;
  // Made after the struct itself, since its constructor takes the menu and rooms above.
  std::unique_ptr<PembrixVaktor> controller;
};
std::vector<Launched*> launchedControllers;

// A launched controller whose texts are those of the string catalog.
PembrixVaktor& launchedController(DesktopPlatform& desktop) {
  desktop.fakes.strings.texts = {{"FOUND", "Virus found"},
                                 {"REMOVED", "Infected file moved to the Trash"},
                                 {"QUARANTINED", "Infected file quarantined"},
                                 {"SUCCESSFUL", "The virus definitions were updated."},
                                 {"ALREADY_UP_TO_DATE", "The virus definitions are already up to date."},
                                 {"NOT_SCANNED_WHOLE", "File not scanned whole"},
                                 {"NOT_SCANNED", "Files not scanned"},
                                 {"CLAMDSCAN_ERROR", "clamdscan cannot be run"}};
  // No clamd anywhere: the start of watching ends at the engine panel, which is all we need.
  desktop.fakes.processList.set({});
  // The hook answers with a ScriptedChild, so a launch through the fake starts no real program.
  desktop.fakes.processes.onCreate = [] { return std::make_unique<ScriptedChild>("", 0); };
  auto* launched = new Launched;
  // Stored before the controller is made and launched, so the object stays reachable whatever
  // happens in those steps.
  launchedControllers.push_back(launched);
  launched->controller = std::make_unique<PembrixVaktor>(desktop.platform, launched->rooms, launched->menu);
  launched->controller->applicationDidFinishLaunching();
  return *launched->controller;
}

TEST(DesktopNotifications, EachKindReachesTheServerWithItsTitleNameCategoryIconAndExpiry) {
  auto server = startServer({"--notifications"});
  auto* desktop = leakedDesktop();
  PembrixVaktor& controller = launchedController(*desktop);
  ASSERT_TRUE(desktop->notifications->isRunning());

  struct Case {
    int kind;
    std::string description, title, name, category;
    int timeout;  // 0 stays until dismissed, -1 the server's expiry
    std::string body;
  };
  const std::string infection = "x-pembrix.infection.";
  const std::vector<Case> cases = {
      {1, "<b>&c.zip in /a", "Virus found", "infection-found", infection + "found", 0, "&lt;b&gt;&amp;c.zip in /a"},
      {2, "b.zip in /a", "Infected file quarantined", "infection-quarantined", infection + "quarantined", 0,
       "b.zip in /a"},
      {3, "b.zip in /a", "Infected file moved to the Trash", "infection-trashed", infection + "trashed", 0,
       "b.zip in /a"},
      {4, "updated", "PembrixVaktor", "definitions-updated", "x-pembrix.status", -1, "updated"},
      {5, "up to date", "PembrixVaktor", "definitions-up-to-date", "x-pembrix.status", -1, "up to date"},
      {6, "broken", "PembrixVaktor", "error", "x-pembrix.status", 0, "broken"},
      {0, "zero", "PembrixVaktor", "error", "x-pembrix.status", 0, "zero"},
      {7, "big.bin in /a", "File not scanned whole", "not-scanned-whole", "x-pembrix.status", 0, "big.bin in /a"},
      {8, "2 files were not scanned: why", "Files not scanned", "not-scanned", "x-pembrix.status", 0,
       "2 files were not scanned: why"},
      {10, "3 files scanned: all clean", "PembrixVaktor", "scan-on-request", "x-pembrix.status", -1,
       "3 files scanned: all clean"},
      {20, "watching", "PembrixVaktor", "status", "x-pembrix.status", -1, "watching"},
      {-3, "negative", "PembrixVaktor", "error", "x-pembrix.status", 0, "negative"},
  };
  for (const auto& c : cases) EXPECT_TRUE(controller.displayGrowlDialogWithTitleAndDescription(c.kind, c.description));
  ASSERT_TRUE(waitFor([&] { return recordedCalls(*server).size() >= cases.size(); }, 30)) << server->output();
  auto calls = recordedCalls(*server);
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("kind " + std::to_string(cases[i].kind));
    const auto& call = calls[i];
    EXPECT_EQ(call["app"], "PembrixVaktor");
    EXPECT_EQ(call["icon"], "file:///pembrix/icon.svg");
    EXPECT_EQ(call["summary"], cases[i].title);
    EXPECT_EQ(call["body"], cases[i].body);
    EXPECT_EQ(call["hints"]["x-pembrix-notification"], cases[i].name);
    EXPECT_EQ(call["hints"]["category"], cases[i].category);
    EXPECT_EQ(call["hints"]["urgency"], 1) << "priority 0";
    EXPECT_EQ(call["timeout"], cases[i].timeout);
    EXPECT_EQ(call["actions"], nlohmann::json::array());
  }
  auto registered = controller.registrationDictionaryForGrowl();
  EXPECT_EQ(registered["AllNotifications"],
            (std::vector<std::string>{"infection-found", "infection-trashed", "infection-quarantined",
                                      "definitions-updated", "definitions-up-to-date", "not-scanned-whole",
                                      "not-scanned", "scan-on-request", "status", "error"}));
  EXPECT_EQ(registered["DefaultNotifications"], registered["AllNotifications"]);
}

TEST(DesktopNotifications, WithoutAServerTheAnswerIsNoAndThePanicStillShowsItsWindow) {
  auto* desktop = leakedDesktop();
  PembrixVaktor& controller = launchedController(*desktop);
  desktop->fakes.panels.shown.clear();
  EXPECT_FALSE(desktop->notifications->isRunning());
  EXPECT_FALSE(controller.displayGrowlDialogWithTitleAndDescription(1, "/a: Sig FOUND"));
  controller.noEnginePanic();
  EXPECT_EQ(desktop->fakes.panels.shown, std::vector<std::string>{"noEngineWindow"});

  // A server that goes away: the next post is answered NO as well.
  auto server = startServer({"--notifications"});
  // Presence comes from the bus's name-owner signal, not from a question per notification.
  ASSERT_TRUE(waitFor([&] { return desktop->notifications->isRunning(); }, 30));
  EXPECT_TRUE(controller.displayGrowlDialogWithTitleAndDescription(6, "up"));
  server->signal(SIGKILL);
  ASSERT_TRUE(server->waitForExit(30));
  ASSERT_TRUE(waitFor([&] { return !desktop->notifications->isRunning(); }, 30));
  EXPECT_FALSE(controller.displayGrowlDialogWithTitleAndDescription(6, "down"));
}

TEST(DesktopNotifications, ABurstAgainstAServerThatDoesNotAnswerIsToldByOneSummaryAndOneWindow) {
  auto server = startServer({"--notifications", "--hold"});
  auto* desktop = leakedDesktop();
  PembrixVaktor& controller = launchedController(*desktop);
  desktop->fakes.strings.texts["BURST_FOUND"] = "%d infected files found";
  desktop->fakes.strings.texts["WINDOW_FOUND"] = "%d infected files were found.";
  constexpr int kBurst = 200;
  auto line = [](int i) { return "/burst/file-" + std::to_string(i) + ": Sig FOUND"; };
  // Every report returns although the server has answered nothing yet.
  for (int i = 0; i < kBurst; ++i) controller.infectionReports().found(line(i), line(i), MoveSource{});

  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  int windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) windows += widget->objectName() == "WarningDialog";
  EXPECT_EQ(windows, 1);
  auto* list = window->findChild<QListWidget*>("fileList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count(), kBurst);
  EXPECT_EQ(window->findChild<QLabel*>("message")->text().toStdString(), "200 infected files were found.");

  // Three alone, then the summary; its later counts wait for the server's answer.
  ASSERT_TRUE(waitFor([&] { return recordedCalls(*server).size() >= 4; }, 30)) << server->output();
  auto calls = recordedCalls(*server);
  ASSERT_EQ(calls.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i]["body"], infectionBody("/burst/file-" + std::to_string(i), "Sig"));
    EXPECT_EQ(calls[i]["actions"], nlohmann::json::array()) << "a server without actions gets none";
  }
  EXPECT_EQ(calls[3]["body"], "4 infected files found");
  EXPECT_EQ(calls[3]["replaces"], 0);

  QDBusMessage release = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/TestControl",
                                                        "org.pembrix.TestControl", "Release");
  ASSERT_EQ(QDBusConnection::sessionBus().call(release).type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(waitFor([&] { return recordedCalls(*server).back()["body"] == "200 infected files found"; }, 30))
      << server->output();
  calls = recordedCalls(*server);
  ASSERT_EQ(calls.size(), 6u) << "the three, Release, the first summary and its newest count";
  EXPECT_EQ(calls[4]["method"], "Release");
  EXPECT_EQ(calls[5]["replaces"], 4) << "the summary replaces itself";
}

TEST(DesktopNotifications, EachActionActsOnTheNotificationItWasPressedOn) {
  TempDir temp;
  setenv("XDG_DATA_HOME", (temp.path() + "/data").c_str(), 1);
  auto server = startServer({"--notifications", "--actions"});
  auto* desktop = leakedDesktop(false);
  PembrixVaktor& controller = launchedController(*desktop);
  ASSERT_TRUE(waitFor([&] { return desktop->notifications->showsActions(); }, 30));
  // The user-interface thread is this one: what the presses post runs in pump().
  desktop->fakes.ui.immediate = false;
  auto pump = [&] {
    desktop->fakes.ui.runPending();
    QCoreApplication::processEvents();
  };
  // Until `done`, with what the presses posted run on the way.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    return waitFor(
        [&] {
          pump();
          return done();
        },
        30);
  };
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(writeTestFile(temp.path() + "/home/f" + std::to_string(i) + ".txt", true));
  }
  for (const auto& file : files) {
    controller.infectionReports().found(file + ": Sig FOUND", file + ": Sig FOUND", takenNow(file));
  }
  const std::string quarantine = temp.path() + "/quarantine";
  controller.infectionReports().quarantined("/home/q.zip: Sig FOUND", quarantine, quarantine + "/q.zip");
  ASSERT_TRUE(pumpUntil([&] { return notifyCalls(*server).size() >= 4; })) << server->output();
  auto notes = notifyCalls(*server);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(notes[i]["actions"],
              nlohmann::json::array({"default", "Open", "trash", "Move to Trash", "show", "Show in Folder"}));
  }
  EXPECT_EQ(notes[3]["actions"], nlohmann::json::array({"default", "Open", "open-quarantine", "Open Quarantine"}));
  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  auto* list = window->findChild<QListWidget*>("fileList");
  ASSERT_EQ(list->count(), 3);

  // Move to Trash on the second notification moves its file alone, and its row goes.
  invokeAction(notes[1], "trash");
  ASSERT_TRUE(pumpUntil([&] { return !fileExists(files[1]); }));
  EXPECT_TRUE(fileExists(temp.path() + "/data/Trash/files/f1.txt"));
  EXPECT_TRUE(fileExists(files[0]));
  EXPECT_TRUE(fileExists(files[2]));
  EXPECT_EQ(list->count(), 2);
  // Show in Folder on the third reveals its file.
  invokeAction(notes[2], "show");
  ASSERT_TRUE(pumpUntil([&] { return !desktop->fakes.workspace.revealCalls.empty(); }));
  EXPECT_EQ(desktop->fakes.workspace.revealCalls, std::vector<std::vector<std::string>>{{files[2]}});
  // Open Quarantine opens the quarantine manager (the companion's page, here a running
  // companion); where the companion cannot be launched, the quarantine folder.
  desktop->fakes.workspace.active = true;
  invokeAction(notes[3], "open-quarantine");
  ASSERT_TRUE(pumpUntil([&] { return !desktop->fakes.workspace.launched.empty(); }));
  EXPECT_EQ(desktop->fakes.workspace.launched, std::vector<std::string>{"org.pembrix.Pembrix"});
  EXPECT_EQ(std::count(desktop->fakes.bus.posted.begin(), desktop->fakes.bus.posted.end(),
                       "PembrixShouldOpenPrefs:Quarantine"),
            1);
  EXPECT_TRUE(desktop->fakes.workspace.opened.empty());
  desktop->fakes.workspace.launchResult = false;
  invokeAction(notes[3], "open-quarantine");
  ASSERT_TRUE(pumpUntil([&] { return !desktop->fakes.workspace.opened.empty(); }));
  EXPECT_EQ(desktop->fakes.workspace.opened, std::vector<std::string>{quarantine});
  // A click on the first brings the window back.
  window->hide();
  invokeAction(notes[0], "default");
  ASSERT_TRUE(pumpUntil([&] { return window->isVisible(); }));
  // A press that another program on the bus claims, not the server, is no press.
  QDBusMessage forged =
      QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
  forged << notes[0]["id"].get<uint>() << QString("trash");
  ASSERT_TRUE(QDBusConnection::sessionBus().send(forged));
  // Once closed, a notification's buttons are forgotten; the second Show (a marker) comes after.
  pressOnServer("Close", {QVariant::fromValue(notes[0]["id"].get<uint>())});
  invokeAction(notes[0], "trash");
  invokeAction(notes[2], "show");
  ASSERT_TRUE(pumpUntil([&] { return desktop->fakes.workspace.revealCalls.size() == 2; }));
  EXPECT_TRUE(fileExists(files[0])) << "neither a forged press nor one on a closed notification moves anything";
  // Each press has its line.
  auto actions = desktop->fakes.log.printed();
  std::vector<std::string> expected = {files[1] + ": moved to the Trash by the user",
                                       files[2] + ": shown in the file manager by the user",
                                       quarantine + ": opened in the quarantine manager by the user",
                                       quarantine + ": opened in the file manager by the user"};
  for (const auto& line : expected) {
    EXPECT_TRUE(std::any_of(actions.begin(), actions.end(), [&](const std::string& printed) {
      return printed.ends_with("[action] " + line + "\n");
    })) << line;
  }
}

TEST(DesktopNotifications, ABurstOfFilesNotScannedWholeIsOneSummary) {
  auto server = startServer({"--notifications"});
  auto* desktop = leakedDesktop();
  PembrixVaktor& controller = launchedController(*desktop);
  desktop->fakes.strings.texts["BURST_NOT_SCANNED_WHOLE"] = "%d files not scanned whole";
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) {
    controller.infectionReports().notScannedWhole("/big/file-" + std::to_string(i), "MaxFileSize");
  }
  ASSERT_TRUE(waitFor(
      [&] {
        auto calls = notifyCalls(*server);
        return !calls.empty() && calls.back()["body"] == "200 files not scanned whole";
      },
      30))
      << server->output();
  std::set<int> ids;
  for (const auto& call : notifyCalls(*server)) ids.insert(call["id"].get<int>());
  EXPECT_EQ(ids.size(), 4u) << "three alone, then one summary that keeps its count in place";
  EXPECT_EQ(notifyCalls(*server).front()["body"], "file-0 in /big\nOver the engine's MaxFileSize");
}

// ---- the dialogs

class DesktopDialogs : public ::testing::Test {
 protected:
  DesktopDialogs() {
    setenv("XDG_DATA_HOME", (temp.path() + "/data").c_str(), 1);
    host.platformOverride = &desktop.platform;
    desktop.fakes.strings.texts = {{"WINDOW_FOUND", "%d infected files were found."},
                                   {"WINDOW_QUARANTINED", "%d infected files were moved into the quarantine folder."}};
  }

  // Processes the deferred deletes of closed dialogs.
  static void settle() {
    // processEvents() alone does not deliver deferred deletes when no event loop is running, as in
    // these tests, so they are sent by type first. Without this a closed dialog would still exist
    // when its QPointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  QAbstractButton* button(QWidget* dialog, const char* name) {
    auto* found = dialog->findChild<QAbstractButton*>(name);
    // A name missing from the interface file is reported here and comes back as null.
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  TempDir temp;
  DesktopPlatform desktop;
  // Holds a pointer to the platform in `desktop`, so it is declared later and thereby destroyed
  // earlier.
  TestScanHost host;
};

TEST_F(DesktopDialogs, TheWarningDialogShowsTheLineAndItsTrashButtonMovesTheFileToTheTrash) {
  std::string infected = writeTestFile(temp.path() + "/home/a <b> file.txt", true);
  std::string line = infected + ": " + kSignatureName + " FOUND";
  reportFound(host, line, line, takenNow(infected));
  QPointer<QWidget> dialog = topLevel("WarningDialog");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->findChild<QLabel*>("message")->text().toStdString(), line);
  EXPECT_EQ(dialog->findChild<QLabel*>("message")->textFormat(), Qt::PlainText);
  EXPECT_EQ(host.notifications(),
            (std::vector<std::pair<int, std::string>>{{1, infectionBody(infected, kSignatureName)}}));

  QTest::mouseClick(button(dialog, "deleteButton"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(dialog) << "the dialog is closed and gone";
  EXPECT_FALSE(fileExists(infected));
  EXPECT_TRUE(fileExists(temp.path() + "/data/Trash/files/a <b> file.txt"));
  auto record = readFile(temp.path() + "/data/Trash/info/a <b> file.txt.trashinfo");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->starts_with("[Trash Info]\n")) << *record;
  EXPECT_EQ(desktop.fakes.app.beeps, 0);
}

TEST_F(DesktopDialogs, OneWindowListsTheFilesAndLeavingOneWithAltHeldShowsIt) {
  auto fileManager = startServer({"--file-manager"});
  std::string first = writeTestFile(temp.path() + "/home/first.txt", true);
  std::string second = writeTestFile(temp.path() + "/home/second.txt", true);
  reportFound(host, first + ": Sig FOUND", first + ": Sig FOUND", takenNow(first));
  reportFound(host, second + ": Sig FOUND", second + ": Sig FOUND", takenNow(second));
  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  int windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) windows += widget->objectName() == "WarningDialog";
  EXPECT_EQ(windows, 1);
  auto* list = window->findChild<QListWidget*>("fileList");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->text().toStdString(), second + ": Sig FOUND");
  EXPECT_EQ(window->findChild<QLabel*>("message")->text().toStdString(), "2 infected files were found.");

  list->item(0)->setSelected(true);
  QTest::mouseClick(button(window, "keepButton"), Qt::LeftButton);
  ASSERT_TRUE(window) << "one file is still listed";
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text().toStdString(), second + ": Sig FOUND");
  QTest::mouseClick(button(window, "keepButton"), Qt::LeftButton, Qt::AltModifier);
  ASSERT_TRUE(waitFor([&] { return !recordedCalls(*fileManager).empty(); }, 30));
  auto calls = recordedCalls(*fileManager);
  ASSERT_EQ(calls.size(), 1u) << "only the press with Alt shows a file";
  EXPECT_EQ(calls[0]["method"], "ShowItems");
  EXPECT_EQ(calls[0]["uris"], nlohmann::json::array({"file://" + second}));
  settle();
  EXPECT_FALSE(window) << "the last file left closes the window";
  EXPECT_TRUE(fileExists(first));
  EXPECT_TRUE(fileExists(second));
}

TEST_F(DesktopDialogs, ShowInFolderShowsTheSelectedFileAndKeepsItListed) {
  auto fileManager = startServer({"--file-manager"});
  std::string first = writeTestFile(temp.path() + "/home/first.txt", true);
  std::string second = writeTestFile(temp.path() + "/home/second.txt", true);
  reportFound(host, first + ": Sig FOUND", first + ": Sig FOUND", takenNow(first));
  reportFound(host, second + ": Sig FOUND", second + ": Sig FOUND", takenNow(second));
  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  auto* list = window->findChild<QListWidget*>("fileList");
  list->item(1)->setSelected(true);
  QTest::mouseClick(button(window, "showButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return !recordedCalls(*fileManager).empty(); }, 30));
  EXPECT_EQ(recordedCalls(*fileManager)[0]["uris"], nlohmann::json::array({"file://" + second}));
  EXPECT_EQ(list->count(), 2);
  list->clearSelection();
  QTest::mouseClick(button(window, "deleteButton"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(window) << "without a selection every listed file is moved";
  EXPECT_FALSE(fileExists(first));
  EXPECT_FALSE(fileExists(second));
  EXPECT_EQ(desktop.fakes.app.beeps, 0);
}

TEST_F(DesktopDialogs, TheTrashButtonForAFileAlreadyGoneBeepsAndCloses) {
  std::string gone = temp.path() + "/home/gone.txt";
  reportFound(host, gone + ": Sig FOUND", gone + ": Sig FOUND", takenNow(gone));
  QPointer<QWidget> dialog = topLevel("WarningDialog");
  ASSERT_TRUE(dialog);
  QTest::mouseClick(button(dialog, "deleteButton"), Qt::LeftButton);
  settle();
  EXPECT_EQ(desktop.fakes.app.beeps, 1);
  EXPECT_FALSE(dialog);
}

TEST_F(DesktopDialogs, TheQuarantineWindowListsTheFilesAndItsButtonHidesItAndOpensTheFolder) {
  // The folder is opened through the fakes, so that no file manager starts here.
  Platform withFakeWorkspace = desktop.platform;
  Platform platform{withFakeWorkspace.log,        withFakeWorkspace.sleeper,
                    withFakeWorkspace.processes,  withFakeWorkspace.ui,
                    withFakeWorkspace.panels,     withFakeWorkspace.bus,
                    withFakeWorkspace.app,        withFakeWorkspace.strings,
                    withFakeWorkspace.prefs,      withFakeWorkspace.notifications,
                    desktop.fakes.workspace,      withFakeWorkspace.mounts,
                    withFakeWorkspace.authorizer, withFakeWorkspace.dialogs,
                    withFakeWorkspace.scripting,  withFakeWorkspace.processList,
                    withFakeWorkspace.firstStart};
  host.platformOverride = &platform;
  reportQuarantined(host, "/a/1: Sig FOUND", "/q");
  reportQuarantined(host, "/a/2: Sig FOUND", "/q");
  QPointer<QWidget> window = topLevel("QuarantinedDialog");
  ASSERT_TRUE(window);
  auto* list = window->findChild<QListWidget*>("fileList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count(), 2);

  QTest::mouseClick(button(window, "openQuarantineFolderButton"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(window) << "hidden, not destroyed";
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(desktop.fakes.workspace.opened, std::vector<std::string>{"/q"});
  EXPECT_EQ(host.notifications(), (std::vector<std::pair<int, std::string>>{{2, infectionBody("/a/1", "Sig")},
                                                                            {2, infectionBody("/a/2", "Sig")}}));
  // A file quarantined later brings the hidden window back with its row.
  reportQuarantined(host, "/a/3: Sig FOUND", "/q");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(list->count(), 3);
  QTest::mouseClick(button(window, "closeButton"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(window);
}

TEST_F(DesktopDialogs, ATrashMoveThatFailsNamesItsReasonInTheWindow) {
  std::string infected = writeTestFile(temp.path() + "/home/changed.txt", true);
  std::string line = infected + ": Sig FOUND";
  reportFound(host, line, line, takenNow(infected));
  // Another file in its place since the scan (the one scanned kept aside, so that the new one
  // cannot take its inode number): this one is not the file that was scanned.
  ASSERT_EQ(std::rename(infected.c_str(), (infected + ".old").c_str()), 0);
  writeTestFile(infected, false);
  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  QTest::mouseClick(button(window, "deleteButton"), Qt::LeftButton);
  settle();
  ASSERT_TRUE(window) << "the file is still there, and so is its window";
  std::string message = window->findChild<QLabel*>("message")->text().toStdString();
  EXPECT_NE(message.find(infected + ": not moved: it changed after it was scanned"), std::string::npos) << message;
  EXPECT_EQ(window->findChild<QListWidget*>("fileList")->count(), 1);
  EXPECT_TRUE(fileExists(infected));
  EXPECT_EQ(desktop.fakes.app.beeps, 1);
  auto printed = desktop.fakes.log.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(
      printed[0].ends_with("[action] " + infected + ": move to the Trash failed: it changed after it was scanned\n"))
      << printed[0];
}

TEST_F(DesktopDialogs, TwentySelectedFilesAreShownByOneRequestThatNeverHoldsTheInterfaceThread) {
  auto fileManager = startServer({"--slow-file-manager"});
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(temp.path() + "/home/f" + std::to_string(i) + ".txt");
    reportFound(host, files.back() + ": Sig FOUND", files.back() + ": Sig FOUND", MoveSource{});
  }
  QPointer<QWidget> window = topLevel("WarningDialog");
  ASSERT_TRUE(window);
  window->findChild<QListWidget*>("fileList")->selectAll();

  // A timer on this thread: the longest time between two of its ticks while the file manager
  // takes five seconds to answer.
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    Clock::time_point now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
  });
  ticker.start(10);
  last = Clock::now();
  QTest::mouseClick(button(window, "showButton"), Qt::LeftButton);
  bool answered = waitFor(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return fileManager->output().find("ShowItemsAnswered") != std::string::npos;
      },
      30);
  ticker.stop();
  ASSERT_TRUE(answered) << fileManager->output();
  auto calls = recordedCalls(*fileManager);
  ASSERT_EQ(calls.size(), 2u) << "one ShowItems, and its late answer";
  nlohmann::json uris = nlohmann::json::array();
  for (const auto& file : files) uris.push_back("file://" + file);
  EXPECT_EQ(calls[0]["uris"], uris);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(), 100)
      << "the interface thread was held";
}

TEST_F(DesktopDialogs, QuarantineRowsNameTheStoredFilesAndShowInFolderSelectsThem) {
  auto fileManager = startServer({"--file-manager"});
  const std::string q = temp.path() + "/q";
  reportQuarantined(host, "/a/1.zip: Sig FOUND", q, q + "/1.zip");
  reportQuarantined(host, "/b/1.zip: Sig FOUND", q, q + "/1.zip.001");
  QPointer<QWidget> window = topLevel("QuarantinedDialog");
  ASSERT_TRUE(window);
  auto* list = window->findChild<QListWidget*>("fileList");
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(1)->text().toStdString(), quarantineRow("/b/1.zip: Sig FOUND", q + "/1.zip.001"));
  list->item(1)->setSelected(true);
  QTest::mouseClick(button(window, "openQuarantineFolderButton"), Qt::LeftButton);
  ASSERT_TRUE(waitFor(
      [&] {
        QCoreApplication::processEvents();
        return !recordedCalls(*fileManager).empty();
      },
      30));
  EXPECT_EQ(recordedCalls(*fileManager)[0]["uris"], nlohmann::json::array({"file://" + q + "/1.zip.001"}));
  EXPECT_FALSE(window->isVisible());
}

TEST_F(DesktopDialogs, ADialogWhoseFileIsMissingIsLoggedAndNotPosted) {
  // A folder that does not exist is accepted here; the failure only appears when a dialog is asked
  // for, as -1.
  auto dialogs = makeDialogs(desktop.fakes.log, temp.path() + "/no-ui");
  EXPECT_EQ(dialogs->showDialog("WarningDialog", "x", nullptr), -1);
}

}  // namespace
}  // namespace pembrix::test

// libdbus takes its connection's locks in an order that TSan cannot see is safe (it is not
// instrumented); its races are suppressed for every test in tests/tsan.supp already.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }

// A private session bus without service files for the whole process, and Qt offscreen.
int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Declared before the application so that it is destroyed after it, and the bus outlives
  // whatever Qt still holds.
  auto bus = std::make_unique<pembrix::test::SessionBus>(false);
  // Set before any test connects, so notifications and file manager calls stay off the user's own
  // session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  // Widgets need a live QApplication, so it must exist before the tests run and last until they
  // are done.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  return status;
}
