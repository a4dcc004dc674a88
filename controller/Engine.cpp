// SPDX-License-Identifier: GPL-2.0-or-later
// Keeping a clamd available: finding the running daemon, starting one, reading its socket and
// its limits, starting it again when it died, and ending our own at quit.
#include "controller/Engine.h"

#include "controller/ClamavTools.h"
#include "controller/ClamdConf.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Network.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Platform.h"
#include "text/SafeText.h"
#include "text/ScanLogLine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace pembrix {
namespace {

constexpr auto kAnswerPoll = std::chrono::milliseconds(50);
// A started clamd answers as soon as its starting process has returned; this only bounds it.
constexpr int kLaunchAnswerPolls = 100;  // 5 s
// A system service comes back by itself (systemd starts it on the next connection) but loads
// the full official definitions first.
constexpr int kForeignRestartPolls = 1800;  // 90 s

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

std::optional<std::string> socketOfConfig(const std::optional<std::string>& configFile) {
  if (!configFile) return std::nullopt;
  auto conf = ClamdConf::read(*configFile);
  return conf ? conf->localSocket() : std::nullopt;
}

// The socket of that configuration when the user may trust it: a socket that another user could
// have put in place would see the user's files (the client hands it open descriptors).
std::optional<std::string> trustedSocketOfConfig(const std::optional<std::string>& configFile, Log& log,
                                                 SocketPathIdentity* seen = nullptr) {
  auto socket = socketOfConfig(configFile);
  if (!socket) return std::nullopt;
  if (auto why = untrustedSocketReason(*socket, static_cast<unsigned>(getuid()), seen)) {
    log.log("Refusing the clamd socket " + safeText(*socket) + " of " + safeText(*configFile) + ": " + safeText(*why));
    return std::nullopt;
  }
  return socket;
}

// Why the socket of that configuration must not be used, with the socket; none when it may (or
// the configuration names none).
std::optional<std::pair<std::string, std::string>> socketRefusalOfConfig(const std::optional<std::string>& configFile,
                                                                         SocketPathIdentity* socketSeen = nullptr,
                                                                         SocketPathIdentity* configSeen = nullptr) {
  auto socket = socketOfConfig(configFile);
  if (!socket) return std::nullopt;
  const unsigned uid = static_cast<unsigned>(getuid());
  if (auto why = untrustedEngineFileReason(*configFile, uid, configSeen)) {
    return std::pair(*socket, "its configuration " + *configFile + ": " + *why);
  }
  auto why = untrustedSocketReason(*socket, uid, socketSeen);
  if (!why) return std::nullopt;
  return std::pair(*socket, *why);
}

}  // namespace

Engine::Engine(Platform& platform, Notices notices)
    : platform_(platform),
      notices_(std::move(notices)),
      clamdController_(platform.log, std::chrono::seconds(2), static_cast<unsigned>(getuid())) {}

Engine::Found Engine::findOrStart(const std::optional<std::string>& clamavFolder) {
  clamavFolder_ = clamavFolder;
  // Each start of watching judges the socket afresh.
  {
    MutexLock lock(engineLock_);
    clamdSocketRefusal_.reset();
    remote_.reset();
    remoteUnreachable_ = false;
  }
  remoteNamed_ = false;
  // A worker may be restarting the daemon right now: wait for it, then look.
  MutexLock restart(restartLock_);
  if (checkForClamd()) {
    // A later reading finds the daemon this run started: it still is the one launched.
    MutexLock lock(engineLock_);
    weLaunchedClamd_ = launchedPid_ > 0 && clamdPid_ == launchedPid_;
    return Found::ready;
  }
  return startFoldersClamd();
}

