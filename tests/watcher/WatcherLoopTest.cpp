// SPDX-License-Identifier: GPL-2.0-or-later
// The watcher loop against scripted logger processes: runs, restarts, pauses, stops, loops that
// overlap, and the privilege repair.
#include "watcher/FSEventWatcher.h"

#include "platform/Authorization.h"
#include "platform/Files.h"
#include "platform/Mounts.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace pembrix {
namespace {

using test::TempDir;
using test::waitFor;
using namespace std::chrono_literals;

// Keeps the trash out of the filter's decision, so queued paths depend on the host's watch list
// alone.
class NoTrash final : public TrashTest {
 public:
  void refresh() override {}
  bool isTrashedFileAtPath(std::string_view) const override { return false; }
};

// A logger process whose output and end the test controls.
class ScriptedLogger final : public ChildProcess {
 public:
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    {
      MutexLock lock(mutex_);
      launchedPath_ = path;
      launchedArguments_ = arguments;
      launchedOutput_ = output;
    }
    if (onLaunch) onLaunch();
    if (launchFails) {
      if (error) *error = LaunchError::notAccessible();
      return false;
    }
    return true;
  }
  std::string readChunk() override {
    MutexLock lock(mutex_);
    ++reads_;
    changed_.broadcast();
    changed_.wait(lock, [this]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return !chunks_.empty() || ended_; });
    if (chunks_.empty()) return {};
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }
  int waitUntilExit() override {
    MutexLock lock(mutex_);
    changed_.wait(lock, [this]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return ended_ && exitReleased_; });
    return status_;
  }
  bool isRunning() override {
    MutexLock lock(mutex_);
    return !ended_;
  }
  int pid() const override { return 4242; }
  void kill(int signal) override {
    MutexLock lock(mutex_);
    signals_.push_back(signal);
    if (!ended_) {
      ended_ = true;
      status_ = 128 + signal;
    }
    changed_.broadcast();
  }

  // The test's side.
  void feed(std::string chunk) {
    MutexLock lock(mutex_);
    chunks_.push_back(std::move(chunk));
    changed_.broadcast();
  }
  // Ends the output as well, since readChunk() watches the same flag; chunks still waiting are
  // delivered first.
  void exitWith(int status) {
    MutexLock lock(mutex_);
    ended_ = true;
    status_ = status;
    changed_.broadcast();
  }
  // With `false`, waitUntilExit blocks after the end of output until released.
  void releaseExit(bool released) {
    MutexLock lock(mutex_);
    exitReleased_ = released;
    changed_.broadcast();
  }
  // Waits until the reader has asked for more than `count` chunks (it took everything fed).
  bool waitForReads(int count) {
    // `count` should be the number of chunks fed so far. After one chunk, waitForReads(1) returns
    // once the second readChunk() has begun, so the first chunk has been dealt with. Gives up
    // after ten seconds and returns false.
    MutexLock lock(mutex_);
    return changed_.waitUntil(lock, std::chrono::steady_clock::now() + 10s,
                              [&]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return reads_ > count && chunks_.empty(); });
  }
  std::vector<int> signals() const {
    MutexLock lock(mutex_);
    return signals_;
  }
  std::string launchedPath() const {
    MutexLock lock(mutex_);
    return launchedPath_;
  }
  std::vector<std::string> launchedArguments() const {
    MutexLock lock(mutex_);
    return launchedArguments_;
  }
  ChildOutput launchedOutput() const {
    MutexLock lock(mutex_);
    return launchedOutput_;
  }

  // This flag and the hook are not guarded by mutex_, so they have to be set in Host::script,
  // before the loop gets the logger.
  bool launchFails = false;
  std::function<void()> onLaunch;

 private:
  mutable Mutex mutex_;
  CondVar changed_{mutex_};
  std::deque<std::string> chunks_ PEMBRIX_GUARDED_BY(mutex_);
  bool ended_ PEMBRIX_GUARDED_BY(mutex_) = false;
  // True from the start, so the exit follows the end of output at once unless a test holds it
  // back.
  bool exitReleased_ PEMBRIX_GUARDED_BY(mutex_) = true;
  int status_ PEMBRIX_GUARDED_BY(mutex_) = -1;
  int reads_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  std::vector<int> signals_ PEMBRIX_GUARDED_BY(mutex_);
  std::string launchedPath_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> launchedArguments_ PEMBRIX_GUARDED_BY(mutex_);
  ChildOutput launchedOutput_ PEMBRIX_GUARDED_BY(mutex_) = ChildOutput::inherit;
};

