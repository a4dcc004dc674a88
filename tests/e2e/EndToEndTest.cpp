// The road of a file, end to end: the real agent (offscreen, on a private session bus with a
// test notification server) watching a temporary home with the real gfslogger on fanotify and a
// private clamd with the test signatures; results are read from the scan log. Also new volumes
// mounted under /mnt, and the privilege repair of a logger without its rights, with the agent
// run as a plain user. Needs root, as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <random>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {


class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify, mounts under /mnt");
    clamd = std::make_unique<PrivateClamd>(temp.path());
    bus = std::make_unique<SessionBus>(false);
    server = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_TEST_DESKTOP_SERVER, "--notifications"},
                                           std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(server->waitForOutput("ready", 20)) << server->output();
    agentEnv = std::make_unique<AgentEnvironment>(temp.path() + "/agent");
    agentEnv->env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  }

  void TearDown() override {
    if (agent) {
      bus->run({"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"});
      if (!agent->waitForExit(20)) agent->signal(SIGKILL);
    }
  }

  nlohmann::json prefsWatching(const std::string& folder, bool subdirs) const {
    return {{"PathToClamav", clamd->folder()},
            {"VaktorFolderArray", nlohmann::json::array({{{"pathName", folder}, {"WatchSubdirs", subdirs}}})}};
  }

  void startAgent(const nlohmann::json& prefs) {
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agent->waitForOutput("All console output now going to", 20)) << agent->output();
  }

  std::string describe() { return "\n--- scan log:\n" + agentEnv->log() + "\n--- console:\n" + agent->output(); }

  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

TEST_F(EndToEnd, AWrittenOrMovedInfectedFileIsFoundACleanOneIsOkAndTheTrashIsLeftAlone) {
  const std::string& home = agentEnv->home;
  const std::string trash = home + "/.local/share/Trash/files";
  ASSERT_TRUE(createDirectories(trash, 0700));
  startAgent(prefsWatching(home, true));
  ASSERT_TRUE(agentEnv->waitUntilScanning(home)) << describe();

  // Written in place.
  const std::string infected = home + "/infected.txt";
  ASSERT_TRUE(writeFile(infected, infectedContent()));
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(infected))) << describe();
  EXPECT_TRUE(server->waitForOutput(infected, 20)) << "no notification names the file\n" << server->output();

  // Moved in from outside the watched folder.
  const std::string outside = temp.path() + "/outside.txt";
  const std::string movedIn = home + "/sub/moved-in.txt";
  ASSERT_TRUE(createDirectories(home + "/sub", 0700));
  ASSERT_TRUE(writeFile(outside, infectedContent()));
  ASSERT_EQ(rename(outside.c_str(), movedIn.c_str()), 0);
  EXPECT_TRUE(agentEnv->waitForLog(foundLine(movedIn))) << describe();

  // In the Trash: not scanned. The clean file after it shows that the watcher got that far.
  const std::string trashed = trash + "/trashed.txt";
  ASSERT_TRUE(writeFile(trashed, infectedContent()));
  const std::string clean = home + "/clean.txt";
  ASSERT_TRUE(writeFile(clean, "nothing to see\n"));
  EXPECT_TRUE(agentEnv->waitForLog(okLine(clean))) << describe();
  EXPECT_FALSE(agentEnv->logHas(trashed)) << describe();
}

