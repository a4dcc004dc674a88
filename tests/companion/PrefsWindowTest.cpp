// SPDX-License-Identifier: GPL-2.0-or-later
// pembrix-prefs offscreen: its settings rules, its window editing and saving the companion
// domain's document that the agent reads, refusing invalid input next to the field, and its
// presence on a private session bus.
#include "platform/Files.h"
#include "platform/Preferences.h"
#include "platform/linux/JsonPreferenceStore.h"
#include "scanner/ExclusionPatterns.h"
#include "tests/companion/QtTestEnvironment.h"
#include "tests/support/TestPlatform.h"
#include "platform/linux/LinuxServices.h"
#include "tests/support/TestEnvironment.h"
#include "tools/pembrix-prefs/Autostart.h"
#include "tools/pembrix-prefs/CompanionBus.h"
#include "tools/pembrix-prefs/CompanionSettings.h"
#include "tools/pembrix-prefs/PrefsWindow.h"

#include <QAbstractButton>
#include <QDBusConnection>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QCheckBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTime>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pembrix::test {
namespace {

using prefs::CompanionSettings;
using prefs::ExcludeEntry;
using prefs::InfectedAction;
using prefs::PrefsWindow;

// ---- the rules, without a window

TEST(CompanionSettingsTest, EverySettingSurvivesWritingAndReadingBack) {
  std::vector<CompanionSettings> cases(4);
  cases[1].clamavFolder = "/opt/clamav";
  cases[1].updateLog = "/var/log/fc.log";
  cases[1].remoteClamd = "scanner.lan:3310";
  cases[1].remoteClamdConfirmed = "scanner.lan";
  cases[1].folders = {{"~/Downloads", true}, {"/srv/in", false}, {"~/Downloads", false}};
  cases[1].scanVolumes = true;
  cases[1].scanOnLastClose = false;
  cases[1].scanEmail = false;
  cases[1].multiscan = true;
  cases[1].action = InfectedAction::quarantine;
  cases[1].quarantineFolder = "/srv/quarantine";
  cases[1].excludePatterns = {{true, false, "*.tmp"}, {false, true, "dmg$"}, {true, true, "^tmp"}};
  cases[1].showDockIcon = "true";
  cases[1].scheduledScan = "weekly";
  cases[1].scheduledScanTime = "03:15";
  cases[1].scheduledScanWeekday = 0;
  cases[1].scheduledScanFolders = {"~/Documents", "/srv/shared"};
  cases[1].autoUpdateHours = 6;
  cases[2].scheduledScan = "daily";
  cases[2].action = InfectedAction::trash;
  cases[2].showDockIcon = "both";
  cases[3] = cases[1];
  cases[3].action = InfectedAction::report;
  for (const auto& settings : cases) {
    PrefValue document = {{"KeptKey", "kept"}};
    prefs::writeSettingsInto(settings, document);
    EXPECT_EQ(prefs::settingsFrom(document), settings);
    EXPECT_EQ(document["KeptKey"], "kept");
  }
}

TEST(CompanionSettingsTest, ADocumentWrittenByHandIsReadWithTheAgentsConversions) {
  PrefValue document = PrefValue::parse(R"({
    "VaktorFolderArray": [{"pathName": "/a", "WatchSubdirs": "YES"}, {"pathName": "/b", "WatchSubdirs": 0}, 7],
    "multiscan": "Yes", "ScanEmail": "no", "VaktorTrashFiles": 1, "VaktorQuarantineFiles": true,
    "ShowDockIcon": "BoTh",
    "ExcludePatterns": [{"excludeEnabled": "true", "excludePattern": "x"}]})");
  CompanionSettings s = prefs::settingsFrom(document);
  EXPECT_EQ(s.folders, (std::vector<prefs::WatchedFolder>{{"/a", true}, {"/b", false}}));
  EXPECT_FALSE(s.multiscan) << "only \"yes\" switches multiscan on";
  EXPECT_FALSE(s.scanEmail);
  EXPECT_EQ(s.action, InfectedAction::quarantine) << "quarantine wins over the Trash";
  EXPECT_EQ(s.showDockIcon, "both");
  EXPECT_EQ(s.excludePatterns, (std::vector<ExcludeEntry>{{true, false, "x"}}));
  EXPECT_TRUE(prefs::settingsFrom(PrefValue::object()).scanEmail) << "missing ScanEmail counts as true";
  EXPECT_TRUE(prefs::settingsFrom(PrefValue::object()).scanOnLastClose) << "missing ScanOnLastClose counts as true";
}