// What the loop owns: a handle on a logger that the test keeps, so it can be asked afterwards.
class LoggerHandle final : public ChildProcess {
 public:
  explicit LoggerHandle(ScriptedLogger& logger) : logger_(logger) {}
  bool launch(const std::string& path, const std::vector<std::string>& arguments, ChildOutput output,
              LaunchError* error) override {
    return logger_.launch(path, arguments, output, error);
  }
  std::string readChunk() override { return logger_.readChunk(); }
  int waitUntilExit() override { return logger_.waitUntilExit(); }
  bool isRunning() override { return logger_.isRunning(); }
  int pid() const override { return logger_.pid(); }
  void kill(int signal) override { logger_.kill(signal); }

 private:
  // Not owned: the Host keeps the logger in loggers_ until it is destroyed itself, so the loop may
  // drop this handle while the test goes on asking for signals and arguments.
  ScriptedLogger& logger_;
};

// The controller's side of the loop, with the fakes of every platform service. The launcher
// hands out one ScriptedLogger per run; `script` prepares each (by run index) before the loop
// gets it.
class Host final : public WatcherHost {
 public:
  explicit Host(FSEventWatcher& watcher) : watcher_(watcher) {
    // Spaces and both kinds of quotes are in the folder name on purpose: a path that got split or
    // requoted on its way to launch() would no longer equal shippedLogger().
    tp.app.resources = resources.path() + "/res dir 'with' \"quotes\"";
    createDirectory(tp.app.resources, 0755);
    // Short texts in place of the real ones, with "%@" where a path or command goes in. The
    // expected notifications and tooltips of the repair test are built from these words.
    tp.strings.texts["FSEVENT_REPAIR_REFUSED"] = "refused; run %@";
    tp.strings.texts["FSEVENT_NOT_INSTALLED"] = "%@ is not the installed logger";
    tp.strings.texts["FSEVENT_CANNOT_WATCH"] = "%@ has its rights and cannot watch";
    tp.strings.texts["TIP_LOGGER_NO_RIGHTS"] = "to repair: %@";
    tp.processes.onCreate = [this]() -> std::unique_ptr<ChildProcess> {
      auto child = std::make_unique<ScriptedLogger>();
      ScriptedLogger& logger = *child;
      // Called before the new logger is added, so runs() still gives the index of this run, 0 for
      // the first. mutex_ must be free here because runs() takes it.
      if (script) script(runs(), logger);
      {
        MutexLock lock(mutex_);
        // Added after the script has prepared it, so a test that gets it from logger() finds it
        // ready. The loop receives a handle, not the logger itself.
        loggers_.push_back(std::move(child));
      }
      return std::make_unique<LoggerHandle>(logger);
    };
    tp.processes.onSpawnDetached = [this](const std::string& path, const std::vector<std::string>& args) {
      MutexLock lock(mutex_);
      // Path and arguments are joined with single spaces, so a relaunch reads "/proc/self/exe
      // --relaunched". The attempt is recorded even when spawnWorks makes it fail.
      std::string line = path;
      for (const auto& arg : args) line += " " + arg;
      spawned_.push_back(line);
      return spawnWorks;
    };
    // The default list: files directly in /w are wanted, files in its subfolders are not.
    setList({{"/w", false}});
  }

  Platform& platform() override { return withUi_ ? *withUi_ : tp.platform; }
  // The fakes, but `ui` as the user-interface thread; before the loop starts.
  void useUi(UiThread& ui) {
    withUi_.reset(new Platform{tp.log, tp.sleeper, tp.processes, ui, tp.panels, tp.bus, tp.app, tp.strings, tp.prefs,
                               tp.notifications, tp.workspace, tp.mounts, tp.authorizer, tp.dialogs, tp.scripting,
                               tp.processList, tp.firstStart});
  }
  std::shared_ptr<const WatchList> watchList() override {
    MutexLock lock(mutex_);
    return list_;
  }
  void queuePath(const std::string& path) override {
    MutexLock lock(mutex_);
    queued_.push_back(path);
  }
  void stopWatcher() override {
    {
      MutexLock lock(mutex_);
      ++stops_;
    }
    watcher_.stopWatching();
  }
  void notify(int kind, const std::string& description) override {
    MutexLock lock(mutex_);
    notified_.push_back(std::to_string(kind) + " " + description);
  }
  bool loggerSaid(std::string_view line) override {
    MutexLock lock(mutex_);
    said_.emplace_back(line);
    return actsOn && actsOn(line);
  }
  void notWatchingBecause(const std::string& reason) override {
    MutexLock lock(mutex_);
    reasons_.push_back(reason);
  }
  std::vector<std::string> reasons() const {
    MutexLock lock(mutex_);
    return reasons_;
  }

