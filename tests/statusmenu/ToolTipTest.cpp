// SPDX-License-Identifier: GPL-2.0-or-later
// The tooltip composer: one text from all the agent's states, in a fixed priority, with the
// texts of the shipped English catalog.
#include "statusmenu/ToolTip.h"

#include "platform/linux/StringCatalogFile.h"

#include <gtest/gtest.h>

namespace pembrix::test {
namespace {

// One row of the table: `what` names it in a failure message, and `expected` is the whole tooltip,
// line breaks included.
struct ToolTipCase {
  const char* what;
  ToolTipStates states;
  std::string expected;
};

ToolTipStates states(bool watching, int folders, bool checking, std::size_t queued, int scans, bool updating,
                     std::string why = "", std::string preferenceWarning = "", std::string walkWarning = "",
                     std::string engineWarning = "") {
  ToolTipStates s;
  s.watching = watching;
  s.foldersWatched = folders;
  s.checkingFolders = checking;
  s.checkedFilesQueued = queued;
  s.scans = scans;
  s.updating = updating;
  s.notWatchingReason = std::move(why);
  s.preferenceWarning = std::move(preferenceWarning);
  s.walkWarning = std::move(walkWarning);
  s.engineWarning = std::move(engineWarning);
  return s;
}

// The states with scans on request running: `done` of `total` files answered.
ToolTipStates onDemand(ToolTipStates s, std::uint32_t done, std::uint32_t total) {
  s.onDemand = true;
  s.onDemandDone = done;
  s.onDemandTotal = total;
  return s;
}

ToolTipStates withUpdateStep(ToolTipStates s, std::string step) {
  s.updateProgress = std::move(step);
  return s;
}

TEST(ToolTipTest, EachStateShowsOnlyWhileNoHigherOneHolds) {
  StringCatalogFile catalog(std::string(PEMBRIX_SOURCE_DIR) + "/resources/strings/en.po");
  auto text = [&](const std::string& key) { return catalog.text(key, key); };
  const ToolTipCase cases[] = {
      {"not watching outranks everything", states(false, 3, true, 5, 2, true), "Not watching"},
      {"not watching, and why", states(false, 0, false, 0, 0, false, "no virus scanner was found"),
       "Not watching\nno virus scanner was found"},
      {"checking folders outranks scans", states(true, 3, true, 0, 2, true), "Checking watched folders…"},
      {"checking folders, with progress", states(true, 3, true, 1500, 0, false),
       "Checking watched folders… 1500 files to scan"},
      {"several scans outrank an update", states(true, 3, false, 0, 2, true), "Scanning… (2 batches)"},
      {"one scan", states(true, 3, false, 0, 1, true), "Scanning…"},
      {"an update alone", states(true, 3, false, 0, 0, true), "Updating virus definitions…"},
      {"an update and its step", withUpdateStep(states(true, 3, false, 0, 0, true), "downloading daily.cld"),
       "Updating virus definitions: downloading daily.cld"},
      {"a scan outranks an update's step", withUpdateStep(states(true, 3, false, 0, 1, true), "downloading daily.cld"),
       "Scanning…"},
      {"watching one folder", states(true, 1, false, 0, 0, false), "Watching 1 folder"},
      {"watching several folders", states(true, 3, false, 0, 0, false), "Watching 3 folders"},
      // What is wrong with the preferences ranks below every activity and shows under each.
      {"a preference warning under watching", states(true, 2, false, 0, 0, false, "", "/home/ann/Gone does not exist"),
       "Watching 2 folders\n/home/ann/Gone does not exist"},
      {"a preference warning under a scan", states(true, 2, false, 0, 1, false, "", "/home/ann/Gone does not exist"),
       "Scanning…\n/home/ann/Gone does not exist"},
      {"a preference warning under checking", states(true, 2, true, 0, 0, false, "", "two\nwarnings"),
       "Checking watched folders…\ntwo\nwarnings"},
      {"a preference warning under not watching, and why",
       states(false, 0, false, 0, 0, false, "no virus scanner was found", "the watch list is empty"),
       "Not watching\nno virus scanner was found\nthe watch list is empty"},
      // A folder a walk had to leave out stays in sight under whatever the agent does.
      {"a folder left out under watching",
       states(true, 2, false, 0, 0, false, "", "", "Not checked, too deep: /home/ann/d/d/d"),
       "Watching 2 folders\nNot checked, too deep: /home/ann/d/d/d"},
      {"a folder left out under a preference warning",
       states(true, 2, false, 0, 1, false, "", "the watch list is odd", "Not checked, too deep: /x"),
       "Scanning…\nthe watch list is odd\nNot checked, too deep: /x"},
      // An engine that cannot be used is a line of its own under the activity, above the preferences.
      {"an untrusted socket under watching, above a preference warning",
       states(true, 2, false, 0, 0, false, "", "/home/ann/Gone does not exist", "",
              "No file is scanned: the clamd socket"),
       "Watching 2 folders\nNo file is scanned: the clamd socket\n/home/ann/Gone does not exist"},
      // Scans on request: the file being scanned of all found so far, above the batches they run in.
      {"on request, with progress", onDemand(states(true, 3, false, 0, 2, true), 2, 120),
       "Scanning 3 of 120 files on request"},
      {"on request, the last file", onDemand(states(true, 3, false, 0, 1, false), 120, 120),
       "Scanning 120 of 120 files on request"},
      {"checking folders outranks a request", onDemand(states(true, 3, true, 0, 1, false), 0, 5),
       "Checking watched folders…"},
      {"on request while not watching", onDemand(states(false, 0, false, 0, 1, false, "stopped by the user"), 0, 4),
       "Not watching\nstopped by the user\nScanning 1 of 4 files on request"},
      {"a preference warning under a request",
       onDemand(states(true, 2, false, 0, 1, false, "", "/home/ann/Gone does not exist"), 0, 1),
       "Scanning 1 of 1 files on request\n/home/ann/Gone does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeToolTip(c.states, text), c.expected) << c.what;
}

}  // namespace
}  // namespace pembrix::test
