// SPDX-License-Identifier: GPL-2.0-or-later
// The road of a batch: ready paths in the queue, the list file, clamdscan, the scan log and the
// reports. First over scripted clients, then with the real clamd and clamdscan.
#include "scanner/PatientScanner.h"

#include "platform/Files.h"
#include "scanner/InfectionReports.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace pembrix::test {
namespace {

// ---- scripted clients

struct Launch {
  std::string path;
  std::vector<std::string> arguments;
};

// Prints its chunks one read at a time and exits with `status`; records how it was started.
class RecordingChild final : public ChildProcess {
 public:
  RecordingChild(std::vector<std::string> chunks, int status, std::vector<Launch>& launches,
                 std::optional<LaunchError> launchError = std::nullopt)
      : chunks_(std::move(chunks)), status_(status), launches_(launches), launchError_(std::move(launchError)) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    EXPECT_EQ(output, ChildOutput::mergedPipe);
    launches_.push_back({path, arguments});
    if (launchError_) *error = *launchError_;
    return !launchError_;
  }
  std::string readChunk() override {
    if (next_ == chunks_.size()) return {};
    return chunks_[next_++];
  }
  int waitUntilExit() override { return status_; }
  bool isRunning() override { return false; }
  int pid() const override { return 4242; }
  void kill(int) override {}

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  int status_;
  std::vector<Launch>& launches_;
  std::optional<LaunchError> launchError_;
};

// Prints its chunks, then waits for an answer that never comes, as clamdscan does on a stopped
// clamd, until it is killed.
class SilentChild final : public ChildProcess {
 public:
  explicit SilentChild(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  bool launch(const std::string&, const std::vector<std::string>&, ChildOutput, LaunchError*) override { return true; }
  std::string readChunk() override PEMBRIX_EXCLUDES(mutex_) {
    if (next_ < chunks_.size()) return chunks_[next_++];
    MutexLock lock(mutex_);
    killed_.wait(lock, [this]() PEMBRIX_REQUIRES(mutex_) { return signal_ != 0; });
    return {};
  }
  int waitUntilExit() override PEMBRIX_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return 128 + signal_;
  }
  bool isRunning() override { return true; }
  int pid() const override { return 4343; }
  void kill(int signal) override PEMBRIX_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      signal_ = signal;
    }
    killed_.broadcast();
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  Mutex mutex_;
  // Built from mutex_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  CondVar killed_{mutex_};
  int signal_ PEMBRIX_GUARDED_BY(mutex_) = 0;
};

class WorkerWithScriptedClient : public ::testing::Test {
 protected:
  WorkerWithScriptedClient() {
    host.workingFolder = temp.path();
    scanner.setMyName("firstPatientScanner");
  }

  void script(std::vector<std::string> chunks, int status, std::optional<LaunchError> launchError = std::nullopt) {
    clients.push_back({std::move(chunks), status, std::move(launchError)});
    host.fakes.processes.onCreate = [this]() -> std::unique_ptr<ChildProcess> {
      if (launched >= clients.size()) throw std::logic_error("no more scripted clients");
      auto& c = clients[launched++];
      return std::make_unique<RecordingChild>(c.chunks, c.status, launches, c.launchError);
    };
  }

  void useParameters(const std::string& mode, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& exclusions = {}) {
    ScanParameters parameters{"/c/bin/clamdscan", arguments, actionOf(mode), mode == "Q" ? "/q" : "", "/t"};
    parameters.exclusions =
        std::make_shared<const ExclusionPatterns>(ExclusionPatterns::compile(exclusions, host.fakes.log, "worker"));
    scanner.setMenuAndParams(std::make_shared<const ScanParameters>(parameters));
  }

  struct Client {
    std::vector<std::string> chunks;
    int status;
    std::optional<LaunchError> launchError;
  };
  TempDir temp;
  TestScanHost host;
  // Declared after host because it is built from it; members are destroyed in reverse order, so
  // the scanner goes first.
  PatientScanner scanner{host};
  std::vector<Client> clients;
  size_t launched = 0;
  std::vector<Launch> launches;
};

// A client that lets the test write to the files (as a writer does while the engine reads them)
// before it prints its one chunk.
class ClientWhileAWriterWrites final : public ChildProcess {
 public:
  ClientWhileAWriterWrites(std::function<void()> meanwhile, std::string output)
      : meanwhile_(std::move(meanwhile)), output_(std::move(output)) {}
  bool launch(const std::string&, const std::vector<std::string>&, ChildOutput, LaunchError*) override { return true; }
  std::string readChunk() override {
    if (done_) return {};
    done_ = true;
    if (meanwhile_) meanwhile_();
    return output_;
  }
  int waitUntilExit() override { return 0; }
  bool isRunning() override { return false; }
  int pid() const override { return 4444; }
  void kill(int) override {}

 private:
  std::function<void()> meanwhile_;
  std::string output_;
  bool done_ = false;
};