  void setList(const std::vector<std::pair<std::string, bool>>& folders) {
    auto list = std::make_shared<WatchList>();
    for (auto& [path, subdirs] : folders) {
      list->watchedFolderList.push_back(path);
      list->checkSubDirs[path] = subdirs;
    }
    MutexLock lock(mutex_);
    list_ = list;
  }
  std::vector<std::string> queued() const {
    MutexLock lock(mutex_);
    return queued_;
  }
  int runs() const {
    MutexLock lock(mutex_);
    return static_cast<int>(loggers_.size());
  }
  ScriptedLogger& logger(int index) {
    EXPECT_TRUE(waitFor([&] { return runs() > index; })) << "no run " << index;
    MutexLock lock(mutex_);
    return *loggers_.at(static_cast<size_t>(index));
  }
  int stops() const {
    MutexLock lock(mutex_);
    return stops_;
  }
  std::vector<std::string> notified() const {
    MutexLock lock(mutex_);
    return notified_;
  }
  std::vector<std::string> spawned() const {
    MutexLock lock(mutex_);
    return spawned_;
  }
  std::vector<std::string> said() const {
    MutexLock lock(mutex_);
    return said_;
  }
  std::string shippedLogger() const { return tp.app.resources + "/gfslogger"; }

  TempDir resources;
  test::TestPlatform tp;
  std::function<void(int, ScriptedLogger&)> script;
  // Which of the logger's own lines the host acts on itself (set before the loop starts).
  std::function<bool(std::string_view)> actsOn;
  // Whether starting the agent again succeeds; with false, the repair has to cope with a relaunch
  // that did not happen.
  bool spawnWorks = true;

 private:
  FSEventWatcher& watcher_;
  std::unique_ptr<Platform> withUi_;
  mutable Mutex mutex_;
  std::shared_ptr<const WatchList> list_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> queued_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<ScriptedLogger>> loggers_ PEMBRIX_GUARDED_BY(mutex_);
  int stops_ PEMBRIX_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> notified_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> reasons_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> spawned_ PEMBRIX_GUARDED_BY(mutex_);
  std::vector<std::string> said_ PEMBRIX_GUARDED_BY(mutex_);
};

WatcherOptions fastOptions(const std::string& installFolder = "/nonexistent/libexec") {
  // The default install folder does not exist, so the loop falls back to the shipped logger.
  // Pauses start at 1 ms and are capped at 4 ms, which keeps tests with many restarts short.
  WatcherOptions options;
  options.installFolder = installFolder;
  options.quickRun = 0ms;  // no run counts as quick unless a test says so
  options.firstPause = 1ms;
  options.longestPause = 4ms;
  options.makeTrashTest = [] { return std::make_unique<NoTrash>(); };
  return options;
}

