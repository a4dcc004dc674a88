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
#include "controller/RemoteClamd.h"
#include "platform/Files.h"
#include "platform/Threads.h"
#include "scanner/ScanHost.h"

#include <chrono>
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
  // agent launched it, found its own folder's running, or adopted another.
  void logClamdInUse() PEMBRIX_EXCLUDES(engineLock_);
  // The engine's MaxFileSize when it does not report what it skips (see ScanParameters).
  std::uint64_t unreportedMaxFileSize() const { return unreportedMaxFileSize_; }
  // The daemon in use was started by this run of the agent (at this reading or an earlier one).
  bool weLaunchedClamd() const { return weLaunchedClamd_; }
  // The daemon in use is this agent's own: ended at quit, killed when it hangs. See clamdIsOurs_.
  bool clamdIsOurs() const PEMBRIX_EXCLUDES(engineLock_);

  // ---- a clamd elsewhere, reached over TCP (main thread, at every start of watching)
  struct RemoteChoice {
    std::string named;   // "HOST:PORT" as the user gave it
    std::string source;  // where it was named, for the log ("the preference RemoteClamd")
    // The host the user confirmed for use outside the local network ("RemoteClamdConfirmed").
    std::string confirmedHost;
    std::uint64_t streamMaxLength = 0;  // the client's bound on what it sends of a file
    std::string clientConfPath;         // where the client's clamd.conf is written
  };
  // Instead of findOrStart: no local daemon is looked for, started or stopped. The name is
  // resolved once, the range rule applied to every address it resolves to, and the client's
  // configuration written for the first address. A name that is malformed, does not resolve,
  // or leaves the local network unconfirmed is refused: every file is told why. Answers ready.
  [[nodiscard]] Found useRemote(const RemoteChoice& choice) PEMBRIX_EXCLUDES(restartLock_, engineLock_);
  // Files held while the remote clamd was unreachable when watching started again: the caller
  // queues them again.
  std::vector<std::string> takeHeldFiles() PEMBRIX_EXCLUDES(engineLock_);
  bool isRemote() const PEMBRIX_EXCLUDES(engineLock_);
  // The client's bound on a streamed file; 0 when files are passed by descriptor.
  std::uint64_t streamMaxLength() const PEMBRIX_EXCLUDES(engineLock_);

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
  // Asks the agent's own daemon (clamdIsOurs) to load its database again. Another's (adopted,
  // remote, or on a refused socket) is never asked: it follows its database by itself, and one
  // user's agent must not make a daemon that others share load it all again (`notAsked`).
  enum class Reload { asked, refused, notAsked };
  Reload reloadDefinitions() PEMBRIX_EXCLUDES(engineLock_);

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
  // The remote clamd's loss (see ScanHost::awaitRemoteClamd and the calls after it).
  ScanHost::RemoteWait awaitRemoteClamd() PEMBRIX_EXCLUDES(engineLock_);
  bool engineUnreachable() const PEMBRIX_EXCLUDES(engineLock_);
  bool holdWhileEngineUnreachable(const std::vector<std::string>& files) PEMBRIX_EXCLUDES(engineLock_);
  std::vector<std::string> awaitEngineReturn(const std::function<bool()>& stop) PEMBRIX_EXCLUDES(engineLock_);
  // The bound of awaitRemoteClamd: how long files wait for a lost remote clamd before each is
  // told that it is unreachable.
  static constexpr std::chrono::seconds kRemoteLossBound{20};

  // ---- at quit (main thread)
  // Ends the agent's own daemon (clamdIsOurs), whichever run started it: QUIT on its socket, or
  // by its PID once that socket is refused or QUIT is not taken (whoever holds the socket's name
  // is then told nothing). A daemon of another folder or user is left running.
  void endOwnClamd() PEMBRIX_EXCLUDES(engineLock_);

 private:
  // PING over TCP to the remote clamd. Any thread.
  bool remoteAnswers() PEMBRIX_EXCLUDES(engineLock_);
  // Polls PING until the daemon answers or `attempts` polls have passed. Any thread.
  bool awaitClamdAnswer(const std::optional<std::string>& socket, int attempts);
  // Sends `signal` to this user's clamd with our executable and configuration (by PID, found in
  // the process list); answers the PIDs signalled. `because` ends the log line of a SIGTERM.
  std::vector<long> signalOwnClamd(int signal, const std::string& because = "its socket is not trusted")
      PEMBRIX_EXCLUDES(engineLock_);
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
  // The PID of the daemon this run started last; 0 before it started one.
  int launchedPid_ = 0;
  std::uint64_t unreportedMaxFileSize_ = 0;
  // The last reading named a clamd elsewhere (used, or refused with its reason).
  bool remoteNamed_ = false;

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
  // The daemon is the agent's own: this user's clamd with the ClamAV folder's executable and
  // configuration (found running, after a crash or left by a relaunch, or started by this run),
  // or one this run started again. It is killed when it hangs and ended at quit.
  bool clamdIsOurs_ PEMBRIX_GUARDED_BY(engineLock_) = false;
  // A clamd elsewhere, as the last reading chose it: the name, the address checked and the
  // port. None: the daemon is local.
  struct Remote {
    std::string shown;
    IpAddress address;
    std::uint16_t port = 0;
    std::uint64_t streamMaxLength = 0;
  };
  std::optional<Remote> remote_ PEMBRIX_GUARDED_BY(engineLock_);
  // The remote clamd stayed lost past kRemoteLossBound: files are held, each told once, until
  // it answers again.
  bool remoteUnreachable_ PEMBRIX_GUARDED_BY(engineLock_) = false;
  std::vector<std::string> heldFiles_ PEMBRIX_GUARDED_BY(engineLock_);
};

}  // namespace pembrix