TEST_F(WorkerWithScriptedClient, AFileChangedWhileItIsScannedGetsNoOkForItsOldContentUntilItHoldsStill) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "the first half"), b = temp.write("b", "steady");
  auto append = [&a] { std::ofstream(a, std::ios::app) << " and more"; };
  std::string okA = a + ": OK\n";
  struct Round {
    bool writes;
    std::string output;
  };
  std::vector<Round> rounds = {{true, okA + b + ": OK\n"}, {true, okA}, {true, okA}, {true, okA}, {false, okA}};
  size_t next = 0;
  host.fakes.processes.onCreate = [&]() -> std::unique_ptr<ChildProcess> {
    const Round& round = rounds.at(next++);
    return std::make_unique<ClientWhileAWriterWrites>(round.writes ? std::function<void()>(append) : nullptr,
                                                      round.output);
  };
  auto queued = [&] {
    auto incoming = host.dispatcher.contents().itemList;
    return std::count(incoming.begin(), incoming.end(), a);
  };
  // Two scans during which it changed: no verdict, and back to the queue each time.
  scanner.performScan({a, b}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{b + ": OK"}));
  EXPECT_EQ(queued(), 1);
  scanner.performScan({a}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{b + ": OK"}));
  EXPECT_EQ(queued(), 2);
  // The third says so, and it is not queued again: its writer's next close brings it back.
  scanner.performScan({a}, scanner.batchSettings());
  const std::string changedLine =
      a + ": changed while it was scanned, 3 times; the last scan found nothing in what it read";
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{b + ": OK", changedLine}));
  EXPECT_EQ(queued(), 2);
  // A new run of changes starts from one again, and a scan of a file that held still stands.
  scanner.performScan({a}, scanner.batchSettings());
  EXPECT_EQ(queued(), 3);
  scanner.performScan({a}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{b + ": OK", changedLine, a + ": OK"}));
  EXPECT_EQ(queued(), 3);
}

TEST_F(WorkerWithScriptedClient, ADetectionStandsThoughTheFileChangedWhileItWasScanned) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "the first half");
  host.fakes.processes.onCreate = [&]() -> std::unique_ptr<ChildProcess> {
    return std::make_unique<ClientWhileAWriterWrites>([&a] { std::ofstream(a, std::ios::app) << " more"; },
                                                      a + ": " + kSignatureName + " FOUND\n");
  };
  scanner.performScan({a}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{a + ": " + kSignatureName + " FOUND"}));
  EXPECT_TRUE(host.dispatcher.contents().itemList.empty());
}

TEST_F(WorkerWithScriptedClient, ABatchTheExclusionsEmptyStartsNothingAndEachFileHasItsLine) {
  useParameters("", {"--stdout"}, {"\\.part$"});
  const std::string a = temp.write("a.part", "x"), b = temp.write("b.part", "y");
  host.makeReady({a, b});
  EXPECT_EQ(scanner.getItemsToScanAndScan(), 0u);
  std::vector<std::string> lines = scanLogLines(host.fakes.log);
  std::sort(lines.begin(), lines.end());  // the ready set has no order
  EXPECT_EQ(lines, (std::vector<std::string>{a + ": not scanned, excluded by an exclusion pattern",
                                             b + ": not scanned, excluded by an exclusion pattern"}));
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(host.countChanges().empty());
  EXPECT_FALSE(fileExists(scanner.scanListPath(*scanner.batchSettings())));
}

TEST_F(WorkerWithScriptedClient, OutputWhileRunningAndTheDrainAreHandledOnceInOrder) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "1"), b = temp.write("b", "2");
  script({a + ": O", "K\n" + b, ": OK\n\n----------- SCAN SUMMARY -----------\nInfected files: 0\n"}, 0);
  scanner.performScan({a, b}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), (std::vector<std::string>{a + ": OK", b + ": OK"}));
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].path, "/c/bin/clamdscan");
  EXPECT_EQ(launches[0].arguments,
            (std::vector<std::string>{
                "--stdout", "--file-list=" + temp.path() + "/PembrixVaktorScanList_firstPatientScanner.txt"}));
  EXPECT_EQ(host.countChanges(), (std::vector<int>{1, -1}));
}

TEST_F(WorkerWithScriptedClient, AClientThatExitsWithTwoAfterItsDaemonWentQuietRestartsItAndRescans) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "1"), b = temp.write("b", "2");
  // Exit status 2 alone does not lead to a restart. The scanner also has to find that the daemon
  // no longer answers, and this makes it so.
  host.alive = false;
  script({a + ": OK\n"}, 2);
  script({b + ": OK\n"}, 0);
  scanner.performScan({a, b}, scanner.batchSettings());
  EXPECT_EQ(host.restarts.load(), 1);
  // The first client answered for a, and that line stands. It appears once, before the restart,
  // and the second client supplies what was missing for b.
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{a + ": OK", "clamd appears to have died - attempting restart...", b + ": OK"}));
  ASSERT_EQ(launches.size(), 2u);
  // The list file is removed after the rescan as well, so reading it gives no value.
  EXPECT_EQ(readFile(temp.path() + "/PembrixVaktorScanList_firstPatientScanner.txt"), std::nullopt);
}