TEST_F(EndToEnd, ANewVolumeIsScannedWholeOnlyWhenAskedAndAWatchedOneOnlyLogs) {
  const std::string watched = agentEnv->home;
  // Each volume's content is there the moment it appears: a tmpfs bound into /mnt.
  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  ASSERT_TRUE(writeFile(staging.point() + "/on-the-volume.txt", infectedContent()));
  char scanned[] = "/mnt/pembrix-e2e-scan-XXXXXX";
  char watchedVolume[] = "/mnt/pembrix-e2e-watched-XXXXXX";
  ASSERT_TRUE(mkdtemp(scanned) && mkdtemp(watchedVolume));

  auto prefs = prefsWatching(watched, true);
  prefs["VaktorFolderArray"].push_back({{"pathName", watchedVolume}, {"WatchSubdirs", true}});
  prefs["VaktorScanVolumes"] = true;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
  {
    TestMount volume(staging.point(), scanned);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    EXPECT_TRUE(agentEnv->waitForLog("The volume " + std::string(scanned) +
                                     " was just mounted and we're not supposed to be monitoring it for new content, so just scan it immediately."))
        << describe();
    EXPECT_TRUE(agentEnv->waitForLog(foundLine(std::string(scanned) + "/on-the-volume.txt"))) << describe();

    TestMount watchedMount(staging.point(), watchedVolume);
    ASSERT_TRUE(watchedMount.mounted()) << watchedMount.error();
    EXPECT_TRUE(agentEnv->waitForLog(
        "One of the volumes we're supposed to be watching has just appeared, so don't scan it for the time being, just wait for new additions."))
        << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    EXPECT_FALSE(agentEnv->logHas("The volume " + std::string(watchedVolume))) << describe();
    EXPECT_FALSE(agentEnv->logHas(std::string(watchedVolume) + "/on-the-volume.txt")) << describe();
  }
  rmdir(scanned);
  rmdir(watchedVolume);
}

TEST_F(EndToEnd, ANewVolumeIsNotScannedWhenScanningVolumesIsOff) {
  const std::string watched = agentEnv->home;
  TestMount staging(temp.path() + "/staging");
  ASSERT_TRUE(staging.mounted()) << staging.error();
  ASSERT_TRUE(writeFile(staging.point() + "/on-the-volume.txt", infectedContent()));
  char point[] = "/mnt/pembrix-e2e-off-XXXXXX";
  ASSERT_TRUE(mkdtemp(point));

  auto prefs = prefsWatching(watched, true);
  prefs["VaktorScanVolumes"] = false;
  startAgent(prefs);
  ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
  {
    TestMount volume(staging.point(), point);
    ASSERT_TRUE(volume.mounted()) << volume.error();
    // A probe written after the mount settles no sooner than the volume would have.
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    ASSERT_TRUE(agentEnv->waitUntilScanning(watched)) << describe();
    EXPECT_FALSE(agentEnv->logHas("The volume " + std::string(point))) << describe();
    EXPECT_FALSE(agentEnv->logHas(std::string(point) + "/on-the-volume.txt")) << describe();
  }
  rmdir(point);
}

// ---- the privilege repair, with the agent run as a plain user

struct PlainUser {
  uid_t uid;
  gid_t gid;
};

