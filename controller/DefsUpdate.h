// SPDX-License-Identifier: GPL-2.0-or-later
// How the agent reads a freshclam run. freshclam exits with 0 both when it updated a database
// and when every database was already up to date, so its output decides; a failed run names
// its reason in its ERROR:/WARNING: lines, which go to standard error (both streams are read,
// merged into one pipe).
#pragma once

#include "platform/NotificationKinds.h"
#include "text/LineSplitter.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pembrix {

// Why an update failed, as far as freshclam's words tell.
enum class UpdateFailure {
  none,           // nothing in the output names a reason
  diskFull,       // the database folder's file system is full
  anotherUpdate,  // another freshclam holds the update log's lock
  noNetwork,      // the mirror cannot be reached: no route, no name resolution, refused, timed out
  mirrorRefused,  // the mirror answered, but not with definitions (403, 429, 404, 5xx, not a database)
  cannotWrite,    // the database folder or the update log cannot be written
  configuration,  // freshclam cannot read its configuration
  testFailed,     // the downloaded definitions did not load
};

// One row of the reasons' table: any of its words in a line of freshclam's output names the
// reason. Rows are in rank order: a full disk also makes the test of the download fail, and a
// mirror that cannot be reached also makes "HTTP GET failed".
struct FailureRule {
  UpdateFailure reason;
  std::vector<std::string_view> words;
};
const std::vector<FailureRule>& freshclamFailureTable();

// What freshclam is doing, from its output, for the tooltip.
enum class UpdateStep { asking, retrying, downloading, testing };

// Collects what freshclam prints, one line at a time (a line may come split over chunks).
class FreshclamOutput {
 public:
  // `onStep` (may be empty) is called on the reading thread for every line that shows a step,
  // with the file's name for downloading.
  explicit FreshclamOutput(std::function<void(UpdateStep, const std::string& name)> onStep = {})
      : onStep_(std::move(onStep)) {}

  void add(std::string_view chunk);
  // Call once the output has ended, so that a last line without its newline counts.
  void finish();

  // The notification kind of the outcome. exit 1, or exit 0 with at least one database line and
  // every one of them "is up-to-date": already up to date; exit 0 otherwise: updated; any other
  // status: error.
  int outcomeKind(int exitStatus) const;
  // The best-ranked reason any line named.
  UpdateFailure failure() const { return failure_; }
  // The first ERROR: line's words after freshclam's "DATE -> " stamp, or "".
  const std::string& firstError() const { return firstError_; }

 private:
  void line(std::string_view text);

  std::function<void(UpdateStep, const std::string&)> onStep_;
  LineSplitter lines_;
  bool sawUpToDate_ = false;
  bool sawUpdated_ = false;
  UpdateFailure failure_ = UpdateFailure::none;
  std::size_t failureRank_ = 0;
  std::string firstError_;
};

}  // namespace pembrix
