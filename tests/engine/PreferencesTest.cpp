// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the preferences and the scan parameter set, over the fakes of the platform: a
// scripted process list and sockets that answer PING stand in for a running clamd.
#include "controller/ClamavTools.h"
#include "platform/Files.h"
#include "queue/Dispatcher.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/SocketServer.h"
#include "tests/support/TempDir.h"

#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace pembrix::test {
namespace {

// The agent trusts only daemons of its own user, root or the clamav user.
ProcessInfo ownProcess(long pid, std::vector<std::string> arguments, std::string executable = "") {
  // Listed under the agent's own user, so the controller may accept the process as a daemon. Tests
  // about other users call listedProcess directly with another user ID.
  return listedProcess(pid, std::move(arguments), FakeProcessList::kAgentUid, std::move(executable));
}

// The filter given to onlyLines. Matching is exact, including the newline that some lines end with
// and others lack, and a line missing from this list is dropped from the comparison without
// notice.
const std::vector<std::string> kPreferenceLines = {
    "scan email files\n",
    "do NOT scan email files\n",
    "Will use as many processor cores as possible for scanning\n",
    "I will delete infected files\n",
    "I will quarantine infected files\n",
    "Quarantine needs \"QuarantineFolder\"; infected files are only reported",
    "The quarantine folder \"Quarantine\" is not an absolute path; infected files are only reported",
};

class PreferencesTest : public ::testing::Test {
 protected:
  // The members, the controller among them, are built before this body runs, so the environment
  // and the process list set here take effect when a test calls readPrefs.
  PreferencesTest() {
    env.set("TMPDIR", temp.path() + "/tmp");
    env.set("XDG_DATA_HOME", temp.path() + "/data");
    createDirectories(temp.path() + "/tmp", 0700);
    conf = temp.write("running/clamd.conf", "LocalSocket " + temp.path() + "/running.sock\n");
    pong = std::make_unique<PongServer>(temp.path() + "/running.sock");
    // The configuration named here leads to the socket that the PongServer answers on. Both are
    // needed for the controller to count this clamd as running and use it instead of starting one.
    listProcesses({ownProcess(101, {"/opt/clamav/sbin/clamd", "-c", conf})});
    programs.installInto(tp.processes);
  }

  void listProcesses(std::vector<ProcessInfo> processes) { tp.processList.set(std::move(processes)); }

  PembrixVaktor& controller() { return fakes.controller; }

  // "$T" in a table stands for the test's folder.
  std::string expand(std::string text) const {
    // Replaces until no "$T" is left, so "--move=$T/Quarantine" becomes the option with the full
    // path. The folder's own path must not contain "$T", or the loop would not end.
    for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, temp.path());
    return text;
  }

  TempDir temp;
  ScopedEnvironment env;
  TestPlatform tp;
  ProgramTable programs;
  // Declared after tp because the controller is built on its platform; members are destroyed in
  // reverse order, so the controller goes first.
  ControllerOverFakes fakes{tp.platform};
  std::string conf;
  std::unique_ptr<PongServer> pong;
};

struct ParameterCase {
  const char* what;
  const char* companion;  // JSON
  const char* agent;      // JSON
  std::vector<std::string> arguments;
  InfectedAction mode;
  std::string location;
  std::vector<std::string> lines;
  // The client path that follows from the folder most cases use; a case names another one just
  // where its folder differs or is absent.
  std::string executable = "/usr/local/clamav/bin/clamdscan";
};

// The configuration of the daemon that runs, not one from the preferred ClamAV folder: the client
// has to reach the socket which that daemon listens on.
const std::string kConf = "--config-file=$T/running/clamd.conf";

