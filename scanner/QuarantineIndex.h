// SPDX-License-Identifier: GPL-2.0-or-later
// The record of every file the agent moved away from where it was found (into the quarantine
// folder or a Trash), and of the files the user restored from there and wants left alone. The
// agent alone writes it: one object, one file ($XDG_STATE_HOME/pembrix/quarantine.index),
// rewritten whole through a synced temporary file and a rename at each change. A move is
// recorded before it is made (pending) and committed after, so that a crash in between leaves
// an entry that finds the file again at the next start. Any thread; lock: lock_ alone.
#pragma once

#include "platform/Files.h"
#include "platform/Threads.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pembrix {

class Log;

// What follows "SIGNATURE FOUND: " in the line of a detection the user restored.
inline constexpr const char* kLeftInPlaceWords = "left in place (restored by the user)";

struct QuarantineEntry {
  enum class Place { quarantine, trash };
  enum class State { pending, stored };
  std::string id;
  Place place = Place::quarantine;
  State state = State::pending;
  std::string originalPath;
  std::string storedPath;  // "" while pending
  std::string folder;      // the folder it was moved into
  std::string signature;
  std::int64_t time = 0;  // seconds since the epoch, when it was moved
  FileFacts facts;        // of the file before it was moved
  bool mayBeFalsePositive = false;
};

// A restored file left in place by path while its content is the one restored.
struct QuarantineExemption {
  std::string path;
  std::string sha256;
  std::int64_t since = 0;
};

// What a user's request came to: done, or why not.
struct QuarantineAnswer {
  bool done = false;
  std::string reason;
  std::string path;  // where a restored file is now
};

class QuarantineIndex {
 public:
  // Reads `file` when it is there; `log` hears of entries pruned and of a file it cannot write.
  QuarantineIndex(std::string file, Log& log);
  QuarantineIndex(const QuarantineIndex&) = delete;
  QuarantineIndex& operator=(const QuarantineIndex&) = delete;

  // The index file of this user.
  static std::string defaultFile();

  // Records a move about to be made; answers the entry's id ("" and `error` when the record
  // cannot be written).
  std::string recordPending(QuarantineEntry entry, std::string* error) PEMBRIX_EXCLUDES(lock_);
  // The move was made: the file is now `storedPath`.
  bool commit(const std::string& id, const std::string& storedPath, std::string* error) PEMBRIX_EXCLUDES(lock_);
  // The move was not made.
  void forget(const std::string& id) PEMBRIX_EXCLUDES(lock_);

  // Every entry, oldest first; entries whose file vanished are pruned first (with a line), and
  // pending ones find their file or are pruned.
  std::vector<QuarantineEntry> entries() PEMBRIX_EXCLUDES(lock_);
  std::optional<QuarantineEntry> entry(const std::string& id) PEMBRIX_EXCLUDES(lock_);
  // `path` is the stored file of an entry: it is never moved again.
  bool isStored(const std::string& path) PEMBRIX_EXCLUDES(lock_);
  // Marks (or clears) an entry as no longer detected.
  void flagFalsePositive(const std::string& id, bool flag) PEMBRIX_EXCLUDES(lock_);

  // The user's requests. A restore goes to `folder` ("": where the file was found) under its
  // own name, never over an existing file unless `overwrite`, with its mode and mtime; the file
  // is exempt before it lands.
  QuarantineAnswer restore(const std::string& id, const std::string& folder, bool overwrite) PEMBRIX_EXCLUDES(lock_);
  QuarantineAnswer remove(const std::string& id) PEMBRIX_EXCLUDES(lock_);
  QuarantineAnswer empty() PEMBRIX_EXCLUDES(lock_);

  std::vector<QuarantineExemption> exemptions() PEMBRIX_EXCLUDES(lock_);
  bool addExemption(const std::string& path, const std::string& sha256, std::string* error) PEMBRIX_EXCLUDES(lock_);
  bool withdrawExemption(const std::string& path) PEMBRIX_EXCLUDES(lock_);
  // The file at `path` is exempt: its content is the one restored. An exemption whose file has
  // changed is withdrawn. A file of the same content put back where it was from the Trash the
  // agent moved it to, its Trash file and record gone within the last minute, becomes exempt.
  bool isExempt(const std::string& path) PEMBRIX_EXCLUDES(lock_);

  // Tests: the next commit fails as a crash between the move and the record would leave it.
  void failNextCommit() PEMBRIX_EXCLUDES(lock_);

 private:
  void load() PEMBRIX_REQUIRES(lock_);
  bool save(std::string* error) PEMBRIX_REQUIRES(lock_);
  void prune() PEMBRIX_REQUIRES(lock_);
  QuarantineAnswer removeLocked(const std::string& id) PEMBRIX_REQUIRES(lock_);
  // A file the file manager put back from the Trash: exempt from now on.
  bool restoredFromTrash(const std::string& path) PEMBRIX_REQUIRES(lock_);

  const std::string file_;
  Log& log_;
  Mutex lock_;
  std::vector<QuarantineEntry> entries_ PEMBRIX_GUARDED_BY(lock_);
  std::vector<QuarantineExemption> exemptions_ PEMBRIX_GUARDED_BY(lock_);
  // Pending entries of moves this run is making: never judged until they are committed or forgotten.
  std::set<std::string> inFlight_ PEMBRIX_GUARDED_BY(lock_);
  std::uint64_t nextId_ PEMBRIX_GUARDED_BY(lock_) = 1;
  bool failNextCommit_ PEMBRIX_GUARDED_BY(lock_) = false;
};

}  // namespace pembrix