Engine::Found Engine::startFoldersClamd() {
  std::optional<std::string> clamd, configFile;
  if (clamavFolder_) {
    clamd = ClamavTools::clamdIn(*clamavFolder_);
    configFile = ClamavTools::clamdConfIn(*clamavFolder_);
  }
  {
    MutexLock lock(engineLock_);
    clamdPATH_ = clamd;
    clamdConfPATH_ = configFile;
    clamdConfInUse_ = configFile;
    clamdIsForeign_ = false;
    clamdPid_ = 0;
  }
  platform_.log.log("clamd not running. Now trying to launch it...\n");
  if (!clamd || !fileInfo(*clamd).exists) {
    platform_.log.log("ClamAV installation couldn't be found.  Quitting now.\n");
    return Found::noInstallation;
  }
  weLaunchedClamd_ = false;
  bool launched = false;
  try {
    launched = launchClamdWithConfigFile(*clamd, configFile);
  } catch (const std::exception& e) {
    platform_.log.log("clamd at " + *clamd + " could not be started: " + e.what());
  }
  // Not started on purpose: watching goes on, and every file is told why it is not scanned.
  if (socketRefusal()) return Found::ready;
  if (!launched) {
    platform_.log.log("clamd couldn't be launched.  Quitting now.\n");
    return Found::notLaunched;
  }
  platform_.log.log("clamd launched successfully.  Continuing...\n");
  weLaunchedClamd_ = true;
  std::optional<std::string> launchedConfig;
  {
    MutexLock lock(engineLock_);
    clamdIsOurs_ = true;
    launchedConfig = clamdConfInUse_;
  }
  // Looked for once more only to learn its PID: the daemon found is the one just started.
  if (checkForClamd()) {
    MutexLock lock(engineLock_);
    if (clamdConfInUse_ != launchedConfig || !clamdConfInUse_) clamdPid_ = 0;
    clamdPATH_ = clamd;
    clamdConfPATH_ = configFile;
    clamdConfInUse_ = configFile;
    clamdIsForeign_ = false;
    clamdIsOurs_ = true;
    launchedPid_ = clamdPid_;
  }
  return Found::ready;
}

Engine::Found Engine::useRemote(const RemoteChoice& choice) {
  // A worker may be restarting the local daemon of the last reading right now.
  MutexLock restart(restartLock_);
  {
    MutexLock lock(engineLock_);
    clamdSocketRefusal_.reset();
    clamdPATH_.reset();
    clamdConfPATH_.reset();
    clamdConfInUse_.reset();
    clamdSocket_.reset();
    clamdSocketConfig_.reset();
    clamdIsForeign_ = false;
    clamdPid_ = 0;
    clamdIsOurs_ = false;
    remote_.reset();
    remoteUnreachable_ = false;
  }
  weLaunchedClamd_ = false;
  remoteNamed_ = true;
  // No local configuration stands in for a refused remote one.
  clamavFolder_.reset();
  auto refuse = [&](const std::string& why) {
    std::string words = "the remote clamd " + safeText(choice.named) + " is not used: " + why;
    platform_.log.log("Refusing the remote clamd " + safeText(choice.named) + " named by " + choice.source + ": " +
                      why + "; no clamd is started instead and no file is scanned");
    MutexLock lock(engineLock_);
    clamdSocketRefusal_ = words;
    return Found::ready;
  };
  std::string error;
  auto name = parseRemoteClamd(choice.named, &error);
  if (!name) return refuse(error);
  // Resolved once for this reading; the client is given the address checked, never the name.
  std::vector<IpAddress> addresses = resolveHost(name->host, &error);
  if (addresses.empty()) return refuse("its host does not resolve: " + safeText(error));
  std::string outside;
  for (const auto& address : addresses) {
    if (!isLocalNetworkAddress(address)) outside += (outside.empty() ? "" : ", ") + address.text;
  }
  if (!outside.empty() && choice.confirmedHost != name->host) {
    return refuse("it lies outside the local network (" + outside +
                  ") and file contents would travel to it unencrypted; confirm this host in the preferences first");
  }
  const IpAddress* chosen = &addresses.front();
  bool answers = false;
  for (const auto& address : addresses) {
    if (clamdController_.answersTcpPing(address, name->port)) {
      chosen = &address;
      answers = true;
      break;
    }
  }
  if (!writeFileAtomically(choice.clientConfPath, remoteClientConfText(*chosen, name->port, choice.streamMaxLength),
                           0600, &error)) {
    return refuse("its client configuration " + safeText(choice.clientConfPath) + " cannot be written: " + error);
  }
  {
    MutexLock lock(engineLock_);
    clamdConfInUse_ = choice.clientConfPath;
    remote_ = Remote{name->shown(), *chosen, name->port, choice.streamMaxLength};
  }
  if (!answers) {
    platform_.log.log("The remote clamd " + safeText(name->shown()) + " does not answer PING at " + chosen->text +
                      " yet; files wait for it");
  }
  return Found::ready;
}