TEST(CompanionSettingsTest, TheLivePathTestMatchesAsTheAgentDoes) {
  std::string home = homeDirectory();
  std::vector<ExcludeEntry> entries = {{false, false, "file"}, {true, false, "a.b"},       {true, true, "dmg$"},
                                       {true, true, "^tmp"},   {true, false, "~/Private"}, {true, true, "(unbalanced"},
                                       {true, false, "*.log"}};
  struct Case {
    std::string path;
    int row;
  };
  for (const Case& c : std::vector<Case>{{"/x/file", -1},
                                         {"/x/a.b", 1},
                                         {"/x/aXb", -1},
                                         {"/x/image.dmg", 2},
                                         {"/x/tmpfile", 3},
                                         {"/tmp/x", -1},
                                         {home + "/Private/letter", 4},
                                         {"/x/(unbalanced", -1},
                                         {"/x/server.log", -1},
                                         {"/x/*.log", 6}}) {
    EXPECT_EQ(prefs::firstExcludingEntry(entries, c.path), c.row) << c.path;
  }
}

// ---- the window

class PrefsWindowTest : public ::testing::Test {
 protected:
  PrefsWindowTest() {
    clamav = temp.path() + "/clamav";
    // bin/clamdscan is what makes the window accept this as a ClamAV folder. The cases below show
    // that a folder without it is refused.
    temp.write("clamav/bin/clamdscan", "#!/bin/sh\n");
    createDirectories(temp.path() + "/watched/a", 0700);
    createDirectories(temp.path() + "/watched/b", 0700);
    createDirectories(temp.path() + "/quarantine", 0700);
    document = temp.path() + "/config/pembrix/org.pembrix.Pembrix.json";
  }

  // The relative path must lead to the same file as `document`, which the window is given.
  void writeDocument(const std::string& text) { temp.write("config/pembrix/org.pembrix.Pembrix.json", text); }

  // The window shows what the document holds when it is opened, so call writeDocument first. The
  // callback runs after a save that succeeded, which lets `saves` tell a refused save from a real
  // one.
  std::unique_ptr<PrefsWindow> openWindow() {
    return std::make_unique<PrefsWindow>(document, [this] { ++saves; });
  }

