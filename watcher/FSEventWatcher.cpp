// SPDX-License-Identifier: GPL-2.0-or-later
#include "watcher/FSEventWatcher.h"

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Authorization.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "platform/NotificationKinds.h"
#include "platform/Platform.h"
#include "platform/Process.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "text/SafeText.h"
#include "text/ScanLogLine.h"
#include "watcher/EventFilter.h"

#include <algorithm>
#include <csignal>

namespace pembrix {
namespace {

constexpr int kNoRightsStatus = 1;

class QueueSink final : public PathSink {
 public:
  explicit QueueSink(WatcherHost& host) : host_(host) {}
  // Used by the watcher thread only.
  void take(const std::string& path) override { host_.queuePath(path); }
  // No program can open such a file by name, so no scan; the scan log says where it is.
  void tooLong(const std::string& folder) override {
    printScanLine(host_.platform().log, scanLogStamp(), folder + "/…", "not scanned: path too long",
                  LineKind::notScanned);
  }
  void folder(const std::string& path) override { host_.folderArrived(path); }
  // The logger's own words (its error stream): its signs go to the catch-up; the rest into the
  // log as they come, the last being its reason.
  void diagnostic(const std::string& line) override {
    if (host_.loggerSaid(line) || line == kLoggerWatchingLine) return;
    host_.platform().log.log(safeText(line));
    lastDiagnostic_ = line;
  }
  const std::string& lastDiagnostic() const { return lastDiagnostic_; }

 private:
  WatcherHost& host_;
  std::string lastDiagnostic_;
};

#ifndef PEMBRIX_LIBEXEC_DIR
#error "PEMBRIX_LIBEXEC_DIR must name the folder of the installed logger"
#endif

// Only root can change the file and its folder: what the repair helper would accept.
bool isInstalledLogger(const std::string& logger) {
  return isRootOwnedFile(logger) && onlyRootCanChangeFolder(parentPath(logger));
}

std::string withArgument(std::string format, const std::string& argument) {
  if (auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, argument);
  return format;
}

WatcherOptions withDefaults(WatcherOptions options) {
  if (!options.makeTrashTest) options.makeTrashTest = [] { return makeTrashTest(); };
  if (options.installFolder.empty()) options.installFolder = PEMBRIX_LIBEXEC_DIR;
  return options;
}

}  // namespace

FSEventWatcher::FSEventWatcher() : FSEventWatcher(WatcherOptions{}) {}
FSEventWatcher::FSEventWatcher(WatcherOptions options) : options_(withDefaults(std::move(options))) {}
FSEventWatcher::~FSEventWatcher() = default;

void FSEventWatcher::willStartLoop() {
  MutexLock lock(taskLock_.mutex);
  ++generation_;
  stopped_ = false;
  isWatching_ = true;
  // An older loop that was never stopped ends with its logger; the new loop starts its own.
  if (scanCheckTask_) scanCheckTask_->kill(SIGTERM);
  scanCheckTask_ = nullptr;
  taskLock_.condition.broadcast();
}

FSEventWatcher::Generation FSEventWatcher::claimGeneration() {
  MutexLock lock(taskLock_.mutex);
  if (claimed_ < generation_) return ++claimed_;
  // A loop that nobody announced (a direct call): it becomes the newest.
  claimed_ = ++generation_;
  stopped_ = false;
  isWatching_ = true;
  return generation_;
}

bool FSEventWatcher::isCurrent(Generation generation) {
  MutexLock lock(taskLock_.mutex);
  return generation == generation_ && !stopped_;
}

void FSEventWatcher::stopWatching() {
  Log* log = log_.load();
  (log ? *log : processLog()).log("attempting to terminate gfslogger");
  isWatching_ = false;
  MutexLock lock(taskLock_.mutex);
  stopped_ = true;
  if (scanCheckTask_) scanCheckTask_->kill(SIGTERM);
  taskLock_.condition.broadcast();
}

void FSEventWatcher::mainLoop(WatcherHost& host) { runLoop(host); }

void FSEventWatcher::runLoop(WatcherHost& host) {
  log_.store(&host.platform().log);
  const Generation generation = claimGeneration();
  if (!isCurrent(generation)) return;
  auto trash = options_.makeTrashTest();
  EventFilter filter(*trash);
  std::chrono::milliseconds pause{0};
  // The same failure again and again: the user hears of it once, with the logger's words.
  LoggerExit lastFailure;
  int sameFailures = 0;
  while (isCurrent(generation)) {
    const auto started = std::chrono::steady_clock::now();
    LoggerExit exit;
    RunEnd end = performScan(host, generation, filter, exit);
    if (end == RunEnd::repairing) break;
    if (!isCurrent(generation)) break;
    if (end == RunEnd::launchFailed || exit.status != 0) {
      sameFailures = sameFailures > 0 && exit == lastFailure ? sameFailures + 1 : 1;
      lastFailure = exit;
      if (sameFailures == options_.failuresBeforeTelling) {
        std::string words = exit.reason.empty() ? "exit status " + std::to_string(exit.status) : safeText(exit.reason);
        host.platform().log.log("gfslogger failed " + std::to_string(sameFailures) + " times in a row the same way (" +
                                words + "); the user is told, and it is started again");
        host.notify(kErrorKind, host.platform().strings.text("FSEVENT_FAILING", "") + " " + words);
      }
    } else {
      sameFailures = 0;
    }
    // A logger that ends at once every time must not spin: space its starts out, one line each.
    bool quick = end == RunEnd::launchFailed || std::chrono::steady_clock::now() - started < options_.quickRun;
    if (!quick) {
      pause = std::chrono::milliseconds{0};
      continue;
    }
    pause = pause.count() == 0 ? options_.firstPause : std::min(pause * 2, options_.longestPause);
    host.platform().log.log("gfslogger ended at once; starting it again in " + std::to_string(pause.count()) + " ms");
    if (!pauseUnlessStopped(generation, pause)) break;
  }
}

bool FSEventWatcher::pauseUnlessStopped(Generation generation, std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + pause;
  MutexLock lock(taskLock_.mutex);
  taskLock_.condition.waitUntil(
      lock, deadline, [&]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return generation != generation_ || stopped_; });
  return generation == generation_ && !stopped_;
}

