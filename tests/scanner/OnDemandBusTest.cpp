// SPDX-License-Identifier: GPL-2.0-or-later
// Scans on demand over the bus: a client on a private session bus calls ScanPaths on the
// agent's real scripting object; the controller walks the folders and its real workers scan the
// files with a private clamd. Every path ends with exactly one ScanResult, in order before
// ScanEnded, whose counts equal the results and whose lines are the scan log's; an Abort midway
// leaves no path without its line.
#include "controller/PembrixVaktor.h"
#include "controller/ScanRequests.h"
#include "platform/Files.h"
#include "platform/Scripting.h"
#include "platform/linux/LinuxServices.h"
#include "text/SafeText.h"
#include "scanner/PatientScanner.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/FakeRooms.h"
#include "tests/support/MadeUsers.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

namespace pembrix::test {
namespace {

class Workers final : public RoomFactory {
 public:
  std::unique_ptr<ScanWorker> makeScanWorker(ScanHost& host) override {
    auto worker = std::make_unique<PatientScanner>(host);
    workers.push_back(worker.get());
    return worker;
  }
  std::unique_ptr<Watcher> makeWatcher() override {
    auto made = std::make_unique<FakeWatcher>();
    watcher = made.get();
    return made;
  }
  std::vector<PatientScanner*> workers;
  FakeWatcher* watcher = nullptr;
};

// What a client heard of its request, in order.
struct Heard {
  std::string member;
  QVariantList arguments;
};

class Listener final : public QObject {
  Q_OBJECT
 public slots:
  void signal(const QDBusMessage& message) { heard.push_back({message.member().toStdString(), message.arguments()}); }

 public:
  std::vector<Heard> heard;
  bool ended() const {
    for (const auto& h : heard) {
      if (h.member == "ScanEnded") return true;
    }
    return false;
  }
};

std::string bytes(const QVariant& value) {
  QByteArray array = value.toByteArray();
  return std::string(array.constData(), size_t(array.size()));
}

// One bus for the process: QtDBus keeps its session connection for the process's life. The
// daemon is stopped once every test has run, so that none outlives the test program. Any user
// may connect to it, so that a call from another user is refused by the agent, not by the bus.
class BusEnvironment final : public ::testing::Environment {
 public:
  SessionBus& bus() {
    if (!bus_) {
      bus_ = std::make_unique<SessionBus>(false, true);
      setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    return *bus_;
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<SessionBus> bus_;
};

BusEnvironment* const kBusEnvironment =
    static_cast<BusEnvironment*>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

SessionBus* theBus() { return &kBusEnvironment->bus(); }

QCoreApplication* theApp() {
  static int argc = 1;
  static char name[] = "scanner_ondemand_tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QCoreApplication(argc, argv);
  return app;
}

class OnDemandBus : public ::testing::Test {
 protected:
  OnDemandBus() : clamd(temp.path() + "/clamd") {
    theBus();
    theApp();
    env.set("TMPDIR", temp.path());
    env.set("XDG_DATA_HOME", temp.path() + "/data");
    env.set("XDG_STATE_HOME", temp.path() + "/state");  // the watermark and the schedule's last run
    tp.prefs.companion = {
        {"PathToClamav", clamd.folder()},
        {"QuarantineFolder", temp.path() + "/quarantine"},
        {"VaktorQuarantineFiles", true},
        {"ExcludePatterns",
         PrefValue::array({{{"excludeEnabled", true}, {"excludeRegEx", false}, {"excludePattern", "skip-me"}}})},
        {"VaktorFolderArray", PrefValue::array({{{"pathName", temp.path() + "/watched"}, {"WatchSubdirs", true}}})}};
    tp.processList.listTheMachine();
    tp.sleeper.returnAtOnce();
    // This thread is the interface thread: what the workers post runs here, one at a time, as
    // in the agent, never on two workers at once.
    tp.ui.immediate = false;
    controller = std::make_unique<PembrixVaktor>(platform, rooms, menu);
  }

  void SetUp() override {
    PEMBRIX_NEEDS_SEEN_OWNERS(clamd.socket(), "clamd socket");
    ASSERT_TRUE(controller->readPrefs()) << ::testing::PrintToString(tp.log.lines());
    controller->startWatcher();
    for (PatientScanner* worker : rooms.workers) threads.emplace_back([worker] { worker->runLoop(); });
    scripting = makeScriptingService(tp.log);
    scripting->onScanPaths([this](std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer) {
      return controller->scanPaths(std::move(paths), std::move(observer));
    });
    scripting->onQuarantine(controller->quarantineHandlers());
    ASSERT_TRUE(scripting->publish([] { return std::string("Restart Requested"); }));
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(theBus()->address()), "client" + QString::number(++made)));
    ASSERT_TRUE(client->isConnected());
    for (const char* name : {"ScanResult", "ScanProgress", "ScanEnded"}) {
      ASSERT_TRUE(client->connect("org.pembrix.Vaktor", "/org/pembrix/Vaktor", "org.pembrix.Vaktor", name, &listener,
                                  SLOT(signal(QDBusMessage))));
    }
  }