std::vector<std::string> Engine::takeHeldFiles() {
  MutexLock lock(engineLock_);
  std::vector<std::string> held;
  held.swap(heldFiles_);
  return held;
}

bool Engine::isRemote() const {
  MutexLock lock(engineLock_);
  return remote_.has_value();
}

std::uint64_t Engine::streamMaxLength() const {
  MutexLock lock(engineLock_);
  return remote_ ? remote_->streamMaxLength : 0;
}

bool Engine::remoteAnswers() {
  std::optional<Remote> remote;
  {
    MutexLock lock(engineLock_);
    remote = remote_;
  }
  return remote && clamdController_.answersTcpPing(remote->address, remote->port);
}

ScanHost::RemoteWait Engine::awaitRemoteClamd() {
  // Back-off from a quarter second, doubled up to 4 s, for the bound as a whole.
  const auto start = platform_.sleeper.now();
  auto delay = std::chrono::milliseconds(250);
  for (;;) {
    if (engineUnreachable()) return ScanHost::RemoteWait::unreachable;
    if (remoteAnswers()) return ScanHost::RemoteWait::answers;
    if (platform_.sleeper.now() - start >= kRemoteLossBound) break;
    platform_.sleeper.sleepFor(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(4));
  }
  std::string shown;
  {
    MutexLock lock(engineLock_);
    if (remoteUnreachable_) return ScanHost::RemoteWait::unreachable;
    remoteUnreachable_ = true;
    shown = remote_ ? remote_->shown : std::string("(none)");
  }
  platform_.log.log("The remote clamd " + safeText(shown) + " did not answer for " +
                    std::to_string(kRemoteLossBound.count()) +
                    " s; files are told that it is unreachable and are scanned once it answers again");
  const std::string words =
      "The remote clamd " + safeText(shown) + " is unreachable: files wait and are scanned once it answers again";
  notices_.engineWarning(words);
  notices_.notScanned(words);
  return ScanHost::RemoteWait::pollForReturn;
}

bool Engine::engineUnreachable() const {
  MutexLock lock(engineLock_);
  return remoteUnreachable_;
}

bool Engine::holdWhileEngineUnreachable(const std::vector<std::string>& files) {
  MutexLock lock(engineLock_);
  if (!remoteUnreachable_) return false;
  heldFiles_.insert(heldFiles_.end(), files.begin(), files.end());
  return true;
}

std::vector<std::string> Engine::awaitEngineReturn(const std::function<bool()>& stop) {
  auto delay = std::chrono::milliseconds(500);
  while (!stop()) {
    std::optional<std::vector<std::string>> again;
    {
      // A new start of watching judged the engine afresh: the files go round again.
      MutexLock lock(engineLock_);
      if (!remoteUnreachable_) again.emplace().swap(heldFiles_);
    }
    if (again) {
      notices_.engineWarning("");
      return std::move(*again);
    }
    if (remoteAnswers()) {
      std::vector<std::string> held;
      std::string shown;
      {
        MutexLock lock(engineLock_);
        remoteUnreachable_ = false;
        held.swap(heldFiles_);
        shown = remote_ ? remote_->shown : std::string("(none)");
      }
      platform_.log.log("The remote clamd " + safeText(shown) + " answers again; " + std::to_string(held.size()) +
                        " waiting file(s) are scanned now");
      notices_.engineWarning("");
      return held;
    }
    platform_.sleeper.sleepFor(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(4));
  }
  return {};
}

