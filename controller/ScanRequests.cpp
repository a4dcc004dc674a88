// SPDX-License-Identifier: GPL-2.0-or-later
#include "controller/ScanRequests.h"

#include "platform/Files.h"
#include "platform/FolderWalk.h"
#include "platform/Log.h"
#include "platform/Mounts.h"
#include "scanner/ExclusionPatterns.h"
#include "text/ScanLogLine.h"
#include "watcher/EventFilter.h"

#include <algorithm>
#include <utility>

namespace pembrix {

ScanRequests::ScanRequests(ScanRequestsHost& host) : host_(host) {
  walker_ = std::thread([this] { walkLoop(); });
}

ScanRequests::~ScanRequests() {
  {
    MutexLock lock(requestsLock_);
    stopping_ = true;
  }
  walkWanted_.broadcast();
  walker_.join();
}

std::uint32_t ScanRequests::scanPaths(std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer) {
  std::uint32_t id;
  {
    MutexLock lock(requestsLock_);
    id = ++lastId_;
    if (id == 0) id = ++lastId_;
    Request& request = requests_[id];
    request.observer = std::move(observer);
    request.given = std::move(paths);
    walks_.push_back(id);
    tellProgressLocked();
  }
  walkWanted_.signal();
  return id;
}

void ScanRequests::walkLoop() {
  for (;;) {
    std::uint32_t id;
    {
      MutexLock lock(requestsLock_);
      walkWanted_.wait(lock, [this]() PEMBRIX_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !walks_.empty(); });
      if (stopping_) return;
      id = walks_.front();
      walks_.pop_front();
    }
    walkRequest(id);
  }
}

namespace {

// Collects the files of one folder walk, in chunks.
class RequestWalk final : public FolderVisitor {
 public:
  RequestWalk(std::function<bool()> stopped, std::function<void(std::vector<std::string>&, std::vector<bool>&)> flush,
              std::function<void(const std::string&)> excludedEntry, const ExclusionPatterns* exclusions,
              std::function<bool(const std::string&)> reportOnly)
      : stopped_(std::move(stopped)),
        flush_(std::move(flush)),
        excludedEntry_(std::move(excludedEntry)),
        exclusions_(exclusions),
        reportOnly_(std::move(reportOnly)) {}

  bool enterFolder(const std::string& path, const FileStamp&, int) override {
    if (stopped_()) return false;
    // An excluded folder is one path not scanned, with its line; nothing below it is looked at.
    if (exclusions_ && exclusions_->excludes(path)) {
      excludedEntry_(path);
      return false;
    }
    return true;
  }
  void regularFile(const std::string& path, const FileStamp&, int) override {
    if (stopped_()) return;
    if (exclusions_ && exclusions_->excludes(path)) {
      excludedEntry_(path);
      return;
    }
    files_.push_back(path);
    only_.push_back(reportOnly_(path));
    if (files_.size() >= ScanRequests::kChunk) finish();
  }
  void finish() {
    if (!files_.empty()) flush_(files_, only_);
    files_.clear();
    only_.clear();
  }

 private:
  std::function<bool()> stopped_;
  std::function<void(std::vector<std::string>&, std::vector<bool>&)> flush_;
  std::function<void(const std::string&)> excludedEntry_;
  const ExclusionPatterns* exclusions_;
  std::function<bool(const std::string&)> reportOnly_;
  std::vector<std::string> files_;
  std::vector<bool> only_;
};

}  // namespace

