// SPDX-License-Identifier: GPL-2.0-or-later
#include "scanner/QuarantineIndex.h"

#include "platform/Log.h"
#include "text/SafeText.h"
#include "text/ScanLogLine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace pembrix {
namespace {

constexpr const char* kHeader = "pembrix-quarantine-index 1";
// How soon after its Trash file and record vanished a file that reappears where it was is
// taken as put back by the user.
constexpr std::int64_t kTrashRestoreWindow = 60;

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every byte of a field as it is, but the separators, the escape itself and other control
// bytes as %XX: names need not be UTF-8 and may hold tabs and line feeds.
std::string escaped(const std::string& field) {
  std::string out;
  for (unsigned char c : field) {
    if (c < 0x20 || c == 0x7F || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    char* end = nullptr;
    std::string hex = field.substr(i + 1, 2);
    if (hex.size() != 2) return std::nullopt;
    long value = std::strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

std::optional<std::int64_t> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

std::string lastComponentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isStoredFile(const std::string& path) { return entryKindOf(path) == EntryKind::regularFile; }

}  // namespace

QuarantineIndex::QuarantineIndex(std::string file, Log& log) : file_(std::move(file)), log_(log) {
  MutexLock hold(lock_);
  load();
}

std::string QuarantineIndex::defaultFile() { return logFolder() + "/quarantine.index"; }

void QuarantineIndex::load() {
  auto content = readFile(file_);
  if (!content) return;
  std::istringstream lines(*content);
  std::string line;
  if (!std::getline(lines, line) || line.rfind(kHeader, 0) != 0) {
    log_.log("The quarantine's index " + safeText(file_) + " is not one this agent wrote; it is set aside");
    std::rename(file_.c_str(), (file_ + ".unreadable").c_str());
    return;
  }
  if (auto next = number(line.substr(std::string(kHeader).size() + (line.size() > std::string(kHeader).size())))) {
    nextId_ = std::uint64_t(std::max<std::int64_t>(1, *next));
  }
  while (std::getline(lines, line)) {
    std::vector<std::string> raw = fieldsOf(line);
    std::vector<std::string> f;
    bool ok = true;
    for (const auto& field : raw) {
      auto value = unescaped(field);
      if (!value) ok = false;
      f.push_back(value.value_or(""));
    }
    if (ok && f.size() == 17 && f[0] == "E") {
      QuarantineEntry e;
      e.id = f[1];
      e.place = f[2] == "trash" ? QuarantineEntry::Place::trash : QuarantineEntry::Place::quarantine;
      e.state = f[3] == "stored" ? QuarantineEntry::State::stored : QuarantineEntry::State::pending;
      e.originalPath = f[4];
      e.storedPath = f[5];
      e.folder = f[6];
      e.signature = f[7];
      e.time = number(f[8]).value_or(0);
      e.facts.size = number(f[9]).value_or(0);
      e.facts.sha256 = f[10];
      e.facts.mode = unsigned(std::strtoul(f[11].c_str(), nullptr, 8));
      e.facts.uid = unsigned(number(f[12]).value_or(0));
      e.facts.gid = unsigned(number(f[13]).value_or(0));
      e.facts.mtimeSeconds = number(f[14]).value_or(0);
      e.facts.mtimeNanoseconds = number(f[15]).value_or(0);
      e.mayBeFalsePositive = f[16] == "1";
      entries_.push_back(std::move(e));
    } else if (ok && f.size() == 4 && f[0] == "X") {
      exemptions_.push_back({f[1], f[2], number(f[3]).value_or(0)});
    } else {
      log_.log("The quarantine's index " + safeText(file_) + " has a line this agent cannot read; it is left out");
    }
  }
}

bool QuarantineIndex::save(std::string* error) {
  std::string out = std::string(kHeader) + " " + std::to_string(nextId_) + "\n";
  for (const auto& e : entries_) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", e.facts.mode);
    const std::vector<std::string> f = {"E",
                                        e.id,
                                        e.place == QuarantineEntry::Place::trash ? "trash" : "quarantine",
                                        e.state == QuarantineEntry::State::stored ? "stored" : "pending",
                                        e.originalPath,
                                        e.storedPath,
                                        e.folder,
                                        e.signature,
                                        std::to_string(e.time),
                                        std::to_string(e.facts.size),
                                        e.facts.sha256,
                                        mode,
                                        std::to_string(e.facts.uid),
                                        std::to_string(e.facts.gid),
                                        std::to_string(e.facts.mtimeSeconds),
                                        std::to_string(e.facts.mtimeNanoseconds),
                                        e.mayBeFalsePositive ? "1" : "0"};
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + escaped(f[i]);
    out += "\n";
  }
  for (const auto& x : exemptions_) {
    out += "X\t" + escaped(x.path) + "\t" + escaped(x.sha256) + "\t" + std::to_string(x.since) + "\n";
  }
  if (!createDirectories(parentPath(file_), 0700)) {
    if (error) *error = "cannot create " + parentPath(file_);
    return false;
  }
  std::string why;
  if (!writeFileAtomically(file_, out, 0600, &why, Durability::synced)) {
    log_.log("Cannot write the quarantine's index " + safeText(file_) + ": " + safeText(why));
    if (error) *error = why;
    return false;
  }
  return true;
}

std::string QuarantineIndex::recordPending(QuarantineEntry entry, std::string* error) {
  MutexLock hold(lock_);
  entry.id = std::to_string(nextId_++);
  entry.state = QuarantineEntry::State::pending;
  entry.storedPath.clear();
  if (entry.time == 0) entry.time = now();
  entries_.push_back(entry);
  if (!save(error)) {
    entries_.pop_back();
    return "";
  }
  inFlight_.insert(entry.id);
  return entry.id;
}

bool QuarantineIndex::commit(const std::string& id, const std::string& storedPath, std::string* error) {
  MutexLock hold(lock_);
  inFlight_.erase(id);
  if (failNextCommit_) {
    failNextCommit_ = false;
    if (error) *error = "the record could not be committed (a test's fault)";
    return false;
  }
  for (auto& e : entries_) {
    if (e.id != id) continue;
    e.state = QuarantineEntry::State::stored;
    e.storedPath = storedPath;
    return save(error);
  }
  if (error) *error = "no pending entry " + id;
  return false;
}

void QuarantineIndex::forget(const std::string& id) {
  MutexLock hold(lock_);
  inFlight_.erase(id);
  auto before = entries_.size();
  std::erase_if(entries_, [&](const QuarantineEntry& e) { return e.id == id; });
  if (entries_.size() != before) save(nullptr);
}

void QuarantineIndex::prune() {
  bool changed = false;
  std::vector<std::string> claimed;
  for (const auto& e : entries_) {
    if (e.state == QuarantineEntry::State::stored) claimed.push_back(e.storedPath);
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    QuarantineEntry& e = *it;
    if (e.state == QuarantineEntry::State::pending && inFlight_.count(e.id)) {
      ++it;
      continue;
    }
    if (e.state == QuarantineEntry::State::pending) {
      // The move may or may not have been made: the file is where it was, or in the folder
      // under some name of its own, with the content recorded.
      std::string found;
      if (!(isStoredFile(e.originalPath) && sha256OfFile(e.originalPath) == e.facts.sha256)) {
        for (const auto& name : directoryEntries(e.folder)) {
          std::string candidate = e.folder + "/" + name;
          if (std::find(claimed.begin(), claimed.end(), candidate) != claimed.end()) continue;
          if (!isStoredFile(candidate) || fileInfo(candidate).size != e.facts.size) continue;
          if (sha256OfFile(candidate) != e.facts.sha256) continue;
          found = candidate;
          break;
        }
      }
      changed = true;
      if (!found.empty()) {
        e.state = QuarantineEntry::State::stored;
        e.storedPath = found;
        claimed.push_back(found);
        printScanAction(
            log_, e.originalPath,
            "found in " + e.folder + " as " + lastComponentOf(found) + "; its unfinished record is completed");
        ++it;
      } else {
        printScanAction(log_, e.originalPath, "was not moved (its unfinished record is removed)");
        it = entries_.erase(it);
      }
      continue;
    }
    // Only a file known to be gone: one that cannot be looked at now may still be there.
    if (entryKindOf(e.storedPath) == EntryKind::missing) {
      printScanAction(log_, e.storedPath,
                      "gone from " +
                          std::string(e.place == QuarantineEntry::Place::trash ? "the Trash" : "the quarantine") +
                          "; its entry (found as " + e.originalPath + ") is removed");
      it = entries_.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  if (changed) save(nullptr);
}

std::vector<QuarantineEntry> QuarantineIndex::entries() {
  MutexLock hold(lock_);
  prune();
  return entries_;
}

std::optional<QuarantineEntry> QuarantineIndex::entry(const std::string& id) {
  MutexLock hold(lock_);
  for (const auto& e : entries_) {
    if (e.id == id) return e;
  }
  return std::nullopt;
}

bool QuarantineIndex::isStored(const std::string& path) {
  MutexLock hold(lock_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const QuarantineEntry& e) { return e.storedPath == path; });
}

void QuarantineIndex::flagFalsePositive(const std::string& id, bool flag) {
  MutexLock hold(lock_);
  for (auto& e : entries_) {
    if (e.id != id || e.mayBeFalsePositive == flag) continue;
    e.mayBeFalsePositive = flag;
    save(nullptr);
  }
}

QuarantineAnswer QuarantineIndex::restore(const std::string& id, const std::string& folder, bool overwrite) {
  MutexLock hold(lock_);
  prune();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QuarantineEntry& e) { return e.id == id; });
  if (it == entries_.end()) return {false, "there is no item " + safeText(id) + " in the quarantine", ""};
  const QuarantineEntry e = *it;
  if (e.place == QuarantineEntry::Place::trash) {
    return {false, "item " + id + " is in the Trash: restore it from there with the file manager", ""};
  }
  std::string into = folder.empty() ? parentPath(e.originalPath) : folder;
  while (into.size() > 1 && into.back() == '/') into.pop_back();
  if (into.empty() || into[0] != '/') return {false, "the folder " + safeText(into) + " is not an absolute path", ""};
  // A system call would see only the folder before it.
  if (into.find('\0') != std::string::npos) {
    return {false, "the folder " + safeText(into) + " holds a NUL byte, which no folder name can", ""};
  }
  const std::string name = lastComponentOf(e.originalPath);
  const std::string target = (into == "/" ? "" : into) + "/" + name;
  HeldFolder destination(into);
  if (!destination.isOpen()) {
    return {false, "cannot restore into " + safeText(into) + ": it does not exist or is not a folder", ""};
  }
  if (!canWriteIn(destination)) return {false, "cannot restore into " + safeText(into) + ": it is not writable", ""};
  if (destination.has(name) && !overwrite) {
    return {false, safeText(target) + " already exists; restore with overwrite to replace it", ""};
  }
  HeldFolder from(parentPath(e.storedPath));
  const std::string storedName = lastComponentOf(e.storedPath);
  if (sha256OfFile(e.storedPath) != e.facts.sha256) {
    return {false, "the stored file " + safeText(e.storedPath) + " is not the one quarantined", ""};
  }
  // In force before the file lands, so that its scan leaves it where it is.
  std::erase_if(exemptions_, [&](const QuarantineExemption& x) { return x.path == target; });
  exemptions_.push_back({target, e.facts.sha256, now()});
  std::string error;
  if (!save(&error)) {
    exemptions_.pop_back();
    return {false, "cannot record the exemption: " + safeText(error), ""};
  }
  CopyResult copied = copyBetweenFolders(from, storedName, destination, name, e.facts, overwrite, &error);
  if (copied != CopyResult::copied) {
    std::erase_if(exemptions_, [&](const QuarantineExemption& x) { return x.path == target; });
    save(nullptr);
    return {false, "cannot restore " + safeText(target) + ": " + safeText(error), ""};
  }
  from.remove(storedName);
  std::erase_if(entries_, [&](const QuarantineEntry& x) { return x.id == id; });
  save(nullptr);
  printScanAction(log_, target, "restored from the quarantine by the user (" + e.signature + ")");
  return {true, "restored to " + safeText(target), target};
}

QuarantineAnswer QuarantineIndex::removeLocked(const std::string& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QuarantineEntry& e) { return e.id == id; });
  if (it == entries_.end()) return {false, "there is no item " + safeText(id) + " in the quarantine", ""};
  if (it->place == QuarantineEntry::Place::trash) {
    return {false, "item " + id + " is in the Trash: empty the Trash with the file manager", ""};
  }
  const std::string stored = it->storedPath;
  HeldFolder from(parentPath(stored));
  if (!from.remove(lastComponentOf(stored)) && isStoredFile(stored)) {
    return {false, "cannot delete " + safeText(stored), ""};
  }
  entries_.erase(it);
  save(nullptr);
  printScanAction(log_, stored, "deleted from the quarantine by the user");
  return {true, "deleted " + safeText(stored), ""};
}