const ParameterCase kParameterCases[] = {
    {"neither action, no multiscan",
     R"({"PathToClamav":"/usr/local/clamav"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"}},
    {"Trash and multiscan",
     R"({"PathToClamav":"/usr/local/clamav","VaktorTrashFiles":true,"multiscan":"yes"})",
     "{}",
     {"--multiscan", kConf, "--fdpass", "--stdout"},
     InfectedAction::trash,
     "",
     {"scan email files\n", "Will use as many processor cores as possible for scanning\n",
      "I will delete infected files\n"}},
    {"quarantine",
     R"({"PathToClamav":"/usr/local/clamav","VaktorQuarantineFiles":true,"QuarantineFolder":"$T/Quarantine"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::quarantine,
     "$T/Quarantine",
     {"scan email files\n", "I will quarantine infected files\n"}},
    {"both actions: trash is logged first, quarantine wins",
     R"({"PathToClamav":"/usr/local/clamav","VaktorTrashFiles":true,"VaktorQuarantineFiles":true,"QuarantineFolder":"$T/Quarantine"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::quarantine,
     "$T/Quarantine",
     {"scan email files\n", "I will delete infected files\n", "I will quarantine infected files\n"}},
    {"quarantine without a folder only reports",
     R"({"PathToClamav":"/usr/local/clamav","VaktorQuarantineFiles":true})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n", "I will quarantine infected files\n",
      "Quarantine needs \"QuarantineFolder\"; infected files are only reported"}},
    {"quarantine with an empty folder only reports",
     R"({"PathToClamav":"/usr/local/clamav","VaktorTrashFiles":true,"VaktorQuarantineFiles":true,"QuarantineFolder":""})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n", "I will delete infected files\n", "I will quarantine infected files\n",
      "Quarantine needs \"QuarantineFolder\"; infected files are only reported"}},
    {"a relative quarantine folder only reports",
     R"({"PathToClamav":"/usr/local/clamav","VaktorQuarantineFiles":true,"QuarantineFolder":"Quarantine"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n", "I will quarantine infected files\n",
      "The quarantine folder \"Quarantine\" is not an absolute path; infected files are only reported"}},
    {"multiscan Yes is off",
     R"({"PathToClamav":"/usr/local/clamav","multiscan":"Yes"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"}},
    {"multiscan YES is off",
     R"({"PathToClamav":"/usr/local/clamav","multiscan":"YES"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"}},
    {"multiscan true is off",
     R"({"PathToClamav":"/usr/local/clamav","multiscan":true})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"}},
    {"ScanEmail false changes the line only",
     R"({"PathToClamav":"/usr/local/clamav","ScanEmail":false})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"do NOT scan email files\n"}},
    {"ScanEmail as the string NO",
     R"({"PathToClamav":"/usr/local/clamav","ScanEmail":"NO"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"do NOT scan email files\n"}},
    {"booleans stored as strings and numbers",
     R"({"PathToClamav":"/usr/local/clamav","VaktorTrashFiles":"YES","VaktorQuarantineFiles":0})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::trash,
     "",
     {"scan email files\n", "I will delete infected files\n"}},
    {"a trailing slash doubles",
     R"({"PathToClamav":"/usr/local/clamav/"})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"},
     "/usr/local/clamav//bin/clamdscan"},
    {"the agent's own domain shadows the companion's",
     R"({"PathToClamav":"/usr/local/clamav","VaktorTrashFiles":true})",
     R"({"VaktorTrashFiles":false})",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"}},
    {"no ClamAV folder while a clamd runs: Debian's client with that daemon's configuration",
     R"({})",
     "{}",
     {kConf, "--fdpass", "--stdout"},
     InfectedAction::report,
     "",
     {"scan email files\n"},
     "/usr/bin/clamdscan"},
};

TEST_F(PreferencesTest, ScanParametersAndActionModeFollowThePreferences) {
  createDirectories(temp.path() + "/Quarantine", 0700);
  for (const auto& c : kParameterCases) {
    SCOPED_TRACE(c.what);
    tp.log.clear();
    tp.panels.shown.clear();
    tp.prefs.companion = PrefValue::parse(expand(c.companion));
    tp.prefs.agent = PrefValue::parse(c.agent);
    ASSERT_TRUE(controller().readPrefs());
    controller().setScanParameters();
    auto parameters = controller().scanParameters();
    ASSERT_TRUE(parameters);
    std::vector<std::string> expected;
    for (const auto& a : c.arguments) expected.push_back(expand(a));
    EXPECT_EQ(parameters->arguments, expected);
    EXPECT_EQ(parameters->executable, c.executable);
    EXPECT_EQ(parameters->action, c.mode);
    EXPECT_EQ(controller().infectedAction(), c.mode);
    EXPECT_EQ(parameters->quarantineFolder, expand(c.location));
    EXPECT_EQ(controller().quarantineFolder(), expand(c.location));
    EXPECT_EQ(parameters->trashFolder, temp.path() + "/data/Trash/files");
    EXPECT_EQ(onlyLines(tp.log.lines(), kPreferenceLines), c.lines);
    EXPECT_FALSE(controller().engine().weLaunchedClamd());
    // The client named by the preferences does not exist here (Debian's may).
    EXPECT_EQ(tp.panels.shown,
              isReadableFile(c.executable) ? std::vector<std::string>{} : std::vector<std::string>{"noEngineWindow"});
  }
  EXPECT_TRUE(tp.prefs.companionAdded);
}

TEST_F(PreferencesTest, StillGrowingMinutesBoundsTheWaitForAFileThatKeepsGrowing) {
  struct Case {
    const char* agent;  // JSON
    int minutes;
    bool complaint;
  };
  const std::vector<Case> cases = {
      {R"({"PathToClamav":"/usr/local/clamav"})", 10, false},
      {R"({"PathToClamav":"/usr/local/clamav","StillGrowingMinutes":3})", 3, false},
      {R"({"PathToClamav":"/usr/local/clamav","StillGrowingMinutes":0})", 0, false},
      {R"({"PathToClamav":"/usr/local/clamav","StillGrowingMinutes":-1})", 10, true},
      {R"({"PathToClamav":"/usr/local/clamav","StillGrowingMinutes":"5"})", 10, true},
      {R"({"PathToClamav":"/usr/local/clamav","StillGrowingMinutes":1.5})", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    tp.log.clear();
    controller().theDispatcher().setStillGrowingBound(std::chrono::minutes(77));
    tp.prefs.agent = PrefValue::parse(c.agent);
    ASSERT_TRUE(controller().readPrefs());
    EXPECT_EQ(controller().theDispatcher().stillGrowingBound(), std::chrono::minutes(c.minutes));
    EXPECT_EQ(tp.log.contains("\"StillGrowingMinutes\" is no number of minutes"), c.complaint);
  }
}

TEST_F(PreferencesTest, TheLogsRotateAndTheJournalTakesCleanResultsAsThePreferencesSay) {
  struct Case {
    const char* agent;  // JSON
    std::uint64_t rotateBytes;
    int generations;
    bool clean;
    const char* complaint;  // or empty
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::vector<Case> cases = {
      {R"({"PathToClamav":"/usr/local/clamav"})", 10 * kMiB, 1, false, ""},
      {R"({"PathToClamav":"/usr/local/clamav","LogRotateMiB":1,"LogGenerations":3,"JournalCleanResults":true})", kMiB,
       3, true, ""},
      {R"({"PathToClamav":"/usr/local/clamav","LogRotateMiB":0,"LogGenerations":0})", 0, 0, false, ""},
      {R"({"PathToClamav":"/usr/local/clamav","LogRotateMiB":-2})", 10 * kMiB, 1, false, "LogRotateMiB (-2)"},
      {R"({"PathToClamav":"/usr/local/clamav","LogGenerations":"many"})", 10 * kMiB, 1, false,
       "LogGenerations (\"many\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    tp.log.clear();
    tp.prefs.agent = PrefValue::parse(c.agent);
    ASSERT_TRUE(controller().readPrefs());
    auto settings = tp.log.settings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->rotateBytes, c.rotateBytes);
    EXPECT_EQ(settings->generations, c.generations);
    EXPECT_EQ(settings->journalCleanResults, c.clean);
    EXPECT_EQ(tp.log.contains(std::string("The preference ") + c.complaint), *c.complaint != 0);
  }
}

TEST_F(PreferencesTest, ASecondReadingWithoutTheTrashClearsTheMoveAndASameReadingGivesAnEqualSet) {
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}, {"VaktorTrashFiles", true}};
  ASSERT_TRUE(controller().readPrefs());
  controller().setScanParameters();
  EXPECT_EQ(controller().scanParameters()->action, InfectedAction::trash);
  EXPECT_TRUE(fileInfo(temp.path() + "/data/Trash/files").isDirectory) << "the workers move into a folder that exists";

  tp.prefs.companion.erase("VaktorTrashFiles");
  ASSERT_TRUE(controller().readPrefs());
  controller().setScanParameters();
  auto first = controller().scanParameters();
  EXPECT_EQ(first->arguments, (std::vector<std::string>{"--config-file=" + conf, "--fdpass", "--stdout"}));
  EXPECT_EQ(first->action, InfectedAction::report);
  EXPECT_EQ(controller().quarantineFolder(), "");

  ASSERT_TRUE(controller().readPrefs());
  controller().setScanParameters();
  EXPECT_EQ(*controller().scanParameters(), *first);
  EXPECT_GE(tp.prefs.synchronizations, 3) << "each reading re-reads the documents";
}

TEST_F(PreferencesTest, TheEngineLimitsTellWhetherAnOkFileWasScannedWhole) {
  struct Case {
    const char* what;
    std::string extra;  // appended to the running daemon's configuration
    std::uint64_t unreportedMaxFileSize;
    bool named;  // the log names the engine as one that does not report what it skips
  };
  const std::vector<Case> cases = {
      {"clamd's defaults", "", 100ull << 20, true},
      {"a system clamd's limits", "MaxFileSize 25M\nMaxScanSize 100M\n", 25ull << 20, true},
      {"no limit on the file size", "MaxFileSize 0\n", 0, true},
      {"an engine that alerts", "MaxFileSize 25M\nAlertExceedsMax yes\n", 0, false},
      {"our ClamAV folder's", "MaxFileSize 2147483645\nMaxScanSize 2147483645\nAlertExceedsMax yes\n", 0, false},
  };
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp.write("running/clamd.conf", "LocalSocket " + temp.path() + "/running.sock\n" + c.extra);
    tp.log.clear();
    ASSERT_TRUE(controller().readPrefs());
    controller().setScanParameters();
    EXPECT_EQ(controller().scanParameters()->unreportedMaxFileSize, c.unreportedMaxFileSize);
    const std::string named = "The clamd /opt/clamav/sbin/clamd with the configuration " + conf +
                              ": this engine does not report files it skips";
    auto lines = tp.log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(named); }),
        c.named ? 1 : 0)
        << testing::PrintToString(lines);
  }
}