// Runs the watcher's loop on a thread of its own, as the controller does.
class LoopThread {
 public:
  LoopThread(FSEventWatcher& watcher, WatcherHost& host) {
    // Announced on the caller's thread, before the new one exists. So isWatching() is true as soon
    // as this constructor returns, and a stop that comes before the thread runs is not lost.
    watcher.willStartLoop();
    thread_ = std::thread([&watcher, &host] { watcher.runLoop(host); });
  }
  // Joins but does not stop the loop. The watcher has to be stopped, or the loop have ended by
  // itself, before this runs, or the join waits on.
  ~LoopThread() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

// Looks for a whole line and gives the first position, or -1 when there is none; used to check the
// order of log lines.
int indexOf(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
}

TEST(WatcherLoop, RunsTheShippedLoggerAndFiltersItsOutput) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  EXPECT_FALSE(watcher.isWatching());
  // Declared after the watcher and the host, so that it is destroyed, and its thread joined,
  // before either of them.
  LoopThread loop(watcher, host);
  EXPECT_TRUE(watcher.isWatching());
  ScriptedLogger& logger = host.logger(0);
  // "/elsewhere/b" is outside the list, and "/w/sub/c" is in a subfolder while the flag for /w is
  // false. "/w/d" has no line end yet: it is held back and joined with the "e" of the next chunk
  // to give "/w/de".
  logger.feed("/w/a\n/elsewhere/b\n/w/sub/c\n/w/d");
  logger.feed("e\n");
  ASSERT_TRUE(waitFor([&] { return host.queued().size() == 2; }));
  EXPECT_EQ(host.queued(), (std::vector<std::string>{"/w/a", "/w/de"}));
  EXPECT_EQ(logger.launchedPath(), host.shippedLogger());
  EXPECT_TRUE(logger.launchedArguments().empty());
  EXPECT_EQ(logger.launchedOutput(), ChildOutput::mergedPipe);

  watcher.stopWatching();
  loop.join();
  EXPECT_FALSE(watcher.isWatching());
  EXPECT_EQ(logger.signals(), std::vector<int>{SIGTERM});
  auto lines = host.tp.log.lines();
  int attempt = indexOf(lines, "attempting to terminate gfslogger");
  // 143 is 128 + 15, the status of a process ended by SIGTERM. It can be logged only after the
  // attempt that sent the signal.
  int status = indexOf(lines, "termination status = 143");
  ASSERT_GE(attempt, 0);
  EXPECT_GT(status, attempt);
  EXPECT_EQ(host.runs(), 1) << "no restart after a stop";
}

// Every line of the logger's own words reaches the host; what it acts on (an overflow) and the
// sign of watching are no diagnostics: neither logged as one nor given as the logger's reason.
TEST(WatcherLoop, TheLoggersSignsGoToTheHostItsOtherWordsToTheLogAndTheReason) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  const std::string overflow = "gfslogger: the kernel's event queue overflowed: changed files were not reported";
  const std::string why = "gfslogger: no file system could be watched";
  host.actsOn = [&](std::string_view line) { return line == overflow; };
  LoopThread loop(watcher, host);
  // Four lines in one chunk: the sign of watching, a line the host acts on, a path, and a
  // diagnostic. Each must be sorted on its own.
  host.logger(0).feed("gfslogger: watching\n" + overflow + "\n/w/a\n" + why + "\n");
  ASSERT_TRUE(host.logger(0).waitForReads(1));
  host.logger(0).exitWith(3);
  ASSERT_TRUE(waitFor([&] { return host.tp.log.contains("termination status = 3"); }));
  // Status 3 does not end the loop, which goes on to another logger, so it needs a stop before the
  // join.
  watcher.stopWatching();
  loop.join();
  EXPECT_EQ(host.said(), (std::vector<std::string>{"gfslogger: watching", overflow, why}));
  EXPECT_EQ(host.queued(), std::vector<std::string>{"/w/a"});
  // count() compares whole lines, so the status line below, which contains the same words, does
  // not raise this to two.
  EXPECT_EQ(host.tp.log.count(why), 1);
  EXPECT_EQ(host.tp.log.count("termination status = 3 (" + why + ")"), 1);
  EXPECT_FALSE(host.tp.log.contains("gfslogger: watching"));
  EXPECT_FALSE(host.tp.log.contains("overflowed"));
}

TEST(WatcherLoop, ALoggerThatEndsIsStartedAgainWithTheSameWatchList) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  // Subfolders are on, without which "/w/x/1" and "/w/x/2" would both be dropped.
  host.setList({{"/w", true}});
  LoopThread loop(watcher, host);
  host.logger(0).feed("/w/x/1\n");
  ASSERT_TRUE(host.logger(0).waitForReads(1));
  host.logger(0).exitWith(0);
  // logger(1) waits until the second run exists, so the chunk goes to the restarted logger.
  host.logger(1).feed("/w/x/2\n");
  ASSERT_TRUE(waitFor([&] { return host.queued().size() == 2; }));
  EXPECT_EQ(host.queued(), (std::vector<std::string>{"/w/x/1", "/w/x/2"}));
  EXPECT_EQ(host.tp.log.count("termination status = 0"), 1);
  EXPECT_FALSE(host.tp.log.contains("ended at once")) << "a run that lasted is restarted at once";
  watcher.stopWatching();
}

