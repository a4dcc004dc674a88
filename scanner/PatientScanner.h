// SPDX-License-Identifier: GPL-2.0-or-later
// A scan worker: waits for ready paths, takes all of them as one batch, drops the excluded ones,
// and runs clamdscan over the rest with a list file; the output goes to the scan log.
//
// Threads: the worker's own thread runs the loop and every batch; the main thread calls
// setMenuAndParams and killRunningScan. Locks: settingsLock_ and runningLock_ are taken alone
// and never held while calling the host; killRunningScan signals the child under runningLock_,
// so that the child cannot go away meanwhile.
#pragma once

#include "scanner/BatchSettings.h"
#include "scanner/ScanHost.h"
#include "scanner/ScanOutput.h"
#include "scanner/ScanParameters.h"
#include "scanner/ScanWorker.h"

#include "platform/Threads.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pembrix {

class ChildProcess;

class PatientScanner final : public ScanWorker {
 public:
  // Created before the worker's thread starts; `host` outlives it.
  explicit PatientScanner(ScanHost& host);
  ~PatientScanner() override;

  void setMyName(const std::string& name) override { myName_ = name; }
  std::string myName() const override { return myName_; }
  void mainLoop() override;
  void setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) override;
  void killRunningScan() override;
  void endForQuit() override PEMBRIX_EXCLUDES(runningLock_);

  // The loop of mainLoop; returns once stop() was called.
  void runLoop();
  // Ends runLoop after its current batch. Any thread.
  void stop();
  // Takes whatever is ready now and scans it; answers the number of paths handed to the client.
  size_t getItemsToScanAndScan();

  // Where the list files go instead of the controller's working folder; takes effect at the
  // next setMenuAndParams. Before the worker's thread starts.
  void setWorkingFolder(std::string folder) { workingFolderOverride_ = std::move(folder); }
  std::shared_ptr<const BatchSettings> batchSettings() const PEMBRIX_EXCLUDES(settingsLock_);
  std::string scanListPath(const BatchSettings& settings) const;

  // One batch with the given set: the scan count is raised while it runs.
  void performScan(const std::vector<std::string>& scanList, std::shared_ptr<const BatchSettings> settings);

 private:
  struct Batch;
  struct Pass;

  // The steps of performScan: the move folder made, the rounds of the client, and what a
  // failure of the platform leaves in the log.
  std::shared_ptr<const BatchSettings> withUsableMoveFolder(std::shared_ptr<const BatchSettings> settings);
  void runRounds(Batch& batch, std::shared_ptr<const BatchSettings> settings);
  // After a round that left files without a result: whether they go round again (the view
  // may become report-only); when not, each has its line.
  bool anotherRound(Batch& batch, const std::vector<std::string>& leftover, bool restartedBefore,
                    std::shared_ptr<const BatchSettings>& settings);
  void scanFailed(const Batch& batch, const std::exception& e);
  static std::vector<std::string> unanswered(const Batch& batch);
  void runPass(Batch& batch, const std::vector<std::string>& files, const BatchSettings& settings, Pass& pass);
  void runListClient(Batch& batch, const std::vector<std::string>& files, const BatchSettings& settings, Pass& pass);
  void runAloneClient(Batch& batch, const std::string& path, const BatchSettings& settings, Pass& pass);
  // Runs the client with `arguments` and hands its output to `onChunk`; answers its exit status,
  // or nullopt when it was not started (aborted, or launch failed).
  std::optional<int> runClient(Batch& batch, const BatchSettings& settings, const std::vector<std::string>& arguments,
                               const std::function<void(std::string_view)>& onChunk, Pass& pass);
  bool restartOnce(Batch& batch);
  static std::optional<PathIdentity> takenIdentity(const Batch& batch, const std::string& path);
  // Files the client gave no result of their own while clamd answered: each gets its "not
  // scanned" line and one more try; one notification per run of batches that left files so.
  void clientLeftFiles(const std::vector<std::string>& files, const Pass& pass);
  // A clamd elsewhere was lost: waited for with back-off; answers whether to scan again. Past
  // the bound the files are told that it is unreachable and held until it answers.
  bool awaitRemoteEngine(const std::vector<std::string>& leftover);
  void holdWhileUnreachable(const std::vector<std::string>& files);
  // getItemsToScanAndScan's batch: takes, filters and scans the ready files.
  size_t takeAndScan();
  bool abortRequested() PEMBRIX_EXCLUDES(runningLock_);
  bool quitRequested() PEMBRIX_EXCLUDES(runningLock_);
  void logNotScanned(const std::vector<std::string>& files, const std::string& reason);
  void printNotScanned(const std::vector<std::string>& files, const std::string& reason);
  // Files whose OK was withheld: back to the queue, or after the last round their line.
  void changedWhileScanned(const std::vector<std::string>& files, Pass& pass);

  ScanHost& host_;
  std::string myName_;                 // set before the worker's thread starts
  std::string workingFolderOverride_;  // likewise

  mutable Mutex settingsLock_;
  std::shared_ptr<const BatchSettings> settings_ PEMBRIX_GUARDED_BY(settingsLock_);
  // Main thread only: the last quarantine folder, kept across sets that do not quarantine.
  std::string lastQuarantineFolder_;

  // The running batch and its child, for killRunningScan.
  Mutex runningLock_;
  bool batchRunning_ PEMBRIX_GUARDED_BY(runningLock_) = false;
  bool aborted_ PEMBRIX_GUARDED_BY(runningLock_) = false;
  ChildProcess* child_ PEMBRIX_GUARDED_BY(runningLock_) = nullptr;
  // Set at quit: a client that starts after it is ended at once.
  bool quitting_ PEMBRIX_GUARDED_BY(runningLock_) = false;
  // This worker's own thread: the batch gave up on a lost remote clamd, and this worker waits for
  // it to answer once the batch has ended.
  bool waitForEngine_ = false;

  // Written by stop(), read by the loop.
  std::atomic<bool> stopRequested_{false};
};

}  // namespace pembrix