TEST_F(PreferencesTest, DerivesTheToolPathsAndTheUpdateLogOption) {
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}, {"PathToUpdateLog", "/l/freshclam.log"}};
  ASSERT_TRUE(controller().readPrefs());
  EXPECT_EQ(controller().freshclamPATH(), "/usr/local/clamav/bin/freshclam");
  EXPECT_EQ(controller().updateLog(), "/l/freshclam.log");
  EXPECT_EQ(ClamavTools::freshclamArguments(controller().updateLog()),
            std::vector<std::string>{"--log=/l/freshclam.log"});
  EXPECT_EQ(controller().clamScanPATH(), "/usr/local/clamav/bin/clamdscan");
  EXPECT_EQ(controller().engine().clamdPATH(), "/opt/clamav/sbin/clamd");
  EXPECT_EQ(controller().engine().clamdConfPATH(), conf);
  EXPECT_EQ(controller().engine().clamdSocket(), temp.path() + "/running.sock");

  // No folder while a daemon runs: Debian's client, no update tool; only the defaults are written.
  EXPECT_TRUE(tp.firstStart.written.empty());
  tp.prefs.companion = PrefValue::object();
  ASSERT_TRUE(controller().readPrefs());
  EXPECT_EQ(controller().freshclamPATH(), std::nullopt);
  EXPECT_EQ(controller().updateLog(), std::nullopt);
  EXPECT_EQ(controller().clamScanPATH(), "/usr/bin/clamdscan");
  EXPECT_TRUE(tp.firstStart.prepared.empty());
  EXPECT_EQ(tp.firstStart.written, std::vector<std::string>{"(no ClamAV folder)"});
}