  // Searches the children at any depth by type and object name, so the names in these tests must
  // equal those the window gives its widgets.
  template <class W>
  static W* field(QWidget& window, const char* name) {
    W* widget = window.findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  // Goes through the button's own click, so the connection from button to action is tested too. Qt
  // ignores click() on a disabled button.
  void click(QWidget& window, const char* button) { field<QAbstractButton>(window, button)->click(); }

  TempDir temp;
  std::string clamav, document;
  int saves = 0;
};

TEST_F(PrefsWindowTest, EditingTheFolderListAndSavingWritesTheDocumentTheAgentReads) {
  const std::string a = temp.path() + "/watched/a", b = temp.path() + "/watched/b";
  writeDocument(PrefValue({{"PathToClamav", clamav},
                           {"VaktorFolderArray", PrefValue::array({{{"pathName", a}, {"WatchSubdirs", false}}})},
                           {"SomeoneElsesKey", 42}})
                    .dump());
  auto window = openWindow();
  auto* folders = field<QTableWidget>(*window, "foldersTable");
  ASSERT_EQ(folders->rowCount(), 1);
  EXPECT_EQ(folders->item(0, 0)->text().toStdString(), a);

  // Column 0 holds the path and column 1 the checkbox for subfolders. The flag starts as false in
  // the document and must be read back as true below.
  folders->item(0, 1)->setCheckState(Qt::Checked);
  window->addFolder(QString::fromStdString(b), false);
  field<QRadioButton>(*window, "trashRadio")->setChecked(true);
  // The third choice is the one saved as "both", which the store reads back below.
  field<QComboBox>(*window, "dockIconCombo")->setCurrentIndex(2);
  click(*window, "saveButton");

  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(field<QLabel>(*window, "statusLabel")->text().startsWith("Saved"));
  struct stat st {};
  ASSERT_EQ(stat(document.c_str(), &st), 0);
  // The mask drops the file type. What remains must let the owner alone read and write the
  // document.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the agent reads, through its own store with the companion domain added.
  FakeLog log;
  JsonPreferenceStore store(log, temp.path() + "/config/pembrix", kAgentDomain);
  store.addSuiteNamed(kCompanionDomain);
  store.synchronize();
  // The store logs nothing, so it read the saved file without a complaint.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(*store.object("VaktorFolderArray"),
            PrefValue::array({{{"pathName", a}, {"WatchSubdirs", true}}, {{"pathName", b}, {"WatchSubdirs", false}}}));
  EXPECT_EQ(store.stringValue("PathToClamav"), clamav);
  EXPECT_EQ(store.boolValue("VaktorTrashFiles"), true);
  EXPECT_EQ(store.boolValue("VaktorQuarantineFiles"), false);
  EXPECT_EQ(store.stringValue("ShowDockIcon"), "both");
  // The window does not know this key, yet the number 42 must survive the rewrite. stringValue
  // returns it as text.
  EXPECT_EQ(store.stringValue("SomeoneElsesKey"), "42");

  // Removing the first folder and saving again.
  folders->setCurrentCell(0, 0);
  // The button acts on the current row, hence setCurrentCell first. Removing only changes the
  // table: the document changes with the save that follows.
  click(*window, "removeFolderButton");
  ASSERT_TRUE(window->save());
  // The store must synchronize again before it shows the second save.
  store.synchronize();
  EXPECT_EQ(*store.object("VaktorFolderArray"), PrefValue::array({{{"pathName", b}, {"WatchSubdirs", false}}}));
  // One save came from the button and one from save(): both routes run the callback.
  EXPECT_EQ(saves, 2);
}

