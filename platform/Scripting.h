// SPDX-License-Identifier: GPL-2.0-or-later
// The agent's scripting entry: on the session bus it owns the name org.pembrix.Vaktor and offers,
// on object /org/pembrix/Vaktor, interface org.pembrix.Vaktor, the method "restartWatchingViaAS"
// (no arguments, answers a string) and "showStatus" (no arguments, no answer). A method and not a property, so that reading properties
// (GetAll, bus browsers) never restarts anything.
//
// Scan on demand: "ScanPaths" (aay paths → u request; byte arrays, since a file name need not be
// UTF-8) and the signals "ScanResult" (u request, ay path, ay line), "ScanProgress" (u request,
// u done, u total) and "ScanEnded" (u request, u clean, u infected, u notScanned), sent to the
// caller alone. Only callers of the agent's own user may ask: the bus daemon tells the caller's
// user id, and any other is refused with org.freedesktop.DBus.Error.AccessDenied.
//
// The quarantine, for the same callers only: "ListQuarantine" (→ b ok, s reason, aa{sv} items),
// "Restore" (s id, ay folder, b overwrite → b done, s reason, ay path), "Delete" (s id → b done,
// s reason) and "Empty" (→ b done, s reason). An item's keys: id, place ("quarantine" or
// "trash"), originalPath and storedPath (ay), signature, time (x, seconds since the epoch),
// size (x), sha256, mode (u), uid (u), mtime (x) and mayBeFalsePositive (b). An empty folder
// restores where the file was found. The files a restore exempts: "ListExemptions" (→ b ok,
// s reason, aa{sv} with path (ay), sha256 and since (x)) and "WithdrawExemption" (ay path →
// b done, s reason).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pembrix {

// Who hears how a scan on demand goes. Any thread may call it, one call at a time per request,
// in order: results and progress, then the end. It must not block nor call back.
class ScanRequestObserver {
 public:
  virtual ~ScanRequestObserver() = default;
  // `line` is the file's result line as the scan log has it (without its line feed).
  virtual void scanResult(std::uint32_t request, const std::string& path, const std::string& line) = 0;
  virtual void scanProgress(std::uint32_t request, std::uint32_t done, std::uint32_t total) = 0;
  // `notScanned` counts the excluded files too.
  virtual void scanEnded(std::uint32_t request, std::uint32_t clean, std::uint32_t infected,
                         std::uint32_t notScanned) = 0;
  // A caller inside the agent that tells the end itself (a scheduled scan's summary): the
  // request's own summary notification is left out, so the user hears of it once.
  virtual bool tellsItsOwnEnd() const { return false; }
};

// Starts a scan of `paths` for `observer`; answers the request's number.
using ScanPathsHandler =
    std::function<std::uint32_t(std::vector<std::string> paths, std::shared_ptr<ScanRequestObserver> observer)>;

// One item of the quarantine's index, as the bus tells it.
struct QuarantineItem {
  std::string id, place, originalPath, storedPath, signature, sha256;
  std::int64_t time = 0, size = 0, mtime = 0;
  std::uint32_t mode = 0, uid = 0;
  bool mayBeFalsePositive = false;
};
// A restored file the agent leaves in place while its content is the one restored.
struct QuarantineExemptionItem {
  std::string path, sha256;
  std::int64_t since = 0;
};
// What a request on the quarantine came to.
struct QuarantineReply {
  bool done = false;
  std::string reason;
  std::string path;
};
// What the quarantine's methods do; each runs on the user-interface thread.
struct QuarantineHandlers {
  std::function<std::vector<QuarantineItem>()> list;
  std::function<QuarantineReply(const std::string& id, const std::string& folder, bool overwrite)> restore;
  std::function<QuarantineReply(const std::string& id)> remove;
  std::function<QuarantineReply()> empty;
  std::function<std::vector<QuarantineExemptionItem>()> exemptions;
  std::function<QuarantineReply(const std::string& path)> withdraw;
};

class ScriptingService {
 public:
  virtual ~ScriptingService() = default;
  // User-interface thread, once. `restartWatchingViaAS` runs on the user-interface thread for
  // each call and its answer is the reply. Answers false (and logs why) when the bus, the name
  // or the object cannot be had; the agent then runs without its scripting entry.
  virtual bool publish(std::function<std::string()> restartWatchingViaAS) = 0;
  // Before publish: what the method "showStatus" does (a second start asks the running agent to
  // show itself with it). Runs on the user-interface thread.
  virtual void onShowStatus(std::function<void()> showStatus) { (void)showStatus; }
  // Before publish: what the method "ScanPaths" does. Runs on the user-interface thread, for a
  // caller already checked to be of the agent's own user.
  virtual void onScanPaths(const ScanPathsHandler& scanPaths) { (void)scanPaths; }
  // Before publish: what the quarantine's methods do, for callers of the agent's own user.
  virtual void onQuarantine(const QuarantineHandlers& handlers) { (void)handlers; }
};

}  // namespace pembrix