TEST_F(PreferencesTest, TheThrobberFolderKeepsOnlyHiddenEntriesAndFolders) {
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}};
  ASSERT_TRUE(controller().readPrefs());
  std::string work = temp.path() + "/tmp/PembrixVaktorII";
  EXPECT_EQ(controller().theTempDirToWatch(), work);
  EXPECT_EQ(controller().theThrobberTempDir(), work + "/Throbber");
  struct stat st {};
  ASSERT_EQ(stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((work + "/Throbber").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The inode identifies the folder itself, so a folder deleted and made again under the same name
  // would be noticed further down.
  auto inode = st.st_ino;

  temp.write("tmp/PembrixVaktorII/Throbber/a", "a");
  temp.write("tmp/PembrixVaktorII/Throbber/.b", "b");
  createDirectory(work + "/Throbber/c", 0700);
  temp.write("tmp/PembrixVaktorII/keep-me", "the working folder itself is not emptied");
  // The second reading clears the throbber folder: the plain file a goes, while the hidden .b and
  // the folder c stay.
  ASSERT_TRUE(controller().readPrefs());
  auto entries = directoryEntries(work + "/Throbber");
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".b", "c"}));
  EXPECT_TRUE(fileExists(work + "/keep-me"));
  ASSERT_EQ(stat((work + "/Throbber").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "an existing folder was made again";
}

// A working folder prepared by `prepare` is not taken: the reading makes one of its own, once.
void expectAWorkingFolderOfOurOwn(ScopedEnvironment& env, TestPlatform& tp, const std::string& base,
                                  const std::function<void(const std::string& usual)>& prepare) {
  createDirectory(base, 0700);
  env.set("TMPDIR", base);
  std::string usual = base + "/PembrixVaktorII";
  prepare(usual);
  tp.log.clear();
  ControllerOverFakes fresh(tp.platform);
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}};
  ASSERT_TRUE(fresh.controller.readPrefs());
  std::string work = fresh.controller.theTempDirToWatch();
  EXPECT_NE(work, usual);
  EXPECT_EQ(work.rfind(usual + "-", 0), 0u) << work;
  struct stat st {};
  ASSERT_EQ(lstat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fileInfo(work + "/Throbber").isDirectory);
  EXPECT_EQ(tp.log.count(usual + " is not a private folder of this user; using " + work + " instead"), 1);

  // The next reading keeps the same folder of our own, without another line.
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_EQ(fresh.controller.theTempDirToWatch(), work);
  EXPECT_EQ(tp.log.count(usual + " is not a private folder of this user; using " + work + " instead"), 1);
}