TEST(WatcherLoop, ARefillWhileWatchingIsSeenByTheNextChunk) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  host.setList({{"/one", false}});
  LoopThread loop(watcher, host);
  ScriptedLogger& logger = host.logger(0);
  logger.feed("/two/a\n");
  // Makes sure the first chunk was judged by the old list. If the list were replaced too early,
  // "/two/a" would be let through as well.
  ASSERT_TRUE(logger.waitForReads(1));
  host.setList({{"/two", false}});
  logger.feed("/two/b\n");
  ASSERT_TRUE(waitFor([&] { return !host.queued().empty(); }));
  EXPECT_EQ(host.queued(), std::vector<std::string>{"/two/b"});
  watcher.stopWatching();
}

TEST(WatcherLoop, LoggersThatEndAtOnceAreSpacedByGrowingPauses) {
  WatcherOptions options = fastOptions();
  options.quickRun = 1h;
  FSEventWatcher watcher(options);
  Host host(watcher);
  // The first start fails, the next four runs end at once, the sixth keeps running.
  host.script = [](int index, ScriptedLogger& logger) {
    if (index == 0) {
      logger.launchFails = true;
    } else if (index < 5) {
      logger.exitWith(0);
    }
  };
  LoopThread loop(watcher, host);
  host.logger(5);
  watcher.stopWatching();
  loop.join();
  auto lines = host.tp.log.lines();
  std::vector<std::string> pauses;
  for (const auto& line : lines) {
    if (line.find("ended at once") != std::string::npos) pauses.push_back(line);
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{
                        "gfslogger ended at once; starting it again in 1 ms",
                        "gfslogger ended at once; starting it again in 2 ms",
                        "gfslogger ended at once; starting it again in 4 ms",
                        "gfslogger ended at once; starting it again in 4 ms",
                        "gfslogger ended at once; starting it again in 4 ms",
                    }));
  int failed = indexOf(lines, "gfslogger could not be started: " + host.shippedLogger());
  ASSERT_GE(failed, 0);
  EXPECT_EQ(lines.at(static_cast<size_t>(failed) + 1), "launch path not accessible");
  EXPECT_EQ(host.tp.log.count("termination status = 0"), 4);
}

TEST(WatcherLoop, AStopDuringAPauseEndsTheLoopAtOnce) {
  WatcherOptions options = fastOptions();
  options.quickRun = 1h;
  // The join below can only return in reasonable time if the stop wakes the loop from this pause
  // of an hour.
  options.firstPause = 1h;
  FSEventWatcher watcher(options);
  Host host(watcher);
  host.script = [](int, ScriptedLogger& logger) { logger.exitWith(0); };
  LoopThread loop(watcher, host);
  ASSERT_TRUE(waitFor([&] { return host.tp.log.contains("ended at once"); }));
  watcher.stopWatching();
  loop.join();
  EXPECT_EQ(host.runs(), 1);
}

TEST(WatcherLoop, AStopBeforeTheThreadRunsStartsNoLogger) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  watcher.willStartLoop();
  watcher.stopWatching();
  // Runs on the test's own thread: the start was already called off, so the loop has to return
  // without creating a process. If it did not, the test would hang here.
  watcher.runLoop(host);
  EXPECT_EQ(host.runs(), 0);
  EXPECT_FALSE(watcher.isWatching());
}

TEST(WatcherLoop, AStopWhileTheLoggerStartsEndsThatLogger) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  host.script = [&watcher](int, ScriptedLogger& logger) { logger.onLaunch = [&watcher] { watcher.stopWatching(); }; };
  LoopThread loop(watcher, host);
  loop.join();
  EXPECT_EQ(host.runs(), 1);
  EXPECT_EQ(host.logger(0).signals(), std::vector<int>{SIGTERM});
}

