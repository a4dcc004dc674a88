// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/PatientScanner.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Platform.h"
#include "platform/Preferences.h"
#include "platform/Process.h"
#include "queue/Dispatcher.h"
#include "scanner/ClientArguments.h"
#include "scanner/ClientWatchdog.h"
#include "scanner/InfectionReports.h"
#include "scanner/ScanRetries.h"

#include "text/SafeText.h"
#include "text/ScanLogLine.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <new>
#include <regex>
#include <stdexcept>
#include <unordered_set>

namespace pembrix {

void ScanHost::queueAgain(const std::string& path) { theDispatcher().addStringToItemList(path); }
void ScanHost::queueChanged(const std::string& path) {
  theDispatcher().addStringToItemList(path, ReadyWhen::writerClosed);
}

namespace {

// At most: the batch, its rescan after a lost daemon, and one more when the first round could not
// use its move folder.
constexpr int kMaxRounds = 3;
// A file that changes while it is scanned goes back to the queue; after this many scans in a row
// it gets its line instead.
constexpr int kMaxChangedScans = 3;

// A failure of the platform inside a scan, caught by the scan's protected region.
struct ScanError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string exceptionName(const std::exception& e) {
  if (dynamic_cast<const ScanError*>(&e)) return "ScanError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "std::bad_alloc";
  if (dynamic_cast<const std::regex_error*>(&e)) return "std::regex_error";
  return "std::exception";
}

std::string describe(const std::vector<std::string>& items) {
  std::string text = "(";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + safeText(items[i]);
  return text + ")";
}

// The client reads its list file in pieces of about 1 KiB and cuts longer lines into several
// "paths"; shorter ones stay whole.
constexpr size_t kLongestListedPath = 999;
// A path this long cannot be opened by name at all (PATH_MAX counts the terminating NUL).
constexpr size_t kPathMax = 4096;
// libclamav scans no file of 2 GiB or more, whatever the limits say.
constexpr std::int64_t kLargestScannable = (std::int64_t{1} << 31) - 1;

// A list file holds one path per line, and the client drops a carriage return at a line's end.
bool fitsInListFile(const std::string& path) {
  return path.size() <= kLongestListedPath && path.find('\n') == std::string::npos &&
         (path.empty() || path.back() != '\r');
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string stamp() { return scanLogStamp(); }

// A lost or hung engine: an error of the agent's, about no one file.
void printEngineTrouble(Log& log, const std::string& words) {
  printScanText(log, stamp(), words, {LineKind::error, {}, words, {}});
}

// "120 s", "2.5 s".
std::string secondsText(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (duration.count() % 1000) text += "." + std::to_string(duration.count() % 1000 / 100);
  return text + " s";
}

}  // namespace

// One round of the client over some files of the batch.
struct PatientScanner::Pass {
  std::unordered_set<std::string> answered;
  bool lostDaemon = false;
  bool connectionTrouble = false;
  bool engineHung = false;  // a client was stopped by its watchdog
  bool stopped = false;     // aborted, or the client cannot be started
  std::string moveSetupFailure;
  std::string clientReason;  // why the client gave files no result, in its own words
  std::optional<int> exitStatus;
  std::unordered_set<std::string> changed;  // answered, but their OK was withheld