TEST_F(PreferencesTest, AWorkingFolderThatIsNotPrivateIsReplacedByOneOfOurOwn) {
  struct Case {
    const char* what;
    std::function<void(const std::string& usual)> prepare;
  };
  const Case cases[] = {
      {"a link to a folder",
       [&](const std::string& usual) {
         createDirectory(temp.path() + "/elsewhere", 0700);
         ASSERT_EQ(symlink((temp.path() + "/elsewhere").c_str(), usual.c_str()), 0);
       }},
      {"a folder others can write to",
       [](const std::string& usual) {
         createDirectory(usual, 0700);
         chmod(usual.c_str(), 0777);
       }},
      {"a plain file", [](const std::string& usual) { std::ofstream(usual) << "x"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectAWorkingFolderOfOurOwn(env, tp, temp.path() + "/base" + std::to_string(++n), c.prepare);
  }
}

TEST_F(PreferencesTest, AWorkingFolderOfAnotherUserIsReplacedByOneOfOurOwn) {
  PEMBRIX_NEEDS_ROOT("a folder of another user (chown)");
  // The mode is private and the owner is wrong, so this covers the ownership test apart from the
  // permission test.
  expectAWorkingFolderOfOurOwn(env, tp, temp.path() + "/base", [](const std::string& usual) {
    createDirectory(usual, 0700);
    ASSERT_EQ(chown(usual.c_str(), 65534, 65534), 0);
  });
}

TEST_F(PreferencesTest, TheWorkingFolderIsReusedAcrossStartsOrRemovedAtQuit) {
  PEMBRIX_NEEDS_ROOT("folders of another user (chown)");
  const std::string base = temp.path() + "/shared-tmp";
  createDirectory(base, 01777);
  chmod(base.c_str(), 01777);
  env.set("TMPDIR", base);
  const std::string usual = base + "/PembrixVaktorII";
  const std::string perUser = usual + "-" + std::to_string(getuid());
  auto quit = [](PembrixVaktor& controller) {
    try {
      controller.quit();
    } catch (const ExitCalled&) {}
  };
  // Another user's agent has the usual name: every start of ours finds the same folder again.
  createDirectory(usual, 0700);
  ASSERT_EQ(chown(usual.c_str(), 65534, 65534), 0) << "the tests run as root";
  for (int start = 0; start < 2; ++start) {
    ControllerOverFakes fresh(tp.platform);
    tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}};
    ASSERT_TRUE(fresh.controller.readPrefs());
    EXPECT_EQ(fresh.controller.theTempDirToWatch(), perUser);
    quit(fresh.controller);
    EXPECT_TRUE(fileInfo(perUser).isDirectory) << "kept for the next start";
  }
  // That name is taken as well: a folder for this run only, gone at quit.
  rmdir(perUser.c_str());
  createDirectory(perUser, 0700);
  ASSERT_EQ(chown(perUser.c_str(), 65534, 65534), 0);
  ControllerOverFakes fresh(tp.platform);
  tp.prefs.companion = {{"PathToClamav", "/usr/local/clamav"}};
  ASSERT_TRUE(fresh.controller.readPrefs());
  const std::string once = fresh.controller.theTempDirToWatch();
  EXPECT_EQ(once.rfind(usual + "-", 0), 0u) << once;
  EXPECT_NE(once, perUser);
  ASSERT_TRUE(fileInfo(once + "/Throbber").isDirectory);
  quit(fresh.controller);
  EXPECT_FALSE(fileExists(once)) << "left behind";
  EXPECT_EQ(directoryEntries(base).size(), 2u) << "only the two other folders remain";
}

TEST_F(PreferencesTest, AFolderWithOnlyTheTestSignaturesSaysWhereRealDefinitionsComeFrom) {
  std::string clamav = temp.path() + "/clamav";
  std::string line = "The ClamAV folder " + clamav +
                     " holds test signatures only; real definitions come with the update command "
                     "(Update Virus Definitions in the menu, or " +
                     clamav + "/bin/freshclam)";
  tp.prefs.companion = {{"PathToClamav", clamav}};
  struct Case {
    const char* file;
    int lines;
  };
  for (const Case& c :
       {Case{nullptr, 0}, Case{"db/pembrix-test.ndb", 1}, Case{"db/daily.cld", 0}, Case{"db/main.cvd", 0}}) {
    SCOPED_TRACE(c.file ? c.file : "an empty folder");
    if (c.file) temp.write(std::string("clamav/") + c.file, "x");
    tp.log.clear();
    ASSERT_TRUE(controller().readPrefs());
    EXPECT_EQ(tp.log.count(line), c.lines);
  }
}

// ---- the engine check

class EngineCheckTest : public PreferencesTest {
 protected:
  EngineCheckTest() {
    folder = temp.path() + "/clamav";
    socket = temp.path() + "/folder.sock";
    temp.write("clamav/sbin/clamd", "the daemon");
    temp.write("clamav/etc/clamd.conf", "LocalSocket " + socket + "\n");
    tp.prefs.companion = {{"PathToClamav", folder}};
    // Only the client and a grep mention clamd: nothing runs.
    listProcesses(
        {ownProcess(77, {"/usr/bin/clamdscan", "--stdout", "x"}), ownProcess(78, {"grep", "clamd"}, "/usr/bin/grep")});
    pong.reset();
  }

  // The folder's clamd: "starting" it makes its socket answer.
  void clamdStarts(int status, std::string printed = "") {
    programs.set(folder + "/sbin/clamd", {{std::move(printed)}, status, true, [this] {
                                            MutexLock lock(startedLock);
                                            started = std::make_unique<PongServer>(socket);
                                          }});
  }

  std::vector<std::string> engineLines() {
    return onlyLines(
        tp.log.lines(),
        {"clamd not running. Now trying to launch it...\n", "ClamAV installation couldn't be found.  Quitting now.\n",
         "clamd launched successfully.  Continuing...\n", "clamd couldn't be launched.  Quitting now.\n"});
  }