// The watchdog stops a client that prints nothing for its time; what happens next depends on
// whose clamd it was.
TEST_F(WorkerWithScriptedClient, ASilentClientIsKilledAndItsFilesAreRescannedOrSayTheEngineDidNotAnswer) {
  struct Case {
    std::string name;
    ScanHost::HungEngine engine;
    bool rescanned;
  };
  for (const Case& c : {Case{"our clamd, killed and started again", ScanHost::HungEngine::restarted, true},
                        Case{"the other worker restarted it", ScanHost::HungEngine::alreadyAnswers, true},
                        Case{"an adopted clamd", ScanHost::HungEngine::notOurs, false}}) {
    SCOPED_TRACE(c.name);
    host.fakes.log.clear();
    host.hungEngine = c.engine;
    host.hungRestarts = 0;
    ScanParameters parameters{"/c/bin/clamdscan", {"--stdout"}, InfectedAction::report, "", "/t"};
    parameters.clientSilenceLimit = std::chrono::milliseconds(100);
    scanner.setMenuAndParams(std::make_shared<const ScanParameters>(parameters));
    std::string a = temp.write("a", "1"), b = temp.write("b", "2");
    std::vector<std::string> secondClient = {b + ": OK\n"};
    int created = 0;
    host.fakes.processes.onCreate = [&]() -> std::unique_ptr<ChildProcess> {
      if (created++ == 0) return std::make_unique<SilentChild>(std::vector<std::string>{a + ": OK\n"});
      if (created == 2 && c.rescanned) return std::make_unique<RecordingChild>(secondClient, 0, launches);
      throw std::logic_error("no more clients");
    };
    scanner.performScan({a, b}, scanner.batchSettings());
    EXPECT_EQ(host.hungRestarts.load(), 1);
    std::vector<std::string> expected = {a + ": OK"};
    if (c.engine == ScanHost::HungEngine::restarted) {
      expected.push_back("clamd appears to have hung - attempting restart...");
    }
    expected.push_back(c.rescanned ? b + ": OK" : b + ": not scanned: the engine did not answer");
    EXPECT_EQ(scanLogLines(host.fakes.log), expected);
    EXPECT_EQ(host.fakes.log.lines().size(), 1u);
    EXPECT_TRUE(host.fakes.log.contains(
        "firstPatientScanner: clamdscan (PID 4343) printed nothing for 0.1 s; the engine does not answer, so the client is killed"));
  }
}

// A list in a folder that others may write to could be exchanged before the client reads it. The
// scanner therefore starts no client at all and accounts for each file in the scan log instead.
TEST_F(WorkerWithScriptedClient, AWorkingFolderOthersMayWriteGetsNoListAndEveryFileIsLoggedAsNotScanned) {
  host.workingFolder = temp.path() + "/shared";
  ASSERT_TRUE(createDirectory(host.workingFolder, 0700));
  // The mode given at creation is cut down by the umask; chmod is not, so the folder really ends
  // up as 0777.
  ASSERT_EQ(chmod(host.workingFolder.c_str(), 0777), 0);
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "1"), b = temp.write("b", "2");
  scanner.performScan({a, b}, scanner.batchSettings());
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(fileExists(scanner.scanListPath(*scanner.batchSettings())));
  auto lines = scanLogLines(host.fakes.log);
  for (const auto& file : {a, b}) {
    // Exactly one line for each file: none would lose the file silently, two would report it
    // twice.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              return line.starts_with(file + ": ") && line.find("not scanned") != std::string::npos;
                            }),
              1)
        << file;
  }
  // The count has to return to where it was even though no client was started.
  EXPECT_EQ(host.countChanges(), (std::vector<int>{1, -1}));
}

// Limits the effort for a dead engine: one restart and one rescan. After that the files still
// without an answer are logged as not scanned.
TEST_F(WorkerWithScriptedClient, ADaemonThatStaysGoneAfterItsRestartLeavesEveryFileLoggedAsNotScanned) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "1"), b = temp.write("b", "2");
  host.alive = false;
  const std::string lost = "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n";
  // The first client gets as far as a before it loses the daemon; the second reaches nothing. The
  // result of a must survive both rounds.
  script({a + ": OK\n" + lost}, 2);
  script({lost}, 2);
  scanner.performScan({a, b}, scanner.batchSettings());
  EXPECT_EQ(host.restarts.load(), 1);
  EXPECT_EQ(launches.size(), 2u) << "one rescan after the restart, no more";
  // Both clients print the connection error, but it is logged once. In the first round it leads to
  // the restart line; in the second it is passed on, since no further attempt follows.
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{a + ": OK", "clamd appears to have died - attempting restart...",
                                      "ERROR: Could not connect to clamd on LocalSocket /s: Connection refused",
                                      b + ": not scanned, clamd did not answer"}));
}

// The counterpart to the restart tests: the same exit status while the daemon answers. The access
// error counts as the answer for a, so there is no rescan and no notification about a file left
// unscanned.
TEST_F(WorkerWithScriptedClient, AStatusTwoWithALiveDaemonIsTheClientsOwnBusiness) {
  useParameters("", {"--stdout"});
  std::string a = temp.write("a", "1");
  script({"ERROR: Can't access file " + a + "\n"}, 2);
  scanner.performScan({a}, scanner.batchSettings());
  EXPECT_EQ(host.restarts.load(), 0);
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_TRUE(host.notifications().empty());
  EXPECT_TRUE(host.fakes.dialogs.shown.empty());
}

TEST_F(WorkerWithScriptedClient, AMoveFolderTheClientCannotUseMeansReportOnly) {
  std::string q = temp.path() + "/q";
  createDirectory(q, 0700);
  useParameters("Q", {"--stdout"});
  std::string a = temp.write("a", "1");
  script({"action_setup: Failed to create quarantine lock file in " + q + ": Operation not permitted\n"}, 2);
  script({a + ": Sig FOUND\n"}, 1);
  scanner.performScan({a}, scanner.batchSettings());
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1].arguments[0], "--stdout") << "the client never gets a move option";
  EXPECT_TRUE(fileExists(a)) << "the second round reports only";
  EXPECT_TRUE(host.fakes.log.contains("clamdscan cannot move infected files"));
  ASSERT_EQ(host.fakes.dialogs.shown.size(), 1u);
  EXPECT_EQ(host.fakes.dialogs.shown[0].dialogName, "WarningDialog");
  EXPECT_EQ(host.notifications(), (std::vector<std::pair<int, std::string>>{{1, infectionBody(a, "Sig")}}));
}