void Engine::settle() {
  discernClamdSocketLocation();
  readEngineLimits();
  logClamdInUse();
  tellSocketRefusal(socketRefusal());
}

void Engine::endOwnClamd() {
  if (!clamdIsOurs()) return;
  if (socketRefusal()) {
    // Whoever holds the socket's name now is told nothing; our daemon is ended by its PID.
    signalOwnClamd(SIGTERM);
    return;
  }
  const std::optional<std::string> socket = clamdSocket();
  platform_.log.log("trying to quit clamd");  // a stamped line, as every line of the scan log is
  if (!clamdController_.communicateWithSocketWithCommand(socket, "QUIT")) {
    platform_.log.log("The agent's own clamd did not take QUIT" +
                      (socket ? " on " + safeText(*socket) : std::string()));
    signalOwnClamd(SIGTERM, "it did not take QUIT");
  }
}

bool Engine::clamdIsOurs() const {
  MutexLock lock(engineLock_);
  return clamdIsOurs_;
}

std::string Engine::refuseClamdSocket(const std::string& socket, const std::string& configFile,
                                      const std::string& why) {
  std::string words = "the clamd socket " + safeText(socket) + " is not trusted: " + safeText(why);
  platform_.log.log("Refusing the clamd socket " + safeText(socket) + " of " + safeText(configFile) + ": " +
                    safeText(why) + "; no clamd is started with that configuration and no file is scanned through it");
  MutexLock lock(engineLock_);
  if (!clamdSocketRefusal_) clamdSocketRefusal_ = words;
  return *clamdSocketRefusal_;
}

void Engine::tellSocketRefusal(const std::optional<std::string>& words) {
  {
    MutexLock lock(engineLock_);
    if (toldSocketRefusal_ == words.value_or("")) return;
    toldSocketRefusal_ = words.value_or("");
  }
  if (!words) {
    notices_.engineWarning("");
    return;
  }
  std::string told = "No file is scanned: " + *words;
  notices_.engineWarning(told);
  notices_.notScanned(told);
}

std::optional<std::string> Engine::socketRefusal() const {
  MutexLock lock(engineLock_);
  return clamdSocketRefusal_;
}

std::optional<std::string> Engine::untrustedEngineReason() {
  std::optional<std::string> socket, refusal, configFile;
  SocketPathIdentity seen, configSeen;
  {
    MutexLock lock(engineLock_);
    refusal = clamdSocketRefusal_;
    socket = clamdSocket_;
    seen = clamdSocketSeen_;
    configFile = clamdSocketConfig_;
    configSeen = clamdSocketConfigSeen_;
  }
  if (!refusal && socket && configFile) {
    // The path was trusted at the start of watching; a folder on it renamed away and replaced
    // since then would hand the next client, and its open descriptors, to whoever made it.
    const unsigned uid = static_cast<unsigned>(getuid());
    std::optional<std::string> why;
    if (auto changed = engineFileChangedReason(*configFile, uid, configSeen)) {
      why = "its configuration " + *configFile + ": " + *changed;
    } else if (socketOfConfig(configFile) != socket) {
      why = "its configuration " + *configFile + " names another socket since the start of watching";
    } else {
      why = socketPathChangedReason(*socket, uid, seen);
    }
    if (why) refusal = refuseClamdSocket(*socket, *configFile, *why);
  }
  if (refusal) tellSocketRefusal(refusal);
  return refusal;
}