TEST(WatcherLoop, ARestartRightAfterAStopLeavesOneLoop) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  host.script = [](int index, ScriptedLogger& logger) {
    // After the stop, the first loop gets the end of output and then waits in waitUntilExit(), so
    // the second start overlaps with it for certain.
    if (index == 0) logger.releaseExit(false);  // the first logger is slow to end
  };
  LoopThread first(watcher, host);
  ScriptedLogger& old = host.logger(0);
  watcher.stopWatching();
  LoopThread second(watcher, host);
  ScriptedLogger& current = host.logger(1);
  // Watching already means the second loop here, although the first has not finished.
  EXPECT_TRUE(watcher.isWatching());
  old.releaseExit(true);
  first.join();
  EXPECT_EQ(host.runs(), 2) << "the stopped loop must not start another logger";

  // The first loop has returned by now. Its ending must neither mark the watcher as stopped nor
  // touch the second loop's logger, so a path fed to that logger still has to be queued.
  current.feed("/w/still-watched\n");
  ASSERT_TRUE(waitFor([&] { return host.queued().size() == 1; }));
  EXPECT_TRUE(watcher.isWatching());
  watcher.stopWatching();
  second.join();
  EXPECT_EQ(host.runs(), 2);
}

TEST(WatcherLoop, TwoLoopsStartedBeforeEitherRunsGiveOneLogger) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  // Both starts are announced before either thread exists, so the two loops meet in whatever order
  // the threads happen to run. One has to give way without launching anything.
  watcher.willStartLoop();
  watcher.willStartLoop();
  std::thread first([&] { watcher.runLoop(host); });
  std::thread second([&] { watcher.runLoop(host); });
  // Waits until a logger has been created, so that the stop reaches a loop that is really running.
  host.logger(0);
  watcher.stopWatching();
  first.join();
  second.join();
  EXPECT_EQ(host.runs(), 1);
}

TEST(WatcherLoop, AStartWhileALoopRunsEndsTheOlderLoop) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  LoopThread first(watcher, host);
  ScriptedLogger& old = host.logger(0);
  LoopThread second(watcher, host);
  // There was no stopWatching() so far: the second start alone has to end the older loop and its
  // logger, or this join would not return.
  first.join();
  EXPECT_EQ(old.signals(), std::vector<int>{SIGTERM});
  host.logger(1).feed("/w/new\n");
  ASSERT_TRUE(waitFor([&] { return host.queued().size() == 1; }));
  watcher.stopWatching();
  second.join();
  EXPECT_EQ(host.runs(), 2);
}

// ---- privilege repair (status 1)

// The installed logger as the agent finds it.
enum class Installed { rootsAlone, withRights, othersCanWriteFolder, aLink, missing };

// One row is one state of the installed logger together with the answers of the outside world
// (authorisation, relaunch), followed by all that the repair may leave behind.
struct RepairCase {
  const char* name;
  Installed installed;
  bool authorised;
  bool relaunchWorks;
  bool helperRun;  // the one privileged step: the helper, with no argument
  bool relaunched;
  // How often the agent asked to be terminated: once when its relaunch worked, otherwise not at
  // all.
  int terminations;
  std::string notified;  // with LOGGER, SHIPPED and HELPER for the paths
  // The reason handed to notWatchingBecause(); empty here, or in `notified`, means that no such
  // call is expected.
  std::string reason;
  std::string lastLine;
};

std::string withPaths(std::string text, const std::string& logger, const std::string& shipped,
                      const std::string& helper) {
  for (auto [word, path] :
       {std::pair<std::string, std::string>{"LOGGER", logger}, {"SHIPPED", shipped}, {"HELPER", helper}}) {
    if (auto at = text.find(word); at != std::string::npos) text.replace(at, word.size(), path);
  }
  return text;
}