TEST_F(PrefsWindowTest, TheScheduleTabIsLastAndAScheduleTurnedOffKeepsItsChoices) {
  writeDocument(PrefValue({{"PathToClamav", clamav}}).dump());
  auto window = openWindow();
  auto* tabs = field<QTabWidget>(*window, "tabs");
  EXPECT_EQ(tabs->tabText(tabs->count() - 1).toStdString(), "Schedule");
  // Off by default: the schedule's fields wait.
  EXPECT_EQ(field<QComboBox>(*window, "scheduleCombo")->currentIndex(), 0);
  EXPECT_FALSE(field<QTimeEdit>(*window, "scheduleTimeEdit")->isEnabled());

  field<QComboBox>(*window, "scheduleCombo")->setCurrentIndex(2);
  EXPECT_TRUE(field<QComboBox>(*window, "scheduleWeekdayCombo")->isEnabled());
  field<QComboBox>(*window, "scheduleWeekdayCombo")->setCurrentIndex(3);
  field<QTimeEdit>(*window, "scheduleTimeEdit")->setTime(QTime(18, 30));
  window->addScheduledFolder(QString::fromStdString(temp.path() + "/watched/a"));
  field<QSpinBox>(*window, "autoUpdateSpin")->setValue(12);
  ASSERT_TRUE(window->save()) << field<QLabel>(*window, "statusLabel")->text().toStdString();
  PrefValue written = PrefValue::parse(contentsOf(document));
  EXPECT_EQ(written["ScheduledScan"], "weekly");
  EXPECT_EQ(written["ScheduledScanTime"], "18:30");
  EXPECT_EQ(written["ScheduledScanWeekday"], 3);
  EXPECT_EQ(written["ScheduledScanFolders"], PrefValue::array({temp.path() + "/watched/a"}));
  EXPECT_EQ(written["AutoUpdateHours"], 12);

  // A window opened again shows it; turned off, nothing is scheduled and the choices wait for
  // the next time.
  window = openWindow();
  EXPECT_EQ(field<QComboBox>(*window, "scheduleCombo")->currentIndex(), 2);
  EXPECT_TRUE(field<QCheckBox>(*window, "scheduleOwnFoldersCheck")->isChecked());
  field<QComboBox>(*window, "scheduleCombo")->setCurrentIndex(0);
  field<QSpinBox>(*window, "autoUpdateSpin")->setValue(0);
  ASSERT_TRUE(window->save());
  written = PrefValue::parse(contentsOf(document));
  EXPECT_FALSE(written.contains("ScheduledScan"));
  EXPECT_FALSE(written.contains("AutoUpdateHours"));
  EXPECT_EQ(written["ScheduledScanTime"], "18:30");
  window = openWindow();
  EXPECT_EQ(field<QComboBox>(*window, "scheduleCombo")->currentIndex(), 0);
  EXPECT_EQ(field<QTimeEdit>(*window, "scheduleTimeEdit")->time(), QTime(18, 30));

  // A document that never had a schedule gets none written.
  writeDocument(PrefValue({{"PathToClamav", clamav}}).dump());
  window = openWindow();
  ASSERT_TRUE(window->save());
  written = PrefValue::parse(contentsOf(document));
  for (const char* key :
       {"ScheduledScan", "ScheduledScanTime", "ScheduledScanWeekday", "ScheduledScanFolders", "AutoUpdateHours"}) {
    EXPECT_FALSE(written.contains(key)) << key;
  }
}

// A host outside the local network is used only once confirmed, and the confirmation names the
// host: another host, typed in, needs its own.
TEST_F(PrefsWindowTest, TheRemoteClamdsConfirmationHoldsForTheHostItNamesOnly) {
  writeDocument(PrefValue({{"PathToClamav", clamav},
                           {"RemoteClamd", "scanner.example.org:3310"},
                           {"RemoteClamdConfirmed", "old.example.org"}})
                    .dump());
  auto window = openWindow();
  auto* edit = field<QLineEdit>(*window, "remoteClamdEdit");
  auto* confirm = field<QCheckBox>(*window, "remoteClamdConfirmCheck");
  EXPECT_EQ(edit->text().toStdString(), "scanner.example.org:3310");
  EXPECT_FALSE(confirm->isChecked()) << "confirmed for another host";
  confirm->setChecked(true);
  ASSERT_TRUE(window->save());
  auto stored = [&] { return PrefValue::parse(readFile(document).value_or("{}")); };
  EXPECT_EQ(stored()["RemoteClamdConfirmed"], "scanner.example.org");

  window = openWindow();
  edit = field<QLineEdit>(*window, "remoteClamdEdit");
  confirm = field<QCheckBox>(*window, "remoteClamdConfirmCheck");
  EXPECT_TRUE(confirm->isChecked());
  edit->setText("[2001:db8::5]:3310");
  emit edit->textEdited(edit->text());  // as typing does
  EXPECT_FALSE(confirm->isChecked());
  ASSERT_TRUE(window->save());
  EXPECT_EQ(stored()["RemoteClamd"], "[2001:db8::5]:3310");
  EXPECT_FALSE(stored().contains("RemoteClamdConfirmed"));

  edit->clear();
  ASSERT_TRUE(window->save());
  EXPECT_FALSE(stored().contains("RemoteClamd")) << "empty by default: a local clamd";
}

