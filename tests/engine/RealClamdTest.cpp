// SPDX-License-Identifier: GPL-2.0-or-later
// Keeping a clamd with the real clamd, clamdscan and process list: a ClamAV folder prepared by the
// project's script in a temporary folder, daemons started and stopped by PID, every wait
// bounded by a deadline.
#include "scanner/ClientArguments.h"
#include "controller/PembrixVaktor.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <future>

namespace pembrix::test {
namespace {

constexpr double kDeadline = 60;
const std::string kSource = PEMBRIX_SOURCE_DIR;

// Gone, or a zombie that its new parent has not reaped yet.
bool processGone(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(") ");
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Ends a process by its PID: SIGTERM, and SIGKILL when it outlives the deadline.
void stopByPid(int pid) {
  if (pid <= 0 || processGone(pid)) return;
  kill(pid, SIGTERM);
  if (!waitFor([&] { return processGone(pid); }, kDeadline)) {
    kill(pid, SIGKILL);
    waitFor([&] { return processGone(pid); }, kDeadline);
  }
}

class RealClamdTest : public ::testing::Test {
 protected:
  RealClamdTest() {
    env.set("TMPDIR", temp.path() + "/tmp");
    env.set("XDG_DATA_HOME", temp.path() + "/data");
    createDirectories(temp.path() + "/tmp", 0700);
    folder = temp.path() + "/clamav";
    auto [status, out] = runToEnd({"bash", kSource + "/scripts/prepare-clamav-folder.sh", "--test-db", folder});
    EXPECT_EQ(status, 0) << out;
    socket = folder + "/run/clamd.sock";
    tp.prefs.companion = {{"PathToClamav", folder}};
    // Real processes and real waits; the other services stay fakes.
    tp.processes.onCreate = [] { return realProcessLauncher().create(); };
    tp.processList.listTheMachine();
    tp.sleeper.onSleep = [](std::chrono::milliseconds duration) { realSleeper().sleepFor(duration); };
    infected = temp.write("files/infected.txt", "hello PEMBRIXVAKTOR-TEST-SIGNATURE-1234 world\n");
    clean = temp.write("files/clean.txt", "nothing to see\n");
  }

  ~RealClamdTest() override {
    for (int pid : started) stopByPid(pid);
    if (auto pid = folderDaemon()) stopByPid(*pid);
  }

  // The folder's daemon, by its pid file, while it runs.
  std::optional<int> folderDaemon() {
    auto text = readFile(folder + "/run/clamd.pid");
    if (!text) return std::nullopt;
    int pid = std::atoi(text->c_str());
    auto comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (pid <= 0 || !comm || *comm != "clamd\n" || processGone(pid)) return std::nullopt;
    started.push_back(pid);
    return pid;
  }

  // Tests of other rooms may run a clamd of their own; this one needs the machine to itself.
  void expectNoOtherClamd() {
    ControllerOverFakes probe(platform);
    bool alone = waitFor([&] { return !probe.controller.engine().checkForClamd(); }, 120);
    ASSERT_TRUE(alone) << "another clamd answers: " << probe.controller.engine().clamdPATH().value_or("?") << " -c "
                       << probe.controller.engine().clamdConfPATH().value_or("(none)");
  }

  // Runs the scan client as the workers do: the parameter set, then the list file.
  std::pair<int, std::string> scan(const ScanParameters& parameters, const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& p : paths) list += p + "\n";
    std::string listFile = temp.write("list.txt", list);
    std::vector<std::string> argv{parameters.executable};
    for (const auto& a : ClientArguments::forList(parameters.arguments, listFile)) argv.push_back(a);
    return runToEnd(argv);
  }

  bool answers(const std::string& path) { return channel.answersPing(path); }

  TempDir temp;
  ScopedEnvironment env;
  TestPlatform tp;
  Platform& platform = tp.platform;
  ClamdCtrl channel{tp.log};
  std::string folder, socket, infected, clean;
  std::vector<int> started;
};

TEST_F(RealClamdTest, WithNoneRunningTheReadingStartsTheFoldersClamdAndKeepsItAlive) {
  PEMBRIX_NEEDS_SEEN_OWNERS(socket, "clamd socket");
  expectNoOtherClamd();
  ControllerOverFakes agent(platform);
  ASSERT_TRUE(agent.controller.readPrefs()) << ::testing::PrintToString(tp.log.lines());
  EXPECT_TRUE(agent.controller.engine().weLaunchedClamd());
  EXPECT_TRUE(tp.log.contains("clamd launched successfully.  Continuing...\n"));
  EXPECT_TRUE(tp.log.contains("holds test signatures only; real definitions come with the update command"));
  EXPECT_EQ(agent.controller.engine().clamdPATH(), folder + "/sbin/clamd");
  EXPECT_EQ(agent.controller.engine().clamdConfPATH(), folder + "/etc/clamd.conf");
  EXPECT_EQ(agent.controller.engine().clamdSocket(), socket);
  auto first = folderDaemon();
  ASSERT_TRUE(first) << "no daemon behind " << folder << "/run/clamd.pid";
  EXPECT_TRUE(agent.controller.engine().clamdStillAlive());

  // The parameter set reaches this daemon.
  agent.controller.setScanParameters();
  auto [status, out] = scan(*agent.controller.scanParameters(), {infected, clean});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(infected + ": PembrixTest.Sig.UNOFFICIAL FOUND"), std::string::npos) << out;
  EXPECT_NE(out.find(clean + ": OK"), std::string::npos) << out;