// The client answers for none of the files (or some) while the daemon lives.
TEST_F(WorkerWithScriptedClient, FilesTheClientLeftWithoutAResultGetALineAndOneRetry) {
  struct Case {
    std::string name;
    std::vector<std::string> output;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a configuration the client cannot parse",
       {"ERROR: Can't parse clamd configuration file /c/etc/clamd.conf\n"},
       2,
       "ERROR: Can't parse clamd configuration file /c/etc/clamd.conf"},
      {"a client that exits 0 without a word", {}, 0, "clamdscan gave no result (exit status 0)"},
      {"a client that exits 2 without a word", {}, 2, "clamdscan gave no result (exit status 2)"},
      {"only the summary",
       {"\n----------- SCAN SUMMARY -----------\nInfected files: 0\n"},
       0,
       "clamdscan gave no result (exit status 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestScanHost host;
    host.workingFolder = dir.path();
    PatientScanner scanner(host);
    scanner.setMyName("firstPatientScanner");
    scanner.setMenuAndParams(std::make_shared<const ScanParameters>(
        ScanParameters{"/c/bin/clamdscan", {"--stdout"}, InfectedAction::report, "", "/t"}));
    std::vector<Client> scripted;
    size_t next = 0;
    std::vector<Launch> started;
    host.fakes.processes.onCreate = [&]() -> std::unique_ptr<ChildProcess> {
      if (next >= scripted.size()) throw std::logic_error("no more scripted clients");
      auto& client = scripted[next++];
      return std::make_unique<RecordingChild>(client.chunks, client.status, started);
    };
    auto failing = [&] { scripted.push_back({c.output, c.status, std::nullopt}); };
    const std::string a = dir.write("a", "1"), b = dir.write("b", "2"), later = dir.write("later", "3");
    auto notScanned = [&](const std::string& file) { return file + ": not scanned: " + c.reason; };
    // The lines about files; the client's own words are logged as they come, too.
    auto fileLines = [&] {
      std::vector<std::string> lines;
      for (auto& line : scanLogLines(host.fakes.log)) {
        if (!line.starts_with("ERROR: ")) lines.push_back(line);
      }
      return lines;
    };

    failing();
    host.makeReady({a, b});
    EXPECT_EQ(scanner.getItemsToScanAndScan(), 2u);
    std::vector<std::string> first = fileLines();
    std::sort(first.begin(), first.end());  // the ready set has no order
    EXPECT_EQ(first, (std::vector<std::string>{notScanned(a), notScanned(b)}));
    EXPECT_EQ(host.notifications(),
              (std::vector<std::pair<int, std::string>>{{kNotScannedKind, "2 files were not scanned: " + c.reason}}));
    // Both come back through the queue for one more try, which fails too: their lines stand, and
    // the run of failures has been told already.
    host.makeReady({});
    ASSERT_EQ(host.dispatcher.scannableCount(), 2);
    failing();
    EXPECT_EQ(scanner.getItemsToScanAndScan(), 2u);
    EXPECT_EQ(fileLines().size(), 2u);
    EXPECT_EQ(host.notifications().size(), 1u);
    host.makeReady({});
    EXPECT_EQ(host.dispatcher.scannableCount(), 0) << "one retry only";

    // A new file in the same run of failures: its own line, no second notification.
    failing();
    host.makeReady({later});
    scanner.getItemsToScanAndScan();
    EXPECT_EQ(fileLines().back(), notScanned(later));
    EXPECT_EQ(host.notifications().size(), 1u);

    // Its retry works: the real result follows, and the next failure is news again.
    scripted.push_back({{later + ": OK\n"}, 0, std::nullopt});
    host.makeReady({});
    scanner.getItemsToScanAndScan();
    EXPECT_EQ(fileLines().back(), later + ": OK");
    failing();
    host.makeReady({a});
    scanner.getItemsToScanAndScan();
    EXPECT_EQ(fileLines().back(), notScanned(a));
    EXPECT_EQ(host.notifications().size(), 2u);
    EXPECT_EQ(host.notifications().back().second, "1 file was not scanned: " + c.reason);
    EXPECT_EQ(host.count.load(), 0);
  }
}

// For a folder the client prints the paths of files inside it, never the folder's own path. A line
// about volume/sub/x must therefore count as the answer for volume, while the file beside it,
// which no line mentions, is reported as not scanned.
TEST_F(WorkerWithScriptedClient, AFolderIsAnsweredByAnyLineAboutAFileBelowIt) {
  useParameters("", {"--stdout"});
  std::string volume = temp.path() + "/volume";
  createDirectories(volume + "/sub", 0700);
  std::string file = temp.write("alone", "1");
  script({volume + "/sub/x: Sig FOUND\n\n----------- SCAN SUMMARY -----------\nInfected files: 1\n"}, 1);
  scanner.performScan({volume, file}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log),
            (std::vector<std::string>{volume + "/sub/x: Sig FOUND",
                                      file + ": not scanned: clamdscan gave no result (exit status 1)"}));
}

TEST_F(WorkerWithScriptedClient, AClientThatCannotBeFoundIsTheEnginePanicAndNothingElse) {
  useParameters("", {"--stdout"});
  script({}, 0, LaunchError::notAccessible());
  std::string file = temp.write("a", "1");
  scanner.performScan({file}, scanner.batchSettings());
  EXPECT_EQ(host.panics.load(), 1);
  EXPECT_TRUE(host.fakes.log.lines().empty());
  EXPECT_EQ(host.countChanges(), (std::vector<int>{1, -1}));
  // The file is not lost without a word: the scan log says it was not scanned.
  auto printed = host.fakes.log.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find(file + ": not scanned"), std::string::npos) << printed[0];
}

