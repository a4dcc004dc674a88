// SPDX-License-Identifier: GPL-2.0-or-later
// A clamd elsewhere: the real agent reaches a clamd over TCP on loopback (in a network namespace
// of the test's own where it can make one) with the real clamdscan and --stream, starts none of
// its own, tells the truth about files over the stream's and the server's limits, and survives
// the server's loss. Needs root (gfslogger on fanotify), as CI has.
#include "tests/e2e/AgentEnvironment.h"
#include "tests/scanner/ScannerTestSupport.h"
#include "tests/support/NeedsRoot.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestProcess.h"

#include "platform/Files.h"
#include "platform/Network.h"
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#ifndef PEMBRIX_AGENT
#error "PEMBRIX_AGENT must name the agent's executable"
#endif

namespace pembrix::test {
namespace {

// The text after the stamp of each scan-log line about `path` ("PATH: …").
std::vector<std::string> linesAbout(const std::string& log, const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 20 && line.compare(20, path.size() + 2, path + ": ") == 0) lines.push_back(line.substr(20));
  }
  return lines;
}

size_t count(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Once per process: a network namespace of its own with loopback up, so that the "remote" clamd
// listens where nothing else on the machine can reach it or collide with its port. Answers
// whether that worked; without it the test uses the machine's loopback.
bool privateNetwork() {
  static const bool made = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
  }();
  return made;
}

// A loopback port that nothing listens on now.
std::uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// `size` random bytes with the test signature at `signatureAt` (none: clean).
bool writeRandom(const std::string& path, size_t size, std::optional<size_t> signatureAt = std::nullopt) {
  std::string content(size, '\0');
  std::mt19937 random(static_cast<unsigned>(size));
  for (auto& byte : content) byte = static_cast<char>(random() % 200 + 30);
  if (signatureAt) content.replace(*signatureAt, infectedContent().size(), infectedContent());
  return writeFile(path, content);
}

// The "remote" clamd: a ClamAV folder of its own made by the folder script, listening on TCP
// only, with a StreamMaxLength of 2 MiB and every clean stream logged; a foreground child of
// the test, stopped by its PID.
class TcpClamd {
 public:
  TcpClamd(const std::string& dir, std::uint16_t port) : folder_(dir + "/clamav"), port_(port) {
    auto [status, output] = runToEnd({"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", folder_});
    if (status != 0) throw std::runtime_error("prepare-clamav-folder.sh failed: " + output);
    std::ifstream in(config());
    std::ostringstream kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("LocalSocket") && !line.starts_with("FixStaleSocket")) kept << line << "\n";
    }
    kept << "TCPSocket " << port << "\nTCPAddr 127.0.0.1\nStreamMaxLength 2M\nLogClean yes\n";
    std::ofstream(config()) << kept.str();
  }
  ~TcpClamd() { stop(); }

  std::string config() const { return folder_ + "/etc/clamd.conf"; }
  std::string log() const { return contentsOf(folder_ + "/log/clamd.log"); }
  int pid() const { return daemon_ ? daemon_->pid() : 0; }

  bool ping() const {
    auto address = parseIpAddress("127.0.0.1");
    std::string error;
    auto reply = exchangeOverTcp(*address, port_, "nPING\n", std::chrono::seconds(2), &error);
    return reply && reply->starts_with("PONG");
  }
  bool start() {
    daemon_ = realProcessLauncher().create();
    LaunchError error;
    if (!daemon_->launch("/usr/sbin/clamd", {"--foreground=true", "-c", config()}, ChildOutput::nullDevice, &error)) {
      daemon_.reset();
      return false;
    }
    ChildProcess& daemon = *daemon_;
    return waitFor([&] { return ping() || !daemon.isRunning(); }, 60) && ping();
  }
  void stop() {
    if (!daemon_) return;
    daemon_->kill(SIGTERM);
    daemon_->waitUntilExit();
    daemon_.reset();
  }

 private:
  std::string folder_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> daemon_;
};