  // Killed: the channel notices, and a restart brings it back.
  kill(*first, SIGKILL);
  ASSERT_TRUE(waitFor([&] { return processGone(*first); }, kDeadline));
  EXPECT_FALSE(agent.controller.engine().clamdStillAlive());
  agent.controller.engine().recoverFromCrashedClamd();
  EXPECT_TRUE(agent.controller.engine().clamdStillAlive());
  auto second = folderDaemon();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // A later reading finds it running, with its configuration.
  tp.log.clear();
  ControllerOverFakes later(platform);
  ASSERT_TRUE(later.controller.readPrefs());
  EXPECT_FALSE(later.controller.engine().weLaunchedClamd());
  EXPECT_FALSE(tp.log.contains("clamd not running. Now trying to launch it...\n"));
  EXPECT_EQ(later.controller.engine().clamdPATH(), folder + "/sbin/clamd");
  EXPECT_EQ(later.controller.engine().clamdConfPATH(), folder + "/etc/clamd.conf");

  // QUIT is clamd's SHUTDOWN: the daemon ends and takes its socket with it.
  EXPECT_TRUE(channel.communicateWithSocketWithCommand(socket, "QUIT"));
  EXPECT_TRUE(waitFor([&] { return processGone(*second); }, kDeadline));
  EXPECT_TRUE(waitFor([&] { return !fileExists(socket); }, kDeadline));
}

TEST_F(RealClamdTest, WithTheTestDatabaseTheDefinitionsAreTestOrCustomOnes) {
  PEMBRIX_NEEDS_SEEN_OWNERS(socket, "clamd socket");
  expectNoOtherClamd();
  ControllerOverFakes agent(platform);
  ASSERT_TRUE(agent.controller.readPrefs()) << ::testing::PrintToString(tp.log.lines());
  // The daemon's own answer: no daily database, so no build date.
  auto answer = agent.controller.engine().definitionsVersion();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("ClamAV ", 0), 0u) << *answer;
  EXPECT_EQ(answer->find('/'), std::string::npos) << *answer;
  agent.controller.refreshDefinitionsAge(std::time(nullptr));
  EXPECT_EQ(agent.menu.definitionsAge(), "Virus definitions: test or custom definitions");
  // And no automatic update replaces them unasked.
  EXPECT_EQ(agent.controller.automaticUpdateRefusal(), "the ClamAV folder holds the test signatures only");
}

TEST_F(RealClamdTest, FindsADaemonStartedInEachWayWithItsConfiguration) {
  PEMBRIX_NEEDS_SEEN_OWNERS(socket, "clamd socket");
  expectNoOtherClamd();
  const std::string conf = folder + "/etc/clamd.conf";
  struct Case {
    std::vector<std::string> argv;
    std::string clamd;
  };
  const Case cases[] = {
      {{folder + "/sbin/clamd", "-F", "-c", conf}, folder + "/sbin/clamd"},
      // From PATH (env looks it up by name): the executable comes from /proc/PID/exe.
      {{"env", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "clamd", "--foreground=true", "--config-file=" + conf},
       "/usr/sbin/clamd"},
      {{"/usr/sbin/clamd", "--foreground=true", "--config-file", conf}, "/usr/sbin/clamd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    TestProcess daemon(c.argv);
    started.push_back(daemon.pid());
    ASSERT_TRUE(waitFor([&] { return answers(socket); }, kDeadline)) << daemon.output();

    tp.log.clear();
    ControllerOverFakes agent(platform);
    ASSERT_TRUE(agent.controller.readPrefs());
    EXPECT_FALSE(agent.controller.engine().weLaunchedClamd());
    EXPECT_EQ(agent.controller.engine().clamdPATH(), c.clamd);
    EXPECT_EQ(agent.controller.engine().clamdConfPATH(), conf);
    EXPECT_EQ(agent.controller.engine().clamdSocket(), socket);
    agent.controller.setScanParameters();
    auto parameters = agent.controller.scanParameters();
    EXPECT_EQ(parameters->arguments, (std::vector<std::string>{"--config-file=" + conf, "--fdpass", "--stdout"}));
    auto [status, out] = scan(*parameters, {infected});
    EXPECT_EQ(status, 1) << out;

    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.waitForExit(kDeadline).has_value());
  }
}