TEST_F(WorkerWithScriptedClient, AClamdThatCannotBeStartedAgainIsTheEnginePanic) {
  useParameters("", {"--stdout"});
  host.restartError = LaunchError::notAccessible();
  script({"ERROR: Could not connect to clamd on LocalSocket /s: Connection refused\n"}, 2);
  std::string file = temp.write("a", "1");
  scanner.performScan({file}, scanner.batchSettings());
  EXPECT_EQ(host.restarts.load(), 1);
  EXPECT_EQ(host.panics.load(), 1);
  EXPECT_TRUE(host.fakes.log.lines().empty());
  EXPECT_EQ(host.count.load(), 0);
  bool reported = false;
  for (const auto& line : host.fakes.log.printed()) {
    reported = reported || line.find(file + ": not scanned") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(WorkerWithScriptedClient, AnyOtherFailureGivesTheNineLinesAndTheCountReturns) {
  useParameters("", {"--stdout"});
  script({}, 0, LaunchError::failed("pipe2: Too many open files"));
  std::string file = temp.write("a", "1");
  scanner.performScan({file}, scanner.batchSettings());
  auto printed = host.fakes.log.printed();
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_NE(printed[0].find(file + ": not scanned: pipe2: Too many open files"), std::string::npos) << printed[0];
  auto lines = host.fakes.log.lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Scanner: Caught ScanError: pipe2: Too many open files");
  for (int i = 1; i <= 9; ++i) {
    EXPECT_TRUE(lines[i].starts_with("Scanner v" + std::to_string(i) + " of 9: ")) << lines[i];
  }
  EXPECT_EQ(host.panics.load(), 0);
  EXPECT_EQ(host.count.load(), 0);
}

// ---- the real clamd

bool hasResult(const std::vector<std::string>& lines, const std::string& path) {
  // Whole lines are compared, so "f1" is not satisfied by the line of "f10". An access error
  // counts as a result, a "not scanned" line does not.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line == path + ": OK" || line == path + ": " + kSignatureName + " FOUND" ||
           line == "ERROR: Can't access file " + path;
  });
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Fixture with a real daemon. temp is declared before clamd, so the folder is there when the
// daemon is set up in it and is removed only after the daemon object is gone.
class WorkerWithClamd : public ::testing::Test {
 protected:
  WorkerWithClamd() : clamd(temp.path()) {}
  TempDir temp;
  PrivateClamd clamd;
};

TEST_F(WorkerWithClamd, TheRoadOfABatchInEachActionMode) {
  for (std::string mode : {"", "Q", "T"}) {
    SCOPED_TRACE("mode '" + mode + "'");
    std::string dir = temp.path() + "/mode" + mode;
    std::string moveFolder = mode == "Q" ? dir + "/Quarantine" : mode == "T" ? dir + "/Trash/files" : "";
    TestScanHost host(&clamd);
    host.workingFolder = dir + "/work";
    PatientScanner scanner(host);
    scanner.setMyName("secondPatientScanner");
    scanner.setMenuAndParams(std::make_shared<const ScanParameters>(
        clamd.parameters(actionOf(mode), moveFolder, mode == "T" ? moveFolder : dir + "/unused")));

    std::string infected = writeTestFile(dir + "/src/infected file.txt", true);
    std::string clean = writeTestFile(dir + "/src/clean.txt", false);
    std::string odd = writeTestFile(dir + "/src/odd: name FOUND", false);
    std::string missing = writeTestFile(dir + "/src/missing.txt", false);
    host.makeReady({infected, clean, odd, missing});
    ASSERT_EQ(host.dispatcher.scannableCount(), 4);
    ASSERT_TRUE(removeFile(missing));

    EXPECT_EQ(scanner.getItemsToScanAndScan(), 4u);

    std::string foundLine = infected + ": " + kSignatureName + " FOUND";
    std::vector<std::string> expected = {foundLine, clean + ": OK", odd + ": OK",
                                         "ERROR: Can't access file " + missing};
    if (!mode.empty()) expected.push_back(infected + ": moved to '" + moveFolder + "/infected file.txt'");
    EXPECT_EQ(sorted(scanLogLines(host.fakes.log)), sorted(expected));
    EXPECT_EQ(host.count.load(), 0);
    EXPECT_EQ(host.countChanges(), (std::vector<int>{1, -1}));
    EXPECT_FALSE(fileExists(scanner.scanListPath(*scanner.batchSettings())));
    EXPECT_EQ(host.restarts.load(), 0);

    auto& dialogs = host.fakes.dialogs.shown;
    if (mode.empty()) {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].dialogName, "WarningDialog");
      EXPECT_EQ(dialogs[0].message, foundLine);
      EXPECT_EQ(host.notifications(),
                (std::vector<std::pair<int, std::string>>{{1, infectionBody(infected, kSignatureName)}}));
      EXPECT_TRUE(fileExists(infected));
    } else if (mode == "Q") {
      ASSERT_EQ(dialogs.size(), 1u);
      EXPECT_EQ(dialogs[0].dialogName, "QuarantinedDialog");
      EXPECT_EQ(dialogs[0].rows, std::vector<std::string>{quarantineRow(foundLine, moveFolder + "/infected file.txt")});
      EXPECT_EQ(host.notifications(),
                (std::vector<std::pair<int, std::string>>{
                    {2, infectionBody(infected, kSignatureName) + "\nNow: " + moveFolder + "/infected file.txt"}}));
      EXPECT_FALSE(fileExists(infected));
      EXPECT_TRUE(fileExists(moveFolder + "/infected file.txt"));
      // Show in Folder selects the stored file in the quarantine folder.
      host.fakes.dialogs.pressList(0, "openQuarantineFolderButton", {});
      EXPECT_EQ(host.fakes.workspace.revealCalls,
                std::vector<std::vector<std::string>>{{moveFolder + "/infected file.txt"}});
      EXPECT_FALSE(dialogs[0].visible);
    } else {
      EXPECT_TRUE(dialogs.empty());
      EXPECT_EQ(host.notifications(),
                (std::vector<std::pair<int, std::string>>{{3, infectionBody(infected, kSignatureName)}}));
      EXPECT_FALSE(fileExists(infected));
      EXPECT_TRUE(fileExists(moveFolder + "/infected file.txt"));
      auto record = readFile(dir + "/Trash/info/infected file.txt.trashinfo");
      ASSERT_TRUE(record);
      EXPECT_NE(record->find("Path=" + dir + "/src/infected%20file.txt\n"), std::string::npos) << *record;
    }
  }
}

