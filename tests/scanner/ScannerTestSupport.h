// SPDX-License-Identifier: GPL-2.0-or-later
// What the scanner's tests share: a scan host with the real queue and the platform's fakes, a
// private clamd started from the ClamAV folder script, and readers of the scan log.
#pragma once

#include "scanner/ScanParameters.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Threads.h"
#include "queue/Dispatcher.h"
#include "scanner/InfectionReports.h"
#include "scanner/BatchSettings.h"
#include "platform/Notifications.h"
#include "scanner/ScanHost.h"
#include "scanner/ScanRetries.h"
#include "tests/support/TestPlatform.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pembrix::test {

// The tables' shorthand for an action: "Q" quarantine, "T" trash, anything else report.
InfectedAction actionOf(const std::string& letter);
// A parameter set that names only the Trash's files folder, for a worker's view in the
// output handler's tests.
std::shared_ptr<const ScanParameters> withTrash(const std::string& trashFolder);

inline constexpr const char* kSignatureText = "PEMBRIXVAKTOR-TEST-SIGNATURE-1234";
inline constexpr const char* kSignatureName = "PembrixTest.Sig.UNOFFICIAL";

// A clamd of the test's own: the ClamAV folder script prepares DIR/clamav with the test
// signatures, and clamd runs in the foreground as this process's child, so its PID is certain.
class PrivateClamd {
 public:
  explicit PrivateClamd(const std::string& dir);
  ~PrivateClamd();  // stops the daemon by its PID
  PrivateClamd(const PrivateClamd&) = delete;
  PrivateClamd& operator=(const PrivateClamd&) = delete;

  std::string folder() const { return folder_; }
  std::string clamdscan() const { return folder_ + "/bin/clamdscan"; }
  std::string config() const { return folder_ + "/etc/clamd.conf"; }
  std::string socket() const { return socket_; }

  bool ping() const;
  // Starts a daemon unless one answers; waits until it answers. Any thread.
  bool start() PEMBRIX_EXCLUDES(mutex_);
  // SIGKILL to the running daemon, which leaves its socket file behind.
  void kill9() PEMBRIX_EXCLUDES(mutex_);
  int starts() const { return starts_.load(); }

  // Scan parameters as the controller builds them for this daemon (the client gets no move
  // option: the worker moves infected files to `moveFolder` itself).
  ScanParameters parameters(InfectedAction action = InfectedAction::report, const std::string& moveFolder = "",
                            const std::string& trashFolder = "") const;

 private:
  std::string folder_, socket_;
  mutable Mutex mutex_;
  std::unique_ptr<ChildProcess> daemon_ PEMBRIX_GUARDED_BY(mutex_);
  std::atomic<int> starts_{0};
};

// The scan worker's view of the controller, with the real queue (settling injected as zero).
class TestScanHost final : public ScanHost {
 public:
  // With a clamd, children are real processes; without one, the fakes' launcher.
  explicit TestScanHost(PrivateClamd* clamd = nullptr)
      : platformOverride(clamd ? &withRealProcesses : nullptr), clamd_(clamd) {
    // The design's one-second pauses take no time here.
    fakes.sleeper.returnAtOnce();
  }

  Dispatcher& theDispatcher() override { return dispatcher; }
  Platform& platform() override { return platformOverride ? *platformOverride : fakes.platform; }
  void modifyScannerCountBy(std::int32_t delta) override;
  bool clamdStillAlive() override { return clamd_ ? clamd_->ping() : alive.load(); }
  bool recoverFromCrashedClamd() override;
  // What the agent answers when a client got no answer: by default, as with an adopted clamd.
  HungEngine restartHungClamd() override {
    hungRestarts.fetch_add(1);
    return hungEngine;
  }
  void noEnginePanic() override { panics.fetch_add(1); }
  bool displayGrowlDialogWithTitleAndDescription(int kind, const std::string& description) override;
  std::string theTempDirToWatch() override { return workingFolder; }
  // Made on first use, over whatever platform() is then.
  InfectionReports& infectionReports() override PEMBRIX_EXCLUDES(mutex_);
  ScanRetries& scanRetries() override { return retries; }

  // Makes every queued path ready in one dispatcher cycle.
  void makeReady(const std::vector<std::string>& paths);

  std::vector<std::pair<int, std::string>> notifications() const PEMBRIX_EXCLUDES(mutex_);
  // The replace tag of each notification, in the same order ("" for none).
  std::vector<std::string> replaceTags() const PEMBRIX_EXCLUDES(mutex_);
  // The buttons of each infection report's notification, in the same order as its entries.
  std::vector<NotificationButtons> buttons() const PEMBRIX_EXCLUDES(mutex_);
  std::vector<int> countChanges() const PEMBRIX_EXCLUDES(mutex_);

  TestPlatform fakes;
  // The fakes with the real process launcher.
  Platform withRealProcesses{
      fakes.log,         fakes.sleeper,   realProcessLauncher(), fakes.ui,      fakes.panels,
      fakes.bus,         fakes.app,       fakes.strings,         fakes.prefs,   fakes.notifications,
      fakes.workspace,   fakes.mounts,    fakes.authorizer,      fakes.dialogs, fakes.scripting,
      fakes.processList, fakes.firstStart};
  Platform* platformOverride;
  Dispatcher dispatcher{fakes.log, fakes.sleeper};
  ScanRetries retries;
  std::string workingFolder;
  std::atomic<int> count{0}, panics{0}, restarts{0};
  std::atomic<bool> alive{true};  // clamdStillAlive without a daemon
  std::atomic<int> hungRestarts{0};
  HungEngine hungEngine = HungEngine::notOurs;  // set before a batch
  std::optional<LaunchError> restartError;      // recoverFromCrashedClamd throws this, as a failed launch does

 private:
  PrivateClamd* clamd_;
  mutable Mutex mutex_;
  std::vector<std::pair<int, std::string>> notifications_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> replaceTags_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<NotificationButtons> buttons_ PEMBRIX_GUARDED_BY(mutex_);
  std::unique_ptr<InfectionReports> reports_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<int> countChanges_ PEMBRIX_GUARDED_BY(mutex_);
};

// The scan-log lines printed so far, each checked for its "YYYY-MM-DD HH:MM:SS " stamp and
// given without it; a line without its stamp or line feed is given as "BAD: …".
std::vector<std::string> scanLogLines(const FakeLog& log);

// Writes a file of `size` bytes (random, so that nothing compresses), with the test signature
// at its start when `infected`.
std::string writeTestFile(const std::string& path, bool infected, size_t size = 64);

std::string sourceDir();

// The body of an infection's notification, as a person reads it: name, folder, threat.
std::string infectionBody(const std::string& path, const std::string& threat);
// A quarantine window's row: the infection line, and where the file went.
std::string quarantineRow(const std::string& line, const std::string& stored);

// Writes `text` into a new or emptied file at `path`.
bool writeText(const std::string& path, const std::string& text);

// What a worker records of a file it takes, as the move source of a FOUND line naming it;
// for a file that is not there, nothing (no folder either).
MoveSource takenNow(const std::string& path);

}  // namespace pembrix::test
