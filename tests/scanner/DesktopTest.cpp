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
#include <QWidget>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>

namespace pembrix::test {
namespace {

// The calls the test server recorded so far, one JSON object each.
std::vector<nlohmann::json> recordedCalls(TestProcess& server) {
  std::vector<nlohmann::json> calls;
  const std::string& output = server.output();
  size_t start = 0;
  for (size_t end = output.find('\n'); end != std::string::npos; start = end + 1, end = output.find('\n', start)) {
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line[0] == '{') calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

std::unique_ptr<TestProcess> startServer(const std::vector<std::string>& roles) {
  std::vector<std::string> argv = {PEMBRIX_TEST_DESKTOP_SERVER};
  argv.insert(argv.end(), roles.begin(), roles.end());
  auto server = std::make_unique<TestProcess>(argv);
  EXPECT_TRUE(server->waitForOutput("ready\n", 30)) << server->output();
  return server;
}

QWidget* topLevel(const QString& name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == name && widget->isVisible()) return widget;
  }
  return nullptr;
}

// The platform's fakes with the real notification service, dialogs and workspace.
struct DesktopPlatform {
  TestPlatform fakes;
  std::unique_ptr<NotificationService> notifications = makeNotificationService(fakes.log);
  std::unique_ptr<Dialogs> dialogs = makeDialogs(fakes.log, sourceDir() + "/resources/ui");
  std::unique_ptr<Workspace> workspace = makeWorkspace(fakes.log);
  Platform platform{fakes.log,        fakes.sleeper, fakes.processes, fakes.ui,          fakes.panels,    fakes.bus,
                    fakes.app,        fakes.strings, fakes.prefs,     *notifications,    *workspace,      fakes.mounts,
                    fakes.authorizer, *dialogs,      fakes.scripting, fakes.processList, fakes.firstStart};
};

// The platform of a launched controller, kept for the same reason.
std::vector<DesktopPlatform*> leakedPlatforms;
DesktopPlatform* leakedDesktop() {
  leakedPlatforms.push_back(new DesktopPlatform);
  return leakedPlatforms.back();
}

// What a launched controller needs to outlive the test: its loop threads live on, so none of
// it is ever destroyed (each test runs in a process of its own). Reachable from here.
struct Launched {
  FakeStatusMenu menu;
  FakeRoomFactory rooms;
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
  desktop.fakes.processes.onCreate = [] { return std::make_unique<ScriptedChild>("", 0); };
  auto* launched = new Launched;
  launchedControllers.push_back(launched);
  launched->controller = std::make_unique<PembrixVaktor>(desktop.platform, launched->rooms, launched->menu);
  launched->controller->applicationDidFinishLaunching();
  return *launched->controller;
}

TEST(DesktopNotifications, EachKindReachesTheServerWithItsTitleAndAnEscapedBody) {
  auto server = startServer({"--notifications"});
  auto* desktop = leakedDesktop();
  PembrixVaktor& controller = launchedController(*desktop);
  ASSERT_TRUE(desktop->notifications->isRunning());

  struct Case {
    int kind;
    std::string description, title, name, body;
  };
  const std::vector<Case> cases = {
      {1, "/a/<b>&c.zip: Sig FOUND", "Virus found", "Virus found", "/a/&lt;b&gt;&amp;c.zip: Sig FOUND"},
      {2, "/a/b.zip: Sig FOUND", "Infected file quarantined", "Infected file quarantined", "/a/b.zip: Sig FOUND"},
      {3, "/a/b.zip", "Infected file moved to the Trash", "Infected file moved to the Trash", "/a/b.zip"},
      {4, "updated", "Pembrix Vaktor", "The virus definitions were updated.", "updated"},
      {5, "up to date", "Pembrix Vaktor", "The virus definitions are already up to date.", "up to date"},
      {6, "broken", "Pembrix Vaktor", "Error", "broken"},
      {0, "zero", "Pembrix Vaktor", "Error", "zero"},
      {7, "/a/big.bin: over the engine's MaxFileSize", "File not scanned whole", "File not scanned whole",
       "/a/big.bin: over the engine's MaxFileSize"},
      {8, "2 files were not scanned: why", "Files not scanned", "Files not scanned", "2 files were not scanned: why"},
      {9, "nine", "Pembrix Vaktor", "Error", "nine"},
      {-3, "negative", "Pembrix Vaktor", "Error", "negative"},
  };
  for (const auto& c : cases) EXPECT_TRUE(controller.displayGrowlDialogWithTitleAndDescription(c.kind, c.description));
  ASSERT_TRUE(waitFor([&] { return recordedCalls(*server).size() >= cases.size(); }, 30)) << server->output();
  auto calls = recordedCalls(*server);
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("kind " + std::to_string(cases[i].kind));
    const auto& call = calls[i];
    EXPECT_EQ(call["app"], "PembrixVaktor");
    EXPECT_EQ(call["summary"], cases[i].title);
    EXPECT_EQ(call["body"], cases[i].body);
    EXPECT_EQ(call["hints"]["x-pembrix-notification"], cases[i].name);
    EXPECT_EQ(call["hints"]["urgency"], 1) << "priority 0";
    EXPECT_EQ(call["timeout"], 0) << "sticky";
  }
  auto registered = controller.registrationDictionaryForGrowl();
  EXPECT_EQ(
      registered["AllNotifications"],
      (std::vector<std::string>{"Virus found", "Infected file moved to the Trash", "Infected file quarantined",
                                "The virus definitions were updated.", "The virus definitions are already up to date.",
                                "File not scanned whole", "Files not scanned", "Error"}));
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
  for (int i = 0; i < 3; ++i) EXPECT_EQ(calls[i]["body"], line(i));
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
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  QAbstractButton* button(QWidget* dialog, const char* name) {
    auto* found = dialog->findChild<QAbstractButton*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  TempDir temp;
  DesktopPlatform desktop;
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
  EXPECT_EQ(host.notifications(), (std::vector<std::pair<int, std::string>>{{1, line}}));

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
  EXPECT_EQ(host.notifications(),
            (std::vector<std::pair<int, std::string>>{{2, "/a/1: Sig FOUND"}, {2, "/a/2: Sig FOUND"}}));
  // A file quarantined later brings the hidden window back with its row.
  reportQuarantined(host, "/a/3: Sig FOUND", "/q");
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(list->count(), 3);
  QTest::mouseClick(button(window, "closeButton"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(window);
}

TEST_F(DesktopDialogs, ADialogWhoseFileIsMissingIsLoggedAndNotPosted) {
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
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto bus = std::make_unique<pembrix::test::SessionBus>(false);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  return status;
}