  ~OnDemandBus() override {
    waitFor([&] { return rooms.watcher && rooms.watcher->loops.load() > 0; }, 20);
    for (PatientScanner* worker : rooms.workers) worker->stop();
    for (auto& thread : threads) thread.join();
    scripting.reset();
    if (client) QDBusConnection::disconnectFromBus(client->name());
    controller.reset();
  }

  // Calls ScanPaths and answers the request's number (0 when the call failed).
  uint ask(const std::vector<std::string>& paths) {
    qDBusRegisterMetaType<QList<QByteArray>>();
    QList<QByteArray> given;
    for (const auto& path : paths) given.append(QByteArray(path.data(), qsizetype(path.size())));
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.pembrix.Vaktor", "/org/pembrix/Vaktor", "org.pembrix.Vaktor", "ScanPaths");
    call.setArguments({QVariant::fromValue(given)});
    QDBusPendingCall pending = client->asyncCall(call);
    spinUntil([&] { return pending.isFinished(); }, 20);
    QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
      ADD_FAILURE() << reply.errorMessage().toStdString();
      return 0;
    }
    return reply.arguments().constFirst().toUInt();
  }

  // Calls a method of the agent's object and answers its reply (failing the test on an error).
  QVariantList callAgent(const char* member, const QVariantList& arguments = {}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.pembrix.Vaktor", "/org/pembrix/Vaktor", "org.pembrix.Vaktor", member);
    call.setArguments(arguments);
    QDBusPendingCall pending = client->asyncCall(call);
    spinUntil([&] { return pending.isFinished(); }, 60);
    QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage) {
      ADD_FAILURE() << member << ": " << reply.errorMessage().toStdString();
      return {};
    }
    return reply.arguments();
  }

  // Scans `path` on request and answers its result line, without the stamp.
  std::string scanned(const std::string& path) {
    listener.heard.clear();
    uint id = ask({path});
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(spinUntil([&] { return listener.ended(); }, 60)) << ::testing::PrintToString(scanLogLines(tp.log));
    for (const auto& h : listener.heard) {
      if (h.member == "ScanResult" && bytes(h.arguments.value(1)) == path) {
        return bytes(h.arguments.value(2)).substr(20);
      }
    }
    return "";
  }

