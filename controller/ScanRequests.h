// SPDX-License-Identifier: GPL-2.0-or-later
// Scans on demand: any files and folders a user asks for, through the same queue and workers as
// the watched files, each file with exactly one result counted once.
//
// Threads: scanPaths from any thread (the bus method on the user-interface thread, a timer of
// the agent); the folder walks on a thread of this class's own; taken, fileAnswered, answered
// and keepInPlace from the workers; abortAll from the main thread. Lock: requestsLock_ alone; the
// observers (which only post) and the scan log are called under it, so that each request's
// results, progress and end are told in order; the queue is never called under it.
#pragma once

#include "platform/Scripting.h"
#include "platform/Threads.h"
#include "scanner/ScanHost.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <unordered_map>
#include <vector>

namespace pembrix {

class ExclusionPatterns;
class Log;
class TrashTest;

// How a request ended.
struct RequestCounts {
  std::uint32_t clean = 0, infected = 0, notScanned = 0;  // notScanned counts the excluded too
  std::uint32_t excluded = 0;
  bool aborted = false;
  std::uint32_t files() const { return clean + infected + notScanned; }
};

// What the requests need of the agent.
class ScanRequestsHost {
 public:
  virtual ~ScanRequestsHost() = default;
  virtual Log& log() = 0;
  // Hands files to the scan queue, past its stability wait. Walk thread.
  virtual void queueReadyNow(const std::vector<std::string>& paths) = 0;
  // The exclusion patterns in force, or none. Walk thread.
  virtual std::shared_ptr<const ExclusionPatterns> exclusions() = 0;
  // The quarantine folder as the preferences name it, whether or not they quarantine ("" none).
  virtual std::string quarantineFolder() = 0;
  virtual std::unique_ptr<TrashTest> makeTrashTest() = 0;
  // The running requests' files with a result and all found so far (for the tooltip), or
  // `running` false once none runs. Any thread, under the requests' lock: it must not call back.
  virtual void requestsChanged(bool running, std::uint32_t done, std::uint32_t total) {}
  // A request ended (for its summary notification); any thread, under the lock: post.
  virtual void requestEnded(const RequestCounts& counts) {}
};

class ScanRequests {
 public:
  // Words of the lines the requests write themselves.
  static constexpr const char* kAbortedWords = kAbortedByUserWords;
  static constexpr const char* kMissingWords = "not scanned: no such file or folder";
  static constexpr const char* kLinkWords = "not scanned: a symbolic link (links are not followed)";
  static constexpr const char* kOtherWords = "not scanned: not a regular file or folder";
  static constexpr const char* kRelativeWords = "not scanned: not an absolute path";
  static constexpr const char* kNulWords = "not scanned: a file name cannot hold a NUL byte";
  static constexpr const char* kNoResultWords = "not scanned: the scan gave no result";
  // Files handed to the queue at a time while a folder is walked.
  static constexpr std::size_t kChunk = 256;

  explicit ScanRequests(ScanRequestsHost& host);
  ~ScanRequests();
  ScanRequests(const ScanRequests&) = delete;
  ScanRequests& operator=(const ScanRequests&) = delete;

  // The one entry of a scan on demand, for the bus and the agent's own callers alike: scans
  // `paths` (absolute; folders walked without following links, with the exclusion patterns) and
  // tells `observer` each file's result line, the progress and the end. Answers the request's
  // number (never 0). Any thread; returns at once.
  std::uint32_t scanPaths(std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer)
      PEMBRIX_EXCLUDES(requestsLock_);

  // The workers' calls through their host.
  void taken(const std::vector<std::string>& paths) PEMBRIX_EXCLUDES(requestsLock_);
  void fileAnswered(const std::string& path, FileVerdict verdict, const std::string& line)
      PEMBRIX_EXCLUDES(requestsLock_);
  void answered(const std::vector<std::string>& paths) PEMBRIX_EXCLUDES(requestsLock_);
  bool keepInPlace(const std::string& path) PEMBRIX_EXCLUDES(requestsLock_);

  // Ends every running request: each path without a result gets its "aborted" line; answers the
  // queued files it told.
  std::unordered_set<std::string> abortAll() PEMBRIX_EXCLUDES(requestsLock_);

  // Files of the running requests with a result, and all found so far; none while none runs.
  struct Progress {
    std::uint32_t done = 0, total = 0;
  };
  std::optional<Progress> progress() PEMBRIX_EXCLUDES(requestsLock_);

 private:
  struct Request {
    std::shared_ptr<ScanRequestObserver> observer;
    std::vector<std::string> given;
    std::size_t nextGiven = 0;  // given paths the walk has begun
    bool walking = false;       // given[nextGiven - 1] is being looked at or walked
    bool walked = false;
    std::uint32_t total = 0, done = 0;
    RequestCounts counts;
    std::unordered_set<std::string> paths;  // each counted once
  };
  struct Pending {
    std::vector<std::uint32_t> requests;
    // The workers whose batch took it after it was asked for. A worker takes, answers and ends
    // its batch on its own thread, one batch at a time; only such a batch gives this path its
    // result, never one that took the same path before it was asked for and is still ending.
    std::vector<std::thread::id> takenBy;
    bool takenHere() const {
      return std::find(takenBy.begin(), takenBy.end(), std::this_thread::get_id()) != takenBy.end();
    }
    bool reportOnly = false;  // in the quarantine folder or a Trash
  };

  void walkLoop() PEMBRIX_EXCLUDES(requestsLock_);
  void walkRequest(std::uint32_t id) PEMBRIX_EXCLUDES(requestsLock_);
  // Files found by a walk: counted and queued unless already asked for by this request.
  void submit(std::uint32_t id, std::vector<std::string>& files, std::vector<bool>& reportOnly)
      PEMBRIX_EXCLUDES(requestsLock_);
  // A path that gets its line from the request itself, written to the scan log.
  void conclude(std::uint32_t id, const std::string& path, FileVerdict verdict, const std::string& words)
      PEMBRIX_EXCLUDES(requestsLock_);
  void countLocked(std::uint32_t id, const std::string& path, FileVerdict verdict, const std::string& line)
      PEMBRIX_REQUIRES(requestsLock_);
  void resultLocked(const std::string& path, FileVerdict verdict, const std::string& line)
      PEMBRIX_REQUIRES(requestsLock_);
  void endIfDoneLocked(std::uint32_t id) PEMBRIX_REQUIRES(requestsLock_);
  void tellProgressLocked() PEMBRIX_REQUIRES(requestsLock_);

  ScanRequestsHost& host_;
  Mutex requestsLock_;
  CondVar walkWanted_{requestsLock_};
  std::uint32_t lastId_ PEMBRIX_GUARDED_BY(requestsLock_) = 0;
  std::map<std::uint32_t, Request> requests_ PEMBRIX_GUARDED_BY(requestsLock_);
  std::deque<std::uint32_t> walks_ PEMBRIX_GUARDED_BY(requestsLock_);
  std::unordered_map<std::string, Pending> pending_ PEMBRIX_GUARDED_BY(requestsLock_);
  bool stopping_ PEMBRIX_GUARDED_BY(requestsLock_) = false;
  std::thread walker_;  // started and joined by the constructor and the destructor
};

}  // namespace pembrix