std::string FSEventWatcher::loggerPath(Platform& platform) const {
  std::string installed = installedLogger();
  if (isInstalledLogger(installed)) return installed;
  return platform.app.resourcesFolder() + "/gfslogger";
}

FSEventWatcher::RunEnd FSEventWatcher::performScan(WatcherHost& host, Generation generation, EventFilter& filter,
                                                   LoggerExit& exit) {
  Platform& platform = host.platform();
  const std::string path = loggerPath(platform);
  auto child = platform.processes.create();
  LaunchError error;
  if (!child->launch(path, {}, ChildOutput::mergedPipe, &error)) {
    platform.log.log("gfslogger could not be started: " + path);
    platform.log.log(error.words);
    exit.reason = error.words;
    return RunEnd::launchFailed;
  }
  bool current;
  {
    MutexLock lock(taskLock_.mutex);
    current = generation == generation_ && !stopped_;
    if (current) scanCheckTask_ = child.get();
  }
  // A stop that came while the logger was being started found no task to end.
  if (!current) child->kill(SIGTERM);

  QueueSink sink(host);
  for (std::string chunk = child->readChunk(); !chunk.empty(); chunk = child->readChunk()) {
    host.loggerOutput();
    filter.taskDataAvailable(chunk, host.watchList(), sink);
  }
  filter.endOfOutput(host.watchList(), sink);
  host.loggerEnded();
  const int status = child->waitUntilExit();
  const std::string lastErrorLine = sink.lastDiagnostic();
  exit.status = status;
  exit.reason = lastErrorLine;
  platform.log.log("termination status = " + std::to_string(status) +
                   (lastErrorLine.empty() ? std::string() : " (" + safeText(lastErrorLine) + ")"));
  {
    MutexLock lock(taskLock_.mutex);
    if (scanCheckTask_ == child.get()) scanCheckTask_ = nullptr;
  }
  if (status == kNoRightsStatus && isCurrent(generation)) {
    repairPrivileges(host, generation, path);
    return RunEnd::repairing;
  }
  return RunEnd::ordinary;
}

void FSEventWatcher::repairPrivileges(WatcherHost& host, Generation generation, const std::string& failedLogger) {
  Platform& platform = host.platform();
  // A restart that ran on the UI thread before this work owns the watcher now: stopping would
  // end the new loop, whose own logger meets the same fault and repairs it.
  bool stillCurrent = false;
  platform.ui.postAndWait([&] {
    stillCurrent = isCurrent(generation);
    if (stillCurrent) host.stopWatcher();
  });
  if (!stillCurrent) return;

  // Whatever goes wrong below, the agent stays in the tray, not watching, and says once why and
  // what repairs it; Start Watching runs the logger again, which asks again.
  const auto notWatching = [&](const std::string& key, const std::string& subject, const std::string& fix) {
    host.notify(kErrorKind, withArgument(platform.strings.text(key, ""), subject));
    host.notWatchingBecause(withArgument(platform.strings.text("TIP_LOGGER_NO_RIGHTS", ""), fix));
  };
  // A logger outside the installed folder (a build tree) is never given rights at run time: the
  // helper gives them to the installed one alone.
  if (failedLogger != installedLogger()) {
    platform.log.log("gfslogger " + failedLogger + " lacks its rights; only " + installedLogger() +
                     " can be given them: sudo make install-logger");
    notWatching("FSEVENT_NOT_INSTALLED", failedLogger, "sudo make install-logger");
    return;
  }
  // An installed logger that already has its rights lacks what no repair can give (a nosuid
  // mount, a container without CAP_SYS_ADMIN): repairing again would relaunch the agent for ever.
  if (hasLoggerRights(failedLogger)) {
    platform.log.log("gfslogger " + failedLogger + " has its rights and still cannot watch; watching stays stopped");
    const std::string why = withArgument(platform.strings.text("FSEVENT_CANNOT_WATCH", ""), failedLogger);
    host.notify(kErrorKind, why);
    host.notWatchingBecause(why);
    return;
  }
  // The helper takes nothing from us: no argument, and pkexec gives it a clean environment.
  if (!platform.authorizer.runPrivileged(repairHelper(), {})) {
    platform.log.log("Authentication failed. Sorry!");
    notWatching("FSEVENT_REPAIR_REFUSED", "pkexec " + repairHelper(), "pkexec " + repairHelper());
    return;
  }
  // The new agent waits for this one's lock, so that one agent runs at any time.
  if (!platform.processes.spawnDetached(platform.app.executablePath(), {"--relaunched"})) {
    platform.log.log("The agent could not be started again from " + platform.app.executablePath() +
                     "; watching stays stopped");
    return;
  }
  platform.app.requestTermination();
}

}  // namespace pembrix
