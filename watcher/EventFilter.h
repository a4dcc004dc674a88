// SPDX-License-Identifier: GPL-2.0-or-later
// The event filter: turns chunks of gfslogger output into the paths the scan queue must see.
// Watcher thread only; one filter per watcher loop.
#pragma once

#include "text/LineSplitter.h"
#include "watcher/WatchList.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pembrix {

class TrashTest;

// Where accepted paths go (the scan queue's addStringToItemList).
class PathSink {
 public:
  virtual ~PathSink() = default;
  virtual void take(const std::string& path) = 0;
  // A changed file below `folder` whose path is too long to be opened by name.
  virtual void tooLong(const std::string& folder) {}
  // A folder moved into place (its line ends with "/"), which the watch list takes.
  virtual void folder(const std::string& path) { take(path); }
  // A line of the logger that is no path: its own words (diagnostics on its error stream).
  virtual void diagnostic(const std::string& line) {}
};

// The logger's sign, once its first marks are made, that every change reaches the agent from
// then on: a line of its own words that is no diagnostic.
inline constexpr std::string_view kLoggerWatchingLine = "gfslogger: watching";

// A path lies in `folder` when it equals it or lies below it by whole path components.
inline bool pathLiesIn(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

class EventFilter {
 public:
  explicit EventFilter(TrashTest& trash);

  // One chunk of output, as bytes. Lines end at "\n"; a line cut at the end of the chunk is kept
  // and completed by the next chunk. A line longer than any path the logger writes goes to the
  // sink's diagnostics, marked as cut. `list` is the watch list in force for this chunk.
  void taskDataAvailable(std::string_view chunk, const std::shared_ptr<const WatchList>& list, PathSink& sink);
  // The logger's output has ended: an unfinished last line is a line too.
  void endOfOutput(const std::shared_ptr<const WatchList>& list, PathSink& sink);

  // Whether the watch list takes `path` (a decoded logger line).
  bool takes(std::string_view path) const;
  // Whether files in `folder` or below it may be watched ones.
  bool takesBelow(std::string_view folder) const;
  // The watch list `takes` answers for (taskDataAvailable sets it per chunk).
  void useWatchList(const std::shared_ptr<const WatchList>& list) { use(list); }

 private:
  struct Folder {
    std::string path;
    bool subdirs;
  };
  void use(const std::shared_ptr<const WatchList>& list);
  void handleLine(std::string_view line, PathSink& sink);
  void handleSplitLine(const SplitLine& line, PathSink& sink);

  TrashTest& trash_;
  std::shared_ptr<const WatchList> list_;  // the snapshot `folders_` was made from
  std::vector<Folder> folders_;
  std::string quarantineDir_;
  LineSplitter lines_;
};

}  // namespace pembrix