// Debian's own daemon runs as the clamav user and cannot open the files in a user's private
// folder; with fd passing the client opens them.
TEST_F(RealClamdTest, ADaemonOfTheClamavUserScansPrivateFilesThroughFdPassing) {
  PEMBRIX_NEEDS_ROOT("a daemon of the clamav user (setpriv, chown)");
  expectNoOtherClamd();
  passwd* clamav = getpwnam("clamav");
  ASSERT_NE(clamav, nullptr) << "Debian's clamav-base makes the clamav user";

  // The service's own folder, which clamav can read, with a socket folder it owns.
  std::string service = "/tmp/pembrix-service-XXXXXX";
  ASSERT_NE(mkdtemp(service.data()), nullptr);
  std::shared_ptr<void> removeService(nullptr, [&](void*) { runToEnd({"rm", "-rf", service}); });
  chmod(service.c_str(), 0755);
  createDirectories(service + "/db", 0755);
  createDirectories(service + "/run", 0755);
  ASSERT_EQ(chown((service + "/run").c_str(), clamav->pw_uid, clamav->pw_gid), 0);
  auto signatures = readFile(kSource + "/resources/clamav/pembrix-test.ndb");
  ASSERT_TRUE(signatures);
  std::ofstream(service + "/db/pembrix-test.ndb") << *signatures;
  chmod((service + "/db/pembrix-test.ndb").c_str(), 0644);
  std::string serviceSocket = service + "/run/clamd.ctl";
  std::string conf = service + "/clamd.conf";
  std::ofstream(conf) << "LocalSocket " << serviceSocket << "\nLocalSocketMode 666\nFixStaleSocket yes\n"
                      << "DatabaseDirectory " << service << "/db\nTemporaryDirectory " << service << "/run\n"
                      << "Foreground yes\n";
  chmod(conf.c_str(), 0644);
  std::vector<std::string> argv{"setpriv", "--reuid=clamav", "--regid=clamav", "--init-groups", "/usr/sbin/clamd", "-c",
                                conf};
  auto daemon = std::make_unique<TestProcess>(argv);
  started.push_back(daemon->pid());
  ASSERT_TRUE(waitFor([&] { return answers(serviceSocket); }, kDeadline)) << daemon->output();

  // A file in a folder only its owner can enter.
  createDirectory(temp.path() + "/private", 0700);
  std::string secret = temp.write("private/secret.txt", "hello PEMBRIXVAKTOR-TEST-SIGNATURE-1234 world\n");
  chmod(secret.c_str(), 0600);

  ControllerOverFakes agent(platform);
  ASSERT_TRUE(agent.controller.readPrefs());
  EXPECT_FALSE(agent.controller.engine().weLaunchedClamd());
  EXPECT_EQ(agent.controller.engine().clamdPATH(), "/usr/sbin/clamd");
  EXPECT_EQ(agent.controller.engine().clamdSocket(), serviceSocket);
  agent.controller.setScanParameters();
  auto parameters = *agent.controller.scanParameters();
  EXPECT_EQ(parameters.arguments, (std::vector<std::string>{"--config-file=" + conf, "--fdpass", "--stdout"}));
  auto [status, out] = scan(parameters, {secret});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(secret + ": PembrixTest.Sig.UNOFFICIAL FOUND"), std::string::npos) << out;

  // Without fd passing the daemon itself would have to open the file, and cannot.
  auto withoutFdpass = parameters;
  std::erase(withoutFdpass.arguments, "--fdpass");
  auto [plainStatus, plainOut] = scan(withoutFdpass, {secret});
  EXPECT_EQ(plainStatus, 2) << plainOut;
  EXPECT_EQ(plainOut.find("FOUND"), std::string::npos) << plainOut;

  // The service is not ours to start: a restart waits until it is back and launches nothing.
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->waitForExit(kDeadline).has_value());
  EXPECT_FALSE(agent.controller.engine().clamdStillAlive());
  auto restart = std::async(std::launch::async, [&] { agent.controller.engine().recoverFromCrashedClamd(); });
  ASSERT_TRUE(waitFor([&] { return tp.log.contains("clamd runs as another user"); }, kDeadline));
  daemon = std::make_unique<TestProcess>(argv);
  started.push_back(daemon->pid());
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  restart.get();
  EXPECT_TRUE(agent.controller.engine().clamdStillAlive());
  EXPECT_FALSE(folderDaemon()) << "the folder's clamd was started although the service came back";
  daemon->signal(SIGTERM);
  EXPECT_TRUE(daemon->waitForExit(kDeadline).has_value());
}

}  // namespace
}  // namespace pembrix::test