class RemoteClamd : public ::testing::Test {
 protected:
  void SetUp() override {
    PEMBRIX_NEEDS_ROOT("gfslogger on fanotify");
    // Before any process is started: they all share the namespace.
    if (!privateNetwork()) std::cerr << "no network namespace of its own; using the machine's loopback\n";
    port = freePort();
    ASSERT_NE(port, 0);
    remote = std::make_unique<TcpClamd>(temp.path() + "/remote", port);
    ASSERT_TRUE(remote->start()) << remote->log();
    // The agent's own ClamAV folder: its client, and a clamd that must never be started.
    auto [status, output] = runToEnd(
        {"bash", sourceDir() + "/scripts/prepare-clamav-folder.sh", "--test-db", temp.path() + "/ours/clamav"});
    ASSERT_EQ(status, 0) << output;
    ourFolder = temp.path() + "/ours/clamav";
    ASSERT_NO_FATAL_FAILURE(
        startAgentDesktop(PEMBRIX_TEST_DESKTOP_SERVER, temp.path() + "/agent", bus, server, agentEnv));
    home = agentEnv->home;
    dir = home + "/watched";
    ASSERT_TRUE(createDirectories(dir, 0755));
  }

  void TearDown() override { quitOrKill(bus, agent); }

  void startAgent(const nlohmann::json& extra) {
    nlohmann::json prefs = {
        {"PathToClamav", ourFolder},
        {"VaktorFolderArray", nlohmann::json::array({{{"pathName", dir}, {"WatchSubdirs", true}}})}};
    if (!extra.is_null()) prefs.update(extra);
    agentEnv->writePrefs(prefs);
    agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
    ASSERT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
  }

  std::string describe() { return agentEnv->describe(agent.get()) + "\n--- remote clamd's log:\n" + remote->log(); }

  // No clamd but the remote one: none of the agent's folder, none started by the agent.
  void expectNoClamdOfOurs() {
    EXPECT_TRUE(clamdsWithConfig(ourFolder).empty()) << describe();
    for (int pid : clamdsWithConfig("clamd.conf")) EXPECT_EQ(pid, remote->pid()) << describe();
  }

  bool waitForLines(const std::string& path, size_t lines, double seconds = 60) {
    return waitFor([&] { return linesAbout(agentEnv->log(), path).size() >= lines; }, seconds);
  }

  TempDir temp;
  std::uint16_t port = 0;
  std::unique_ptr<TcpClamd> remote;
  std::string ourFolder, home, dir;
  std::unique_ptr<SessionBus> bus;
  std::unique_ptr<TestProcess> server;
  std::unique_ptr<AgentEnvironment> agentEnv;
  std::unique_ptr<TestProcess> agent;
};

const std::string kFound = std::string(": ") + kSignatureName + " FOUND";

