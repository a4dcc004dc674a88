// SPDX-License-Identifier: GPL-2.0-or-later
// The scan engine: finding a running clamd or starting the ClamAV folder's own, the socket it is
// reached on and whether that socket may be trusted, its limits, restarting it when it died,
// killing our own when it hangs, and ending it at quit. One instance, owned by the controller.
//
// Threads: the main thread at every start of watching and at quit; the scan workers through
// the scan host (untrustedEngineReason, clamdStillAlive, recoverFromCrashedClamd,
// restartHungClamd). Locks: restartLock_ is held through a whole restart, before engineLock_;
// engineLock_ guards the daemon's paths and is never held while calling out.
#pragma once

#include "controller/ClamdCtrl.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "scanner/ScanHost.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

struct Platform;

class Engine {
 public:
  // How the engine tells the user that its socket is refused: the tooltip's line ("" clears
  // it) and a notification. Called from any thread, never under the engine's locks.
  struct Notices {
    std::function<void(const std::string& words)> engineWarning;
    std::function<void(const std::string& words)> notScanned;
  };
  Engine(Platform& platform, Notices notices);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- at every start of watching (main thread)
  enum class Found {
    ready,           // a daemon was adopted or started, or its socket was refused on purpose
    noInstallation,  // no daemon runs and the ClamAV folder has none
    notLaunched,     // no daemon runs and the folder's could not be started
  };
  // Forgets the last refusal, then adopts a running daemon or starts the folder's own. Waits
  // for a worker's restart to end first.
  [[nodiscard]] Found findOrStart(const std::optional<std::string>& clamavFolder)
      PEMBRIX_EXCLUDES(restartLock_, engineLock_);
  // After the rest of the reading: the socket, the limits, the line of the daemon in use, and
  // the refusal told once.
  void settle() PEMBRIX_EXCLUDES(engineLock_);
  // Adopts the running daemon that this user may trust and that answers; prefers the one of the
  // ClamAV folder. Answers whether one was found.
  [[nodiscard]] bool checkForClamd() PEMBRIX_EXCLUDES(engineLock_);
  // Starts clamd with `configPath`; false when it cannot start or its socket is refused. Throws
  // LaunchFailure when the executable cannot be started at all.
  [[nodiscard]] bool launchClamdWithConfigFile(const std::string& clamdPath,
                                               const std::optional<std::string>& configPath)
      PEMBRIX_EXCLUDES(engineLock_);
  void discernClamdSocketLocation() PEMBRIX_EXCLUDES(engineLock_);
  // The limits of the daemon's configuration: whether it reports what it skips; an engine that
  // does not is named in the log.
  void readEngineLimits() PEMBRIX_EXCLUDES(engineLock_);
  // One line per reading: the clamd in use, its PID, configuration and socket, and whether this
  // agent launched it or adopted a running one.
  void logClamdInUse() PEMBRIX_EXCLUDES(engineLock_);
  // The engine's MaxFileSize when it does not report what it skips (see ScanParameters).
  std::uint64_t unreportedMaxFileSize() const { return unreportedMaxFileSize_; }
  bool weLaunchedClamd() const { return weLaunchedClamd_; }

  // ---- any thread
  // The daemon found or started at the last reading, the configuration it reads (the build's
  // default for one found without a configuration option), and its socket.
  std::optional<std::string> clamdPATH() const PEMBRIX_EXCLUDES(engineLock_);
  std::optional<std::string> clamdConfPATH() const PEMBRIX_EXCLUDES(engineLock_);
  std::optional<std::string> clamdConfInUse() const PEMBRIX_EXCLUDES(engineLock_);
  std::optional<std::string> clamdSocket() const PEMBRIX_EXCLUDES(engineLock_);

  // The daemon's answer to VERSION on its socket (the definitions' age), or nullopt. A socket
  // that was refused is not asked.
  std::optional<std::string> definitionsVersion() PEMBRIX_EXCLUDES(engineLock_);
  // The folder the daemon's configuration names for its database (DatabaseDirectory, else
  // ClamAV's default), or none when no configuration is known.
  std::optional<std::string> databaseFolder() PEMBRIX_EXCLUDES(engineLock_);
  // Asks the daemon to load its database again (a socket that was refused is not asked).
  bool reloadDefinitions() PEMBRIX_EXCLUDES(engineLock_);

