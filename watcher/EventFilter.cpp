// SPDX-License-Identifier: GPL-2.0-or-later
#include "watcher/EventFilter.h"

#include "gfslogger/LineCodec.h"
#include "platform/Mounts.h"

namespace pembrix {
namespace {

constexpr std::string_view kResourceFork = "/..namedfork/rsrc";

// The path with its last component removed, trailing slashes ignored.
std::string_view parentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

EventFilter::EventFilter(TrashTest& trash) : trash_(trash) {}

void EventFilter::use(const std::shared_ptr<const WatchList>& list) {
  // list_ keeps the snapshot alive, so an equal pointer means the same list and never a new one at
  // a reused address.
  if (list == list_) return;
  list_ = list;
  folders_.clear();
  quarantineDir_.clear();
  if (!list) return;
  folders_.reserve(list->watchedFolderList.size());
  for (const auto& folder : list->watchedFolderList) {
    // A folder without an entry in checkSubDirs is watched without its subfolders.
    auto flag = list->checkSubDirs.find(folder);
    folders_.push_back({folder, flag != list->checkSubDirs.end() && flag->second});
  }
  quarantineDir_ = list->quarantineDir;
}

bool EventFilter::takes(std::string_view path) const {
  if (!quarantineDir_.empty() && pathLiesIn(path, quarantineDir_)) return false;
  if (path.ends_with(kResourceFork)) return false;
  for (const Folder& folder : folders_) {
    if (!pathLiesIn(path, folder.path)) continue;
    if (folder.subdirs) {
      // Goes on instead of refusing: a later entry without subfolders may name the file's own
      // folder, and it takes the file without the Trash test.
      if (trash_.isTrashedFileAtPath(path)) continue;
      return true;
    }
    if (parentOf(path) == folder.path) return true;
  }
  return false;
}

bool EventFilter::takesBelow(std::string_view folder) const {
  if (!quarantineDir_.empty() && pathLiesIn(folder, quarantineDir_)) return false;
  for (const Folder& watched : folders_) {
    if (!pathLiesIn(folder, watched.path)) continue;
    // The watched folder itself, with or without a trailing slash, counts even when its subfolders
    // are not watched, since files directly in it are.
    if (folder.size() == watched.path.size() || folder == watched.path + "/") return true;
    if (watched.subdirs && !trash_.isTrashedFileAtPath(folder)) return true;
  }
  return false;
}

void EventFilter::handleLine(std::string_view line, PathSink& sink) {
  if (line.empty()) return;
  auto hand = [&](const std::string& path) {
    if (!takes(path)) return;
    if (path.size() > 1 && path.back() == '/') {
      sink.folder(path);
    } else {
      sink.take(path);
    }
  };
  if (line.front() == '/') {
    hand(std::string(line));
    return;
  }
  if (auto folder = decodeTooLongLine(line)) {
    if (takesBelow(*folder)) sink.tooLong(*folder);
    return;
  }
  // Anything else is a diagnostic, unless it is a path that holds a line feed.
  if (!line.starts_with("NL:")) {
    sink.diagnostic(std::string(line));
    return;
  }
  auto path = decodeLoggerLine(line);
  if (path) hand(*path);
}

void EventFilter::handleSplitLine(const SplitLine& line, PathSink& sink) {
  if (!line.cut) {
    handleLine(line.text, sink);
    return;
  }
  // Far beyond any path the kernel hands out (PATH_MAX, doubled by the "NL:" escapes): no path
  // is taken from it, and the log says what came.
  sink.diagnostic("gfslogger wrote a line too long to be a path: " + withCutMark(line.text, lines_.bound()));
}

void EventFilter::taskDataAvailable(std::string_view chunk, const std::shared_ptr<const WatchList>& list,
                                    PathSink& sink) {
  if (chunk.empty()) return;
  use(list);
  trash_.refresh();
  lines_.feed(chunk, [&](const SplitLine& line) { handleSplitLine(line, sink); });
}

void EventFilter::endOfOutput(const std::shared_ptr<const WatchList>& list, PathSink& sink) {
  if (lines_.holdsTail()) {
    use(list);
    trash_.refresh();
  }
  lines_.finish([&](const SplitLine& line) { handleSplitLine(line, sink); });
}

}  // namespace pembrix