TEST(WatcherRepair, StatusOneRunsTheHelperForTheInstalledLoggerOnlyAndStaysInTheTrayWhenRefused) {
  PEMBRIX_NEEDS_ROOT("a folder only root can change");
  const std::string relaunched = "attempting to terminate gfslogger";
  const std::string refusedText = "6 refused; run pkexec HELPER", refusedTip = "to repair: pkexec HELPER";
  const std::string buildTree = "6 SHIPPED is not the installed logger",
                    buildTip = "to repair: sudo make install-logger";
  const std::string buildLine =
      "gfslogger SHIPPED lacks its rights; only LOGGER can be given them: sudo make install-logger";
  const RepairCase cases[] = {
      {"refused", Installed::rootsAlone, false, true, true, false, 0, refusedText, refusedTip,
       "Authentication failed. Sorry!"},
      {"authorised, relaunched", Installed::rootsAlone, true, true, true, true, 1, "", "", relaunched},
      {"authorised, relaunch fails", Installed::rootsAlone, true, false, true, true, 0, "", "",
       "The agent could not be started again from /proc/self/exe; watching stays stopped"},
      {"has its rights already", Installed::withRights, true, true, false, false, 0,
       "6 LOGGER has its rights and cannot watch", "LOGGER has its rights and cannot watch",
       "gfslogger LOGGER has its rights and still cannot watch; watching stays stopped"},
      // The shipped logger (a build tree) is run and never given rights.
      {"nothing installed", Installed::missing, true, true, false, false, 0, buildTree, buildTip, buildLine},
      {"others can swap the installed one", Installed::othersCanWriteFolder, true, true, false, false, 0, buildTree,
       buildTip, buildLine},
      {"a link at the installed path", Installed::aLink, true, true, false, false, 0, buildTree, buildTip, buildLine},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    ASSERT_EQ(chmod(install.path().c_str(), 0755), 0);
    const std::string installFolder = install.path() + "/libexec";
    ASSERT_TRUE(createDirectory(installFolder, 0755));
    FSEventWatcher watcher(fastOptions(installFolder));
    Host host(watcher);
    const std::string logger = watcher.installedLogger();
    if (c.installed == Installed::aLink) {
      install.write("elsewhere", "#!/bin/sh\n");
      ASSERT_EQ(symlink((install.path() + "/elsewhere").c_str(), logger.c_str()), 0);
    } else if (c.installed != Installed::missing) {
      install.write("libexec/gfslogger", "#!/bin/sh\n");
      ASSERT_EQ(chmod(logger.c_str(), c.installed == Installed::withRights ? 04755 : 0755), 0);
    }
    if (c.installed == Installed::othersCanWriteFolder) ASSERT_EQ(chmod(installFolder.c_str(), 0777), 0);
    host.tp.authorizer.allow = c.authorised;
    host.spawnWorks = c.relaunchWorks;
    host.script = [](int index, ScriptedLogger& logger) {
      if (index == 0) logger.exitWith(1);
    };
    LoopThread loop(watcher, host);
    loop.join();

    const bool usesInstalled = c.installed == Installed::rootsAlone || c.installed == Installed::withRights;
    EXPECT_EQ(host.logger(0).launchedPath(), usesInstalled ? logger : host.shippedLogger());
    EXPECT_EQ(host.runs(), 1);
    EXPECT_EQ(host.stops(), 1);
    EXPECT_FALSE(watcher.isWatching());
    const auto paths = [&](const std::string& text) {
      return withPaths(text, logger, host.shippedLogger(), watcher.repairHelper());
    };
    EXPECT_EQ(host.notified(),
              c.notified.empty() ? std::vector<std::string>{} : std::vector<std::string>{paths(c.notified)})
        << "one notification that names the fix";
    EXPECT_EQ(host.reasons(),
              c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{paths(c.reason)});
    EXPECT_EQ(host.tp.authorizer.steps, c.helperRun ? std::vector<std::vector<std::string>>{{watcher.repairHelper()}}
                                                    : std::vector<std::vector<std::string>>{});
    EXPECT_EQ(host.spawned(),
              c.relaunched ? std::vector<std::string>{"/proc/self/exe --relaunched"} : std::vector<std::string>{});
    EXPECT_EQ(host.tp.app.terminationRequests, c.terminations) << "a refusal keeps the agent in the tray";
    EXPECT_EQ(host.tp.log.lines().back(), paths(c.lastLine));
    auto lines = host.tp.log.lines();
    EXPECT_LT(indexOf(lines, "termination status = 1"), indexOf(lines, "attempting to terminate gfslogger"))
        << "the status is logged before the repair stops watching";
  }
}

TEST(WatcherRepair, StatusOneAfterAStopRepairsNothing) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  // Holds back the exit status, so that the stop is certain to come before the loop learns of
  // status 1.
  host.script = [](int, ScriptedLogger& logger) { logger.releaseExit(false); };
  LoopThread loop(watcher, host);
  ScriptedLogger& logger = host.logger(0);
  logger.exitWith(1);
  // The logger has already ended with 1, so the signal does not change its status. The loop really
  // receives 1 after the stop and must still not start a repair.
  watcher.stopWatching();
  logger.releaseExit(true);
  loop.join();
  EXPECT_TRUE(host.notified().empty());
  EXPECT_TRUE(host.tp.authorizer.steps.empty());
  EXPECT_EQ(host.tp.app.terminationRequests, 0);
}