  void add(const ClientRunResult& run) {
    answered.insert(run.answered.begin(), run.answered.end());
    lostDaemon = lostDaemon || run.lostDaemon;
    connectionTrouble = connectionTrouble || run.connectionTrouble;
    if (moveSetupFailure.empty()) moveSetupFailure = run.moveSetupFailure;
    if (clientReason.empty()) clientReason = run.clientReason;
  }
};

// What the diagnostic lines show of a batch that failed.
struct PatientScanner::Batch {
  std::vector<std::string> scanList;
  std::shared_ptr<const ScanParameters> parameters;
  // What stood at each path when the worker took it: a detection is moved only if it still does.
  ListedPaths taken;
  bool restarted = false;
  std::string commandPath;
  std::vector<std::string> arguments;
  std::string child = "none";
  std::string lastChunk;
  // Every file of the batch gets a line of its own: a result, or why it was not scanned.
  std::unordered_set<std::string> answered;  // by the rounds before this one
  Pass pass;                                 // the round running now
};

PatientScanner::PatientScanner(ScanHost& host) : host_(host) {}

PatientScanner::~PatientScanner() = default;

void PatientScanner::setMenuAndParams(std::shared_ptr<const ScanParameters> parameters) {
  auto settings = std::make_shared<BatchSettings>();
  if (parameters) {
    settings->parameters = parameters;
    settings->action = parameters->action;
    if (parameters->action == InfectedAction::quarantine) lastQuarantineFolder_ = parameters->quarantineFolder;
  }
  settings->quarantineFolder = lastQuarantineFolder_;
  settings->workingFolder = workingFolderOverride_.empty() ? host_.theTempDirToWatch() : workingFolderOverride_;
  if (settings->workingFolder.empty()) {
    settings->workingFolder = userTemporaryDirectory().value_or("/tmp") + "/PembrixVaktorII";
  }
  MutexLock lock(settingsLock_);
  settings_ = std::move(settings);
}

std::shared_ptr<const BatchSettings> PatientScanner::batchSettings() const {
  MutexLock lock(settingsLock_);
  return settings_;
}

std::string PatientScanner::scanListPath(const BatchSettings& settings) const {
  return settings.workingFolder + "/PembrixVaktorScanList_" + myName_ + ".txt";
}

void PatientScanner::mainLoop() { runLoop(); }

void PatientScanner::runLoop() {
  Dispatcher& dispatcher = host_.theDispatcher();
  ConditionLock& scannerLock = dispatcher.scannerLock();
  while (!stopRequested_.load()) {
    {
      MutexLock held(scannerLock.mutex);
      scannerLock.condition.wait(held, [&] { return dispatcher.scannableCount() != 0 || stopRequested_.load(); });
    }
    if (stopRequested_.load()) return;
    getItemsToScanAndScan();
  }
}

void PatientScanner::stop() {
  stopRequested_.store(true);
  ConditionLock& scannerLock = host_.theDispatcher().scannerLock();
  { MutexLock held(scannerLock.mutex); }
  scannerLock.condition.broadcast();
}

size_t PatientScanner::getItemsToScanAndScan() {
  size_t scanned = takeAndScan();
  if (waitForEngine_) {
    waitForEngine_ = false;
    // After the batch: its files have their lines and the count is down while the engine is away.
    for (const auto& file : host_.awaitEngineReturn([this] { return stopRequested_.load(); })) host_.queueAgain(file);
  }
  return scanned;
}

size_t PatientScanner::takeAndScan() {
  std::vector<std::string> scanList;
  host_.theDispatcher().copyFromDispatchToScanner(scanList);
  if (scanList.empty()) return 0;
  host_.batchTaken(scanList);
  // However the batch ends, every path it took has its line by then.
  struct Answered {
    ScanHost& host;
    const std::vector<std::string> taken;
    ~Answered() { host.batchAnswered(taken); }
  } answered{host_, scanList};
  auto settings = batchSettings();
  if (!settings || settings->parameters->executable.empty()) {
    logNotScanned(scanList, "no scan client is set, not scanned");
    return 0;
  }
  // The user chose not to have these scanned; the log still says so for each.
  if (const auto& exclusions = settings->parameters->exclusions) {
    printNotScanned(exclusions->determineWhatToScan(scanList), kExcludedWords);
  }
  if (scanList.empty()) return 0;
  performScan(scanList, settings);
  return scanList.size();
}

void PatientScanner::killRunningScan() {
  MutexLock lock(runningLock_);
  if (!batchRunning_) return;
  aborted_ = true;
  if (child_) child_->kill(SIGKILL);
}

void PatientScanner::endForQuit() {
  stopRequested_.store(true);
  MutexLock lock(runningLock_);
  quitting_ = true;
  aborted_ = true;
  if (child_) child_->kill(SIGKILL);
}

void PatientScanner::performScan(const std::vector<std::string>& scanList,
                                 std::shared_ptr<const BatchSettings> settings) {
  host_.modifyScannerCountBy(1);
  struct Cleanup {
    PatientScanner& scanner;
    ~Cleanup() {
      {
        MutexLock lock(scanner.runningLock_);
        scanner.batchRunning_ = false;
      }
      scanner.host_.modifyScannerCountBy(-1);
    }
  } cleanup{*this};
  {
    MutexLock lock(runningLock_);
    batchRunning_ = true;
    aborted_ = false;
  }

  Batch batch;
  batch.scanList = scanList;
  batch.parameters = settings->parameters;
  if (settings->moveFolder()) {
    std::vector<std::optional<PathIdentity>> identities = pathIdentities(scanList);
    for (size_t i = 0; i < scanList.size(); ++i) batch.taken.emplace(scanList[i], identities[i]);
  }
  try {
    runRounds(batch, withUsableMoveFolder(std::move(settings)));
  } catch (const std::exception& e) {
    scanFailed(batch, e);
  }
}

std::shared_ptr<const BatchSettings> PatientScanner::withUsableMoveFolder(
    std::shared_ptr<const BatchSettings> settings) {
  // A folder for infected files that cannot be made: the files are reported where they are.
  auto folder = settings->moveFolder();
  if (!folder || (!folder->empty() && createDirectories(*folder, 0700))) return settings;
  host_.platform().log.log(myName_ + ": the folder for infected files \"" + safeText(*folder) +
                           "\" cannot be created; this batch is scanned in report-only mode");
  return settings->reportOnly();
}

std::vector<std::string> PatientScanner::unanswered(const Batch& batch) {
  std::vector<std::string> left;
  for (const auto& file : batch.scanList) {
    if (!batch.answered.count(file) && !batch.pass.answered.count(file)) left.push_back(file);
  }
  return left;
}

void PatientScanner::runRounds(Batch& batch, std::shared_ptr<const BatchSettings> settings) {
  std::vector<std::string> files = batch.scanList;
  for (int round = 0;; ++round) {
    bool restartedBefore = batch.restarted;
    batch.answered.insert(batch.pass.answered.begin(), batch.pass.answered.end());
    batch.pass = Pass{};
    // A socket that others could have replaced since the last round sees nothing of these.
    if (auto why = host_.untrustedEngineReason()) {
      printNotScanned(files, "not scanned: " + *why);
      return;
    }
    // A clamd elsewhere that stayed lost: the files wait for it, each told once.
    if (host_.engineUnreachable()) {
      holdWhileUnreachable(files);
      return;
    }
    runPass(batch, files, *settings, batch.pass);
    if (batch.pass.stopped) {
      if (!abortRequested()) {
        printNotScanned(unanswered(batch), "not scanned, clamdscan cannot be run");
      } else if (!quitRequested()) {
        // The user ended the batch: each file it had not answered for says so, and one
        // notification (both workers add to it) tells how many.
        std::vector<std::string> left = unanswered(batch);
        printNotScanned(left, kAbortedByUserWords);
        if (!left.empty()) host_.infectionReports().aborted(static_cast<std::int64_t>(left.size()));
      }
      return;
    }
    std::vector<std::string> leftover, done;
    for (const auto& file : files) (batch.pass.answered.count(file) == 0 ? leftover : done).push_back(file);
    host_.scanRetries().answered(done);
    std::vector<std::string> stood;
    for (const auto& file : done) {
      if (!batch.pass.changed.count(file)) stood.push_back(file);
    }
    host_.scanRetries().resultsStood(stood);
    if (leftover.empty()) {
      host_.scanRetries().batchScanned();
      return;
    }
    if (!anotherRound(batch, leftover, restartedBefore, settings)) return;
    if (round + 1 == kMaxRounds) {
      printNotScanned(leftover, "not scanned, clamd did not answer");
      return;
    }
    files = std::move(leftover);
  }
}

bool PatientScanner::anotherRound(Batch& batch, const std::vector<std::string>& leftover, bool restartedBefore,
                                  std::shared_ptr<const BatchSettings>& settings) {
  Log& log = host_.platform().log;
  Pass& pass = batch.pass;
  // A quitting agent starts no round and no clamd: the daemon it just ended must stay ended, and
  // the files left are the next start's.
  if (quitRequested()) return false;
  if (!pass.moveSetupFailure.empty()) {
    log.log(myName_ + ": clamdscan cannot move infected files (" + pass.moveSetupFailure +
            "); this batch is scanned in report-only mode");
    settings = settings->reportOnly();
    return true;
  }
  if (pass.engineHung) {
    // Our own clamd is killed and started again, and the files without a result go round
    // again; an adopted one is left alone, and its files say so and are tried once more.
    auto engine = batch.restarted ? ScanHost::HungEngine::notOurs : host_.restartHungClamd();
    if (engine == ScanHost::HungEngine::notOurs) {
      pass.clientReason = "the engine did not answer";
      clientLeftFiles(leftover, pass);
      return false;
    }
    batch.restarted = true;
    if (engine == ScanHost::HungEngine::restarted) {
      printEngineTrouble(log, "clamd appears to have hung - attempting restart...");
    }
    return true;
  }
  if (!pass.lostDaemon && !pass.connectionTrouble) {
    clientLeftFiles(leftover, pass);
    return false;
  }
  if (host_.engineIsRemote()) return awaitRemoteEngine(leftover);
  // The files the daemon never answered for are scanned again, by a daemon that runs.
  if (!batch.restarted && (pass.lostDaemon || !host_.clamdStillAlive()) && restartOnce(batch)) {
    printEngineTrouble(log, "clamd appears to have died - attempting restart...");
  }
  // Another round only for a daemon that was just started again, or one that answers.
  if (restartedBefore == batch.restarted && !host_.clamdStillAlive()) {
    printNotScanned(leftover, "not scanned, clamd did not answer");
    return false;
  }
  return true;
}

bool PatientScanner::awaitRemoteEngine(const std::vector<std::string>& leftover) {
  switch (host_.awaitRemoteClamd()) {
    case ScanHost::RemoteWait::answers: return true;
    case ScanHost::RemoteWait::unreachable: holdWhileUnreachable(leftover); return false;
    case ScanHost::RemoteWait::pollForReturn: break;
  }
  holdWhileUnreachable(leftover);
  // This worker waits for the engine on behalf of both, once the batch has ended; the other one
  // holds its files meanwhile.
  waitForEngine_ = true;
  return false;
}

void PatientScanner::holdWhileUnreachable(const std::vector<std::string>& files) {
  // Told first: a file held could be scanned as soon as it is, and its result must come last.
  printNotScanned(files, "not scanned: the engine is unreachable");
  if (host_.holdWhileEngineUnreachable(files)) return;
  for (const auto& file : files) host_.queueAgain(file);
}

void PatientScanner::scanFailed(const Batch& batch, const std::exception& e) {
  // A clamd to restart that cannot be started at all.
  if (auto* failure = dynamic_cast<const LaunchFailure*>(&e);
      failure && failure->error().kind == LaunchError::Kind::notAccessible) {
    printNotScanned(unanswered(batch), "not scanned, clamd cannot be started");
    host_.noEnginePanic();
    return;
  }
  printNotScanned(unanswered(batch), std::string("not scanned: ") + e.what());
  Log& log = host_.platform().log;
  log.log("Scanner: Caught " + exceptionName(e) + ": " + safeText(e.what()));
  std::vector<std::string> params{batch.parameters->executable};
  params.insert(params.end(), batch.parameters->arguments.begin(), batch.parameters->arguments.end());
  log.log("Scanner v1 of 9: scanArguments: " + describe(batch.arguments));
  log.log("Scanner v2 of 9: scanCommandPath: " + safeText(batch.commandPath));
  log.log("Scanner v3 of 9: outputPipe: one pipe for the client's standard output and error");
  log.log("Scanner v4 of 9: taskOutput: the pipe's read end, read by " + myName_);
  log.log("Scanner v5 of 9: scanCheckTask: " + batch.child);
  log.log("Scanner v6 of 9: scanParams: " + describe(params));
  log.log("Scanner v7 of 9: thePaths: " + describe(batch.scanList));
  log.log("Scanner v8 of 9: [scanArguments objectAtIndex:0]: " +
          (batch.arguments.empty() ? std::string("(none)") : safeText(batch.arguments[0])));
  log.log("Scanner v9 of 9: data: " + safeText(batch.lastChunk));
}

void PatientScanner::clientLeftFiles(const std::vector<std::string>& files, const Pass& pass) {
  std::string reason = pass.clientReason;
  if (reason.empty()) {
    reason = "clamdscan gave no result" +
             (pass.exitStatus ? " (exit status " + std::to_string(*pass.exitStatus) + ")" : std::string());
  }
  ScanRetries& retries = host_.scanRetries();
  // Tried once more after they have settled again; a file that fails again keeps its line.
  std::vector<std::string> first = retries.firstFailures(files);
  printNotScanned(first, "not scanned: " + reason);
  if (first.size() < files.size()) {
    host_.platform().log.log(myName_ + ": " + std::to_string(files.size() - first.size()) +
                             " file(s) tried once more were not scanned again; they keep their \"not scanned\" lines");
  }
  for (const auto& file : first) host_.queueAgain(file);
  // Until a batch gets a result for every file, the user has heard of it.
  if (retries.failureStartsStreak()) {
    std::string count = files.size() == 1 ? "1 file was" : std::to_string(files.size()) + " files were";
    host_.displayGrowlDialogWithTitleAndDescription(kNotScannedKind, count + " not scanned: " + reason);
  }
}

void PatientScanner::runPass(Batch& batch, const std::vector<std::string>& files, const BatchSettings& settings,
                             Pass& pass) {
  std::vector<std::string> listable, alone;
  for (const auto& file : files) {
    if (file.size() >= kPathMax) {
      printNotScanned({file}, "not scanned: path too long");
      pass.answered.insert(file);
    } else if (FileInfo info = fileInfo(file); info.exists && !info.isDirectory && info.size > kLargestScannable) {
      printNotScanned({file}, "not scanned: larger than ClamAV can scan");
      pass.answered.insert(file);
    } else {
      (fitsInListFile(file) ? listable : alone).push_back(file);
    }
  }
  if (!listable.empty()) runListClient(batch, listable, settings, pass);
  for (const auto& file : alone) {
    if (pass.stopped) return;
    runAloneClient(batch, file, settings, pass);
  }
}

std::optional<PathIdentity> PatientScanner::takenIdentity(const Batch& batch, const std::string& path) {
  auto it = batch.taken.find(path);
  return it == batch.taken.end() ? std::nullopt : it->second;
}

void PatientScanner::runListClient(Batch& batch, const std::vector<std::string>& files, const BatchSettings& settings,
                                   Pass& pass) {
  std::string listPath = scanListPath(settings);
  std::string text;
  size_t bytes = 0;
  for (const auto& file : files) bytes += file.size() + 1;
  text.reserve(bytes);
  for (const auto& file : files) {
    text += file;
    text += '\n';
  }
  std::string error;
  // Another user who can write the folder could swap the list between its writing and its reading.
  bool privateFolder = createDirectory(settings.workingFolder, 0700) && isPrivateDirectory(settings.workingFolder);
  if (!privateFolder) error = "the folder " + settings.workingFolder + " is not a private folder of this user";
  // The client reads the list at once and the next batch writes it anew: it need not reach
  // the disk, and waiting for that can take seconds while a big download is written back.
  if (!privateFolder || !writeFileAtomically(listPath, text, 0600, &error, Durability::transient)) {
    host_.platform().log.log(myName_ + ": cannot write the scan list " + listPath +
                             (error.empty() ? "" : ": " + error));
    printNotScanned(files, "not scanned, the scan list could not be written");
    pass.answered.insert(files.begin(), files.end());
    return;
  }
  ListedPaths listed;
  VersionsBefore versions;
  for (const auto& file : files) {
    listed.emplace(file, takenIdentity(batch, file));
    if (auto version = regularFileVersion(file)) versions.emplace(file, *version);
  }
  ScanOutputHandler handler(host_, settings, &listed, [this, &batch] { return restartOnce(batch); });
  handler.setVersionsBefore(&versions);
  handler.setListOrder(files);
  std::vector<std::string> arguments = ClientArguments::forList(settings.parameters->arguments, listPath);
  auto status = runClient(
      batch, settings, arguments, [&](std::string_view chunk) { handler.dealWithOutput(chunk); }, pass);
  if (status) handler.endOfOutput();
  pass.add(handler.result());
  changedWhileScanned(handler.result().changed, pass);
  removeFile(listPath);
}

void PatientScanner::runAloneClient(Batch& batch, const std::string& path, const BatchSettings& settings, Pass& pass) {
  if (path.empty() || path[0] != '/') {
    logNotScanned({path}, "not an absolute path, not scanned");
    pass.answered.insert(path);
    return;
  }
  // The action mode stays: the worker moves a detection itself, by its real name.
  std::string shown = safeText(path);
  ListedPaths listed{{shown, takenIdentity(batch, path)}};
  ScanOutputHandler handler(host_, settings, &listed, [this, &batch] { return restartOnce(batch); });
  handler.setAlias(shown, path);
  VersionsBefore versions;
  if (auto version = regularFileVersion(path)) versions.emplace(path, *version);
  handler.setVersionsBefore(&versions);
  handler.setListOrder({shown});
  std::vector<std::string> arguments = ClientArguments::forOneFile(settings.parameters->arguments, path);
  std::string output;
  auto status = runClient(
      batch, settings, arguments, [&](std::string_view chunk) { output.append(chunk); }, pass);
  if (!status) return;
  replaceAll(output, path, shown);
  handler.dealWithOutput(output);
  handler.endOfOutput();
  ClientRunResult run = handler.result();
  if (run.answered.count(shown)) run.answered = {path};
  pass.add(run);
  changedWhileScanned(run.changed, pass);
}

std::optional<int> PatientScanner::runClient(Batch& batch, const BatchSettings& settings,
                                             const std::vector<std::string>& arguments,
                                             const std::function<void(std::string_view)>& onChunk, Pass& pass) {
  std::unique_ptr<ChildProcess> child = host_.platform().processes.create();
  {
    MutexLock lock(runningLock_);
    if (aborted_ || quitting_) {
      pass.stopped = true;
      return std::nullopt;
    }
    child_ = child.get();
  }
  struct Release {
    PatientScanner& scanner;
    ~Release() {
      MutexLock lock(scanner.runningLock_);
      scanner.child_ = nullptr;
    }
  } release{*this};

  batch.commandPath = settings.parameters->executable;
  batch.arguments = arguments;
  batch.child = "clamdscan, not started";
  LaunchError error;
  if (!child->launch(settings.parameters->executable, arguments, ChildOutput::mergedPipe, &error)) {
    if (error.kind == LaunchError::Kind::notAccessible) {
      host_.noEnginePanic();
      pass.stopped = true;
      return std::nullopt;
    }
    throw ScanError(error.words);
  }
  batch.child = "clamdscan, PID " + std::to_string(child->pid());
  {
    // A quit that came while the client was being started found no PID to end.
    MutexLock lock(runningLock_);
    if (quitting_) child->kill(SIGKILL);
  }
  const int pid = child->pid();
  ChildProcess& client = *child;
  // clamdscan has no timeout of its own: a stopped or hung clamd would hold this worker for ever.
  ClientWatchdog watchdog(settings.parameters->clientSilenceLimit, [&, pid] {
    host_.platform().log.log(myName_ + ": clamdscan (PID " + std::to_string(pid) + ") printed nothing for " +
                             secondsText(settings.parameters->clientSilenceLimit) +
                             "; the engine does not answer, so the client is killed");
    client.kill(SIGKILL);
  });
  // Read while the client runs, to the end of the stream: the pipe's only write end is the
  // child's, so the stream ends when the child has.
  for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) {
    watchdog.outputArrived();
    onChunk(chunk);
    watchdog.outputArrived();  // time spent on the output here (a dialog, a move) is not the client's silence
    batch.lastChunk.swap(chunk);
  }
  int status = child->waitUntilExit();
  if (watchdog.fired()) pass.engineHung = true;
  batch.child += ", exit status " + std::to_string(status);
  pass.exitStatus = status;
  {
    MutexLock lock(runningLock_);
    child_ = nullptr;
    if (aborted_) pass.stopped = true;
  }
  // A client whose daemon went away without a word exits with status 2 like one that met a
  // missing file; only the daemon's own answer tells them apart.
  if (!pass.stopped && status == 2 && !host_.clamdStillAlive()) pass.lostDaemon = true;
  return status;
}

bool PatientScanner::abortRequested() {
  MutexLock lock(runningLock_);
  return aborted_ || quitting_;
}

bool PatientScanner::quitRequested() {
  MutexLock lock(runningLock_);
  return quitting_;
}

bool PatientScanner::restartOnce(Batch& batch) {
  if (batch.restarted || quitRequested()) return false;
  batch.restarted = true;
  // The other worker may have brought the daemon back already: one restart, one line.
  return host_.recoverFromCrashedClamd();
}

void PatientScanner::logNotScanned(const std::vector<std::string>& files, const std::string& reason) {
  Log& log = host_.platform().log;
  std::string now = stamp();
  for (const auto& file : files) {
    log.log(myName_ + ": " + reason + ": " + safeText(file));
    std::string line = scanLogLine(now, file, reason);
    line.pop_back();
    host_.fileAnswered(file, FileVerdict::notScanned, line);
  }
}

void PatientScanner::changedWhileScanned(const std::vector<std::string>& files, Pass& pass) {
  std::string now;
  for (const auto& file : files) {
    pass.changed.insert(file);
    if (host_.scanRetries().changedDuringScan(file) < kMaxChangedScans) {
      host_.queueChanged(file);
      continue;
    }
    host_.scanRetries().forgetChanges(file);
    if (now.empty()) now = stamp();
    const std::string words = "changed while it was scanned, " + std::to_string(kMaxChangedScans) +
                              " times; the last scan found nothing in what it read";
    std::string line = scanLogLine(now, file, words);
    host_.platform().log.printLine(line, {LineKind::notScannedWhole, file, words, {}});
    line.pop_back();
    host_.fileAnswered(file, FileVerdict::notScanned, line);
  }
}

void PatientScanner::printNotScanned(const std::vector<std::string>& files, const std::string& reason) {
  Log& log = host_.platform().log;
  std::string now = stamp();
  FileVerdict verdict = reason == kExcludedWords ? FileVerdict::excluded : FileVerdict::notScanned;
  LineKind kind = verdict == FileVerdict::excluded ? LineKind::agent : LineKind::notScanned;
  for (const auto& file : files) {
    std::string line = scanLogLine(now, file, reason);
    log.printLine(line, {kind, file, reason, {}});
    line.pop_back();
    host_.fileAnswered(file, verdict, line);
  }
}

}  // namespace pembrix