TEST_F(PrefsWindowTest, InvalidInputIsRefusedWithItsMessageNextToTheFieldAndNothingIsWritten) {
  const std::string original = PrefValue({{"PathToClamav", clamav}}).dump();
  struct Case {
    const char* name;
    std::function<void(PrefsWindow&)> edit;
    const char* errorLabel;
    std::string message;
  };
  const std::string missing = temp.path() + "/no-such-folder";
  const std::vector<Case> cases = {
      {"a watched folder that does not exist", [&](PrefsWindow& w) { w.addFolder(QString::fromStdString(missing)); },
       "foldersError", "The folder " + missing + " does not exist."},
      {"a relative watched folder", [&](PrefsWindow& w) { w.addFolder("Downloads"); }, "foldersError",
       "Give folder 1 with its full path: Downloads"},
      {"a scheduled scan's folder that does not exist",
       [&](PrefsWindow& w) {
         field<QComboBox>(w, "scheduleCombo")->setCurrentIndex(1);
         w.addScheduledFolder(QString::fromStdString(missing));
       },
       "scheduleError", missing + " does not exist."},
      {"a regular expression that does not compile", [&](PrefsWindow& w) { w.addPattern("(unbalanced", true); },
       "patternsError", "Pattern 1 is not a valid regular expression: (unbalanced"},
      {"an empty pattern", [&](PrefsWindow& w) { w.addPattern("", false); }, "patternsError", "Pattern 1 is empty."},
      {"a ClamAV folder that does not exist",
       [&](PrefsWindow& w) { field<QLineEdit>(w, "clamavFolderEdit")->setText(QString::fromStdString(missing)); },
       "clamavFolderError", "The folder " + missing + " does not exist."},
      {"a folder that is no ClamAV folder",
       [&](PrefsWindow& w) { field<QLineEdit>(w, "clamavFolderEdit")->setText(QString::fromStdString(temp.path())); },
       "clamavFolderError", "This is not a ClamAV folder: " + temp.path() + "/bin/clamdscan is missing."},
      {"no ClamAV folder", [&](PrefsWindow& w) { field<QLineEdit>(w, "clamavFolderEdit")->clear(); },
       "clamavFolderError", "Choose the ClamAV folder."},
      {"an update log in a missing folder",
       [&](PrefsWindow& w) {
         field<QLineEdit>(w, "updateLogEdit")->setText(QString::fromStdString(missing + "/fc.log"));
       },
       "updateLogError", "The folder " + missing + " does not exist."},
      {"a remote clamd without its port",
       [&](PrefsWindow& w) { field<QLineEdit>(w, "remoteClamdEdit")->setText("scanner.lan"); }, "remoteClamdError",
       "Give the remote clamd as HOST:PORT (it is not HOST:PORT)."},
      {"quarantine without its folder",
       [&](PrefsWindow& w) { field<QRadioButton>(w, "quarantineRadio")->setChecked(true); }, "quarantineFolderError",
       "Choose the quarantine folder."},
      {"a quarantine folder given with ~",
       [&](PrefsWindow& w) {
         field<QRadioButton>(w, "quarantineRadio")->setChecked(true);
         field<QLineEdit>(w, "quarantineFolderEdit")->setText("~/Quarantine");
       },
       "quarantineFolderError", "Give the quarantine folder with its full path, beginning with /."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeDocument(original);
    saves = 0;
    auto window = openWindow();
    window->show();
    c.edit(*window);
    click(*window, "saveButton");
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(readFile(document).value_or(""), original);
    auto* error = field<QLabel>(*window, c.errorLabel);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(), c.message);
    EXPECT_EQ(field<QLabel>(*window, "statusLabel")->text().toStdString(),
              "Not saved: correct the fields marked in red.");
    // The tab that holds the refused field is the one shown.
    EXPECT_TRUE(field<QTabWidget>(*window, "tabs")->currentWidget()->isAncestorOf(error));
  }
  // Once mended, the same window saves.
  writeDocument(original);
  auto window = openWindow();
  window->addFolder(QString::fromStdString(missing));
  EXPECT_FALSE(window->save());
  field<QTableWidget>(*window, "foldersTable")->item(0, 0)->setText(QString::fromStdString(temp.path() + "/watched/a"));
  EXPECT_TRUE(window->save());
  EXPECT_FALSE(field<QLabel>(*window, "foldersError")->isVisibleTo(window.get()));
}