  // The quarantine's items as the bus lists them.
  std::vector<QVariantMap> listed() {
    QVariantList reply = callAgent("ListQuarantine");
    EXPECT_EQ(reply.size(), 3);
    if (reply.size() != 3) return {};
    EXPECT_TRUE(reply[0].toBool()) << reply[1].toString().toStdString();
    std::vector<QVariantMap> items;
    const QDBusArgument argument = reply[2].value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
      QVariantMap item;
      argument >> item;
      items.push_back(item);
    }
    argument.endArray();
    return items;
  }

  // Runs the event loop (the agent's object and the client share it) and what was posted to the
  // interface thread until `done` or the deadline.
  bool spinUntil(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      tp.ui.runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
  }

  // The checks every request must pass: results, then progress, then the end, in order; one
  // result per path; counts equal to the results; each line the scan log's own.
  std::map<std::string, std::string> checkRequest(uint id) {
    std::map<std::string, std::string> results;
    std::vector<std::string> log;
    for (const auto& text : tp.log.printed()) log.push_back(text.substr(0, text.size() - 1));
    uint lastDone = 0, ended = 0;
    uint clean = 0, infected = 0, notScanned = 0;
    for (const auto& h : listener.heard) {
      EXPECT_EQ(h.arguments.value(0).toUInt(), id) << h.member;
      EXPECT_EQ(ended, 0u) << h.member << " came after ScanEnded";
      if (h.member == "ScanResult") {
        std::string path = bytes(h.arguments.value(1)), line = bytes(h.arguments.value(2));
        EXPECT_TRUE(results.emplace(path, line).second) << "a second result for " << path;
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << "not in the scan log: " << line;
      } else if (h.member == "ScanProgress") {
        uint done = h.arguments.value(1).toUInt(), total = h.arguments.value(2).toUInt();
        EXPECT_GE(done, lastDone);
        EXPECT_LE(done, total);
        EXPECT_EQ(done, results.size());
        lastDone = done;
      } else if (h.member == "ScanEnded") {
        ++ended;
        clean = h.arguments.value(1).toUInt();
        infected = h.arguments.value(2).toUInt();
        notScanned = h.arguments.value(3).toUInt();
      }
    }
    EXPECT_EQ(ended, 1u);
    EXPECT_EQ(clean + infected + notScanned, results.size());
    EXPECT_EQ(lastDone, results.size());
    return results;
  }

  ScopedEnvironment env;
  TempDir temp;
  PrivateClamd clamd;
  TestPlatform tp;
  Platform platform{
      tp.log,       tp.sleeper,     realProcessLauncher(), tp.ui,        tp.panels, tp.bus,        tp.app,
      tp.strings,   tp.prefs,       tp.notifications,      tp.workspace, tp.mounts, tp.authorizer, tp.dialogs,
      tp.scripting, tp.processList, tp.firstStart};
  FakeStatusMenu menu;
  Workers rooms;
  std::unique_ptr<PembrixVaktor> controller;
  std::vector<std::thread> threads;
  std::unique_ptr<ScriptingService> scripting;
  std::unique_ptr<QDBusConnection> client;
  Listener listener;
  static inline int made = 0;
};