TEST_F(WorkerWithClamd, TheListFileIsPrivateAndReplacesWhateverStandsAtItsPath) {
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  createDirectory(host.workingFolder, 0700);
  std::string record = temp.path() + "/record";
  createDirectory(record, 0700);
  // A client that keeps a copy of its list before it scans.
  std::string wrapper = temp.write("wrapper.sh",
                                   "#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n"
                                   "printf '%s\\n' \"$last\" > " +
                                       record +
                                       "/argument\n"
                                       "f=${last#--file-list=}\ncp \"$f\" " +
                                       record +
                                       "/list\n"
                                       "stat -c '%a %F' \"$f\" > " +
                                       record +
                                       "/stat\n"
                                       "exec " +
                                       clamd.clamdscan() + " \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  ScanParameters parameters = clamd.parameters();
  parameters.executable = wrapper;
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(std::make_shared<const ScanParameters>(parameters));

  std::string listPath = scanner.scanListPath(*scanner.batchSettings());
  std::string victim = temp.write("victim", "must stay\n");
  ASSERT_EQ(symlink(victim.c_str(), listPath.c_str()), 0);
  std::vector<std::string> batch = {writeTestFile(temp.path() + "/c", false), writeTestFile(temp.path() + "/a", false),
                                    writeTestFile(temp.path() + "/b", true)};
  scanner.performScan(batch, scanner.batchSettings());

  EXPECT_EQ(readFile(record + "/argument"), "--file-list=" + listPath + "\n");
  EXPECT_EQ(readFile(record + "/list"), batch[0] + "\n" + batch[1] + "\n" + batch[2] + "\n");
  EXPECT_EQ(readFile(record + "/stat"), "600 regular file\n");
  EXPECT_EQ(readFile(victim), "must stay\n");
  EXPECT_FALSE(fileExists(listPath));
  EXPECT_EQ(scanLogLines(host.fakes.log).size(), 3u);
}

// The real client scans the first half; its output is held back while the test appends the
// rest, as a writer does while the engine is still answering: the OK for the old content never
// reaches the log, and the next scan gives the file its true line.
TEST_F(WorkerWithClamd, AFileChangedWhileTheClientRanGetsNoVerdictForItsOldContent) {
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  std::string marks = temp.path() + "/marks";
  ASSERT_TRUE(createDirectory(marks, 0700));
  std::string script = R"(#!/bin/sh
[ -e @M@/appended ] && exec @C@ "$@"
@C@ "$@" > @M@/output
status=$?
: > @M@/scanned
i=0
while [ ! -e @M@/appended ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
cat @M@/output
exit $status
)";
  for (auto [mark, value] : {std::pair<std::string, std::string>{"@M@", marks}, {"@C@", clamd.clamdscan()}}) {
    for (size_t at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size())) {
      script.replace(at, mark.size(), value);
    }
  }
  std::string wrapper = temp.write("holding-client.sh", script);
  chmod(wrapper.c_str(), 0755);
  ScanParameters parameters = clamd.parameters();
  parameters.executable = wrapper;
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(std::make_shared<const ScanParameters>(parameters));

  std::string file = temp.path() + "/download.bin";
  std::string content = std::string("hello ") + kSignatureText + " world\n";
  ASSERT_TRUE(writeText(file, content.substr(0, 10)));
  std::thread batch([&] { scanner.performScan({file}, scanner.batchSettings()); });
  bool scanned = waitFor([&] { return fileExists(marks + "/scanned"); }, 30);
  { std::ofstream(file, std::ios::app) << content.substr(10); }
  ASSERT_TRUE(writeText(marks + "/appended", ""));
  batch.join();
  ASSERT_TRUE(scanned) << "the client never scanned";
  EXPECT_EQ(readFile(marks + "/output").value_or("").find(file + ": OK"), 0u) << "the first half was not scanned";
  EXPECT_EQ(scanLogLines(host.fakes.log), std::vector<std::string>{}) << "a verdict for the old content";
  auto incoming = host.dispatcher.contents().itemList;
  EXPECT_EQ(std::count(incoming.begin(), incoming.end(), file), 1) << "not queued again";

  scanner.performScan({file}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), std::vector<std::string>{file + ": " + kSignatureName + " FOUND"});
}