void ScanRequests::walkRequest(std::uint32_t id) {
  auto exclusions = host_.exclusions();
  const std::string quarantine = host_.quarantineFolder();
  std::unique_ptr<TrashTest> trash = host_.makeTrashTest();
  if (trash) trash->refresh();
  // By the path as given and as it resolves: a request must never move a stored file again.
  auto storedAt = [&](const std::string& path) {
    return (!quarantine.empty() && pathLiesIn(path, quarantine)) || (trash && trash->isTrashedFileAtPath(path));
  };
  auto reportOnly = [&](const std::string& path) {
    if (storedAt(path)) return true;
    auto resolved = resolvedPath(path);
    return resolved && *resolved != path && storedAt(*resolved);
  };
  auto stopped = [this, id] {
    MutexLock lock(requestsLock_);
    return stopping_ || requests_.count(id) == 0;
  };
  for (;;) {
    std::string path;
    {
      MutexLock lock(requestsLock_);
      auto it = requests_.find(id);
      if (stopping_ || it == requests_.end()) return;  // aborted, or the agent ends
      Request& request = it->second;
      request.walking = false;
      if (request.nextGiven == request.given.size()) {
        request.walked = true;
        endIfDoneLocked(id);
        return;
      }
      path = request.given[request.nextGiven++];
      // Until its files are counted, an abort gives this path its own line.
      request.walking = true;
    }
    // No name on disk holds one, and every system call would see only the path before it.
    if (path.find('\0') != std::string::npos) {
      conclude(id, path, FileVerdict::notScanned, kNulWords);
      continue;
    }
    if (path.empty() || path[0] != '/') {
      conclude(id, path, FileVerdict::notScanned, kRelativeWords);
      continue;
    }
    if (exclusions && exclusions->excludes(path)) {
      conclude(id, path, FileVerdict::excluded, kExcludedWords);
      continue;
    }
    std::string error;
    switch (entryKindOf(path, &error)) {
      case EntryKind::missing: conclude(id, path, FileVerdict::notScanned, kMissingWords); break;
      case EntryKind::link: conclude(id, path, FileVerdict::notScanned, kLinkWords); break;
      case EntryKind::other: conclude(id, path, FileVerdict::notScanned, kOtherWords); break;
      case EntryKind::unreadable:
        conclude(id, path, FileVerdict::notScanned, "not scanned: cannot be looked at: " + error);
        break;
      case EntryKind::regularFile: {
        std::vector<std::string> files{path};
        std::vector<bool> only{reportOnly(path)};
        submit(id, files, only);
        break;
      }
      case EntryKind::folder: {
        RequestWalk walk(
            stopped, [&](std::vector<std::string>& files, std::vector<bool>& only) { submit(id, files, only); },
            [&](const std::string& excluded) { conclude(id, excluded, FileVerdict::excluded, kExcludedWords); },
            exclusions.get(), reportOnly);
        WalkOutcome outcome = walkFolder(path, WalkBounds{}, walk);
        walk.finish();
        if (!outcome.rootOpened) {
          conclude(id, path, FileVerdict::notScanned, "not scanned: the folder cannot be read");
        } else if (outcome.unreadableFolders > 0 || outcome.entryBoundHit || outcome.depthBoundHit) {
          // Files the walk could not reach have no path to give a line: the folder says so.
          std::string words = "not scanned whole: ";
          if (outcome.unreadableFolders > 0) {
            words += std::to_string(outcome.unreadableFolders) + " folder(s) below it cannot be read";
          } else if (outcome.entryBoundHit) {
            words += "more entries than a walk looks at";
          } else {
            words += "folders below it lie too deep";
          }
          conclude(id, path, FileVerdict::notScanned, words);
        }
        break;
      }
    }
  }
}

void ScanRequests::submit(std::uint32_t id, std::vector<std::string>& files, std::vector<bool>& reportOnly) {
  std::vector<std::string> toQueue;
  {
    MutexLock lock(requestsLock_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    Request& request = it->second;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!request.paths.insert(files[i]).second) continue;
      ++request.total;
      auto [entry, isNew] = pending_.try_emplace(files[i]);
      entry->second.requests.push_back(id);
      entry->second.reportOnly = entry->second.reportOnly || reportOnly[i];
      // A file another request already waits for gets the same result.
      if (isNew) toQueue.push_back(files[i]);
    }
    if (request.observer) request.observer->scanProgress(id, request.done, request.total);
    tellProgressLocked();
  }
  if (!toQueue.empty()) host_.queueReadyNow(toQueue);
}

void ScanRequests::conclude(std::uint32_t id, const std::string& path, FileVerdict verdict, const std::string& words) {
  MutexLock lock(requestsLock_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  if (!it->second.paths.insert(path).second) return;
  ++it->second.total;
  std::string line = scanLogLine(scanLogStamp(), path, words);
  host_.log().printLine(line,
                        {verdict == FileVerdict::notScanned ? LineKind::notScanned : LineKind::agent, path, words, {}});
  line.pop_back();
  countLocked(id, path, verdict, line);
  endIfDoneLocked(id);
}

void ScanRequests::countLocked(std::uint32_t id, const std::string& path, FileVerdict verdict,
                               const std::string& line) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  Request& request = it->second;
  ++request.done;
  switch (verdict) {
    case FileVerdict::clean: ++request.counts.clean; break;
    case FileVerdict::infected: ++request.counts.infected; break;
    case FileVerdict::excluded:
      ++request.counts.excluded;
      ++request.counts.notScanned;
      break;
    case FileVerdict::notScanned: ++request.counts.notScanned; break;
  }
  if (request.observer) {
    request.observer->scanResult(id, path, line);
    request.observer->scanProgress(id, request.done, request.total);
  }
  tellProgressLocked();
}