  std::string folder, socket;
  Mutex startedLock;
  std::unique_ptr<PongServer> started PEMBRIX_GUARDED_BY(startedLock);
};

TEST_F(EngineCheckTest, StartsTheFoldersClamdWhenNoneRuns) {
  struct Case {
    const char* what;
    int status;
    bool launchOk;
    bool result;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"exit 0 is started",
       0,
       true,
       true,
       {"clamd not running. Now trying to launch it...\n", "clamd launched successfully.  Continuing...\n"}},
      {"exit 2 is started too",
       2,
       true,
       true,
       {"clamd not running. Now trying to launch it...\n", "clamd launched successfully.  Continuing...\n"}},
      {"exit 1 is not started",
       1,
       true,
       false,
       {"clamd not running. Now trying to launch it...\n", "clamd couldn't be launched.  Quitting now.\n"}},
      {"a clamd that cannot be run",
       0,
       false,
       false,
       {"clamd not running. Now trying to launch it...\n", "clamd couldn't be launched.  Quitting now.\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tp.log.clear();
    clamdStarts(c.status, c.status == 1 ? "ERROR: Can't open file or directory\n" : "");
    if (!c.launchOk) programs.set(folder + "/sbin/clamd", {{}, 0, false});
    ControllerOverFakes fresh(tp.platform);
    EXPECT_EQ(fresh.controller.readPrefs(), c.result);
    EXPECT_EQ(engineLines(), c.lines);
    EXPECT_EQ(fresh.controller.engine().weLaunchedClamd(), c.result);
    // After the launch, the process list is read once more to learn the new daemon's PID.
    const auto launches = programs.launches();
    EXPECT_NE(std::find(launches.begin(), launches.end(),
                        std::vector<std::string>{folder + "/sbin/clamd", "-c", folder + "/etc/clamd.conf"}),
              launches.end());
    EXPECT_EQ(fresh.controller.engine().clamdPATH(), folder + "/sbin/clamd");
    EXPECT_EQ(fresh.controller.engine().clamdConfPATH(), folder + "/etc/clamd.conf");
    if (c.status == 1) {
      EXPECT_TRUE(tp.log.contains("ERROR: Can't open file or directory")) << "what clamd printed is lost";
    }
    if (!c.launchOk) EXPECT_TRUE(tp.log.contains("launch path not accessible"));
    // A failed reading leaves the working folders alone.
    EXPECT_EQ(fresh.controller.theTempDirToWatch().empty(), !c.result);
    if (c.result) EXPECT_EQ(fresh.controller.engine().clamdSocket(), socket);
    MutexLock lock(startedLock);
    started.reset();
  }
}

// A socket that others could replace is never used: no clamd is started on it, every run of the
// client is refused with its words, and the user hears of it once, in a notification and the
// tooltip. A socket trusted at the start whose folder is replaced later is refused from then on.
TEST_F(EngineCheckTest, ASocketOthersCouldReplaceStartsNoClamdAndEveryRunIsRefusedWithItsReason) {
  const std::string shared = temp.path() + "/shared";
  ASSERT_TRUE(createDirectory(shared, 0700));
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  socket = shared + "/clamd.sock";
  temp.write("clamav/etc/clamd.conf", "LocalSocket " + socket + "\n");
  clamdStarts(0);
  const std::string words = "the clamd socket " + socket + " is not trusted: others can write the folder " + shared;
  auto clamdLaunches = [&] {
    int count = 0;
    for (const auto& launch : programs.launches()) count += !launch.empty() && launch[0] == folder + "/sbin/clamd";
    return count;
  };
  auto toldOfSocket = [&] {
    int count = 0;
    for (const auto& note : tp.notifications.posted()) {
      count += note.description.find("is not trusted") != std::string::npos;
    }
    return count;
  };

  ControllerOverFakes fresh(tp.platform);
  ASSERT_TRUE(fresh.controller.readPrefs()) << "watching goes on, so that every file is told why";
  EXPECT_EQ(clamdLaunches(), 0) << "no clamd is started with that configuration";
  EXPECT_EQ(fresh.controller.engine().clamdSocket(), std::nullopt);
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::optional(words));
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::optional(words));
  EXPECT_EQ(fresh.menu.engineWarning(), "No file is scanned: " + words);
  EXPECT_EQ(toldOfSocket(), 1) << "told once, not once per batch";
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_EQ(toldOfSocket(), 1) << "nor once per start of watching";

  // Made safe: the next start of watching starts the daemon and clears the words.
  ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_EQ(clamdLaunches(), 1);
  EXPECT_EQ(fresh.controller.engine().clamdSocket(), socket);
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::nullopt);
  EXPECT_EQ(fresh.menu.engineWarning(), "");

  // Its folder renamed away and made anew: refused before the next run, and told.
  ASSERT_EQ(rename(shared.c_str(), (shared + ".away").c_str()), 0);
  ASSERT_TRUE(createDirectory(shared, 0755));
  const std::string replaced =
      "the clamd socket " + socket + " is not trusted: a folder on the way to it was replaced since it was examined";
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::optional(replaced));
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::optional(replaced));
  EXPECT_EQ(fresh.menu.engineWarning(), "No file is scanned: " + replaced);
  EXPECT_EQ(toldOfSocket(), 2);

  // The configuration rewritten after the start to name another socket: the client would follow it.
  {
    MutexLock lock(startedLock);
    started.reset();
  }
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(), std::nullopt);
  temp.write("clamav/etc/clamd.conf", "LocalSocket " + temp.path() + "/elsewhere.sock\n");
  EXPECT_EQ(fresh.controller.engine().untrustedEngineReason(),
            std::optional("the clamd socket " + socket + " is not trusted: its configuration " + folder +
                          "/etc/clamd.conf names another socket since the start of watching"));
  MutexLock lock(startedLock);
  started.reset();
}

