// SPDX-License-Identifier: GPL-2.0-or-later
// How the agent reads a finished freshclam run. freshclam exits with 0 both when it updated a
// database and when every database was already up to date, so its standard output decides.
#pragma once

#include "platform/NotificationKinds.h"
#include "text/LineSplitter.h"

#include <string>
#include <string_view>

namespace pembrix {

// Collects what freshclam's standard output says about its databases, one line at a time
// (a line may come split over several chunks).
class FreshclamOutput {
 public:
  void add(std::string_view chunk);
  // Call once the output has ended, so that a last line without its newline counts.
  void finish();

  // The notification kind of the outcome. exit 1, or exit 0 with at least one database line and
  // every one of them "is up-to-date": already up to date; exit 0 otherwise: updated; any other
  // status: error.
  int outcomeKind(int exitStatus) const;

 private:
  void line(std::string_view text);

  LineSplitter lines_;
  bool sawUpToDate_ = false;
  bool sawUpdated_ = false;
};

}  // namespace pembrix