// The user-interface thread runs `earlier` (once) before the work the loop posts to it.
class UiWithEarlierWork final : public UiThread {
 public:
  void post(std::function<void()> work) override { work(); }
  void postAndWait(std::function<void()> work) override {
    // exchange() empties the hook before calling it, so it runs once even if it leads to another
    // post.
    if (auto first = std::exchange(earlier, nullptr)) first();
    work();
  }
  std::function<void()> earlier;
};

TEST(WatcherRepair, ARestartBeforeTheRepairsStopLeavesTheNewLoopWatching) {
  FSEventWatcher watcher(fastOptions());
  Host host(watcher);
  UiWithEarlierWork ui;
  host.useUi(ui);
  host.tp.authorizer.allow = true;
  host.script = [](int index, ScriptedLogger& logger) {
    if (index == 0) logger.exitWith(1);
  };
  // Empty until the hook runs, as a LoopThread starts its loop on construction. Declared after the
  // watcher and host, so it is joined before they go.
  std::optional<LoopThread> restarted;
  // Plays a stop and a new start that were waiting on the user-interface thread ahead of the
  // repair's own work. When that work runs, its loop is no longer the current one.
  ui.earlier = [&] {
    watcher.stopWatching();
    restarted.emplace(watcher, host);
  };
  LoopThread old(watcher, host);
  old.join();
  // If the hook never ran, `restarted` is empty and the checks below would prove nothing.
  ASSERT_TRUE(restarted) << "the old loop never asked the UI thread";

  // A stop at this point would hit the new loop, so the repair has to notice that its loop has
  // been replaced and leave everything alone: no stop, no notification, no authorisation, no
  // termination.
  EXPECT_EQ(host.stops(), 0) << "the old loop's repair stopped the new loop";
  EXPECT_TRUE(watcher.isWatching());
  EXPECT_TRUE(host.notified().empty());
  EXPECT_TRUE(host.tp.authorizer.steps.empty());
  EXPECT_EQ(host.tp.app.terminationRequests, 0);
  // Run 1 belongs to the new loop; a queued path shows that it still reads its logger and not
  // merely that the flag is set.
  host.logger(1).feed("/w/after-the-restart\n");
  EXPECT_TRUE(waitFor([&] { return host.queued() == std::vector<std::string>{"/w/after-the-restart"}; }));
  watcher.stopWatching();
  restarted->join();
  EXPECT_EQ(host.runs(), 2);
}

TEST(FileChecks, OnlyRootCanChangeFolder) {
  PEMBRIX_NEEDS_ROOT("root-owned folders");
  TempDir dir;
  std::string folder = dir.path() + "/a";
  ASSERT_TRUE(createDirectory(folder, 0755));
  // The parent's mode matters as well, so it is set explicitly: the checks on `folder` should turn
  // on the folder's own mode and owner.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  EXPECT_TRUE(onlyRootCanChangeFolder(folder)) << "below the sticky /tmp";
  ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
  EXPECT_FALSE(onlyRootCanChangeFolder(folder)) << "group-writable";
  // In a sticky folder others may add entries but cannot remove or rename those that belong to
  // root, so write permission for all is accepted here.
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  EXPECT_TRUE(onlyRootCanChangeFolder(folder)) << "sticky, like /tmp";
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  // The mode is back to the one accepted at first, so the refusal below comes from the owner
  // alone: an owner can change the mode whenever they like.
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(onlyRootCanChangeFolder(folder)) << "another owner";
  ASSERT_EQ(symlink(folder.c_str(), (dir.path() + "/link").c_str()), 0);
  // The target still belongs to the other user, and the answer is the target's.
  EXPECT_FALSE(onlyRootCanChangeFolder(dir.path() + "/link")) << "a link is followed";
  // Without the sticky bit anyone can now write to the parent, and "/b" was never created.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_FALSE(onlyRootCanChangeFolder(dir.path() + "/b")) << "missing";
}

}  // namespace
}  // namespace pembrix