bool Engine::checkForClamd() {
  struct Daemon {
    ClamavTools::ClamdListing listing;
    std::string configInUse;
    std::optional<std::string> socket;
    std::optional<unsigned> realUid;
    bool fromClamavFolder = false;
    bool ofOurFolder = false;  // this user's, with the folder's executable and configuration
  };
  std::vector<Daemon> reachable;
  int unreachable = 0;
  const unsigned ours = platform_.processList.ownRealUid();
  const auto clamavUid = userIdOf("clamav");
  for (const ProcessInfo& process : platform_.processList.processes()) {
    auto parsed = ClamavTools::clamdDaemonOf(process);
    if (!parsed) continue;

    Daemon daemon{*parsed, parsed->configFile.value_or(ClamavTools::kDefaultClamdConf), std::nullopt, process.realUid,
                  false};
    // A configuration given relative to the folder the daemon was started in.
    if (!daemon.configInUse.empty() && daemon.configInUse[0] != '/' && !process.workingFolder.empty()) {
      daemon.configInUse = process.workingFolder + "/" + daemon.configInUse;
    }
    // Only this user's own daemon, root's or the clamav user's may see this user's files (the
    // client hands it open descriptors): a command line is no proof, anyone can fake argv.
    const auto& its = process.realUid;
    bool own = its && *its == ours;
    if (!own && !(its && (*its == 0 || (clamavUid && *its == *clamavUid)))) {
      platform_.log.log("Ignoring the clamd with PID " + std::to_string(process.pid) + ": it runs as another user");
      continue;
    }
    daemon.socket = trustedSocketOfConfig(daemon.configInUse, platform_.log);
    if (!daemon.socket || !clamdController_.answersPing(*daemon.socket)) {
      ++unreachable;
      continue;
    }
    if (clamavFolder_ && own) {
      const std::string folderClamd = ClamavTools::clamdIn(*clamavFolder_);
      const bool itsExecutable = sameFile(parsed->executable, folderClamd) ||
                                 (!process.executable.empty() && sameFile(process.executable, folderClamd));
      const bool itsConfig = sameFile(daemon.configInUse, ClamavTools::clamdConfIn(*clamavFolder_));
      daemon.fromClamavFolder = parsed->executable == folderClamd || itsConfig;
      // The watchdog's rule: ours to end, whichever run of the agent started it.
      daemon.ofOurFolder = itsExecutable && itsConfig && parsed->configFile.has_value();
    }
    reachable.push_back(std::move(daemon));
  }
  if (reachable.empty()) {
    if (unreachable > 0) {
      platform_.log.log("No running clamd answers on its socket; counting clamd as not running");
    }
    return false;
  }
  const Daemon* chosen = &reachable.front();
  for (const auto& daemon : reachable) {
    if (daemon.fromClamavFolder) {
      chosen = &daemon;
      break;
    }
  }
  MutexLock lock(engineLock_);
  clamdPATH_ = chosen->listing.executable;
  clamdConfPATH_ = chosen->listing.configFile ? std::optional(chosen->configInUse) : std::nullopt;
  clamdConfInUse_ = chosen->configInUse;
  clamdIsForeign_ = chosen->realUid && *chosen->realUid != ours;
  clamdPid_ = static_cast<int>(chosen->listing.pid);
  clamdIsOurs_ = chosen->ofOurFolder;
  return true;
}