void ScanRequests::endIfDoneLocked(std::uint32_t id) {
  auto it = requests_.find(id);
  if (it == requests_.end()) return;
  Request& request = it->second;
  if (!request.walked || request.done < request.total) return;
  const RequestCounts& counts = request.counts;
  if (request.observer) request.observer->scanEnded(id, counts.clean, counts.infected, counts.notScanned);
  if (!request.observer || !request.observer->tellsItsOwnEnd()) host_.requestEnded(counts);
  requests_.erase(it);
  tellProgressLocked();
}

void ScanRequests::resultLocked(const std::string& path, FileVerdict verdict, const std::string& line) {
  auto it = pending_.find(path);
  if (it == pending_.end() || !it->second.takenHere()) return;
  std::vector<std::uint32_t> ids = std::move(it->second.requests);
  pending_.erase(it);
  for (std::uint32_t id : ids) {
    countLocked(id, path, verdict, line);
    endIfDoneLocked(id);
  }
}

void ScanRequests::taken(const std::vector<std::string>& paths) {
  MutexLock lock(requestsLock_);
  if (pending_.empty()) return;
  for (const auto& path : paths) {
    if (auto it = pending_.find(path); it != pending_.end() && !it->second.takenHere()) {
      it->second.takenBy.push_back(std::this_thread::get_id());
    }
  }
}

void ScanRequests::fileAnswered(const std::string& path, FileVerdict verdict, const std::string& line) {
  MutexLock lock(requestsLock_);
  resultLocked(path, verdict, line);
}

void ScanRequests::answered(const std::vector<std::string>& paths) {
  MutexLock lock(requestsLock_);
  if (pending_.empty()) return;
  std::string stamp;
  for (const auto& path : paths) {
    auto it = pending_.find(path);
    if (it == pending_.end() || !it->second.takenHere()) continue;
    // The batch is over and wrote nothing for this file of a request: the log says so.
    if (stamp.empty()) stamp = scanLogStamp();
    std::string line = scanLogLine(stamp, path, kNoResultWords);
    host_.log().printLine(line, {LineKind::notScanned, path, kNoResultWords, {}});
    line.pop_back();
    resultLocked(path, FileVerdict::notScanned, line);
  }
}

bool ScanRequests::keepInPlace(const std::string& path) {
  MutexLock lock(requestsLock_);
  auto it = pending_.find(path);
  return it != pending_.end() && it->second.reportOnly;
}

std::unordered_set<std::string> ScanRequests::abortAll() {
  MutexLock lock(requestsLock_);
  std::unordered_set<std::string> told;
  if (requests_.empty()) return told;
  std::string stamp = scanLogStamp();
  auto abortLine = [&](const std::string& path) {
    std::string line = scanLogLine(stamp, path, kAbortedWords);
    host_.log().printLine(line, {LineKind::notScanned, path, kAbortedWords, {}});
    line.pop_back();
    return line;
  };
  for (auto& [path, entry] : pending_) {
    std::string line = abortLine(path);
    for (std::uint32_t id : entry.requests) countLocked(id, path, FileVerdict::notScanned, line);
    told.insert(path);
  }
  pending_.clear();
  std::vector<std::uint32_t> ids;
  for (auto& [id, request] : requests_) {
    ids.push_back(id);
    // The given paths the walk has not reached, and the folder it was in, have their lines too.
    size_t from = request.walking && request.nextGiven > 0 ? request.nextGiven - 1 : request.nextGiven;
    for (size_t i = from; i < request.given.size(); ++i) {
      const std::string& path = request.given[i];
      if (!request.paths.insert(path).second) continue;
      ++request.total;
      countLocked(id, path, FileVerdict::notScanned, abortLine(path));
    }
    request.counts.aborted = true;
    request.walked = true;
    request.done = request.total;
  }
  walks_.clear();
  for (std::uint32_t id : ids) endIfDoneLocked(id);
  return told;
}

void ScanRequests::tellProgressLocked() {
  Progress sum;
  for (const auto& [id, request] : requests_) {
    sum.done += request.done;
    sum.total += request.total;
  }
  host_.requestsChanged(!requests_.empty(), sum.done, sum.total);
}

std::optional<ScanRequests::Progress> ScanRequests::progress() {
  MutexLock lock(requestsLock_);
  if (requests_.empty()) return std::nullopt;
  Progress progress;
  for (const auto& [id, request] : requests_) {
    progress.done += request.done;
    progress.total += request.total;
  }
  return progress;
}

}  // namespace pembrix