TEST_F(OnDemandBus, EveryPathEndsWithOneResultInOrderAndTheCountsAreTheLines) {
  const std::string dir = temp.path() + "/asked";
  const std::string found = std::string(": ") + kSignatureName + " FOUND";
  std::string infected = writeTestFile(dir + "/infected.txt", true);
  std::string clean = writeTestFile(dir + "/sub/clean.txt", false);
  std::string newline = writeTestFile(dir + "/new\nline.txt", true);
  std::string odd = writeTestFile(dir + "/bad\xff\xfe.txt", false);
  std::string excluded = writeTestFile(dir + "/skip-me.txt", true);
  std::string stored = writeTestFile(temp.path() + "/quarantine/old.txt", true);
  std::string trashed = writeTestFile(temp.path() + "/data/Trash/files/thrown.txt", true);
  std::string link = temp.path() + "/link";
  ASSERT_EQ(symlink(infected.c_str(), link.c_str()), 0);
  std::string missing = temp.path() + "/missing.txt";
  // A NUL inside a path names no file (the system would see the infected file before it); one
  // at its end is a bytestring's terminator, as gdbus writes `ay`, and no part of the name.
  std::string withNul = infected + std::string(1, '\0') + "/x";
  std::string terminated = writeTestFile(temp.path() + "/elsewhere/terminated.txt", false);

  uint id =
      ask({dir, stored, link, missing, clean, temp.path() + "/data/Trash", withNul, terminated + std::string(1, '\0')});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(spinUntil([&] { return listener.ended(); }, 60)) << ::testing::PrintToString(scanLogLines(tp.log));
  auto results = checkRequest(id);

  const std::map<std::string, std::string> expected = {
      {infected, infected + found},
      {clean, clean + ": OK"},
      {newline, safeText(newline) + found},
      {odd, safeText(odd) + ": OK"},
      {excluded, excluded + ": not scanned, excluded by an exclusion pattern"},
      {stored, stored + found},
      {trashed, trashed + found},
      {link, link + ": " + ScanRequests::kLinkWords},
      {missing, missing + ": " + ScanRequests::kMissingWords},
      {withNul, safeText(withNul) + ": " + ScanRequests::kNulWords},
      {terminated, terminated + ": OK"}};
  ASSERT_EQ(results.size(), expected.size()) << ::testing::PrintToString(results);
  for (const auto& [path, words] : expected) {
    ASSERT_TRUE(results.count(path)) << path;
    // The line is the scan log's: its stamp, then the escaped path and the words.
    EXPECT_EQ(results[path].substr(20), words);
  }
  const Heard& end = listener.heard.back();
  EXPECT_EQ(end.member, "ScanEnded");
  EXPECT_EQ(end.arguments.value(1).toUInt(), 3u);  // clean
  EXPECT_EQ(end.arguments.value(2).toUInt(), 4u);  // infected
  EXPECT_EQ(end.arguments.value(3).toUInt(), 4u);  // excluded, link, missing, NUL
  // Quarantining applies to what was asked for, but never to a file already stored.
  EXPECT_FALSE(fileExists(infected));
  EXPECT_TRUE(fileExists(stored));
  EXPECT_TRUE(fileExists(trashed));
  // The summary notification, one for the request, taking the place of the last such summary.
  size_t told = 0;
  for (const auto& notification : tp.notifications.posted()) {
    if (notification.replaceTag != "on-demand") continue;
    EXPECT_EQ(notification.description, "11 files scanned: 4 infected, 3 not scanned, 1 excluded");
    ++told;
  }
  EXPECT_EQ(told, 1u);
}

// Another user on the agent's bus (one that admits every user) is refused each method that scans
// or touches the quarantine, by the user the bus daemon knows; nothing is scanned for it. The
// agent's own user is answered on the same bus.
TEST_F(OnDemandBus, AnotherUsersCallsAreRefusedAndScanNothing) {
  PEMBRIX_NEEDS_ROOT("to call as another user");
  MadeUser other;
  ASSERT_TRUE(other.valid());
  const std::string infected = writeTestFile(temp.path() + "/asked/infected.txt", true);
  struct Call {
    const char* method;
    std::vector<std::string> arguments;  // in the bus tool's notation
  };
  const std::vector<Call> calls = {{"ScanPaths", {"[b'" + infected + "']"}},
                                   {"ListQuarantine", {}},
                                   {"Restore", {"'1'", "b''", "false"}},
                                   {"Delete", {"'1'"}},
                                   {"Empty", {}},
                                   {"ListExemptions", {}},
                                   {"WithdrawExemption", {"b'" + infected + "'"}}};
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    std::vector<std::string> argv = {"runuser",       "-u",
                                     other.name(),    "--",
                                     "gdbus",         "call",
                                     "--address",     theBus()->address(),
                                     "--dest",        "org.pembrix.Vaktor",
                                     "--object-path", "/org/pembrix/Vaktor",
                                     "--method",      std::string("org.pembrix.Vaktor.") + call.method};
    argv.insert(argv.end(), call.arguments.begin(), call.arguments.end());
    TestProcess caller(argv);
    std::optional<int> status;
    ASSERT_TRUE(spinUntil([&] { return (status = caller.waitForExit(0.01)).has_value(); }, 60));
    EXPECT_NE(*status, 0) << caller.output();
    EXPECT_NE(caller.output().find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << caller.output();
    EXPECT_NE(caller.output().find("only the agent's own user may"), std::string::npos) << caller.output();
  }
  EXPECT_TRUE(listener.heard.empty());
  EXPECT_TRUE(fileExists(infected));
  for (const auto& line : scanLogLines(tp.log)) EXPECT_EQ(line.find(infected), std::string::npos) << line;
  // The agent's own user, on the same bus.
  EXPECT_EQ(scanned(infected), infected + ": " + kSignatureName + " FOUND");
}