bool Engine::launchClamdWithConfigFile(const std::string& clamdPath, const std::optional<std::string>& configPath) {
  const std::optional<std::string> config =
      configPath ? configPath : std::optional<std::string>(ClamavTools::kDefaultClamdConf);
  // A daemon started on a socket that others can replace serves them as well as the user.
  if (auto refused = socketRefusalOfConfig(config)) {
    (void)refuseClamdSocket(refused->first, *config, refused->second);
    return false;
  }
  auto child = platform_.processes.create();
  LaunchError error;
  if (!child->launch(clamdPath, ClamavTools::clamdArguments(configPath), ChildOutput::mergedPipe, &error)) {
    throw LaunchFailure(error);
  }
  // The daemon itself lets go of the pipe when it puts itself into the background.
  std::string printed;
  for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) printed += chunk;
  int status = child->waitUntilExit();
  if (status == 1) {
    // Its words as one line of the scan log (which holds stamped lines only), and as they came
    // in the console log.
    std::string words = printed;
    while (!words.empty() && words.back() == '\n') words.pop_back();
    if (!words.empty()) platform_.log.console("clamd", safeLines(words));
    platform_.log.log("clamd could not start (exit status 1)" +
                      (words.empty() ? std::string() : "; it printed: " + safeText(words)));
    return false;
  }
  // Its start-up words are the daemon's own: the console log's, like any child's.
  if (!printed.empty()) platform_.log.console("clamd", safeLines(printed));
  auto socket = trustedSocketOfConfig(config, platform_.log);
  if (socket && !awaitClamdAnswer(socket, kLaunchAnswerPolls)) {
    platform_.log.log("clamd was started but does not answer on " + safeText(*socket) + " yet");
  }
  return true;
}

void Engine::logClamdInUse() {
  std::optional<std::string> configuration, socket;
  std::optional<Remote> remote;
  int pid = 0;
  bool ours = false;
  {
    MutexLock lock(engineLock_);
    configuration = clamdConfInUse_;
    socket = clamdSocket_;
    pid = clamdPid_;
    ours = clamdIsOurs_;
    remote = remote_;
  }
  if (remoteNamed_ && !remote) {
    platform_.log.log("clamd in use: none; " + socketRefusal().value_or("the remote clamd named is not used"));
    return;
  }
  if (remote) {
    platform_.log.log("clamd in use: remote, " + safeText(remote->shown) + " at " + remote->address.text + " port " +
                      std::to_string(remote->port) + ", client configuration " +
                      safeText(configuration.value_or("(none)")) + ", files sent with --stream (up to " +
                      std::to_string(remote->streamMaxLength) +
                      " bytes each), unencrypted; never started or stopped by this agent");
    return;
  }
  platform_.log.log("clamd in use: PID " + (pid > 0 ? std::to_string(pid) : std::string("unknown")) +
                    ", configuration " + safeText(configuration.value_or("(none)")) + ", socket " +
                    safeText(socket.value_or("(none)")) + ", " +
                    (weLaunchedClamd_ ? "launched by this agent"
                     : ours           ? "the agent's own ClamAV folder's, already running (ended at quit)"
                                      : "adopted (already running)"));
}

void Engine::discernClamdSocketLocation() {
  std::optional<std::string> configFile;
  {
    MutexLock lock(engineLock_);
    configFile = clamdConfInUse_ ? clamdConfInUse_ : clamdConfPATH_;
  }
  if (!configFile) {
    if (!clamavFolder_ || !fileExists(ClamavTools::clamdConfIn(*clamavFolder_))) return;
    configFile = ClamavTools::clamdConfIn(*clamavFolder_);
  }
  SocketPathIdentity seen, configSeen;
  auto socket = socketOfConfig(configFile);
  if (auto refused = socketRefusalOfConfig(configFile, &seen, &configSeen)) {
    (void)refuseClamdSocket(refused->first, *configFile, refused->second);
    socket.reset();
  }
  MutexLock lock(engineLock_);
  clamdSocket_ = socket;
  clamdSocketSeen_ = std::move(seen);
  clamdSocketConfig_ = socket ? configFile : std::nullopt;
  clamdSocketConfigSeen_ = std::move(configSeen);
}