TEST_F(PrefsWindowTest, TheLivePathTestFollowsTheTableAsItIsEdited) {
  writeDocument(PrefValue({{"PathToClamav", clamav},
                           {"ExcludePatterns",
                            PrefValue::array(
                                {{{"excludeEnabled", true}, {"excludeRegEx", false}, {"excludePattern", ".part"}}})}})
                    .dump());
  auto window = openWindow();
  auto* path = field<QLineEdit>(*window, "testPathEdit");
  auto* result = field<QLabel>(*window, "testPathResult");
  path->setText("/home/u/Downloads/movie.part");
  EXPECT_EQ(result->text().toStdString(), "Not scanned: pattern 1 (.part) excludes this path.");
  path->setText("/home/u/Downloads/moviepart");
  EXPECT_EQ(result->text().toStdString(), "Scanned: no enabled pattern excludes this path.");
  window->addPattern("movie", true);
  EXPECT_EQ(result->text().toStdString(), "Not scanned: pattern 2 (movie) excludes this path.");
  field<QTableWidget>(*window, "patternsTable")->item(1, 0)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(result->text().toStdString(), "Scanned: no enabled pattern excludes this path.");
}

TEST_F(PrefsWindowTest, AMalformedDocumentIsSaidAndKeptAsABackupWhenSaving) {
  writeDocument("{ not json");
  auto window = openWindow();
  EXPECT_TRUE(field<QLabel>(*window, "statusLabel")->text().contains("cannot be read"));
  // Nothing could be read from the broken document, so the ClamAV folder is empty and has to be
  // filled in before a save is accepted.
  field<QLineEdit>(*window, "clamavFolderEdit")->setText(QString::fromStdString(clamav));
  ASSERT_TRUE(window->save());
  // The unreadable text is kept unchanged beside the document, so what was written by hand is not
  // lost.
  EXPECT_EQ(readFile(document + ".bak").value_or(""), "{ not json");
  std::string error;
  PrefValue saved = JsonPreferenceStore::readDomain(document, &error);
  // readDomain reports a failure through this string. Empty means that the new document parses.
  EXPECT_EQ(error, "");
  EXPECT_EQ(saved["PathToClamav"], clamav);
}

TEST_F(PrefsWindowTest, OnTheBusItOpensOnRequestAndSaveShowsWhatTheAgentAnswered) {
  writeDocument(PrefValue({{"PathToClamav", clamav}}).dump());
  prefs::CompanionBus* bus = nullptr;
  PrefsWindow window(document, {});
  window.setAgentRestart([&] { return bus->askAgentToRestart(); });
  prefs::CompanionBus companionBus([&] { window.openPrefs(); });
  bus = &companionBus;
  ASSERT_EQ(companionBus.start(), prefs::CompanionBus::Start::owner);
  EXPECT_TRUE(nameHasOwner("org.pembrix.Pembrix"));
  EXPECT_FALSE(window.isVisible());

  auto& env = companionEnvironment();
  auto [sent, out] = env.bus.run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                                  "org.pembrix.Vaktor.PembrixShouldOpenPrefs", "string:PembrixVaktor"});
  ASSERT_EQ(sent, 0) << out;
  EXPECT_TRUE(waitWithEvents([&] { return window.isVisible(); })) << "the window did not open";
  QLabel* status = field<QLabel>(window, "statusLabel");

  // No agent runs: the save says so, and that the settings apply at its start.
  window.addFolder(QString::fromStdString(temp.path() + "/watched/a"));
  click(window, "saveButton");
  EXPECT_EQ(status->text().toStdString(), "Saved. PembrixVaktor is not running; the settings apply when it starts.");

  // An agent that answers why it did not restart: its words are shown, not a promise.
  FakeLog log;
  auto agent = makeScriptingService(log);
  std::string answer = "Not restarted: a scan is running";
  int calls = 0;
  ASSERT_TRUE(agent->publish([&] {
    ++calls;
    return answer;
  }));
  window.addFolder(QString::fromStdString(temp.path() + "/watched/b"));
  click(window, "saveButton");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status->text().toStdString(),
            "Saved. PembrixVaktor answered \"Not restarted: a scan is running\"; the "
            "settings apply when it next starts watching.");
  answer = "Restart Requested";
  click(window, "saveButton");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(status->text().toStdString(),
            "Saved. PembrixVaktor answered \"Restart Requested\": it starts watching again with these settings.");
  QDBusConnection::sessionBus().unregisterService("org.pembrix.Vaktor");
}