QuarantineAnswer QuarantineIndex::remove(const std::string& id) {
  MutexLock hold(lock_);
  prune();
  return removeLocked(id);
}

QuarantineAnswer QuarantineIndex::empty() {
  MutexLock hold(lock_);
  prune();
  std::vector<std::string> ids;
  for (const auto& e : entries_) {
    if (e.place == QuarantineEntry::Place::quarantine) ids.push_back(e.id);
  }
  std::size_t deleted = 0;
  std::string failed;
  for (const auto& id : ids) {
    QuarantineAnswer answer = removeLocked(id);
    if (answer.done) {
      ++deleted;
    } else if (failed.empty()) {
      failed = answer.reason;
    }
  }
  if (!failed.empty()) {
    return {false, std::to_string(deleted) + " of " + std::to_string(ids.size()) + " deleted; " + failed, ""};
  }
  return {true, std::to_string(deleted) + (deleted == 1 ? " item" : " items") + " deleted", ""};
}

std::vector<QuarantineExemption> QuarantineIndex::exemptions() {
  MutexLock hold(lock_);
  return exemptions_;
}

bool QuarantineIndex::addExemption(const std::string& path, const std::string& sha256, std::string* error) {
  MutexLock hold(lock_);
  std::erase_if(exemptions_, [&](const QuarantineExemption& x) { return x.path == path; });
  exemptions_.push_back({path, sha256, now()});
  return save(error);
}