TEST_F(OnDemandBus, AnAbortMidwayLeavesNoPathWithoutItsLine) {
  // A client that takes its time, so that the abort comes while files wait. The folder's client
  // is a link to the system's: the link is replaced, never written through.
  std::string script = clamd.clamdscan();
  auto real = resolvedPath(script);
  ASSERT_TRUE(real);
  ASSERT_EQ(unlink(script.c_str()), 0);
  ASSERT_TRUE(writeText(script, "#!/bin/sh\nsleep 0.3\nexec '" + *real + "' \"$@\"\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string dir = temp.path() + "/many";
  std::set<std::string> files;
  for (int i = 0; i < 600; ++i) {
    files.insert(writeTestFile(dir + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), i % 50 == 0));
  }
  std::vector<std::string> given{dir};
  for (int i = 0; i < 5; ++i) given.push_back(writeTestFile(temp.path() + "/later" + std::to_string(i), false));

  uint id = ask(given);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(spinUntil([&] { return !listener.heard.empty() && listener.heard.size() > 3; }, 60));
  controller->abortScans();
  ASSERT_TRUE(spinUntil([&] { return listener.ended(); }, 60));
  auto results = checkRequest(id);
  size_t aborted = 0;
  for (const auto& file : files) {
    ASSERT_TRUE(results.count(file) || results.count(dir)) << "no line for " << file;
  }
  for (const auto& [path, line] : results) {
    if (line.ends_with(ScanRequests::kAbortedWords)) ++aborted;
  }
  EXPECT_GT(aborted, 0u) << "the abort came after the end";
  for (size_t i = 1; i < given.size(); ++i) EXPECT_TRUE(results.count(given[i])) << given[i];
  // Nothing is left to tell about the request afterwards.
  EXPECT_FALSE(controller->scanRequests().progress());
}

TEST_F(OnDemandBus, AScheduledScanTakesTheRequestRoadAndIsToldOnce) {
  const std::string dir = temp.path() + "/scheduled";
  const std::string infected = writeTestFile(dir + "/infected.txt", true);
  const std::string clean = writeTestFile(dir + "/sub/clean.txt", false);
  tp.prefs.companion["ScheduledScan"] = "daily";
  tp.prefs.companion["ScheduledScanTime"] = "03:00";
  tp.prefs.companion["ScheduledScanFolders"] = PrefValue::array({dir});
  ASSERT_TRUE(controller->readPrefs()) << ::testing::PrintToString(tp.log.lines());
  const std::int64_t now = std::time(nullptr);
  // First seen three days ago: a daily time has passed since, so the scan is due once now.
  controller->timekeepingTick(now - 3 * 24 * 3600);
  controller->timekeepingTick(now);
  auto told = [&] {
    for (const auto& notification : tp.notifications.posted()) {
      if (notification.replaceTag == "scheduled-scan") return true;
    }
    return false;
  };
  ASSERT_TRUE(spinUntil(told, 60)) << ::testing::PrintToString(scanLogLines(tp.log));
  const std::string found = std::string(": ") + kSignatureName + " FOUND";
  const auto lines = scanLogLines(tp.log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), infected + found), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), clean + ": OK"), 1) << ::testing::PrintToString(lines);
  size_t scheduled = 0, onDemand = 0;
  for (const auto& notification : tp.notifications.posted()) {
    if (notification.replaceTag == "scheduled-scan") {
      ++scheduled;
      EXPECT_EQ(notification.description, "Scheduled scan: 2 files scanned: 1 infected, 0 not scanned");
    }
    if (notification.replaceTag == "on-demand") ++onDemand;
  }
  EXPECT_EQ(scheduled, 1u);
  EXPECT_EQ(onDemand, 0u) << "the scheduled scan's own summary is the one the user hears";
  // The schedule keeps its last run in the state folder, not in the user's real one.
  EXPECT_TRUE(fileExists(temp.path() + "/state/pembrix/scheduled-scan-last-run"));
}

