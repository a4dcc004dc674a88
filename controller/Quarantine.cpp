// SPDX-License-Identifier: GPL-2.0-or-later
// The quarantine the user manages: its index offered on the bus.
#include "controller/PembrixVaktor.h"
#include "platform/FileLeases.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/NotificationKinds.h"
#include "platform/Notifications.h"
#include "platform/Platform.h"
#include "platform/Scripting.h"
#include "platform/Strings.h"
#include "platform/UiThread.h"
#include "scanner/QuarantineIndex.h"
#include "text/SafeText.h"

#include <algorithm>
#include <map>

namespace pembrix {

namespace {

QuarantineReply replyOf(const QuarantineAnswer& answer) { return {answer.done, answer.reason, answer.path}; }

}  // namespace

QuarantineHandlers PembrixVaktor::quarantineHandlers() {
  QuarantineIndex& index = *quarantineIndex_;
  QuarantineHandlers handlers;
  handlers.list = [&index] {
    std::vector<QuarantineItem> items;
    for (const QuarantineEntry& e : index.entries()) {
      QuarantineItem item;
      item.id = e.id;
      item.place = e.place == QuarantineEntry::Place::trash ? "trash" : "quarantine";
      item.originalPath = e.originalPath;
      item.storedPath = e.storedPath;
      item.signature = e.signature;
      item.sha256 = e.facts.sha256;
      item.time = e.time;
      item.size = e.facts.size;
      item.mtime = e.facts.mtimeSeconds;
      item.mode = e.facts.mode;
      item.uid = e.facts.uid;
      item.mayBeFalsePositive = e.mayBeFalsePositive;
      items.push_back(std::move(item));
    }
    return items;
  };
  handlers.restore = [&index](const std::string& id, const std::string& folder, bool overwrite) {
    return replyOf(index.restore(id, folder, overwrite));
  };
  handlers.remove = [&index](const std::string& id) { return replyOf(index.remove(id)); };
  handlers.empty = [&index] { return replyOf(index.empty()); };
  handlers.exemptions = [&index] {
    std::vector<QuarantineExemptionItem> items;
    for (const QuarantineExemption& x : index.exemptions()) items.push_back({x.path, x.sha256, x.since});
    return items;
  };
  handlers.withdraw = [&index](const std::string& path) {
    return index.withdrawExemption(path)
               ? QuarantineReply{true, "withdrawn: " + safeText(path) + " is scanned as any other file", ""}
               : QuarantineReply{false, safeText(path) + " is not exempt", ""};
  };
  return handlers;
}

}  // namespace pembrix