TEST_F(WorkerWithClamd, APathWithALineFeedIsScannedOnItsOwnAndReportedWhole) {
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  std::string quarantine = temp.path() + "/q";
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(
      std::make_shared<const ScanParameters>(clamd.parameters(InfectedAction::quarantine, quarantine)));
  std::string plain = writeTestFile(temp.path() + "/src/plain.txt", true);
  std::string newline = writeTestFile(temp.path() + "/src/new\nline.txt", true);
  std::string clean = writeTestFile(temp.path() + "/src/cr\r", false);
  scanner.performScan({plain, newline, clean}, scanner.batchSettings());

  std::string shown = temp.path() + "/src/new\\nline.txt: " + kSignatureName + " FOUND";
  EXPECT_EQ(sorted(scanLogLines(host.fakes.log)),
            sorted({plain + ": " + kSignatureName + " FOUND", plain + ": moved to '" + quarantine + "/plain.txt'",
                    shown, temp.path() + "/src/new\\nline.txt: moved to '" + quarantine + "/new\\nline.txt'",
                    temp.path() + "/src/cr\\x0d: OK"}));
  // The file with the line feed keeps the action mode: it is moved by its real name.
  EXPECT_FALSE(fileExists(newline));
  EXPECT_TRUE(fileExists(quarantine + "/new\nline.txt"));
  EXPECT_TRUE(fileExists(clean));
  auto& dialogs = host.fakes.dialogs.shown;
  // One window lists both quarantined files; there is nothing left to warn about.
  EXPECT_EQ(std::count_if(dialogs.begin(), dialogs.end(), [](auto& d) { return d.dialogName == "WarningDialog"; }), 0);
  ASSERT_EQ(std::count_if(dialogs.begin(), dialogs.end(), [](auto& d) { return d.dialogName == "QuarantinedDialog"; }),
            1);
  auto window =
      std::find_if(dialogs.begin(), dialogs.end(), [](auto& d) { return d.dialogName == "QuarantinedDialog"; });
  EXPECT_EQ(sorted(window->rows),
            sorted({quarantineRow(plain + ": " + kSignatureName + " FOUND", quarantine + "/plain.txt"),
                    quarantineRow(shown, quarantine + "/new\\nline.txt")}));
}

TEST_F(WorkerWithClamd, AMoveFolderThatCannotBeMadeMeansOneLineAndReportOnly) {
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  std::string blocker = temp.write("blocker", "a file where the folder should be");
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(
      std::make_shared<const ScanParameters>(clamd.parameters(InfectedAction::quarantine, blocker + "/q")));
  std::string infected = writeTestFile(temp.path() + "/src/x.txt", true);
  scanner.performScan({infected}, scanner.batchSettings());
  EXPECT_EQ(scanLogLines(host.fakes.log), std::vector<std::string>{infected + ": " + kSignatureName + " FOUND"});
  auto lines = host.fakes.log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot be created; this batch is scanned in report-only mode"), std::string::npos);
  EXPECT_TRUE(fileExists(infected));
  EXPECT_EQ(host.notifications().at(0).first, 1);
}

TEST_F(WorkerWithClamd, BothWorkersShareABigReadySetAndRunTwoClientsAtOnce) {
  // Each client announces itself and waits (with a deadline) for a second one before it runs
  // the real clamdscan; what it saw is left beside its announcement.
  std::string clients = temp.path() + "/clients";
  ASSERT_TRUE(createDirectories(clients, 0700));
  std::string wrapper = temp.write("clamdscan-pair",
                                   "#!/bin/sh\n"
                                   ": > '" +
                                       clients +
                                       "/started.'$$\n"
                                       "n=0\n"
                                       "while [ \"$(ls '" +
                                       clients +
                                       "' | grep -c '^started')\" -lt 2 ] && [ $n -lt 300 ]; do\n"
                                       "  sleep 0.1; n=$((n+1))\n"
                                       "done\n"
                                       "ls '" +
                                       clients + "' | grep -c '^started' > '" + clients +
                                       "/saw.'$$\n"
                                       "exec '" +
                                       clamd.clamdscan() + "' \"$@\"\n");
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  ScanParameters parameters = clamd.parameters();
  parameters.executable = wrapper;
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  PatientScanner first(host), second(host);
  first.setMyName("firstPatientScanner");
  second.setMyName("secondPatientScanner");
  std::vector<std::thread> loops;
  for (PatientScanner* worker : {&first, &second}) {
    worker->setMenuAndParams(std::make_shared<const ScanParameters>(parameters));
    loops.emplace_back([worker] { worker->runLoop(); });
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < 3 * Dispatcher::kSplitFloor; ++i) {
    files.push_back(writeTestFile(temp.path() + "/big/f" + std::to_string(i), i == 5));
  }
  host.makeReady(files);
  bool scanned = waitFor(
      [&] {
        auto lines = scanLogLines(host.fakes.log);
        return std::all_of(files.begin(), files.end(), [&](const auto& file) { return hasResult(lines, file); });
      },
      120);
  first.stop();
  second.stop();
  for (auto& loop : loops) loop.join();
  ASSERT_TRUE(scanned) << "every file has its line";

  int most = 0;
  for (const auto& entry : std::filesystem::directory_iterator(clients)) {
    if (entry.path().filename().string().rfind("saw.", 0) == 0) {
      most = std::max(most, std::stoi(readFile(entry.path().string()).value_or("0")));
    }
  }
  EXPECT_EQ(most, 2) << "two clients ran at once";
  EXPECT_EQ(host.count.load(), 0);
}

class WorkerWithClamdAndManyFiles : public WorkerWithClamd {
 protected:
  WorkerWithClamdAndManyFiles() {
    host.workingFolder = temp.path() + "/work";
    scanner.setMyName("firstPatientScanner");
    scanner.setMenuAndParams(std::make_shared<const ScanParameters>(clamd.parameters()));
    // Big enough that the scan takes a good second.
    for (int i = 0; i < 300; ++i) {
      // i % 30 == 7 holds for 7, 37, 67 and so on up to 277: ten infected files among the 300. The
      // test with the killed daemon relies on this number.
      files.push_back(writeTestFile(temp.path() + "/many/f" + std::to_string(i) + ".bin", i % 30 == 7, 200 * 1024));
    }
  }