TEST_F(OnDemandBus, AQuarantinedFileIsListedRestoredLeftInPlaceAndQuarantinedAgainOnceItChanges) {
  const std::string a = writeTestFile(temp.path() + "/a/setup.exe", true);
  const std::string b = writeTestFile(temp.path() + "/b/setup.exe", true);
  const std::string content = contentsOf(a), bContent = contentsOf(b);
  ASSERT_EQ(chmod(a.c_str(), 0750), 0);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  const std::string found = std::string(": ") + kSignatureName + " FOUND";
  // The result comes before the move: the move's own line tells that it was made.
  auto movedAway = [&](const std::string& path) {
    return spinUntil(
        [&] {
          for (const auto& line : scanLogLines(tp.log)) {
            if (line.rfind(path + ": moved to '", 0) == 0) return true;
          }
          return false;
        },
        60);
  };
  EXPECT_EQ(scanned(a), a + found);
  EXPECT_EQ(scanned(b), b + found);
  ASSERT_TRUE(movedAway(a) && movedAway(b)) << ::testing::PrintToString(scanLogLines(tp.log));

  auto items = listed();
  ASSERT_EQ(items.size(), 2u) << "two detections of one name are two entries "
                              << ::testing::PrintToString(scanLogLines(tp.log));
  EXPECT_EQ(bytes(items[0]["originalPath"]), a);
  EXPECT_EQ(bytes(items[1]["originalPath"]), b);
  EXPECT_NE(bytes(items[0]["storedPath"]), bytes(items[1]["storedPath"]));
  EXPECT_EQ(items[0]["signature"].toString().toStdString(), kSignatureName);
  EXPECT_EQ(items[0]["mode"].toUInt(), 0750u);
  EXPECT_EQ(items[0]["place"].toString(), "quarantine");
  const QString idA = items[0]["id"].toString(), idB = items[1]["id"].toString();

  // Back with its content, mode and mtime; a scan of it leaves it there.
  QVariantList restored = callAgent("Restore", {idA, QByteArray(), false});
  ASSERT_EQ(restored.size(), 3);
  ASSERT_TRUE(restored[0].toBool()) << restored[1].toString().toStdString();
  EXPECT_EQ(bytes(restored[2]), a);
  EXPECT_EQ(contentsOf(a), content);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(scanned(a), a + found + ": left in place (restored by the user)");
  EXPECT_TRUE(fileExists(a));
  // Another content is another file: quarantined as any other.
  ASSERT_TRUE(writeText(a, contentsOf(a) + "appended\n"));
  tp.log.clear();
  EXPECT_EQ(scanned(a), a + found);
  EXPECT_TRUE(movedAway(a));
  EXPECT_FALSE(fileExists(a));

  // Never over a file of the user's unless asked; a folder that is not there is refused.
  ASSERT_TRUE(writeText(b, "the user's new file\n"));
  struct Case {
    QByteArray folder;
    bool overwrite, done;
    std::string reason;
  };
  const std::string missing = temp.path() + "/missing";
  const std::vector<Case> cases = {
      {QByteArray(), false, false, b + " already exists; restore with overwrite to replace it"},
      {QByteArray(missing.data(), qsizetype(missing.size())), true, false,
       "cannot restore into " + missing + ": it does not exist or is not a folder"},
      {QByteArray(), true, true, "restored to " + b},
  };
  for (const auto& c : cases) {
    QVariantList reply = callAgent("Restore", {idB, c.folder, c.overwrite});
    ASSERT_EQ(reply.size(), 3);
    EXPECT_EQ(reply[0].toBool(), c.done) << reply[1].toString().toStdString();
    EXPECT_EQ(reply[1].toString().toStdString(), c.reason);
  }
  EXPECT_EQ(contentsOf(b), bContent);

  // The item quarantined again: deleted, then nothing is left to empty.
  items = listed();
  ASSERT_EQ(items.size(), 1u);
  const std::string stored = bytes(items[0]["storedPath"]);
  QVariantList deleted = callAgent("Delete", {items[0]["id"].toString()});
  ASSERT_EQ(deleted.size(), 2);
  EXPECT_TRUE(deleted[0].toBool()) << deleted[1].toString().toStdString();
  EXPECT_FALSE(fileExists(stored));
  QVariantList again = callAgent("Delete", {items[0]["id"].toString()});
  ASSERT_EQ(again.size(), 2);
  EXPECT_FALSE(again[0].toBool());
  QVariantList emptied = callAgent("Empty");
  ASSERT_EQ(emptied.size(), 2);
  EXPECT_TRUE(emptied[0].toBool());
  EXPECT_EQ(emptied[1].toString(), "0 items deleted");
  EXPECT_TRUE(listed().empty());
}