namespace pembrix {

namespace {

// How long clamd is given to load a changed database before the quarantine is scanned again.
constexpr std::int64_t kReloadGrace = 60;

// Hears the rescan: each stored file's line tells whether it is still detected.
class RescanObserver final : public ScanRequestObserver {
 public:
  RescanObserver(QuarantineIndex& index, std::map<std::string, std::string> ids,
                 std::function<void(std::uint32_t flagged)> ended)
      : index_(index), ids_(std::move(ids)), ended_(std::move(ended)) {}
  void scanResult(std::uint32_t, const std::string& path, const std::string& line) override {
    auto it = ids_.find(path);
    if (it == ids_.end()) return;
    // Only a verdict changes the flag: a file not scanned is not known either way.
    if (line.ends_with(": OK")) {
      if (auto entry = index_.entry(it->second); entry && !entry->mayBeFalsePositive) ++flagged_;
      index_.flagFalsePositive(it->second, true);
    } else if (line.ends_with(" FOUND")) {
      index_.flagFalsePositive(it->second, false);
    }
  }
  void scanProgress(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void scanEnded(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { ended_(flagged_); }
  bool tellsItsOwnEnd() const override { return true; }

 private:
  QuarantineIndex& index_;
  const std::map<std::string, std::string> ids_;  // stored path → id
  std::function<void(std::uint32_t)> ended_;
  std::uint32_t flagged_ = 0;
};

}  // namespace

std::string PembrixVaktor::definitionsSeenPath() { return logFolder() + "/quarantine-definitions-seen"; }

std::string PembrixVaktor::definitionsFingerprint() {
  std::string print = "version ";
  if (auto version = engine_.definitionsVersion()) {
    // "ClamAV 1.4.6/27490/Sun Dec 20 08:23:45 2026": the part after the engine's own version.
    auto slash = version->find('/');
    if (slash != std::string::npos) print += version->substr(slash + 1);
  }
  print += "\n";
  if (auto folder = engine_.databaseFolder()) {
    auto names = directoryEntries(*folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      auto version = regularFileVersion(*folder + "/" + name);
      if (!version) continue;
      print += name + " " + std::to_string(version->size) + " " + std::to_string(version->mtimeNs) + "\n";
    }
  }
  return print;
}

void PembrixVaktor::quarantineRescanCheck(std::int64_t now, bool look) {
  if (look) {
    const std::string print = definitionsFingerprint();
    const std::string seen = readFile(definitionsSeenPath()).value_or("");
    bool changed = false;
    {
      MutexLock lock(quarantineLock_);
      if (print != seen && print != definitionsPending_) {
        definitionsPending_ = print;
        quarantineRescanAt_ = now + kReloadGrace;
        changed = true;
      }
    }
    // At the first look the daemon has just what it started with: nothing to load again.
    const Engine::Reload reload = changed && !seen.empty() ? engine_.reloadDefinitions() : Engine::Reload::notAsked;
    if (changed) {
      platform_.log.log(std::string("The virus definitions changed: ") +
                        (reload == Engine::Reload::notAsked ? "" : "clamd is asked to reload them, and ") +
                        "the quarantine is scanned again in a minute");
    }
    if (reload == Engine::Reload::refused) {
      platform_.log.log("clamd did not take the request to reload its definitions");
    }
  }
  std::string print;
  {
    MutexLock lock(quarantineLock_);
    if (!quarantineRescanAt_ || now < *quarantineRescanAt_) return;
    quarantineRescanAt_.reset();
    print = definitionsPending_;
  }
  std::string error;
  if (!createDirectories(parentPath(definitionsSeenPath()), 0700) ||
      !writeFileAtomically(definitionsSeenPath(), print, 0600, &error)) {
    platform_.log.log("Cannot keep which definitions the quarantine was scanned with: " + safeText(error));
  }
  rescanQuarantine();
}

void PembrixVaktor::rescanQuarantine() {
  std::map<std::string, std::string> ids;
  std::vector<std::string> paths;
  for (const QuarantineEntry& e : quarantineIndex_->entries()) {
    if (e.place != QuarantineEntry::Place::quarantine || e.state != QuarantineEntry::State::stored) continue;
    ids.emplace(e.storedPath, e.id);
    paths.push_back(e.storedPath);
  }
  if (paths.empty()) return;
  platform_.log.log("Scanning the quarantine again with the new definitions: " + std::to_string(paths.size()) +
                    (paths.size() == 1 ? " file" : " files"));
  auto observer = std::make_shared<RescanObserver>(*quarantineIndex_, std::move(ids), [this](std::uint32_t flagged) {
    if (flagged == 0) return;
    std::string text = flagged == 1 ? platform_.strings.text("QUARANTINE_FALSE_POSITIVE",
                                                             "An item in the quarantine is no longer detected by the "
                                                             "new definitions: it may be a false positive.")
                                    : platform_.strings.text("QUARANTINE_FALSE_POSITIVES",
                                                             "%d items in the quarantine are no longer detected by "
                                                             "the new definitions: they may be false positives.");
    if (auto at = text.find("%d"); at != std::string::npos) text.replace(at, 2, std::to_string(flagged));
    platform_.log.log(text);
    NotificationButtons buttons;
    buttons.actions.push_back({"default", platform_.strings.text("ACTION_OPEN_QUARANTINE", "Open Quarantine")});
    buttons.onAction = [this](const std::string&) { platform_.ui.post([this] { openPrefs(false, "Quarantine"); }); };
    displayGrowlDialogWithTitleAndDescription(kStatusKind, text, "quarantine-rescan", {}, std::move(buttons));
  });
  scanPaths(std::move(paths), std::move(observer));
}

}  // namespace pembrix