void Engine::readEngineLimits() {
  std::optional<std::string> configFile, clamd;
  {
    MutexLock lock(engineLock_);
    if (remoteNamed_) {
      // Its configuration is not ours to read: it is taken to have clamd's defaults, which
      // report nothing they skip.
      unreportedMaxFileSize_ = ClamdConf::Limits{}.maxFileSize;
      return;
    }
    configFile = clamdConfInUse_ ? clamdConfInUse_ : clamdConfPATH_;
    clamd = clamdPATH_;
  }
  // A configuration that cannot be read leaves clamd at its defaults, which report nothing.
  std::optional<ClamdConf> conf = configFile ? ClamdConf::read(*configFile) : std::nullopt;
  ClamdConf::Limits limits = conf ? conf->limits() : ClamdConf::Limits{};
  if (limits.alertExceedsMax) {
    unreportedMaxFileSize_ = 0;
    return;
  }
  unreportedMaxFileSize_ = limits.maxFileSize;
  auto size = [](std::uint64_t bytes, const char* unit) {
    return bytes == 0 ? std::string("no limit") : std::to_string(bytes) + " " + unit;
  };
  platform_.log.log("The clamd " + safeText(clamd.value_or("(unknown)")) + " with the configuration " +
                    safeText(configFile.value_or("(none)")) +
                    ": this engine does not report files it skips (no AlertExceedsMax). Files over its MaxFileSize (" +
                    size(limits.maxFileSize, "bytes") +
                    ") are logged as not scanned whole; archives over its MaxScanSize (" +
                    size(limits.maxScanSize, "bytes") + "), MaxFiles (" + size(limits.maxFiles, "files") +
                    ") or MaxRecursion (" + size(limits.maxRecursion, "levels") + ") cannot be told from clean ones.");
}

bool Engine::awaitClamdAnswer(const std::optional<std::string>& socket, int attempts) {
  if (!socket) return false;
  // Bounded by the clock as well: a daemon that takes connections but never answers costs each
  // PING its whole timeout.
  const auto deadline = std::chrono::steady_clock::now() + attempts * kAnswerPoll;
  for (int i = 0; i < attempts && std::chrono::steady_clock::now() < deadline; ++i) {
    if (clamdController_.answersPing(*socket)) return true;
    platform_.sleeper.sleepFor(kAnswerPoll);
  }
  return clamdController_.answersPing(*socket);
}

bool Engine::clamdStillAlive() {
  // Not even a PING to whoever may hold the socket's name now.
  if (untrustedEngineReason()) return false;
  if (isRemote()) return remoteAnswers();
  return clamdController_.communicateWithSocketWithCommand(clamdSocket(), "PING");
}

std::optional<std::string> Engine::definitionsVersion() {
  if (untrustedEngineReason()) return std::nullopt;
  auto socket = clamdSocket();
  if (!socket) return std::nullopt;
  return clamdController_.version(*socket);
}

std::optional<std::string> Engine::databaseFolder() {
  auto configFile = clamdConfInUse();
  if (!configFile) return std::nullopt;
  auto conf = ClamdConf::read(*configFile);
  if (!conf) return std::nullopt;
  return conf->value("DatabaseDirectory").value_or("/var/lib/clamav");
}

Engine::Reload Engine::reloadDefinitions() {
  if (untrustedEngineReason() || isRemote() || !clamdIsOurs()) return Reload::notAsked;
  auto socket = clamdSocket();
  return socket && clamdController_.reload(*socket) ? Reload::asked : Reload::refused;
}

bool Engine::recoverFromCrashedClamd() {
  // Counted as handled: the worker's next round tells each file why it is not scanned.
  if (untrustedEngineReason()) return true;
  // Not ours to start: the worker waits it out (awaitRemoteClamd).
  if (isRemote()) return false;
  MutexLock restart(restartLock_);
  const auto [clamd, configFile, socket, foreign, ours] = daemon();
  // The other worker's restart, or the daemon came back by itself.
  if (socket && clamdController_.answersPing(*socket)) return false;
  if (foreign) {
    platform_.log.log("clamd runs as another user, so it is not started again here; waiting for it to come back");
    if (!awaitClamdAnswer(socket, kForeignRestartPolls)) platform_.log.log("clamd did not come back");
    return true;
  }
  if (!clamd) {
    platform_.log.log("No clamd is known that could be started again");
    return false;
  }
  if (launchClamdWithConfigFile(*clamd, configFile)) {
    MutexLock lock(engineLock_);
    clamdIsOurs_ = true;
  }
  return true;
}

