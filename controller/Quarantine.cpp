// SPDX-License-Identifier: GPL-2.0-or-later
// The quarantine the user manages: its index offered on the bus.
#include "controller/PembrixVaktor.h"
#include "platform/Scripting.h"
#include "scanner/QuarantineIndex.h"
#include "text/SafeText.h"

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
