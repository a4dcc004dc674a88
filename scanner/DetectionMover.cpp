// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/DetectionMover.h"

#include "platform/Mounts.h"
#include "scanner/QuarantineIndex.h"
#include "scanner/TrashInfo.h"

#include <cstdint>
#include <cstdio>
#include <functional>

namespace pembrix {
namespace {

// The same names the client gave its moves: NAME, then NAME.001 to NAME.999.
constexpr int kMaxSuffix = 999;
// A file name's longest form (NAME_MAX); a Trash name leaves room for its record's ".trashinfo".
constexpr std::size_t kNameMax = 255;
constexpr std::size_t kTrashNameMax = kNameMax - sizeof(".trashinfo") + 1;
// An extension longer than this is part of the name, and may be cut.
constexpr std::size_t kLongestKeptExtension = 32;

std::string baseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string suffixText(int suffix) {
  if (suffix == 0) return "";
  char digits[8];
  std::snprintf(digits, sizeof digits, ".%03d", suffix);
  return digits;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Tries each free name in turn; `attempt` answers the outcome for one name.
MovedFile firstFreeName(const std::string& path, std::size_t limit,
                        const std::function<MoveResult(const std::string&, std::string*)>& attempt) {
  MovedFile outcome;
  std::string name = baseName(path);
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    std::string chosen = fittedName(name, suffixText(suffix), limit);
    std::string error;
    MoveResult result = attempt(chosen, &error);
    if (result == MoveResult::moved) {
      outcome.moved = true;
      return outcome;
    }
    if (result == MoveResult::failed || result == MoveResult::changed) {
      outcome.error = error;
      return outcome;
    }
  }
  outcome.error = "every name from " + fittedName(name, "", limit) + " to " +
                  fittedName(name, suffixText(kMaxSuffix), limit) + " is taken";
  return outcome;
}

// Records the move before it is made, and commits it after: a crash in between leaves an entry
// that finds the file where it was or in the folder.
class RecordedMove {
 public:
  RecordedMove(const MoveRecord& record, const MoveSource& source, const std::string& folder,
               QuarantineEntry::Place place)
      : index_(record.index) {
    if (!index_) return;
    QuarantineEntry entry;
    entry.place = place;
    entry.originalPath = source.path;
    entry.folder = folder;
    entry.signature = record.signature;
    // Taken before the move: a copy across file systems loses the time stamps.
    auto facts = factsOfSource(source, &error_);
    if (!facts) return;
    entry.facts = *facts;
    id_ = index_->recordPending(entry, &error_);
  }
  // Why the move must not be made: the file is not the one recorded, or cannot be recorded.
  bool refused() const { return index_ && id_.empty(); }
  const std::string& error() const { return error_; }
  void finish(MovedFile& outcome) {
    if (!index_ || id_.empty()) return;
    if (!outcome.moved) {
      index_->forget(id_);
      return;
    }
    std::string error;
    // Not committed: the pending entry finds the file at the next look.
    if (!index_->commit(id_, outcome.destination, &error)) outcome.error = error;
  }

 private:
  QuarantineIndex* index_;
  std::string id_, error_;
};

}  // namespace

std::string fittedName(const std::string& name, const std::string& suffix, std::size_t limit) {
  if (name.size() + suffix.size() <= limit) return name + suffix;
  std::string extension;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension) extension = name.substr(dot);
  const std::string mark = "~";
  std::size_t room = limit - std::min(limit, extension.size() + mark.size() + suffix.size());
  std::string stem = name.substr(0, name.size() - extension.size());
  std::size_t keep = std::min(room, stem.size());
  // Never inside a UTF-8 character: back up over continuation bytes.
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return stem.substr(0, keep) + mark + extension + suffix;
}

MovedFile moveIntoFolder(const MoveSource& source, const std::string& folder, const MoveRecord& record) {
  std::string into = withoutTrailingSlashes(folder);
  if (!createDirectories(into, 0700)) return {false, "", "cannot create " + into};
  HeldFolder held(into);
  if (!held.isOpen()) return {false, "", "cannot open " + into + " without following a link"};
  RecordedMove recorded(record, source, into, QuarantineEntry::Place::quarantine);
  if (recorded.refused()) return {false, "", recorded.error()};
  std::string destination, storedName;
  MovedFile outcome = firstFreeName(source.path, kNameMax, [&](const std::string& name, std::string* error) {
    destination = into + "/" + name;
    storedName = name;
    return moveWithoutReplacing(source, held, name, error);
  });
  if (outcome.moved) {
    outcome.destination = destination;
    // Never runnable from the quarantine, nor readable by others.
    setModeIn(held, storedName, 0600);
  }
  recorded.finish(outcome);
  return outcome;
}

MovedFile moveIntoTrash(const MoveSource& source, const std::string& filesFolder, TrashPlace place,
                        const MoveRecord& recordTo) {
  std::string files = withoutTrailingSlashes(filesFolder);
  std::string info = parentPath(files) + "/info";
  if (!createDirectories(files, 0700) || !createDirectories(info, 0700)) {
    return {false, "", "cannot create the Trash folders " + files + " and " + info};
  }
  HeldFolder heldFiles(files), heldInfo(info);
  if (!heldFiles.isOpen() || !heldInfo.isOpen()) {
    return {false, "", "cannot open the Trash folders " + files + " and " + info + " without following a link"};
  }
  if (place == TrashPlace::onTheSourcesFileSystem) {
    const std::uint64_t dev = source.file ? source.file->dev : source.anchorId.dev;
    auto filesId = heldFiles.id(), infoId = heldInfo.id();
    if (!filesId || !infoId || filesId->dev != dev || infoId->dev != dev) {
      return {false, "", "the Trash folder " + files + " is not on the file's file system"};
    }
  }
  RecordedMove recorded(recordTo, source, files, QuarantineEntry::Place::trash);
  if (recorded.refused()) return {false, "", recorded.error()};
  std::string destination;
  MovedFile outcome = firstFreeName(source.path, kTrashNameMax, [&](const std::string& name, std::string* error) {
    destination = files + "/" + name;
    const std::string record = name + ".trashinfo";
    // A name is free when neither the file nor its record exists.
    if (heldInfo.has(record) || heldFiles.has(name)) return MoveResult::targetExists;
    if (!heldInfo.writeNewFile(record, trashInfoRecord(source.path), 0600, error)) {
      return heldInfo.has(record) ? MoveResult::targetExists : MoveResult::failed;
    }
    MoveResult result = moveWithoutReplacing(source, heldFiles, name, error);
    if (result != MoveResult::moved) heldInfo.remove(record);
    return result;
  });
  if (outcome.moved) outcome.destination = destination;
  recorded.finish(outcome);
  return outcome;
}

MovedFile moveIntoUsersTrash(const MoveSource& source, const MoveRecord& record) {
  // Nothing recorded: nothing is known to be the file that was scanned.
  if (source.anchor.empty()) return {false, "", kChangedAfterScan};
  std::string error;
  auto files = trashFilesFolderFor(source.path, source.file ? source.file->dev : source.anchorId.dev, &error);
  if (!files) return {false, "", error};
  return moveIntoTrash(source, *files, TrashPlace::onTheSourcesFileSystem, record);
}

}  // namespace pembrix