// New definitions from which an item's signature is gone: the quarantine is scanned again
// report-only, the item is flagged and stays where it is, and the user hears of it once.
TEST_F(OnDemandBus, ARescanAfterTheDefinitionsChangedFlagsAnItemNoLongerDetectedAndMovesNothing) {
  const std::string infected = writeTestFile(temp.path() + "/a/maybe.exe", true);
  EXPECT_FALSE(scanned(infected).empty());
  ASSERT_TRUE(spinUntil([&] { return listed().size() == 1 && !bytes(listed()[0]["storedPath"]).empty(); }, 60));
  const std::string stored = bytes(listed()[0]["storedPath"]);
  std::int64_t now = std::time(nullptr);
  // The first look finds no record of the definitions it was scanned with; the rescan a minute
  // later still detects the item.
  auto rescanned = [&](std::int64_t at) {
    const auto before = scanLogLines(tp.log).size();
    controller->quarantineRescanCheck(at, false);
    return spinUntil(
        [&] {
          auto lines = scanLogLines(tp.log);
          for (size_t i = before; i < lines.size(); ++i) {
            if (lines[i].rfind(stored + ": ", 0) == 0) return true;
          }
          return false;
        },
        60);
  };
  controller->quarantineRescanCheck(now, true);
  ASSERT_TRUE(rescanned(now + 61)) << ::testing::PrintToString(scanLogLines(tp.log));
  EXPECT_FALSE(listed().at(0)["mayBeFalsePositive"].toBool());

  // The signature goes; the agent sees the folder change and has clamd reload.
  const std::string database = clamd.folder() + "/db/pembrix-test.ndb";
  ASSERT_TRUE(writeText(database, "PembrixTest.Other:0:*:534f4d455448494e472d454c53452d35363738\n"));
  controller->quarantineRescanCheck(now + 120, true);
  const std::string probe = writeTestFile(temp.path() + "/probe/p.txt", true);
  ASSERT_TRUE(spinUntil(
      [&] {
        auto [status, output] = runToEnd({clamd.clamdscan(), "-c", clamd.config(), "--no-summary", probe});
        return status == 0;
      },
      60))
      << "clamd did not load the new definitions";
  ASSERT_TRUE(rescanned(now + 181)) << ::testing::PrintToString(scanLogLines(tp.log));
  auto items = listed();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0]["mayBeFalsePositive"].toBool());
  EXPECT_EQ(bytes(items[0]["storedPath"]), stored) << "the quarantine stays as it was";
  EXPECT_TRUE(fileExists(stored));
  EXPECT_TRUE(spinUntil(
      [&] {
        const auto posted = tp.notifications.posted();
        return std::count_if(posted.begin(), posted.end(),
                             [](const auto& n) { return n.replaceTag == "quarantine-rescan"; }) == 1;
      },
      30));
  // Nothing changed since: no rescan, no second notification.
  controller->quarantineRescanCheck(now + 3600, true);
  controller->quarantineRescanCheck(now + 3700, false);
  size_t told = 0;
  for (const auto& n : tp.notifications.posted()) told += n.replaceTag == "quarantine-rescan";
  EXPECT_EQ(told, 1u);
}