TEST_F(RemoteClamd, FilesAreStreamedToItAndOverItsLimitNotScanned) {
  const std::string named = "127.0.0.1:" + std::to_string(port);
  ASSERT_NO_FATAL_FAILURE(startAgent({{"RemoteClamd", named}}));
  EXPECT_TRUE(agentEnv->logHas("clamd in use: remote, " + named)) << describe();
  const size_t streamedBefore = count(remote->log(), "instream(127.0.0.1@");

  const std::string infected = dir + "/infected.txt", clean = dir + "/clean.txt", big = dir + "/big.bin";
  ASSERT_TRUE(writeFile(infected, infectedContent()));
  ASSERT_TRUE(writeRandom(clean, 4096));
  // Over the server's 2 MiB, under the client's 100 MiB: the server refuses the stream.
  ASSERT_TRUE(writeRandom(big, 3 << 20, 0));
  for (const auto& file : {infected, clean, big}) EXPECT_TRUE(waitForLines(file, 1)) << file << describe();
  EXPECT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
  EXPECT_EQ(linesAbout(agentEnv->log(), infected), std::vector<std::string>{infected + kFound});
  EXPECT_EQ(linesAbout(agentEnv->log(), clean), std::vector<std::string>{okLine(clean)});
  EXPECT_EQ(linesAbout(agentEnv->log(), big),
            std::vector<std::string>{big + ": not scanned: larger than the engine accepts"});
  // The server's own log: the streams came to it (the infected one, the clean one, the probes).
  EXPECT_GE(count(remote->log(), "instream(127.0.0.1@") - streamedBefore, 2u) << remote->log();
  EXPECT_NE(remote->log().find("PembrixTest.Sig.UNOFFICIAL FOUND"), std::string::npos) << remote->log();
  EXPECT_NE(remote->log().find("INSTREAM: Size limit reached"), std::string::npos) << remote->log();
  // Streamed, never passed by descriptor, with the agent's own client configuration.
  const std::string clientConf = agentEnv->env["XDG_STATE_HOME"] + "/pembrix/remote-clamd.conf";
  struct stat info {};
  ASSERT_EQ(stat(clientConf.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(readFile(clientConf).value_or("").find("TCPAddr 127.0.0.1\n"), std::string::npos);
  expectNoClamdOfOurs();
}

TEST_F(RemoteClamd, AHostOutsideTheLocalNetworkIsNotUsedUntilConfirmed) {
  // A documentation address: outside every local range, and reachable by no one.
  nlohmann::json prefs = {{"RemoteClamd", "192.0.2.1:3310"}, {"RemoteClamdConfirmed", "192.0.2.2"}};
  prefs["PathToClamav"] = ourFolder;
  prefs["VaktorFolderArray"] = nlohmann::json::array({{{"pathName", dir}, {"WatchSubdirs", true}}});
  agentEnv->writePrefs(prefs);
  agent = std::make_unique<TestProcess>(std::vector<std::string>{PEMBRIX_AGENT}, agentEnv->env);
  const std::string words =
      "not scanned: the remote clamd 192.0.2.1:3310 is not used: it lies outside the local network (192.0.2.1) and "
      "file contents would travel to it unencrypted; confirm this host in the preferences first";
  const std::string file = dir + "/sent-nowhere.txt";
  ASSERT_TRUE(waitFor(
      [&] {
        (void)writeFile(file, infectedContent());
        return waitFor([&] { return !linesAbout(agentEnv->log(), file).empty(); }, 3);
      },
      60))
      << describe();
  EXPECT_EQ(linesAbout(agentEnv->log(), file).front(), file + ": " + words);
  EXPECT_TRUE(agentEnv->logHas("clamd in use: none; the remote clamd 192.0.2.1:3310 is not used")) << describe();
  EXPECT_TRUE(server->waitForOutput("No file is scanned: the remote clamd 192.0.2.1:3310", 20)) << server->output();
  EXPECT_FALSE(fileExists(agentEnv->env["XDG_STATE_HOME"] + "/pembrix/remote-clamd.conf"));
  expectNoClamdOfOurs();
}

TEST_F(RemoteClamd, NamedByTheFoldersClamdConfAFileOverTheClientsStreamMaxLengthIsNotScannedWhole) {
  // The folder's clamd.conf names the TCP daemon and a stream bound lower than the server's.
  {
    std::ifstream in(ourFolder + "/etc/clamd.conf");
    std::ostringstream kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("LocalSocket")) kept << line << "\n";
    }
    kept << "TCPSocket " << port << "\nTCPAddr 127.0.0.1\nStreamMaxLength 1M\n";
    std::ofstream(ourFolder + "/etc/clamd.conf") << kept.str();
  }
  ASSERT_NO_FATAL_FAILURE(startAgent(nlohmann::json::object()));
  EXPECT_TRUE(agentEnv->logHas("clamd in use: remote, 127.0.0.1:" + std::to_string(port))) << describe();
  // The signature lies behind the first MiB: what the client sends of it is clean.
  const std::string hidden = dir + "/hidden.bin", small = dir + "/small.txt";
  ASSERT_TRUE(writeRandom(hidden, 1536 << 10, 1200 << 10));
  ASSERT_TRUE(writeFile(small, infectedContent()));
  for (const auto& file : {hidden, small}) EXPECT_TRUE(waitForLines(file, 1)) << file << describe();
  EXPECT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
  EXPECT_EQ(linesAbout(agentEnv->log(), hidden),
            std::vector<std::string>{hidden +
                                     ": not scanned whole: longer than the stream's StreamMaxLength (1048576 bytes)"});
  EXPECT_EQ(linesAbout(agentEnv->log(), small), std::vector<std::string>{small + kFound});
  EXPECT_TRUE(server->waitForOutput("File not scanned whole", 20)) << server->output();
  expectNoClamdOfOurs();
}