  // Runs the batch on a thread of its own; `during` runs once `lines` scan-log lines are in.
  void scanWhile(size_t lines, const std::function<void()>& during) {
    // Written by the worker thread and read by the test's thread, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      scanner.performScan(files, scanner.batchSettings());
      done = true;
    });
    // The wait also ends when the batch is done, so a scan that finishes early does not use up the
    // full 120 seconds.
    bool reached = waitFor([&] { return host.fakes.log.printed().size() >= lines || done; }, 120);
    linesBefore = host.fakes.log.printed().size();
    if (reached && !done) during();
    bool finished = waitFor([&] { return done.load(); }, 300);
    worker.join();
    // These checks stand after the join, because a failed one leaves the function at once. It
    // leaves only this helper, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(finished);
    ASSERT_LT(linesBefore, files.size()) << "the batch ended before the test could step in";
  }

  TestScanHost host{&clamd};
  PatientScanner scanner{host};
  std::vector<std::string> files;
  size_t linesBefore = 0;
};

TEST_F(WorkerWithClamdAndManyFiles, ClamdKilledMidBatchIsRestartedOnceAndEveryFileHasItsResult) {
  // The daemon is killed once 20 lines are in, so some files have their results already and the
  // others have to get theirs after the restart.
  ASSERT_NO_FATAL_FAILURE(scanWhile(20, [&] { clamd.kill9(); }));
  auto lines = scanLogLines(host.fakes.log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "clamd appears to have died - attempting restart..."), 1);
  EXPECT_EQ(host.restarts.load(), 1);
  // The first start and the one restart.
  EXPECT_EQ(clamd.starts(), 2);
  EXPECT_TRUE(clamd.ping());
  std::vector<std::string> without;
  for (const auto& file : files) {
    if (!hasResult(lines, file)) without.push_back(file);
  }
  // without[0] is evaluated only when the check fails, and then the list has at least one entry.
  EXPECT_TRUE(without.empty()) << without.size() << " files without a result, the first " << without[0];
  ASSERT_EQ(host.fakes.dialogs.shown.size(), 1u) << "one window lists every infected file";
  // All ten infected files share a window, although the results come from the clients before and
  // after the restart.
  EXPECT_EQ(host.fakes.dialogs.shown[0].rows.size(), 10u);
  EXPECT_EQ(host.count.load(), 0);
}

TEST_F(WorkerWithClamdAndManyFiles, AnAbortEndsTheBatchWithoutRestartOrRescan) {
  host.fakes.strings.texts["ABORTED_FILES"] = "%d files were not scanned: the scan was aborted.";
  ASSERT_NO_FATAL_FAILURE(scanWhile(10, [&] { scanner.killRunningScan(); }));
  auto lines = scanLogLines(host.fakes.log);
  EXPECT_EQ(host.restarts.load(), 0);
  EXPECT_EQ(host.count.load(), 0);
  EXPECT_TRUE(clamd.ping());
  EXPECT_FALSE(fileExists(scanner.scanListPath(*scanner.batchSettings())));
  // Each file has exactly one line: its result, or that the user's abort left it unscanned.
  size_t aborted = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    auto about = std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.starts_with(file + ": "); });
    bool unscanned =
        std::count(lines.begin(), lines.end(), file + ": not scanned: the scan was aborted by the user") == 1;
    EXPECT_EQ(about, 1);
    EXPECT_TRUE(unscanned || hasResult(lines, file));
    aborted += unscanned;
  }
  EXPECT_GT(aborted, 0u) << "the abort ended the batch before its end";
  std::vector<std::string> told;
  for (const auto& [kind, text] : host.notifications()) {
    if (kind == kNotScannedKind) told.push_back(text);
  }
  EXPECT_EQ(told, std::vector<std::string>{std::to_string(aborted) + " files were not scanned: the scan was aborted."})
      << "one notification tells how many";
}

TEST_F(WorkerWithClamd, ADaemonGoneBeforeTheBatchIsStartedAgainAndTheBatchScanned) {
  TestScanHost host(&clamd);
  host.workingFolder = temp.path() + "/work";
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(std::make_shared<const ScanParameters>(clamd.parameters()));
  // Killed before the batch begins, so the first client has no daemon to talk to. The restart line
  // therefore comes before any result, and one restart is enough for all five files.
  clamd.kill9();
  std::vector<std::string> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(writeTestFile(temp.path() + "/f" + std::to_string(i), i == 2));
  scanner.performScan(batch, scanner.batchSettings());
  auto lines = scanLogLines(host.fakes.log);
  EXPECT_EQ(lines.front(), "clamd appears to have died - attempting restart...");
  for (const auto& file : batch) EXPECT_TRUE(hasResult(lines, file)) << file;
  EXPECT_EQ(host.restarts.load(), 1);
}

TEST(WorkerWithoutClamd, AMissingClientEndsInTheEnginePanic) {
  TempDir temp;
  TestScanHost host;
  host.workingFolder = temp.path();
  host.platformOverride = &host.withRealProcesses;
  PatientScanner scanner(host);
  scanner.setMyName("firstPatientScanner");
  scanner.setMenuAndParams(std::make_shared<const ScanParameters>(
      ScanParameters{temp.path() + "/no/clamdscan", {"--stdout"}, InfectedAction::report, "", ""}));
  scanner.performScan({temp.write("a", "1")}, scanner.batchSettings());
  EXPECT_EQ(host.panics.load(), 1);
  EXPECT_TRUE(host.fakes.log.lines().empty());
  EXPECT_EQ(host.count.load(), 0);
}

}  // namespace
}  // namespace pembrix::test