TEST_F(EngineCheckTest, WithoutAClamdToStartTheReadingFails) {
  for (const char* what : {"no daemon in the folder", "no folder preference", "no process at all"}) {
    SCOPED_TRACE(what);
    tp.log.clear();
    std::string w = what;
    if (w == "no daemon in the folder") removeFile(folder + "/sbin/clamd");
    if (w == "no folder preference") tp.prefs.companion = PrefValue::object();
    if (w == "no process at all") {
      listProcesses({});
      tp.prefs.companion = {{"PathToClamav", temp.path() + "/nowhere"}};
    }
    ControllerOverFakes fresh(tp.platform);
    EXPECT_FALSE(fresh.controller.readPrefs());
    EXPECT_EQ(engineLines(), (std::vector<std::string>{"clamd not running. Now trying to launch it...\n",
                                                       "ClamAV installation couldn't be found.  Quitting now.\n"}));
    EXPECT_FALSE(fresh.controller.engine().weLaunchedClamd());
    EXPECT_EQ(fresh.controller.theTempDirToWatch(), "");
  }
}

TEST_F(EngineCheckTest, ChoosesADaemonThatAnswersAndPrefersTheFoldersOwn) {
  PongServer system(temp.path() + "/system.sock");
  temp.write("system.conf", "LocalSocket " + system.path() + "\n");
  temp.write("dead.conf", "LocalSocket " + temp.path() + "/dead.sock\n");
  PongServer folders(socket);
  struct Case {
    const char* what;
    std::vector<ProcessInfo> listing;
    bool running;
    std::optional<std::string> clamd, config;
  };
  const Case cases[] = {
      {"the folder's daemon over another that answers",
       {ownProcess(201, {"/usr/sbin/clamd", "-c", temp.path() + "/system.conf"}),
        ownProcess(202, {folder + "/sbin/clamd", "-c", folder + "/etc/clamd.conf"}, "/usr/sbin/clamd")},
       true,
       folder + "/sbin/clamd",
       folder + "/etc/clamd.conf"},
      {"one that answers over one that does not",
       {ownProcess(203, {"/opt/dead/sbin/clamd", "-c", temp.path() + "/dead.conf"}),
        ownProcess(204, {"/usr/sbin/clamd", "--config-file=" + temp.path() + "/system.conf"})},
       true,
       "/usr/sbin/clamd",
       temp.path() + "/system.conf"},
      {"a daemon that no one can reach is not running",
       {ownProcess(205, {"/opt/dead/sbin/clamd", "-c", temp.path() + "/dead.conf"})},
       false,
       folder + "/sbin/clamd",
       folder + "/etc/clamd.conf"},
      {"a daemon whose configuration is missing is not running",
       {ownProcess(206, {"/opt/x/sbin/clamd", "-c", temp.path() + "/missing.conf"})},
       false,
       folder + "/sbin/clamd",
       folder + "/etc/clamd.conf"},
  };
  clamdStarts(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    listProcesses(c.listing);
    tp.log.clear();
    {
      // The last case's daemon goes first: a new one on the same socket would lose its file.
      MutexLock lock(startedLock);
      started.reset();
    }
    ControllerOverFakes fresh(tp.platform);
    EXPECT_TRUE(fresh.controller.readPrefs());
    // When nothing answers, the reading starts the folder's own.
    EXPECT_EQ(fresh.controller.engine().weLaunchedClamd(), !c.running);
    EXPECT_EQ(tp.log.contains("No running clamd answers on its socket; counting clamd as not running"), !c.running);
    EXPECT_EQ(fresh.controller.engine().clamdPATH(), c.clamd);
    EXPECT_EQ(fresh.controller.engine().clamdConfPATH(), c.config);
  }
}

// ---- restarts