// pembrix-quarantine against the agent's object: each command, each exit status.
TEST_F(OnDemandBus, TheQuarantineCommandLineListsRestoresDeletesAndTellsEachStatus) {
  const std::string first = writeTestFile(temp.path() + "/a/new\nline.exe", true);
  const std::string second = writeTestFile(temp.path() + "/b/two.exe", true);
  EXPECT_FALSE(scanned(first).empty());
  EXPECT_FALSE(scanned(second).empty());
  ASSERT_TRUE(spinUntil([&] { return listed().size() == 2 && !bytes(listed()[1]["storedPath"]).empty(); }, 60));
  const std::string idFirst = listed()[0]["id"].toString().toStdString();
  const std::string idSecond = listed()[1]["id"].toString().toStdString();
  const std::string restoreInto = temp.path() + "/restored";
  ASSERT_TRUE(createDirectories(restoreInto, 0700));

  // Runs the tool while the agent's object answers on this thread; its status and output.
  auto run = [&](std::vector<std::string> arguments, const std::map<std::string, std::string>& env = {}) {
    arguments.insert(arguments.begin(), PEMBRIX_QUARANTINE_TOOL);
    TestProcess tool(arguments, env);
    std::optional<int> status;
    spinUntil([&] { return (status = tool.waitForExit(0.01)).has_value(); }, 60);
    return std::make_pair(status.value_or(-1), tool.output());
  };
  const std::string date = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}";
  const std::string sig = std::string("\t") + kSignatureName + "\t";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string output;  // a regular expression for the whole output
    std::map<std::string, std::string> env = {};
  };
  const std::vector<Case> cases = {
      {{"list"},
       0,
       idFirst + "\t" + date + sig + temp.path() + "/a/new\\\\nline.exe\n" + idSecond + "\t" + date + sig +
           temp.path() + "/b/two.exe\n"},
      {{"restore", idFirst, "--to", restoreInto}, 0, "restored to " + restoreInto + "/new\\\\nline.exe\n"},
      {{"restore", idFirst}, 1, "pembrix-quarantine: there is no item " + idFirst + " in the quarantine\n"},
      {{"exemptions"}, 0, restoreInto + "/new\\\\nline.exe\t[0-9a-f]{64}\t" + date + "\n"},
      {{"withdraw", restoreInto + "/new\nline.exe"}, 0, "withdrawn: .* is scanned as any other file\n"},
      {{"withdraw", restoreInto + "/new\nline.exe"}, 1, "pembrix-quarantine: .* is not exempt\n"},
      {{"exemptions"}, 0, ""},
      {{"delete", idSecond}, 0, "deleted .*/two.exe\n"},
      {{"delete", idSecond}, 1, "pembrix-quarantine: there is no item .*\n"},
      {{"empty"}, 0, "0 items deleted\n"},
      {{"list"}, 0, ""},
      {{"restore"}, 2, "pembrix-quarantine: restore takes one ID; .*\n"},
      {{"delete", "1", "--overwrite"}, 2, "pembrix-quarantine: --to and --overwrite are for restore; .*\n"},
      {{"frobnicate"}, 2, "pembrix-quarantine: unknown command 'frobnicate'; .*\n"},
      {{}, 2, "pembrix-quarantine: no command given; .*\n"},
      {{"--bogus"}, 2, "pembrix-quarantine: unknown option '--bogus'; .*\n"},
      {{"--version"}, 0, "pembrix-quarantine [0-9.]+\n"},
      {{"--help"}, 0, "Usage: pembrix-quarantine list\n(.|\n)*Exit status: (.|\n)*"},
      {{"list"},
       2,
       "pembrix-quarantine: PembrixVaktor is not running .*\n",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temp.path() + "/no-bus"}}},
  };
  for (const auto& c : cases) {
    auto [status, output] = run(c.arguments, c.env);
    const std::string shown = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(status, c.status) << shown << "\n" << output;
    EXPECT_TRUE(std::regex_match(output, std::regex(c.output))) << shown << "\n" << output << "\nwanted " << c.output;
  }
  EXPECT_TRUE(fileExists(restoreInto + "/new\nline.exe"));
}

}  // namespace
}  // namespace pembrix::test

#include "OnDemandBusTest.moc"