// "Start at login": off is the user's override with Hidden=true; on removes it where the system
// has an entry, and writes a user entry of its own where it has none (a build tree's run).
TEST_F(PrefsWindowTest, StartAtLoginWritesAndRemovesTheUsersAutostartEntry) {
  struct Case {
    const char* what;
    bool systemEntry;
  };
  for (const Case& c : {Case{"an installed system entry", true}, Case{"no system entry", false}}) {
    SCOPED_TRACE(c.what);
    TempDir xdg;
    ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", xdg.path() + "/config");
    env.set("XDG_CONFIG_DIRS", xdg.path() + "/none:" + xdg.path() + "/etc/xdg");
    const std::string userEntry = xdg.path() + "/config/autostart/org.pembrix.Vaktor.desktop";
    if (c.systemEntry) {
      xdg.write("etc/xdg/autostart/org.pembrix.Vaktor.desktop",
                "[Desktop Entry]\nType=Application\nName=PembrixVaktor\nExec=pembrix-vaktor\n");
    }
    writeDocument(PrefValue({{"PathToClamav", clamav}}).dump());
    auto window = openWindow();
    QAbstractButton* check = field<QAbstractButton>(*window, "startAtLoginCheck");
    EXPECT_EQ(check->isChecked(), c.systemEntry);

    // Off.
    if (!c.systemEntry) {
      check->setChecked(true);
      click(*window, "saveButton");
      std::string entry = contentsOf(userEntry);
      EXPECT_NE(entry.find("\nExec=" + prefs::autostartPlaces().agent + "\n"), std::string::npos) << entry;
      EXPECT_EQ(entry.find("Hidden=true"), std::string::npos) << entry;
      EXPECT_TRUE(prefs::startsAtLogin(prefs::autostartPlaces()));
    }
    check->setChecked(false);
    click(*window, "saveButton");
    EXPECT_NE(contentsOf(userEntry).find("\nHidden=true\n"), std::string::npos) << contentsOf(userEntry);
    EXPECT_FALSE(prefs::startsAtLogin(prefs::autostartPlaces()));
    EXPECT_FALSE(openWindow()->findChild<QAbstractButton*>("startAtLoginCheck")->isChecked());

    // On again.
    check->setChecked(true);
    click(*window, "saveButton");
    EXPECT_TRUE(prefs::startsAtLogin(prefs::autostartPlaces()));
    if (c.systemEntry) {
      EXPECT_FALSE(fileExists(userEntry)) << "the override is removed, the system's entry holds";
    } else {
      EXPECT_EQ(contentsOf(userEntry).find("Hidden=true"), std::string::npos) << contentsOf(userEntry);
    }
    EXPECT_TRUE(field<QLabel>(*window, "statusLabel")->text().startsWith("Saved")) << c.what;
  }
}

}  // namespace
}  // namespace pembrix::test