TEST_F(EngineCheckTest, TwoWorkersThatLoseTheDaemonStartItOnce) {
  clamdStarts(0);
  ControllerOverFakes fresh(tp.platform);
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_TRUE(fresh.controller.engine().clamdStillAlive());
  ASSERT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 1);

  // The daemon answers: no restart.
  fresh.controller.engine().recoverFromCrashedClamd();
  EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 1);

  {
    MutexLock lock(startedLock);
    started.reset();
  }
  EXPECT_FALSE(fresh.controller.engine().clamdStillAlive());
  // The first restart dwells in its launch, giving the second worker every chance to launch too.
  std::atomic<bool> launching{false};
  programs.set(folder + "/sbin/clamd", {{}, 0, true, [&] {
                                          launching = true;
                                          waitFor([&] { return programs.launchesOf(folder + "/sbin/clamd") > 2; }, 0.5);
                                          MutexLock lock(startedLock);
                                          started = std::make_unique<PongServer>(socket);
                                        }});
  std::thread first([&] { fresh.controller.engine().recoverFromCrashedClamd(); });
  ASSERT_TRUE(waitFor([&] { return launching.load(); }));
  std::thread second([&] { fresh.controller.engine().recoverFromCrashedClamd(); });
  first.join();
  second.join();
  EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 2) << "the daemon was started more than once";
  EXPECT_TRUE(fresh.controller.engine().clamdStillAlive());
  EXPECT_EQ(programs.launches().back(),
            (std::vector<std::string>{folder + "/sbin/clamd", "-c", folder + "/etc/clamd.conf"}));
}

TEST_F(EngineCheckTest, ARestartThatCannotLaunchClamdReportsTheLaunchFailure) {
  clamdStarts(0);
  ControllerOverFakes fresh(tp.platform);
  ASSERT_TRUE(fresh.controller.readPrefs());
  {
    MutexLock lock(startedLock);
    started.reset();
  }
  programs.set(folder + "/sbin/clamd", {{}, 0, false});
  try {
    fresh.controller.engine().recoverFromCrashedClamd();
    ADD_FAILURE() << "no launch failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "launch path not accessible");
  }
}

TEST_F(EngineCheckTest, ADaemonOfAnotherUserIsWaitedForAndNeverStartedHere) {
  // The system service's daemon runs as the clamav user.
  auto clamav = userIdOf("clamav");
  ASSERT_TRUE(clamav) << "Debian's clamav packages make the clamav user";
  std::string serviceSocket = temp.path() + "/service.sock";
  temp.write("service.conf", "LocalSocket " + serviceSocket + "\n");
  listProcesses({listedProcess(301, {"/usr/sbin/clamd", "-c", temp.path() + "/service.conf"}, *clamav)});

  Mutex serviceLock;  // guards `answering`, which the polling thread replaces
  std::unique_ptr<PongServer> answering = std::make_unique<PongServer>(serviceSocket);
  clamdStarts(0);
  ControllerOverFakes fresh(tp.platform);
  ASSERT_TRUE(fresh.controller.readPrefs());
  EXPECT_FALSE(fresh.controller.engine().weLaunchedClamd());
  EXPECT_EQ(fresh.controller.engine().clamdSocket(), serviceSocket);
  {
    MutexLock lock(serviceLock);
    answering.reset();
  }

  // The service comes back after a few polls.
  std::atomic<int> polls{0};
  tp.sleeper.onSleep = [&](std::chrono::milliseconds) {
    if (polls.fetch_add(1) == 5) {
      MutexLock lock(serviceLock);
      answering = std::make_unique<PongServer>(serviceSocket);
    }
  };
  fresh.controller.engine().recoverFromCrashedClamd();
  tp.sleeper.onSleep = nullptr;
  EXPECT_TRUE(fresh.controller.engine().clamdStillAlive());
  EXPECT_GE(polls.load(), 6);
  EXPECT_EQ(programs.launchesOf("/usr/sbin/clamd"), 0);
  EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 0);
  EXPECT_TRUE(tp.log.contains("clamd runs as another user"));
  MutexLock lock(serviceLock);
  answering.reset();
}

TEST_F(EngineCheckTest, APlainOtherUsersDaemonIsNeverTrustedWhateverItsCommandLineSays) {
  // User 65534 claims, through its command line, to be the ClamAV folder's own daemon.
  std::string otherSocket = temp.path() + "/other.sock";
  PongServer answering(otherSocket);
  temp.write("other.conf", "LocalSocket " + otherSocket + "\n");
  listProcesses(
      {listedProcess(302, {folder + "/sbin/clamd", "-c", temp.path() + "/other.conf"}, 65534, "/usr/sbin/clamd")});
  clamdStarts(0);
  ControllerOverFakes fresh(tp.platform);
  ASSERT_TRUE(fresh.controller.readPrefs());
  // Its socket is never used: the folder's own daemon is started instead.
  EXPECT_TRUE(fresh.controller.engine().weLaunchedClamd());
  EXPECT_NE(fresh.controller.engine().clamdSocket(), otherSocket);
  EXPECT_EQ(programs.launchesOf(folder + "/sbin/clamd"), 1);
  EXPECT_TRUE(tp.log.contains("runs as another user"));
}

}  // namespace
}  // namespace pembrix::test