bool QuarantineIndex::withdrawExemption(const std::string& path) {
  MutexLock hold(lock_);
  auto before = exemptions_.size();
  std::erase_if(exemptions_, [&](const QuarantineExemption& x) { return x.path == path; });
  if (exemptions_.size() == before) return false;
  save(nullptr);
  printScanAction(log_, path, "no longer left in place: the exemption was withdrawn by the user");
  return true;
}

bool QuarantineIndex::isExempt(const std::string& path) {
  MutexLock hold(lock_);
  auto it = std::find_if(exemptions_.begin(), exemptions_.end(),
                         [&](const QuarantineExemption& x) { return x.path == path; });
  if (it == exemptions_.end()) return restoredFromTrash(path);
  if (sha256OfFile(path) == it->sha256) return true;
  // Another content: no longer the file the user restored.
  exemptions_.erase(it);
  save(nullptr);
  return false;
}

bool QuarantineIndex::restoredFromTrash(const std::string& path) {
  const std::int64_t at = now();
  for (auto e = entries_.begin(); e != entries_.end(); ++e) {
    if (e->place != QuarantineEntry::Place::trash || e->state != QuarantineEntry::State::stored ||
        e->originalPath != path) {
      continue;
    }
    // Put back by the file manager: the Trash's file and its record are gone, both folders
    // changed within the last minute, and the content is the one trashed.
    const std::string files = parentPath(e->storedPath), info = parentPath(files) + "/info";
    const std::string record = info + "/" + lastComponentOf(e->storedPath) + ".trashinfo";
    if (entryKindOf(e->storedPath) != EntryKind::missing || entryKindOf(record) != EntryKind::missing) continue;
    auto filesChanged = folderChangedAt(files), infoChanged = folderChangedAt(info);
    if (!filesChanged || !infoChanged || at - *filesChanged > kTrashRestoreWindow ||
        at - *infoChanged > kTrashRestoreWindow) {
      continue;
    }
    auto hash = sha256OfFile(path);
    if (!hash || *hash != e->facts.sha256) continue;
    exemptions_.push_back({path, *hash, at});
    entries_.erase(e);
    save(nullptr);
    printScanAction(log_, path, "put back from the Trash by the user: left in place until its content changes");
    return true;
  }
  return false;
}

void QuarantineIndex::failNextCommit() {
  MutexLock hold(lock_);
  failNextCommit_ = true;
}

}  // namespace pembrix