  // ---- scan workers
  // Why no file may be scanned through the clamd socket ("the clamd socket S is not trusted:
  // REASON"), or none. The socket found untrusted at the start of watching, or its path changed
  // since (a few lstats): told once, and refused until the next start of watching.
  std::optional<std::string> untrustedEngineReason() PEMBRIX_EXCLUDES(engineLock_);
  // The daemon answers PING on its socket.
  bool clamdStillAlive() PEMBRIX_EXCLUDES(engineLock_);
  // Starts the daemon again unless it already answers; one restart at a time. A daemon of
  // another user is waited for instead. Throws LaunchFailure when clamd cannot be started at
  // all. Answers whether this call started (or waited for) the daemon.
  bool recoverFromCrashedClamd() PEMBRIX_EXCLUDES(engineLock_, restartLock_);
  // See ScanHost::restartHungClamd.
  ScanHost::HungEngine restartHungClamd() PEMBRIX_EXCLUDES(engineLock_, restartLock_);

  // ---- at quit (main thread)
  // Ends the daemon this agent launched: QUIT on its socket, or by its PID once that socket is
  // refused (whoever holds its name now is told nothing). An adopted daemon is left running.
  void endOwnClamd() PEMBRIX_EXCLUDES(engineLock_);

 private:
  // Polls PING until the daemon answers or `attempts` polls have passed. Any thread.
  bool awaitClamdAnswer(const std::optional<std::string>& socket, int attempts);
  // Sends `signal` to this user's clamd with our executable and configuration (by PID, found in
  // the process list); answers the PIDs signalled.
  std::vector<long> signalOwnClamd(int signal) PEMBRIX_EXCLUDES(engineLock_);
  // The daemon as the last reading left it, taken under engineLock for a restart.
  struct Daemon {
    std::optional<std::string> clamd, configFile, socket;
    bool foreign = false;
    bool ours = false;
  };
  Daemon daemon() const PEMBRIX_EXCLUDES(engineLock_);
  // Records the refusal of `socket` of `configFile` for `why` (logged); answers its words.
  std::string refuseClamdSocket(const std::string& socket, const std::string& configFile, const std::string& why)
      PEMBRIX_EXCLUDES(engineLock_);
  // The notification and the tooltip line for a refusal, once per refusal; none clears the line.
  void tellSocketRefusal(const std::optional<std::string>& words) PEMBRIX_EXCLUDES(engineLock_);
  std::optional<std::string> socketRefusal() const PEMBRIX_EXCLUDES(engineLock_);
  // findOrStart's half when no daemon runs: the folder's own is started.
  Found startFoldersClamd() PEMBRIX_EXCLUDES(engineLock_);

  Platform& platform_;
  Notices notices_;
  ClamdCtrl clamdController_;

  // Main thread: the ClamAV folder of the last reading, and what that reading found.
  std::optional<std::string> clamavFolder_;
  bool weLaunchedClamd_ = false;
  std::uint64_t unreportedMaxFileSize_ = 0;

  // Held through a whole restart, so that two workers that lose the daemon start it once.
  Mutex restartLock_;
  // The engine's paths, read by the scan workers.
  mutable Mutex engineLock_ PEMBRIX_ACQUIRED_AFTER(restartLock_);
  std::optional<std::string> clamdPATH_ PEMBRIX_GUARDED_BY(engineLock_);
  std::optional<std::string> clamdConfPATH_ PEMBRIX_GUARDED_BY(engineLock_);
  std::optional<std::string> clamdSocket_ PEMBRIX_GUARDED_BY(engineLock_);
  // The configuration the daemon reads: clamdConfPATH, or the build's default for a daemon
  // found without a configuration option. clamdscan is pointed at it.
  std::optional<std::string> clamdConfInUse_ PEMBRIX_GUARDED_BY(engineLock_);
  // The daemon found runs as another user (a system service): it is waited for, not started.
  bool clamdIsForeign_ PEMBRIX_GUARDED_BY(engineLock_) = false;
  // What the trust rule saw on the way to clamdSocket, and, once the socket of the configuration
  // in use failed it, the words that say so: no clamd is started with that configuration and no
  // client run with it until the next start of watching.
  SocketPathIdentity clamdSocketSeen_ PEMBRIX_GUARDED_BY(engineLock_);
  // The configuration that named clamdSocket, and what the rule saw on the way to it: whoever
  // could change it could point the client at another socket.
  std::optional<std::string> clamdSocketConfig_ PEMBRIX_GUARDED_BY(engineLock_);
  SocketPathIdentity clamdSocketConfigSeen_ PEMBRIX_GUARDED_BY(engineLock_);
  std::optional<std::string> clamdSocketRefusal_ PEMBRIX_GUARDED_BY(engineLock_);
  // The refusal last told to the user, so that it is told once.
  std::string toldSocketRefusal_ PEMBRIX_GUARDED_BY(engineLock_);
  // The PID of the daemon checkForClamd chose; 0 when not known.
  int clamdPid_ PEMBRIX_GUARDED_BY(engineLock_) = 0;
  // The daemon is one this agent started (not one it found running), so it may be killed when hung.
  bool clamdIsOurs_ PEMBRIX_GUARDED_BY(engineLock_) = false;
};

}  // namespace pembrix