TEST_F(RemoteClamd, ItsLossIsWaitedOutAndEveryFileEndsWithItsTrueLine) {
  ASSERT_NO_FATAL_FAILURE(startAgent({{"RemoteClamd", "127.0.0.1:" + std::to_string(port)}}));
  struct File {
    std::string path;
    bool infected;
    bool duringOutage;
  };
  std::vector<File> files;
  auto write = [&](int i, bool duringOutage) {
    File file{dir + "/f" + std::to_string(i) + ".txt", i % 7 == 0, duringOutage};
    ASSERT_TRUE(file.infected ? writeFile(file.path, infectedContent()) : writeRandom(file.path, 512 + i));
    files.push_back(file);
  };
  auto result = [&](const File& file) { return file.infected ? file.path + kFound : okLine(file.path); };

  for (int i = 0; i < 10; ++i) write(i, false);
  for (const auto& file : files) ASSERT_TRUE(waitForLines(file.path, 1)) << file.path << describe();

  // A short loss, within the bound: the files wait and get their results, nothing more.
  remote->stop();
  for (int i = 10; i < 15; ++i) write(i, false);
  // Started again once the client has met the closed port.
  EXPECT_TRUE(agentEnv->waitForLog("ERROR: Could not connect to clamd on 127.0.0.1")) << describe();
  ASSERT_TRUE(remote->start());
  for (size_t i = 10; i < 15; ++i) EXPECT_TRUE(waitForLines(files[i].path, 1)) << files[i].path << describe();

  // A loss past the bound: each waiting file is told once that the engine is unreachable.
  remote->stop();
  for (int i = 15; i < 40; ++i) write(i, true);
  for (size_t i = 15; i < 40; ++i) {
    EXPECT_TRUE(waitForLines(files[i].path, 1, 120)) << files[i].path << describe();
  }
  expectNoClamdOfOurs();
  ASSERT_TRUE(remote->start());
  // Written once the agent knows it answers again: a file ready at its writer's close would
  // otherwise still meet the outage, and be told so.
  EXPECT_TRUE(agentEnv->waitForLog("answers again;", 60)) << describe();
  for (int i = 40; i < 50; ++i) write(i, false);
  for (const auto& file : files) {
    EXPECT_TRUE(waitFor(
        [&] {
          auto lines = linesAbout(agentEnv->log(), file.path);
          return !lines.empty() && lines.back() == result(file);
        },
        120))
        << file.path << describe();
  }
  EXPECT_TRUE(agentEnv->waitUntilScanning(dir)) << describe();
  const std::string unreachable = ": not scanned: the engine is unreachable";
  for (const auto& file : files) {
    auto lines = linesAbout(agentEnv->log(), file.path);
    std::vector<std::string> expected{result(file)};
    if (file.duringOutage) expected.insert(expected.begin(), file.path + unreachable);
    EXPECT_EQ(lines, expected) << file.path;
  }
  EXPECT_TRUE(agentEnv->logHas("answers again;")) << describe();
  EXPECT_TRUE(server->waitForOutput("is unreachable: files wait and are scanned once it answers again", 20))
      << server->output();
  expectNoClamdOfOurs();
}

}  // namespace
}  // namespace pembrix::test
