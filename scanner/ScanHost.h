// SPDX-License-Identifier: GPL-2.0-or-later
// What a scan worker asks of the rest of the agent. The agent hands in the controller
// (ControllerScanHost, in controller/); tests of the scanner hand in their own, with a real
// clamd behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

// The line of a file that Abort All Running Scans left unscanned, wherever it was waiting.
inline constexpr const char* kAbortedByUserWords = "not scanned: the scan was aborted by the user";

class Dispatcher;
enum class ReadyWhen : std::uint8_t;
class InfectionReports;
class QuarantineIndex;
class ScanRetries;
struct Platform;

// What a file's result line in the scan log says of it.
enum class FileVerdict { clean, infected, notScanned, excluded };
// The words of the line a worker writes for a file an exclusion pattern keeps from the client.
inline constexpr const char* kExcludedWords = "not scanned, excluded by an exclusion pattern";

class ScanHost {
 public:
  virtual ~ScanHost() = default;
  virtual Dispatcher& theDispatcher() = 0;
  virtual Platform& platform() = 0;
  // Any thread; takes the controller's own locks.
  virtual void modifyScannerCountBy(std::int32_t delta) = 0;
  // Worker threads: asks the daemon for PING; restarts it with the last known configuration.
  virtual bool clamdStillAlive() = 0;
  // Answers whether this call restarted the daemon (false: it already answered again).
  virtual bool recoverFromCrashedClamd() = 0;
  // Worker threads: a client got no answer for the watchdog's time. Our own clamd is killed by
  // its PID and started again; an adopted one is never signalled.
  enum class HungEngine { restarted, alreadyAnswers, notOurs };
  virtual HungEngine restartHungClamd() = 0;
  // Worker threads: a clamd on another machine is never started or killed; its loss is waited
  // out. awaitRemoteClamd retries with back-off up to a bound: `answers` (scan again), or
  // `unreachable` (another worker already gave up on it), or `pollForReturn` (this call gave up:
  // the caller holds its files and waits with awaitEngineReturn, which answers the held files of
  // every worker once it answers again, or none when `stop` came first).
  enum class RemoteWait { answers, unreachable, pollForReturn };
  virtual bool engineIsRemote() { return false; }
  virtual RemoteWait awaitRemoteClamd() { return RemoteWait::answers; }
  virtual bool engineUnreachable() { return false; }
  // Keeps `files` until the engine answers again; false when it answers already (the caller
  // queues them again itself).
  virtual bool holdWhileEngineUnreachable(const std::vector<std::string>& files) { return false; }
  virtual std::vector<std::string> awaitEngineReturn(const std::function<bool()>& stop) { return {}; }
  // Worker threads: the scan client cannot be started.
  virtual void noEnginePanic() = 0;
  // Worker threads, before each run of the client: why no file may be scanned through the
  // engine's socket now (its words follow "not scanned: "), or none.
  virtual std::optional<std::string> untrustedEngineReason() { return std::nullopt; }
  // Any thread; answers whether a notification was posted.
  virtual bool displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description) = 0;
  // Main thread, at every start of watching: the agent's working folder ("" while unknown).
  virtual std::string theTempDirToWatch() = 0;
  // Any thread: the one account of infections that both workers report to.
  virtual InfectionReports& infectionReports() = 0;
  // The record both workers share of files the client left without a result. Any thread.
  virtual ScanRetries& scanRetries() = 0;
  // Worker threads: the paths a batch took from the queue, and, once each has its line in the
  // scan log (a result, an exclusion, or why it was not scanned), the same paths again.
  virtual void batchTaken(const std::vector<std::string>& paths) {}
  virtual void batchAnswered(const std::vector<std::string>& paths) {}
  // Worker threads: the result line (as the scan log has it, without its line feed) of a file a
  // batch took, by the path as taken; the first such line of a file is its result.
  virtual void fileAnswered(const std::string& path, FileVerdict verdict, const std::string& line) {}
  // Worker threads: a detection at `path` is reported where it is, whatever the action mode (a
  // file asked for in the quarantine folder or a Trash is never moved again).
  virtual bool keepInPlace(const std::string& path) { return false; }
  // Any thread: the record of the agent's moves and of the files the user restored; none when
  // moves are not recorded.
  virtual QuarantineIndex* quarantineIndex() { return nullptr; }
  // Worker threads: a file of the batch goes back to the queue for another try.
  virtual void queueAgain(const std::string& path);
  // Worker threads: a file that changed while it was scanned goes back to the queue, ready as
  // soon as no one writes it.
  virtual void queueChanged(const std::string& path);
};

}  // namespace pembrix