ScanHost::HungEngine Engine::restartHungClamd() {
  if (untrustedEngineReason()) return ScanHost::HungEngine::restarted;
  MutexLock restart(restartLock_);
  const auto [clamd, configFile, socket, foreign, ours] = daemon();
  if (!ours || !clamd) return ScanHost::HungEngine::notOurs;
  // The other worker's restart came first.
  if (socket && clamdController_.answersPing(*socket)) return ScanHost::HungEngine::alreadyAnswers;

  // Our daemon: this user's clamd with our executable and configuration. A stopped one keeps
  // its socket, so no new one could start beside it.
  std::vector<long> killed = signalOwnClamd(SIGKILL);
  if (killed.empty()) {
    platform_.log.log("The hung clamd was not found among the running processes; starting clamd again");
  }
  // A killed process lets go of its socket when it has ended (a zombie holds nothing).
  auto ended = [this](long pid) { return platform_.processList.hasEnded(pid); };
  const auto deadline = std::chrono::steady_clock::now() + kLaunchAnswerPolls * kAnswerPoll;
  for (long pid : killed) {
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline) platform_.sleeper.sleepFor(kAnswerPoll);
  }
  if (launchClamdWithConfigFile(*clamd, configFile)) {
    MutexLock lock(engineLock_);
    clamdIsOurs_ = true;
  }
  return ScanHost::HungEngine::restarted;
}

Engine::Daemon Engine::daemon() const {
  MutexLock lock(engineLock_);
  return Daemon{clamdPATH_, clamdConfPATH_, clamdSocket_, clamdIsForeign_, clamdIsOurs_};
}

std::vector<long> Engine::signalOwnClamd(int signal, const std::string& because) {
  std::optional<std::string> clamd, configFile;
  {
    MutexLock lock(engineLock_);
    clamd = clamdPATH_;
    configFile = clamdConfPATH_;
  }
  std::vector<long> signalled;
  if (!clamd) return signalled;
  const unsigned self = platform_.processList.ownRealUid();
  for (const ProcessInfo& process : platform_.processList.processes()) {
    auto parsed = ClamavTools::clamdDaemonOf(process);
    if (!parsed || parsed->configFile != configFile || !process.realUid || *process.realUid != self) continue;
    if (!sameFile(parsed->executable, *clamd) &&
        !(!process.executable.empty() && sameFile(process.executable, *clamd))) {
      continue;
    }
    std::string error;
    if (signalProcess(static_cast<int>(process.pid), signal, &error)) {
      platform_.log.log(signal == SIGKILL
                            ? "clamd (PID " + std::to_string(process.pid) +
                                  ") does not answer; it is killed and started again"
                            : "clamd (PID " + std::to_string(process.pid) + ") is ended by its PID: " + because);
      signalled.push_back(process.pid);
    } else {
      platform_.log.log((signal == SIGKILL ? "Cannot stop the hung clamd: "
                                           : "Cannot stop clamd (PID " + std::to_string(process.pid) + "): ") +
                        error);
    }
  }
  return signalled;
}

std::optional<std::string> Engine::clamdPATH() const {
  MutexLock lock(engineLock_);
  return clamdPATH_;
}

std::optional<std::string> Engine::clamdConfPATH() const {
  MutexLock lock(engineLock_);
  return clamdConfPATH_;
}

std::optional<std::string> Engine::clamdConfInUse() const {
  MutexLock lock(engineLock_);
  return clamdConfInUse_;
}

std::optional<std::string> Engine::clamdSocket() const {
  MutexLock lock(engineLock_);
  return clamdSocket_;
}

}  // namespace pembrix