// A user made for the test (a unique name), removed afterwards.
class MadeUser {
 public:
  MadeUser() {
    std::random_device random;
    name_ = "pve-" + std::to_string(random() % 100000000);
    if (runToEnd({"useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}).first != 0) return;
    if (const passwd* pw = getpwnam(name_.c_str())) user_ = {pw->pw_uid, pw->pw_gid};
  }
  ~MadeUser() {
    if (user_.uid != 0) runToEnd({"userdel", name_});
  }
  bool valid() const { return user_.uid != 0; }
  const PlainUser& user() const { return user_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  PlainUser user_{0, 0};
};

std::vector<std::string> asUser(const PlainUser& user, std::vector<std::string> argv) {
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                   "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void chownTree(const std::string& path, const PlainUser& user) {
  runToEnd({"chown", "-R", std::to_string(user.uid) + ":" + std::to_string(user.gid), path});
}

// Capable (any file capability) or set-ID.
bool privileged(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (st.st_mode & (S_ISUID | S_ISGID)) return true;
  auto [status, output] = runToEnd({"/usr/sbin/getcap", path});
  return status == 0 && output.find("cap_") != std::string::npos;
}

// A plain user's agent: a root-owned resources folder with a logger that lacks its rights (so
// it ends with status 1), the user's own home, session bus and notification server, and root's
// clamd reached through its socket.
class EndToEndRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("a plain user's agent and a root-owned resources folder");
    ASSERT_TRUE(made.valid()) << "useradd failed";
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    clamd = std::make_unique<PrivateClamd>(temp.path());
    ASSERT_EQ(chmod(clamd->socket().c_str(), 0666), 0);
    runToEnd({"chmod", "-R", "a+rX", clamd->folder()});

    resources = temp.path() + "/resources";
    ASSERT_TRUE(createDirectory(resources, 0755));
    for (const char* sub : {"ui", "images", "strings", "clamav"}) {
      ASSERT_EQ(symlink((std::string(PEMBRIX_SOURCE_DIR) + "/resources/" + sub).c_str(),
                        (resources + "/" + sub).c_str()), 0);
    }
    ASSERT_EQ(runToEnd({"install", "-m", "0755", PEMBRIX_GFSLOGGER, resources + "/gfslogger"}).first, 0);

    const std::string root = temp.path() + "/user";
    ASSERT_TRUE(createDirectory(root, 0755));
    agentEnv = std::make_unique<AgentEnvironment>(root);
    chownTree(root, user);
    const std::string busConfig = root + "/bus.conf";
    std::ofstream(busConfig) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:tmpdir=" << root << "</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                "<allow own=\"*\"/></policy></busconfig>\n";
    auto [busStatus, busOutput] = runToEnd(asUser(user, {"dbus-daemon", "--fork", "--print-address=1", "--print-pid=1",
                                                         "--config-file=" + busConfig}), {}, 20);
    ASSERT_EQ(busStatus, 0) << busOutput;
    std::istringstream busLines(busOutput);
    std::string busPid;
    std::getline(busLines, busAddress);
    std::getline(busLines, busPid);
    busPid_ = std::atoi(busPid.c_str());
    server = std::make_unique<TestProcess>(asUser(user, {PEMBRIX_TEST_DESKTOP_SERVER, "--notifications"}),
                                           std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    ASSERT_TRUE(server->waitForOutput("ready", 20)) << server->output();

    agentEnv->env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
    agentEnv->env["PEMBRIX_RESOURCES"] = resources;
    agentEnv->env["USER"] = made.name();
    agentEnv->writePrefs({{"PathToClamav", clamd->folder()},
                          {"VaktorFolderArray", nlohmann::json::array({{{"pathName", agentEnv->home}, {"WatchSubdirs", true}}})}});
    chownTree(root, user);
  }
  void TearDown() override {
    server.reset();
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }

  std::string logger() const { return resources + "/gfslogger"; }
  // The agent's command line with the logger and helper installed at their fixed folder, in a
  // mount namespace of the agent's own; `withPolkit` adds a system bus and polkitd that grant it.
  std::vector<std::string> installedAndAsUser(bool withPolkit) const {
    std::vector<std::string> argv{"unshare", "--mount", "--", "bash",
                                  std::string(PEMBRIX_SOURCE_DIR) + "/tests/e2e/with-installed-logger.sh",
                                  PEMBRIX_LIBEXEC_DIR, PEMBRIX_GFSLOGGER, PEMBRIX_REPAIR_HELPER, PEMBRIX_POLICY};
    if (withPolkit) {
      for (std::string word : {"bash", PEMBRIX_SOURCE_DIR "/tests/e2e/with-polkit.sh"}) argv.push_back(word);
      argv.push_back(made.name());
    }
    for (auto& word : asUser(user, {PEMBRIX_AGENT})) argv.push_back(word);
    return argv;
  }
  // Asks the agent to quit on its bus, and answers its exit status: it was still running.
  std::optional<int> quit(TestProcess& agent) {
    // As the user: the bus lets no one else connect.
    runToEnd(asUser(user, {"dbus-send", "--session", "--type=signal", "/org/pembrix/Vaktor",
                           "org.pembrix.Vaktor.PembrixVaktorShouldQuit", "string:PembrixVaktor"}),
             {{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    return agent.waitForExit(30);
  }

  MadeUser made;
  const PlainUser& user = made.user();
  TempDir temp;
  std::unique_ptr<PrivateClamd> clamd;
  std::string resources;
  std::string busAddress;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;

 private:
  int busPid_ = -1;
};

// Without rights and without authorisation, the agent stays in the tray, not watching, and says
// once what repairs it.
TEST_F(EndToEndRepair, WithoutAuthorisationTheAgentStaysRunningNotWatchingWithOneNotification) {
  const struct {
    const char* what;
    bool installed;
    std::string fix;  // named by the notification
  } cases[] = {
      {"a build tree's logger is never given rights", false, "sudo make install-logger"},
      {"the installed logger, no polkit to ask", true, "pkexec " PEMBRIX_LIBEXEC_DIR "/pembrix-logger-repair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t logBefore = agentEnv->log().size(), notesBefore = server->output().size();
    TestProcess agent(c.installed ? installedAndAsUser(false) : asUser(user, {PEMBRIX_AGENT}), agentEnv->env);
    ASSERT_TRUE(waitFor([&] { return server->output().find(c.fix, notesBefore) != std::string::npos; }, 60))
        << "no notification names the fix\n" << server->output() << agentEnv->log() << agent.output();
    const std::string log = agentEnv->log().substr(logBefore);
    EXPECT_NE(log.find("termination status = 1"), std::string::npos) << log;
    EXPECT_NE(log.find("attempting to terminate gfslogger"), std::string::npos) << log;
    EXPECT_EQ(log.find("Authentication failed. Sorry!") != std::string::npos, c.installed) << log;
    EXPECT_EQ(log.find("termination status = 1", log.find("termination status = 1") + 1), std::string::npos)
        << "not watching: the logger is not started again\n" << log;
    const std::string notes = server->output().substr(notesBefore);
    EXPECT_EQ(notes.find("\"Notify\""), notes.rfind("\"Notify\"")) << "one notification\n" << notes;
    EXPECT_EQ(quit(agent), std::optional<int>(0)) << "the agent had ended\n" << agentEnv->log();
    EXPECT_FALSE(privileged(logger())) << "the shipped logger is unchanged";
  }
}

// The PIDs that wrote lines of the scan log ("pembrix-vaktor[PID]"), in order of appearance.
std::vector<int> agentPids(const std::string& log) {
  std::vector<int> pids;
  const std::string tag = "pembrix-vaktor[";
  for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
    int pid = std::atoi(log.c_str() + at + tag.size());
    if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

bool processGone(int pid) {
  std::string stat = contentsOf("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat[close + 2] == 'Z';
}

TEST_F(EndToEndRepair, AuthorisedThroughPolkitTheInstalledLoggerAloneGetsItsRightsAndANewAgentWatches) {
  // The agent's first instance runs inside a mount namespace with the logger installed, a system
  // bus and a polkitd of the test's own; its relaunched instance stays in that namespace.
  TestProcess first(installedAndAsUser(true), agentEnv->env);
  auto status = first.waitForExit(90);
  ASSERT_TRUE(status.has_value()) << "the first agent did not end\n" << agentEnv->log() << first.output();
  EXPECT_EQ(*status, 0) << first.output();

  const std::string log = agentEnv->log();
  EXPECT_NE(log.find("termination status = 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Authentication failed. Sorry!"), std::string::npos) << log;

  int relaunched = 0;
  ASSERT_TRUE(waitFor([&] {
    auto pids = agentPids(agentEnv->log());
    if (pids.size() > 1) relaunched = pids.back();
    return relaunched > 0;
  }, 30)) << "no new agent\n" << agentEnv->log();
  struct Stopper {
    int pid;
    ~Stopper() {
      kill(pid, SIGTERM);
      if (!waitFor([&] { return processGone(pid); }, 20)) kill(pid, SIGKILL);
    }
  } stopRelaunched{relaunched};

  // The installed logger, seen through the relaunched agent's own mount namespace: capable, not
  // set-ID; the shipped one untouched.
  const std::string installed = "/proc/" + std::to_string(relaunched) + "/root" PEMBRIX_LIBEXEC_DIR "/gfslogger";
  auto [capStatus, caps] = runToEnd({"/usr/sbin/getcap", installed});
  EXPECT_NE(caps.find("cap_dac_read_search,cap_sys_admin=ep"), std::string::npos) << caps;
  struct stat st {};
  ASSERT_EQ(stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(privileged(logger())) << "the shipped logger is unchanged";

  // Its logger now has its rights: a plain user's file is found on the way to the scan log.
  EXPECT_TRUE(agentEnv->waitUntilScanning(agentEnv->home)) << agentEnv->log();
  EXPECT_EQ(agentEnv->log().find("termination status = 1", log.find("termination status = 1") + 1), std::string::npos)
      << agentEnv->log();
}

}  // namespace
}  // namespace pembrix::test
